/*
 * Computes the distances and scores that compare a query with stored vectors, and holds those
 * vectors for navigation. The float kernels read full-precision rows or int8 codes with one scale
 * per vector, while exact_metric_value works in double. NavigationSpace takes over the arrays
 * through its two factories, and distance() dispatches on the kind to the same kernels the beam
 * search binds.
 */
#include "storage/ann/space.h"

#include <algorithm>
#include <cmath>

namespace tavrin::ann {

namespace {

// Rounding can push a quotient just past 1, which would give a negative distance. NaN fails both
// tests and passes through.
float clamp_unit(float c) {
  if (c < -1.0f) return -1.0f;
  if (c > 1.0f) return 1.0f;
  return c;
}

bool all_zero(std::span<const float> v) {
  for (float x : v) {
    if (!(x == 0.0f)) return false;
  }
  return true;
}

}  // namespace

std::optional<VectorMetric> vector_metric_from_code(uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<VectorMetric>(code);
}

float squared_norm_f32(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x * x;
  return s;
}

float cosine_distance_f32(std::span<const float> q, std::span<const float> v) {
  const float qq = squared_norm_f32(q);
  const float vv = squared_norm_f32(v);
  // Two roots are taken because qq * vv could overflow: 1e20 times 1e20 exceeds float, while the
  // roots multiply to 1e20.
  const float denom = std::sqrt(qq) * std::sqrt(vv);
  // A zero denom does not prove zero input, since 1e-30 squared underflows to 0 in float, so the
  // components themselves are checked.
  if (denom == 0.0f) return all_zero(q) && all_zero(v) ? 0.0f : 1.0f;
  const size_t n = std::min(q.size(), v.size());
  // Starting at -0.0 keeps the sign of a sum whose terms are all -0.0; 0.0 + -0.0 would give +0.0.
  float dot = -0.0f;
  for (size_t j = 0; j < n; ++j) dot += q[j] * v[j];
  return 1.0f - clamp_unit(dot / denom);
}

float l2_distance_f32(std::span<const float> q, std::span<const float> v) {
  const size_t n = std::min(q.size(), v.size());
  float s = -0.0f;
  for (size_t j = 0; j < n; ++j) {
    const float d = q[j] - v[j];
    s += d * d;
  }
  return std::sqrt(s);
}

float cosine_distance_int8(std::span<const float> q, std::span<const int8_t> codes, float scale) {
  const size_t n = std::min(q.size(), codes.size());
  float dot = -0.0f;
  for (size_t j = 0; j < n; ++j) dot += q[j] * static_cast<float>(codes[j]);
  float cc = -0.0f;
  for (int8_t c : codes) {
    const float f = static_cast<float>(c);
    cc += f * f;
  }
  // The scale is factored out of both sums and applied once. With q=(3,4), codes (4,3) and scale
  // 0.5, vnorm is 2.5, denom 12.5 and the scaled dot 12, so the distance is 1 - 0.96 = 0.04.
  const float vnorm = scale * std::sqrt(cc);
  const float qq = squared_norm_f32(q);
  const float denom = vnorm * std::sqrt(qq);
  const float zero = (qq == 0.0f && vnorm == 0.0f) ? 0.0f : 1.0f;
  if (denom == 0.0f) return zero;
  return 1.0f - clamp_unit((scale * dot) / denom);
}

// Cosine and Dot results grow with similarity while Euclidean results shrink, so the sort
// direction depends on the metric.
float int8_navigation_score(VectorMetric metric, std::span<const float> q,
                            std::span<const int8_t> codes, float scale) {
  const size_t n = std::min(q.size(), codes.size());
  switch (metric) {
    case VectorMetric::Cosine: {
      float dot = 0.0f, cc = 0.0f, qq = 0.0f;
      for (size_t j = 0; j < n; ++j) {
        const float c = scale * static_cast<float>(codes[j]);
        dot += c * q[j];
        cc += c * c;
        qq += q[j] * q[j];
      }
      if (qq == 0.0f || cc == 0.0f) return 0.0f;
      return dot / (std::sqrt(qq) * std::sqrt(cc));
    }
    case VectorMetric::Dot: {
      float dot = -0.0f;
      for (size_t j = 0; j < n; ++j) dot += q[j] * (scale * static_cast<float>(codes[j]));
      return dot;
    }
    case VectorMetric::Euclidean:
      break;
  }
  float s = -0.0f;
  for (size_t j = 0; j < n; ++j) {
    const float d = q[j] - scale * static_cast<float>(codes[j]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Components are widened before multiplying, so squares that would overflow or underflow in float
// keep their value.
double exact_metric_value(VectorMetric metric, std::span<const float> v, std::span<const float> q) {
  const size_t n = std::min(v.size(), q.size());
  switch (metric) {
    case VectorMetric::Cosine: {
      double dot = -0.0, vv = -0.0, qq = -0.0;
      for (size_t j = 0; j < n; ++j) dot += static_cast<double>(v[j]) * static_cast<double>(q[j]);
      for (float x : v) vv += static_cast<double>(x) * static_cast<double>(x);
      for (float x : q) qq += static_cast<double>(x) * static_cast<double>(x);
      if (q.empty() || vv == 0.0 || qq == 0.0) return 0.0;
      return dot / (std::sqrt(vv) * std::sqrt(qq));
    }
    case VectorMetric::Dot: {
      double dot = -0.0;
      for (size_t j = 0; j < n; ++j) dot += static_cast<double>(v[j]) * static_cast<double>(q[j]);
      return dot;
    }
    case VectorMetric::Euclidean:
      break;
  }
  double s = -0.0;
  for (size_t j = 0; j < n; ++j) {
    const double d = static_cast<double>(v[j]) - static_cast<double>(q[j]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Appends sqrt(m2 - s) to each row so that finite rows share the norm sqrt(m2), up to rounding; L2
// order then matches descending dot product for a query padded with 0. Rows (3,4) and (1,0) give
// m2 = 25 and become (3,4,0) and (1,0,4.899). rows must hold count * dim floats.
std::vector<float> augment_dot_mips(std::span<const float> rows, size_t dim, size_t count) {
  float m2 = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float s = squared_norm_f32(rows.subspan(i * dim, dim));
    if (s > m2) m2 = s;  // a NaN operand never wins
  }
  std::vector<float> out;
  out.reserve(count * (dim + 1));
  for (size_t i = 0; i < count; ++i) {
    const auto row = rows.subspan(i * dim, dim);
    const float s = squared_norm_f32(row);
    out.insert(out.end(), row.begin(), row.end());
    const float rest = m2 - s;
    out.push_back(std::sqrt(rest > 0.0f ? rest : 0.0f));
  }
  return out;
}

// kind must be Cosine or L2: scales_ is not filled here, and distance() reads scales_[i] for
// Int8Cosine.
NavigationSpace NavigationSpace::f32(Kind kind, std::vector<float> data, size_t stride) {
  NavigationSpace s;
  s.kind_ = kind;
  s.stride_ = stride;
  s.f32_ = std::move(data);
  return s;
}

NavigationSpace NavigationSpace::int8(std::vector<int8_t> codes, std::vector<float> scales,
                                      size_t dim) {
  NavigationSpace s;
  s.kind_ = Kind::Int8Cosine;
  s.stride_ = dim;
  s.codes_ = std::move(codes);
  s.scales_ = std::move(scales);
  return s;
}

float NavigationSpace::distance(std::span<const float> q, size_t i) const {
  switch (kind_) {
    case Kind::Cosine:
      return cosine_distance_f32(q, vector(i));
    case Kind::L2:
      return l2_distance_f32(q, vector(i));
    case Kind::Int8Cosine:
      break;
  }
  return cosine_distance_int8(q, codes(i), scales_[i]);
}

}  // namespace tavrin::ann
