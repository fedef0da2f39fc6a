// Distance kernels of the vector search and the IEEE-754 totalOrder keys
// under which distances and scores are ordered.
//
// These kernels live in the storage layer because the graph objects and the
// v5 segment reader (storage/sst/vector) score with them; the layer above
// cannot be reached from there. This folder is compiled with
// -ffp-contract=off and without fast-math: every sum is one accumulator that
// starts at -0.0 and adds its terms in index order, so distances, and with
// them every choice and tie of a search, are reproducible bit for bit.
// Vectorise across rows, never within one.
//
// Common length: cross terms run over min(|q|, |v|); each norm over its own
// vector's full length.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/vector_metric.h"

namespace tavrin::ann {

// The signed key whose integer order is totalOrder of the float: -0.0 sorts
// before +0.0, NaNs at the ends by sign.
inline int32_t float_order_key(float f) {
  const int32_t b = std::bit_cast<int32_t>(f);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
inline bool total_less(float a, float b) { return float_order_key(a) < float_order_key(b); }

// A metric code from stored or caller bytes; codes of 3 or more have no
// metric (the exact kernel and the hit orders would read them differently).
std::optional<VectorMetric> vector_metric_from_code(uint8_t code);

// Cosine distance 1 - cos(q, v) in f32, clamped to [0, 2]; 0 when both are
// all zero (empty counts as zero), 1 when only one is.
float cosine_distance_f32(std::span<const float> q, std::span<const float> v);
// Euclidean distance in f32 over the common length; -0.0 when it is empty.
float l2_distance_f32(std::span<const float> q, std::span<const float> v);
// Cosine distance of q to the vector scale * codes.
float cosine_distance_int8(std::span<const float> q, std::span<const int8_t> codes, float scale);

// The exact metric in double precision: cosine similarity (0 for an empty or
// zero operand, not clamped), dot product, or Euclidean distance.
double exact_metric_value(VectorMetric metric, std::span<const float> v, std::span<const float> q);

// The v5 navigation score of q against the row scale x codes in f32, each
// component dequantized first: cosine similarity (0 when either norm is 0,
// not clamped), dot product, or Euclidean distance. Lengths are equal.
float int8_navigation_score(VectorMetric metric, std::span<const float> q,
                            std::span<const int8_t> codes, float scale);

// Sum of squares in f32 under the summation rule.
float squared_norm_f32(std::span<const float> v);

// Appends sqrt(max(M2 - |x|^2, 0)) to every vector x of `rows` (count rows of
// `dim` floats, flat); M2 is the largest squared norm. Returns rows of
// dim + 1 floats.
std::vector<float> augment_dot_mips(std::span<const float> rows, size_t dim, size_t count);

// The vectors a graph is walked in, by ordinal.
class NavigationSpace {
 public:
  enum class Kind : uint8_t { Cosine, L2, Int8Cosine };

  // `stride` floats per ordinal, flat.
  static NavigationSpace f32(Kind kind, std::vector<float> data, size_t stride);
  // `dim` codes per ordinal, flat, and one scale per ordinal.
  static NavigationSpace int8(std::vector<int8_t> codes, std::vector<float> scales, size_t dim);

  Kind kind() const { return kind_; }
  size_t stride() const { return stride_; }
  // Precondition: i < size().
  std::span<const float> vector(size_t i) const {
    return std::span<const float>(f32_).subspan(i * stride_, stride_);
  }
  std::span<const int8_t> codes(size_t i) const {
    return std::span<const int8_t>(codes_).subspan(i * stride_, stride_);
  }
  float scale(size_t i) const { return scales_[i]; }
  // Navigation distance of query q to ordinal i. Precondition: i < size().
  float distance(std::span<const float> q, size_t i) const;

 private:
  Kind kind_ = Kind::Cosine;
  size_t stride_ = 0;
  std::vector<float> f32_;
  std::vector<int8_t> codes_;
  std::vector<float> scales_;
};

}  // namespace tavrin::ann
