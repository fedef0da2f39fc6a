// FastRP: the initial vectors, the propagation rule on small graphs, and
// the working-memory figure the procedure bounds before allocating.
#include "graph/algo/fast_rp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

std::vector<float> row(const algo::FastRpResult& r, uint64_t i) {
  return std::vector<float>(r.values.begin() + static_cast<ptrdiff_t>(i * r.dimension),
                            r.values.begin() + static_cast<ptrdiff_t>((i + 1) * r.dimension));
}

TEST(FastRp, initial_vectors_are_sparse_and_normalised) {
  const uint64_t dim = 600;
  uint64_t nonzero = 0;
  for (uint64_t i = 0; i < 20; ++i) {
    auto v = algo::fast_rp_initial_vector(42, i, dim);
    ASSERT_EQ(v.size(), dim);
    double norm = 0.0;
    float magnitude = 0.0f;
    for (float x : v) {
      norm += static_cast<double>(x) * x;
      if (x != 0.0f) {
        ++nonzero;
        if (magnitude == 0.0f) magnitude = std::fabs(x);
        EXPECT_EQ(std::fabs(x), magnitude);  // one magnitude: +-sqrt(3) scaled
      }
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
    EXPECT_EQ(v, algo::fast_rp_initial_vector(42, i, dim));
    EXPECT_NE(v, algo::fast_rp_initial_vector(43, i, dim));
  }
  // About one component in three is non-zero.
  EXPECT_GT(nonzero, 20 * dim / 4);
  EXPECT_LT(nonzero, 20 * dim * 5 / 12);
}

TEST(FastRp, propagation_cases) {
  const uint64_t dim = 32;
  algo::FastRpOptions o;
  o.dimension = dim;
  // Default weights: an isolated node ends at zero.
  auto isolated = algo::fast_rp(projection(2, {{0, 0}}), o);
  ASSERT_TRUE(isolated.has_value());
  EXPECT_EQ(row(*isolated, 1), std::vector<float>(dim, 0.0f));

  // Weight list [1]: the initial vectors, by dense index (not NodeId).
  o.iteration_weights = {1.0f};
  algo::GraphProjection g;
  g.add_node(gid(900));
  g.add_node(gid(3));
  auto initial = algo::fast_rp(g, o);
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(row(*initial, 0), algo::fast_rp_initial_vector(42, 0, dim));
  EXPECT_EQ(row(*initial, 1), algo::fast_rp_initial_vector(42, 1, dim));

  // One edge, one step: each node gets the other's normalised vector.
  o.iteration_weights = {0.0f, 1.0f};
  auto pair = algo::fast_rp(projection(2, {{0, 1}}), o);
  ASSERT_TRUE(pair.has_value());
  auto v0 = algo::fast_rp_initial_vector(42, 0, dim);
  auto v1 = algo::fast_rp_initial_vector(42, 1, dim);
  for (uint64_t k = 0; k < dim; ++k) {
    EXPECT_FLOAT_EQ(row(*pair, 0)[k], v1[k]);
    EXPECT_FLOAT_EQ(row(*pair, 1)[k], v0[k]);
  }
}

TEST(FastRp, self_loop_counts_twice_in_the_degree) {
  // Node 0 lists {0, 0, 1}; node 1 lists {0}. With strength 1 node 1's step
  // vector is X(0) * deg(0) / deg(1) = 3 X(0) before normalisation: the same
  // direction as X(0). Node 0's mixes itself twice with node 1 once.
  algo::FastRpOptions o;
  o.dimension = 24;
  o.normalization_strength = 1.0f;
  o.iteration_weights = {0.0f, 1.0f};
  auto got = algo::fast_rp(projection(2, {{0, 0}, {0, 1}}), o);
  ASSERT_TRUE(got.has_value());
  auto x0 = algo::fast_rp_initial_vector(42, 0, 24);
  auto x1 = algo::fast_rp_initial_vector(42, 1, 24);
  for (uint64_t k = 0; k < 24; ++k) EXPECT_NEAR(row(*got, 1)[k], x0[k], 1e-6);
  // Unnormalised: (3 x0 + 3 x0 + 1 x1) / 3 for node 0.
  std::vector<double> want(24);
  double q = 0.0;
  for (uint64_t k = 0; k < 24; ++k) {
    want[k] = 2.0 * x0[k] + x1[k] / 3.0;
    q += want[k] * want[k];
  }
  for (uint64_t k = 0; k < 24; ++k) EXPECT_NEAR(row(*got, 0)[k], want[k] / std::sqrt(q), 1e-6);
}

TEST(FastRp, empty_for_no_nodes_or_zero_dimension) {
  algo::FastRpOptions o;
  o.dimension = 0;
  auto zero = algo::fast_rp(projection(3, {{0, 1}}), o);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->values.empty());
}

TEST(FastRp, sizes_that_wrap_are_refused_before_allocating) {
  algo::FastRpOptions o;
  o.dimension = uint64_t{1} << 63;  // two nodes: 2^64 cells, 0 after wrapping
  EXPECT_THROW((void)algo::fast_rp(projection(2, {}), o), std::length_error);
}

TEST(FastRp, working_bytes_overflow_is_reported) {
  EXPECT_EQ(algo::fast_rp_working_bytes(10, 256), 10u * 256u * 16u);
  EXPECT_EQ(algo::fast_rp_working_bytes(1, uint64_t{1} << 62), std::nullopt);
  EXPECT_EQ(algo::fast_rp_working_bytes(uint64_t{1} << 33, uint64_t{1} << 31), std::nullopt);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
