// Value: the property value of a node or an edge, a tagged union of twelve
// variants. A Value owns its whole payload; copies are deep.
//
// Its JSON form (Value::to_json, Value::from_json) and the checks a value
// from outside input must pass before it is stored (validate_storable) are in
// core/value_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"

namespace tavrin {

class JsonReader;
class Value;

// Keys in ascending order of their UTF-8 bytes (std::string compares bytes as
// unsigned char); string_view lookups work directly.
using ValueMap = std::map<std::string, Value, std::less<>>;

// A quantized vector: component i stands for codes[i] * scale.
struct VecI8 {
  std::vector<int8_t> codes;
  float scale = 0;
};

// Tags in this order; the numbers are part of stored formats.
enum class ValueKind : uint8_t {
  Null = 0,
  Bool = 1,
  I64 = 2,
  F64 = 3,
  Str = 4,
  Bytes = 5,
  Vec = 6,
  VecI8 = 7,
  Date = 8,      // days since 1970-01-01
  DateTime = 9,  // microseconds since 1970-01-01T00:00:00 UTC
  List = 10,
  Map = 11,
};

inline constexpr std::string_view kValueKindNames[] = {
    "Null", "Bool", "I64", "F64", "Str", "Bytes", "Vec", "VecI8", "Date", "DateTime", "List", "Map",
};

class Value {
 public:
  // Alternative i of the storage is the payload of ValueKind i.
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>,
                   std::vector<float>, VecI8, int32_t, int64_t, std::vector<Value>, ValueMap>;

  Value() = default;  // Null

  static Value null() { return Value(); }
  static Value boolean(bool v) { return Value(std::in_place_index<1>, v); }
  static Value i64(int64_t v) { return Value(std::in_place_index<2>, v); }
  static Value f64(double v) { return Value(std::in_place_index<3>, v); }
  static Value str(std::string v) { return Value(std::in_place_index<4>, std::move(v)); }
  static Value bytes(std::vector<uint8_t> v) { return Value(std::in_place_index<5>, std::move(v)); }
  static Value vec(std::vector<float> v) { return Value(std::in_place_index<6>, std::move(v)); }
  static Value vec_i8(VecI8 v) { return Value(std::in_place_index<7>, std::move(v)); }
  static Value date(int32_t days) { return Value(std::in_place_index<8>, days); }
  static Value date_time(int64_t micros) { return Value(std::in_place_index<9>, micros); }
  static Value list(std::vector<Value> v) { return Value(std::in_place_index<10>, std::move(v)); }
  static Value map(ValueMap v) { return Value(std::in_place_index<11>, std::move(v)); }

  ValueKind kind() const { return static_cast<ValueKind>(storage_.index()); }
  bool is_null() const { return storage_.index() == 0; }

  // Payload accessors. Precondition: kind() is the accessor's variant.
  bool as_bool() const { return std::get<1>(storage_); }
  int64_t as_i64() const { return std::get<2>(storage_); }
  double as_f64() const { return std::get<3>(storage_); }
  const std::string& as_str() const { return std::get<4>(storage_); }
  const std::vector<uint8_t>& as_bytes() const { return std::get<5>(storage_); }
  const std::vector<float>& as_vec() const { return std::get<6>(storage_); }
  const VecI8& as_vec_i8() const { return std::get<7>(storage_); }
  int32_t as_date() const { return std::get<8>(storage_); }
  int64_t as_date_time() const { return std::get<9>(storage_); }
  const std::vector<Value>& as_list() const { return std::get<10>(storage_); }
  const ValueMap& as_map() const { return std::get<11>(storage_); }
  std::string& as_str() { return std::get<4>(storage_); }
  std::vector<Value>& as_list() { return std::get<10>(storage_); }
  ValueMap& as_map() { return std::get<11>(storage_); }

  const Storage& storage() const { return storage_; }

  // One-line debug text, e.g.
  // Map({"a": I64(1), "v": VecI8 { codes: [1, -2], scale: 0.5 }}).
  // Floats in their shortest round-trip form with a fraction or exponent
  // (F64(3.0), F64(1e+20)), NaN, inf and -inf; text in double quotes with \"
  // \\ \n \r \t \0 and \u{XX} for other control characters.
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  // Appends the JSON form (core/value_json.h). Never fails; see
  // validate_storable for the values that read back.
  void to_json(std::string& out) const;
  // Reads one value in the JSON form at the reader's position
  // (core/value_json.h).
  static Result<Value, JsonError> from_json(JsonReader& reader);

 private:
  template <size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : storage_(i, std::forward<A>(a)...) {}

  Storage storage_;
};

// Symmetric int8 quantization with one scale per vector: scale = max|x| / 127
// over the finite components (32-bit division), code = x / scale rounded to
// nearest with ties away from zero, clamped to -127..127; non-finite
// components (and NaN quotients) give 0. No finite non-zero component: all
// codes 0 and scale 0. Never fails.
VecI8 quantize_int8(std::span<const float> components);

}  // namespace tavrin
