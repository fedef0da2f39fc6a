/*
 * Pins the vector kernels to exact results, mostly bit for bit, so that a change in summation
 * order, rounding or the sign of zero fails a test. Expected values are either worked out by hand
 * or rebuilt with a plain sequential loop. The later tests cover the double-precision metrics, the
 * metric codes, the extra component that levels vector norms, and the total order on floats.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "storage/ann/space.h"

namespace tavrin::ann::TAVRIN_TEST_FILE_NS {
namespace {

// Comparing bits tells -0.0 from 0.0, which EXPECT_EQ on the floats themselves treats as equal.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Sequential f32 sum of products: the reference the kernels must match bit
// for bit (a pairwise or fused sum differs in the last bits).
float seq_dot(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
  // Adding to -0.0 leaves every term as it is, even a -0.0 term, and an empty sum stays -0.0; a
  // start of 0.0 would lose that sign.
  float s = -0.0f;
  for (size_t j = 0; j < n; ++j) {
    // The volatile store rounds the product to f32 before the addition, so the compiler cannot
    // fuse the two into one operation with a single rounding.
    volatile float p = a[j] * b[j];
    s += p;
  }
  return s;
}

TEST(VectorKernels, cosine_f32_zero_and_empty_cases) {
  struct Case {
    std::vector<float> q, v;
    float expected;
  };
  // A zero norm leaves no quotient to take: the distance is then 0 if both vectors hold nothing
  // but zeros, or nothing at all, and 1 otherwise. The square of 1e-30 underflows to 0 in f32, yet
  // that vector is not zero, so it gets 1.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {1, 2, 3}, 1.0f},  // zero query
      {{0, 0}, {0, 0}, 0.0f},        // both zero
      {{}, {}, 0.0f},                // both empty
      {{}, {0, -0.0f}, 0.0f},        // empty against -0.0
      {{1e-30f}, {1.0f}, 1.0f},      // norm underflows, component is not zero
      {{1, 0}, {1, 0}, 0.0f},        // identical
      {{1, 0}, {-1, 0}, 2.0f},       // opposite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(cosine_distance_f32(c.q, c.v)), bits(c.expected)) << c.q.size();
  }
}

TEST(VectorKernels, cosine_f32_common_length_uses_full_stored_norm) {
  const std::vector<float> q = {1, 2, 3};
  const std::vector<float> v = {1, 2, 3, 4};
  // The dot product covers the three shared components, 1 + 4 + 9 = 14, while the norm of v covers
  // all four, 14 + 16 = 30.
  const float dot = 14.0f;
  const float denom = std::sqrt(14.0f) * std::sqrt(30.0f);
  EXPECT_EQ(bits(cosine_distance_f32(q, v)), bits(1.0f - dot / denom));
}

TEST(VectorKernels, cosine_f32_is_a_sequential_sum) {
  // Terms of very different magnitudes: any reassociation changes the bits.
  std::vector<float> q, v;
  // The exponents run from -11 to 11 in q and from -9 to 9 in v, and every third term of v is
  // negative, so large and small terms mix and partly cancel.
  for (int j = 0; j < 37; ++j) {
    q.push_back(std::ldexp(1.0f + j * 0.37f, (j * 7) % 23 - 11));
    v.push_back(std::ldexp(1.0f - j * 0.013f, (j * 5) % 19 - 9) * (j % 3 ? 1.f : -1.f));
  }
  const float qq = seq_dot(q, q, q.size()), vv = seq_dot(v, v, v.size());
  // The two roots are taken apart and then multiplied; the root of qq * vv could round differently
  // and miss the expected bits.
  const float denom = std::sqrt(qq) * std::sqrt(vv);
  float c = seq_dot(q, v, q.size()) / denom;
  c = std::min(1.0f, std::max(-1.0f, c));
  EXPECT_EQ(bits(cosine_distance_f32(q, v)), bits(1.0f - c));
  float s = -0.0f;
  for (size_t j = 0; j < q.size(); ++j) {
    volatile float d = q[j] - v[j];
    volatile float p = d * d;
    s += p;
  }
  EXPECT_EQ(bits(l2_distance_f32(q, v)), bits(std::sqrt(s)));
}

TEST(VectorKernels, cosine_f32_clamps_rounding_beyond_one) {
  // Parallel vectors whose quotient rounds above 1 must still give a
  // distance in [0, 2].
  for (float x : {0.1f, 0.3f, 1.7f, 3.3f, 1e-3f}) {
    const std::vector<float> q = {x, x * 3, x * 7};
    const float d = cosine_distance_f32(q, q);
    EXPECT_GE(d, 0.0f);
    EXPECT_LE(d, 2.0f);
  }
}

TEST(VectorKernels, l2_f32_empty_is_negative_zero) {
  EXPECT_EQ(bits(l2_distance_f32({}, {})), bits(-0.0f));
  const std::vector<float> a = {1, 2}, b = {4, 6, 100};
  // The differences are 3 and 4, so the distance is the root of 25; the 100 has no partner and is
  // left out.
  EXPECT_EQ(l2_distance_f32(a, b), 5.0f);  // common length only
}

TEST(VectorKernels, cosine_int8_scale_zero_and_sums) {
  const std::vector<int8_t> zero = {0, 0, 0};
  const std::vector<float> q = {1, 2, 3}, zq = {0, 0, 0};
  EXPECT_EQ(bits(cosine_distance_int8(q, zero, 0.0f)), bits(1.0f));
  EXPECT_EQ(bits(cosine_distance_int8(zq, zero, 0.0f)), bits(0.0f));
  const std::vector<int8_t> codes = {127, -64, 3};
  const float scale = 0.25f;
  // The code sums are 127 - 128 + 9 = 8 for the dot product and 16129 + 4096 + 9 = 20234 for the
  // squared norm; the scale is applied after summing, not to each code.
  const float dot = -0.0f + 1.0f * 127 + 2.0f * -64 + 3.0f * 3;
  const float cc = -0.0f + 127.0f * 127 + 64.0f * 64 + 9.0f;
  const float vnorm = scale * std::sqrt(cc);
  const float denom = vnorm * std::sqrt(14.0f);
  EXPECT_EQ(bits(cosine_distance_int8(q, codes, scale)), bits(1.0f - (scale * dot) / denom));
}

TEST(VectorKernels, exact_metric_values) {
  const std::vector<float> v = {1, 2, 3}, q = {4, 5, 6};
  EXPECT_EQ(exact_metric_value(VectorMetric::Dot, v, q), 32.0);
  EXPECT_EQ(exact_metric_value(VectorMetric::Euclidean, v, q), std::sqrt(27.0));
  EXPECT_EQ(exact_metric_value(VectorMetric::Cosine, v, q),
            32.0 / (std::sqrt(14.0) * std::sqrt(77.0)));
  EXPECT_EQ(bits(exact_metric_value(VectorMetric::Cosine, v, {})), bits(0.0));
  EXPECT_EQ(bits(exact_metric_value(VectorMetric::Cosine, v, std::vector<float>{0, 0, 0})),
            bits(0.0));
  EXPECT_EQ(bits(exact_metric_value(VectorMetric::Dot, {}, {})), bits(-0.0));
  EXPECT_EQ(bits(exact_metric_value(VectorMetric::Euclidean, {}, {})), bits(-0.0));
}

TEST(VectorKernels, metric_codes_above_two_are_refused) {
  EXPECT_EQ(vector_metric_from_code(0), VectorMetric::Cosine);
  EXPECT_EQ(vector_metric_from_code(2), VectorMetric::Euclidean);
  EXPECT_FALSE(vector_metric_from_code(3).has_value());
  EXPECT_FALSE(vector_metric_from_code(255).has_value());
}

TEST(VectorKernels, augment_dot_mips_levels_norms) {
  const std::vector<float> rows = {3, 4, 1, 0, 0, 0};
  // Two components per row for three rows become three per row, so the added ones sit at 2, 5 and
  // 8. Each is the root of the largest squared norm, 25, minus the row's own, which brings every
  // row to length 5.
  const auto out = augment_dot_mips(rows, 2, 3);
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(bits(out[2]), bits(0.0f));  // the longest vector gets 0
  EXPECT_EQ(out[5], std::sqrt(24.0f));  // 25 - 1
  EXPECT_EQ(out[8], 5.0f);              // 25 - 0
  EXPECT_EQ(out[3], 1.0f);
}

TEST(VectorKernels, total_order_keys) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The sign bit puts -nan below -inf and nan above inf, and -0.0 comes strictly before 0.0. A
  // plain < is false for all three pairs.
  const std::vector<float> ascending = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, inf, nan};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(total_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_less(ascending[i + 1], ascending[i])) << i;
  }
}

}  // namespace
}  // namespace tavrin::ann::TAVRIN_TEST_FILE_NS
