/*
 * Orders two typed scalars of one kind, going by the variant's index and comparing text and binary
 * payloads byte by byte.
 */
#include "storage/sst/column_stats.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace {

template <class A>
bool bytes_less(const A& a, const A& b) {
  // Only the common length is compared, then the shorter value wins a tie, so "ab" sorts before
  // "abc"; an empty operand skips memcmp, as its data pointer may be null.
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

}  // namespace

bool stat_scalar_less(const StatScalar& a, const StatScalar& b) {
  // Past this check both hold the same alternative, so no std::get below can throw; a false in
  // both directions does not mean equality.
  if (a.value.index() != b.value.index()) return false;
  switch (a.kind()) {
    case StatScalarKind::Bool: return !std::get<0>(a.value) && std::get<0>(b.value);
    case StatScalarKind::Int32: return std::get<1>(a.value) < std::get<1>(b.value);
    case StatScalarKind::Int64: return std::get<2>(a.value) < std::get<2>(b.value);
    case StatScalarKind::Float32: return std::get<3>(a.value) < std::get<3>(b.value);
    case StatScalarKind::Float64: return std::get<4>(a.value) < std::get<4>(b.value);
    case StatScalarKind::Utf8: return bytes_less(std::get<5>(a.value), std::get<5>(b.value));
    case StatScalarKind::LargeUtf8: return bytes_less(std::get<6>(a.value), std::get<6>(b.value));
    case StatScalarKind::Binary: return bytes_less(std::get<7>(a.value), std::get<7>(b.value));
    case StatScalarKind::Date32: return std::get<8>(a.value) < std::get<8>(b.value);
    case StatScalarKind::TimestampMicrosUtc: return std::get<9>(a.value) < std::get<9>(b.value);
  }
  return false;
}

}  // namespace tavrin
