/*
 * Converts values to and from JSON and checks that they may be stored. Kinds with a natural JSON
 * counterpart are written bare, and the others as an object whose single key names the kind.
 * Writing and reading both recurse through lists and maps and share one tag table, so the two
 * sides must change together. The storage check and the depth measure likewise share one cost in
 * levels per kind, which has to match the brackets the writer emits.
 */
#include "core/value_json.h"

#include <cmath>

#include "core/text_format.h"

namespace tavrin {

namespace {

// Indexes into kValueTagKeys and kValueTagOneKeyTexts, so the order here must match those tables;
// kTagCount doubles as "no such tag".
enum Tag : size_t { kDate, kDateTime, kList, kMap, kBytes, kI8Vec, kTagCount };

void append_tag_open(std::string& out, std::string_view key) {
  out.append("{\"", 2);
  out.append(key);
  out.append("\":", 2);
}

// Inserts with a hint when keys arrive in ascending order (as written).
void map_put(ValueMap& m, std::string_view key, Value&& v) {
  // A key above the current last one cannot be a duplicate, and the end hint saves the tree
  // search. Keys that are out of order or repeated take the other branch, where the last value
  // wins.
  if (m.empty() || m.rbegin()->first < key) {
    m.emplace_hint(m.end(), std::string(key), std::move(v));
  } else {
    m.insert_or_assign(std::string(key), std::move(v));
  }
}

JsonResult<void> read_map_members(JsonReader& r, ValueMap& out) {
  std::string scratch;  // only the next next_key call reuses it
  std::string_view key;
  for (;;) {
    TRY_ASSIGN(bool more, r.next_key(scratch, key));
    if (!more) return {};
    TRY_ASSIGN(Value v, Value::from_json(r));
    // The key is copied into the map only now, after its value has been read, so it has to stay
    // valid across that nested read.
    map_put(out, key, std::move(v));
  }
}

// Reads just the value behind the tag key; from_json has consumed the key before and deals with
// the rest of the object after.
JsonResult<Value> read_tag_payload(JsonReader& r, size_t tag) {
  switch (tag) {
    case kDate: {
      TRY_ASSIGN(int32_t d, r.read_int<int32_t>("i32"));
      return Value::date(d);
    }
    case kDateTime: {
      TRY_ASSIGN(int64_t t, r.read_int<int64_t>("i64"));
      return Value::date_time(t);
    }
    case kList: {
      TRY(r.begin_array("a sequence"));
      std::vector<Value> items;
      for (;;) {
        TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        TRY_ASSIGN(Value v, Value::from_json(r));
        items.push_back(std::move(v));
      }
      return Value::list(std::move(items));
    }
    case kMap: {
      TRY(r.begin_object("a map"));
      ValueMap m;
      // Nested members go through from_json again, so every value inside a tagged map may itself
      // be tagged.
      TRY(read_map_members(r, m));
      return Value::map(std::move(m));
    }
    case kBytes: {
      TRY(r.begin_array("a sequence"));
      std::vector<uint8_t> bytes;
      for (;;) {
        TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        TRY_ASSIGN(uint8_t b, r.read_int<uint8_t>("u8"));
        bytes.push_back(b);
      }
      return Value::bytes(std::move(bytes));
    }
    case kI8Vec: {
      constexpr std::string_view kTuple = "a tuple of size 2";
      TRY(r.begin_array(kTuple));
      TRY_ASSIGN(bool has_scale, r.next_element());
      // The "0" here and the "1" below are the numbers of elements found before the pair ended.
      if (!has_scale) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"0", kTuple}));
      // The scale comes first and the codes second, the order in which to_json writes them.
      TRY_ASSIGN(float scale, r.read_f32("f32"));
      TRY_ASSIGN(bool has_codes, r.next_element());
      if (!has_codes) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"1", kTuple}));
      VecI8 v;
      v.scale = scale;
      TRY(r.begin_array("a sequence"));
      for (;;) {
        TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        TRY_ASSIGN(int8_t c, r.read_int<int8_t>("i8"));
        v.codes.push_back(c);
      }
      // The loop ended only the inner list of codes; the pair around it still has to be closed.
      TRY(r.end_array());
      return Value::vec_i8(std::move(v));
    }
    default:
      return Value();
  }
}

// Meant for non-finite input only: a finite number would come out as one of the infinities.
std::string describe_non_finite(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

CoreError storable_error(StorableFault f, std::initializer_list<std::string_view> args) {
  return CoreError::type(fill(kStorableFaultTexts[static_cast<size_t>(f)], args));
}

// Checks `v`, whose JSON form may use at most `budget` more levels.
CoreResult<void> check_storable(const Value& v, uint32_t budget) {
  // Each kind is charged the brackets and braces its JSON form nests: 1 for a vector or a tagged
  // date, 2 for tagged bytes, lists and maps, 3 for a quantized vector. A list holding a list of
  // dates needs 2 + 2 + 1 = 5.
  auto too_deep = [] {
    return std::unexpected(storable_error(StorableFault::TooDeep, {dec(kMaxStorableValueDepth)}));
  };
  switch (v.kind()) {
    case ValueKind::Str:
      if (!json_text_is_utf8(v.as_str()))
        return std::unexpected(storable_error(StorableFault::TextNotUtf8, {}));
      return {};
    case ValueKind::Vec: {
      // Depth is tested before content, so a vector that is both too deep and non-finite is
      // reported as too deep.
      if (budget < 1) return too_deep();
      const auto& c = v.as_vec();
      for (size_t i = 0; i < c.size(); ++i) {
        if (!std::isfinite(c[i]))
          return std::unexpected(
              storable_error(StorableFault::NonFiniteVecComponent,
                             {dec(static_cast<uint64_t>(i)), describe_non_finite(c[i])}));
      }
      return {};
    }
    case ValueKind::VecI8:
      if (budget < 3) return too_deep();
      // The codes are int8 and cannot be non-finite, so the scale is the only number to check.
      if (!std::isfinite(v.as_vec_i8().scale))
        return std::unexpected(storable_error(StorableFault::NonFiniteVecI8Scale,
                                              {describe_non_finite(v.as_vec_i8().scale)}));
      return {};
    case ValueKind::Bytes:
      if (budget < 2) return too_deep();
      return {};
    case ValueKind::Date:
    case ValueKind::DateTime:
      if (budget < 1) return too_deep();
      return {};
    case ValueKind::List:
      if (budget < 2) return too_deep();
      // The test above keeps budget - 2 from wrapping around. It also bounds the recursion, since
      // each nested list or map uses up two levels. The first faulty item ends the check.
      for (const Value& item : v.as_list()) TRY(check_storable(item, budget - 2));
      return {};
    case ValueKind::Map:
      if (budget < 2) return too_deep();
      for (const auto& [key, item] : v.as_map()) {
        // The key is checked before its value, and members are visited in key order, so the same
        // map reports the same fault each time.
        if (!json_text_is_utf8(key))
          return std::unexpected(storable_error(StorableFault::KeyNotUtf8, {}));
        TRY(check_storable(item, budget - 2));
      }
      return {};
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::I64:
    case ValueKind::F64:
      return {};
  }
  return {};
}

}  // namespace

void Value::to_json(std::string& out) const {
  switch (kind()) {
    case ValueKind::Null:
      out.append("null", 4);
      return;
    case ValueKind::Bool:
      as_bool() ? out.append("true", 4) : out.append("false", 5);
      return;
    case ValueKind::I64:
      append_json_i64(out, as_i64());
      return;
    case ValueKind::F64:
      append_json_f64(out, as_f64());
      return;
    case ValueKind::Str:
      append_json_string(out, as_str());
      return;
    case ValueKind::Bytes: {
      // Bytes need a tag because a bare array of numbers reads back as a float vector.
      append_tag_open(out, kValueTagKeys[kBytes]);
      out.push_back('[');
      bool first = true;
      for (uint8_t b : as_bytes()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_u64(out, b);
      }
      out.append("]}", 2);
      return;
    }
    case ValueKind::Vec: {
      // The float vector is the one kind written as a bare array.
      out.push_back('[');
      bool first = true;
      for (float f : as_vec()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_f32(out, f);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::VecI8: {
      const VecI8& v = as_vec_i8();
      append_tag_open(out, kValueTagKeys[kI8Vec]);
      out.push_back('[');
      append_json_f32(out, v.scale);
      out.append(",[", 2);
      bool first = true;
      for (int8_t c : v.codes) {
        if (!first) out.push_back(',');
        first = false;
        append_json_i64(out, c);
      }
      out.append("]]}", 3);
      return;
    }
    case ValueKind::Date:
      // Without the tag a date would read back as a plain integer.
      append_tag_open(out, kValueTagKeys[kDate]);
      append_json_i64(out, as_date());
      out.push_back('}');
      return;
    case ValueKind::DateTime:
      append_tag_open(out, kValueTagKeys[kDateTime]);
      append_json_i64(out, as_date_time());
      out.push_back('}');
      return;
    case ValueKind::List: {
      append_tag_open(out, kValueTagKeys[kList]);
      out.push_back('[');
      bool first = true;
      for (const Value& item : as_list()) {
        if (!first) out.push_back(',');
        first = false;
        item.to_json(out);
      }
      out.append("]}", 2);
      return;
    }
    case ValueKind::Map:
      append_tag_open(out, kValueTagKeys[kMap]);
      // Writes the inner object, braces included; the tag's own closing brace is added after it.
      properties_to_json(as_map(), out);
      out.push_back('}');
      return;
  }
}

Result<Value, JsonError> Value::from_json(JsonReader& r) {
  // Looks at the type without consuming the value, so the read call chosen below still finds it
  // whole.
  TRY_ASSIGN(JsonType type, r.peek());
  switch (type) {
    case JsonType::Null:
      TRY(r.read_null("null"));
      return Value();
    case JsonType::Bool: {
      TRY_ASSIGN(bool b, r.read_bool("a boolean"));
      return Value::boolean(b);
    }
    case JsonType::String: {
      TRY_ASSIGN(std::string s, r.read_string("a string"));
      return Value::str(std::move(s));
    }
    case JsonType::Number: {
      TRY_ASSIGN(JsonNumber n, r.read_number("a number"));
      switch (n.kind) {
        case JsonNumber::Kind::U64:
          return Value::i64(static_cast<int64_t>(n.u));
        case JsonNumber::Kind::I64:
          return Value::i64(n.i);
        case JsonNumber::Kind::F64:
          return Value::f64(n.f);
      }
      return Value();
    }
    // A bare array is read as a float vector, so [] becomes an empty vector and not an empty list,
    // and an element that does not read as a number is an error. Mixed or nested items need the
    // list tag.
    case JsonType::Array: {
      TRY(r.begin_array("a sequence"));
      std::vector<float> components;
      for (;;) {
        TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        TRY_ASSIGN(float f, r.read_f32("f64"));
        components.push_back(f);
      }
      return Value::vec(std::move(components));
    }
    case JsonType::Object:
      break;
  }
  TRY(r.begin_object("a map"));
  std::string scratch;
  std::string_view key;
  TRY_ASSIGN(bool has_key, r.next_key(scratch, key));
  // An empty object carries no tag and is read as Null.
  if (!has_key) return Value();
  size_t tag = 0;
  while (tag < kTagCount && kValueTagKeys[tag] != key) ++tag;
  // The search ran past the last tag, so the key is unknown. It is put into the error while the
  // view is still valid, before another next_key call.
  if (tag == kTagCount) {
    return std::unexpected(
        r.key_error(JsonErrorCode::UnknownField, {key, json_expected_one_of(kValueTagKeys)}));
  }
  TRY_ASSIGN(Value v, read_tag_payload(r, tag));
  // This call reuses scratch and overwrites key, which is harmless because from here on only the
  // tag index is used. A second key is refused even if it repeats the first.
  TRY_ASSIGN(bool another, r.next_key(scratch, key));
  if (another)
    return std::unexpected(r.error_message_at(r.key_end(), std::string(kValueTagOneKeyTexts[tag])));
  return v;
}

JsonResult<Value> value_from_json_text(std::string_view text, uint32_t max_depth) {
  JsonReader r(text, max_depth);
  TRY_ASSIGN(Value v, Value::from_json(r));
  // from_json stops after one value, so text left behind it has to be caught here.
  TRY(r.finish());
  return v;
}

std::string value_to_json_text(const Value& v) {
  std::string out;
  v.to_json(out);
  return out;
}

void properties_to_json(const ValueMap& properties, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, v] : properties) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    v.to_json(out);
  }
  out.push_back('}');
}

JsonResult<void> properties_from_json(JsonReader& r, ValueMap& out) {
  // Old entries are dropped before reading starts. If reading fails midway, out holds the members
  // read up to that point, so callers should use it only on success.
  out.clear();
  TRY(r.begin_object("a map"));
  return read_map_members(r, out);
}

// Returns the number of JSON levels v needs, or limit + 1 as soon as it is known to need more than
// limit. Stopping early keeps the recursion bounded by the limit for deeply nested values. Scalars
// and text need 0. The limit must be below the largest uint32_t, or limit + 1 would wrap to 0.
uint32_t value_json_depth(const Value& v, uint32_t limit) {
  uint32_t own = 0;
  switch (v.kind()) {
    case ValueKind::Vec:
    case ValueKind::Date:
    case ValueKind::DateTime:
      own = 1;
      break;
    case ValueKind::Bytes:
      own = 2;
      break;
    case ValueKind::VecI8:
      own = 3;
      break;
    case ValueKind::List:
    case ValueKind::Map: {
      // Even an empty list or map takes two levels, its tag object and the array or object inside;
      // this test also keeps limit - 2 from wrapping.
      if (limit < 2) return limit + 1;
      uint32_t deepest = 0;
      // Measures one item against what is left and returns true once that is exceeded, which ends
      // the loop over its siblings.
      auto visit = [&](const Value& item) {
        deepest = std::max(deepest, value_json_depth(item, limit - 2));
        return deepest > limit - 2;
      };
      if (v.kind() == ValueKind::List) {
        for (const Value& item : v.as_list())
          if (visit(item)) break;
      } else {
        for (const auto& [key, item] : v.as_map())
          if (visit(item)) break;
      }
      // With limit 4, a list holding a list of dates gets 1 for the date against 0, then 3 for the
      // inner list against 2, and so 5 for the whole, which is limit + 1.
      return deepest > limit - 2 ? limit + 1 : 2 + deepest;
    }
    default:
      return 0;
  }
  return own > limit ? limit + 1 : own;
}

CoreResult<void> validate_storable(const Value& v) {
  return check_storable(v, kMaxStorableValueDepth);
}

CoreResult<void> validate_storable(const ValueMap& properties) {
  for (const auto& [name, v] : properties) {
    if (!json_text_is_utf8(name))
      return std::unexpected(storable_error(StorableFault::KeyNotUtf8, {}));
    // Every property value gets the full depth allowance; the object that holds the properties is
    // not counted.
    auto r = check_storable(v, kMaxStorableValueDepth);
    if (!r)
      return std::unexpected(
          storable_error(StorableFault::InProperty, {name, std::move(r).error().message}));
  }
  return {};
}

}  // namespace tavrin
