// Property predicates pushed down to storage: simple conditions on one
// property tested against stored values while node SST rows are decoded,
// memtable records visited and index candidates checked. One comparison rule
// (compare_value_with_scalar) serves every test, so a pushed-down predicate
// keeps exactly the rows the query's own filter keeps.
//
// Comparable pairs (everything else is incomparable, and an incomparable
// comparison makes every kind but IsNull / IsNotNull false):
//
//   stored     scalar kinds                  compared as
//   Bool       Bool                          false < true
//   I64        Int32, Date32                 signed integers (scalar widened)
//   I64        Int64, TimestampMicros        signed 64-bit integers
//   I64        Float32, Float64              64-bit floats
//   F64        Int32, Int64                  64-bit floats (scalar converted)
//   F64        Float32, Float64              64-bit floats (scalar widened)
//   Str        Utf8, LargeUtf8               bytes, a proper prefix first
//   Bytes      Binary                        bytes, a proper prefix first
//   Date       Date32                        days since 1970-01-01
//   DateTime   TimestampMicros               microseconds since the epoch
//
// A NaN on either side of a float comparison is unordered: incomparable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/value.h"

namespace tavrin {

// Tags follow the order of the declared data types.
enum class PredicateScalarKind : uint8_t {
  Bool = 0,
  Int32 = 1,
  Int64 = 2,
  Float32 = 3,
  Float64 = 4,
  Utf8 = 5,
  LargeUtf8 = 6,
  Binary = 7,
  Date32 = 8,
  TimestampMicros = 9,
};

// A typed constant. Alternative i of `value` is the payload of kind i.
struct PredicateScalar {
  using Storage = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                               std::vector<uint8_t>, int32_t, int64_t>;
  Storage value;

  static PredicateScalar boolean(bool v) { return {Storage(std::in_place_index<0>, v)}; }
  static PredicateScalar int32(int32_t v) { return {Storage(std::in_place_index<1>, v)}; }
  static PredicateScalar int64(int64_t v) { return {Storage(std::in_place_index<2>, v)}; }
  static PredicateScalar float32(float v) { return {Storage(std::in_place_index<3>, v)}; }
  static PredicateScalar float64(double v) { return {Storage(std::in_place_index<4>, v)}; }
  static PredicateScalar utf8(std::string v) {
    return {Storage(std::in_place_index<5>, std::move(v))};
  }
  static PredicateScalar large_utf8(std::string v) {
    return {Storage(std::in_place_index<6>, std::move(v))};
  }
  static PredicateScalar binary(std::vector<uint8_t> v) {
    return {Storage(std::in_place_index<7>, std::move(v))};
  }
  static PredicateScalar date32(int32_t days) { return {Storage(std::in_place_index<8>, days)}; }
  static PredicateScalar timestamp_micros(int64_t us) {
    return {Storage(std::in_place_index<9>, us)};
  }

  PredicateScalarKind kind() const { return static_cast<PredicateScalarKind>(value.index()); }
  bool operator==(const PredicateScalar&) const = default;
};

enum class ScalarOrdering : uint8_t { Less, Equal, Greater, Incomparable };

// The stored value compared with the scalar (value <=> scalar).
ScalarOrdering compare_value_with_scalar(const Value& stored, const PredicateScalar& scalar);

enum class PredicateKind : uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };

// One condition on one property. `scalar` is used by the comparison kinds,
// `list` by In; IsNull and IsNotNull use neither.
struct PropertyPredicate {
  std::string property;
  PredicateKind kind = PredicateKind::Eq;
  PredicateScalar scalar = PredicateScalar::boolean(false);
  std::vector<PredicateScalar> list;

  static PropertyPredicate compare(std::string property, PredicateKind kind, PredicateScalar s) {
    return PropertyPredicate{std::move(property), kind, std::move(s), {}};
  }
  static PropertyPredicate is_null(std::string property) {
    return PropertyPredicate{
        std::move(property), PredicateKind::IsNull, PredicateScalar::boolean(false), {}};
  }
  static PropertyPredicate is_not_null(std::string property) {
    return PropertyPredicate{
        std::move(property), PredicateKind::IsNotNull, PredicateScalar::boolean(false), {}};
  }
  static PropertyPredicate in(std::string property, std::vector<PredicateScalar> list) {
    return PropertyPredicate{std::move(property), PredicateKind::In,
                             PredicateScalar::boolean(false), std::move(list)};
  }

  // `value` is the stored value of the property, nullptr when absent.
  bool matches(const Value* value) const;

  bool operator==(const PropertyPredicate&) const = default;
};

// True when every predicate matches its property's value in `properties`
// (nullptr: a node without properties, where only IsNull predicates hold).
// An empty list is true.
bool all_predicates_match(const ValueMap* properties,
                          std::span<const PropertyPredicate> predicates);

}  // namespace tavrin
