// Degrees count edges as stored.
#include "graph/algo/degree.h"

#include <gtest/gtest.h>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

TEST(Degree, counts_edges_as_stored) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::vector<uint64_t> in, out;
  };
  // A self-loop counts once in and once out, so its node has a total degree of 2. Parallel edges
  // count separately. In the last case node 2 gets 2 each way: the edge with node 1 and its
  // self-loop, which both_ways must not double.
  const Case cases[] = {
      {"isolated", 1, {}, {0}, {0}},
      {"self-loop", 1, {{0, 0, 5.0}}, {1}, {1}},
      {"parallel edges", 2, {{0, 1}, {0, 1}}, {0, 2}, {2, 0}},
      {"both ways", 3, both_ways({{0, 1}, {1, 2}, {2, 2}}), {1, 2, 2}, {1, 2, 2}},
  };
  for (const auto& c : cases) {
    auto got = algo::degree(projection(c.n, c.edges));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->in_degree, c.in) << c.name;
    EXPECT_EQ(got->out_degree, c.out) << c.name;
    // Node ids run from 0 to n - 1, so both expected lists need n entries.
    for (uint64_t i = 0; i < c.n; ++i) EXPECT_EQ(got->total_degree(i), c.in[i] + c.out[i]);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
