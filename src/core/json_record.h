// Declarative JSON for records, enums and tagged variants, on top of
// JsonReader and JsonWriter (core/json.h).
//
// A type T gets its JSON form from JsonCodec<T>:
//   static JsonResult<void> read(JsonReader&, T& out);   // out keeps its value on absent parts
//   static void write(JsonWriter&, const T&);
// Codecs exist for bool, the integer types (expected kinds "u8" ... "i64"),
// float ("f32") and double ("f64"), std::string ("a string"),
// std::vector<T> ("a sequence"), std::optional<T> (null reads as absent),
// std::map<std::string, T> ("a map"; a repeated key: the later value wins),
// std::pair<A, B> ("a tuple of size 2"), and for every type that has a
// JsonRecordDef, JsonEnumDef or JsonVariantDef specialization.
//
// A record is declared once, as a table of fields:
//
//   struct Point { int32_t x = 0; int32_t y = 0; std::optional<std::string> tag; };
//   template <> struct JsonRecordDef<Point> {
//     static constexpr auto spec = json_record<Point>(
//         "struct Point",
//         json_field<&Point::x>("x", JsonPresence::Required),
//         json_field<&Point::y>("y"),
//         json_field<&Point::tag>("tag", JsonPresence::Default, kJsonOmitIfEmpty));
//   };
//
// Reading a record accepts
//  - the object form: members in any order; an unknown key is read and dropped
//    (or fails with "unknown field `{}`, expected {}" when the record denies
//    unknown fields); a repeated known key fails with "duplicate field `{}`";
//    at the closing brace the first missing Required field (in table order)
//    fails with "missing field `{}`"; a missing Default field keeps the value
//    the output object already holds;
//  - the array form: the field values in table order; when it ends before a
//    Required field it fails with "invalid length {n}, expected {description}
//    with {N} elements"; missing trailing Default fields keep their values; a
//    further element fails with "trailing characters";
//  - anything else fails with "invalid type: {}, expected {description}".
// Writing a record writes an object with the fields in table order, each
// unless its omit predicate says so.
//
// Unit enums (JsonEnumDef) are written as their name; reading accepts the
// name, or a one-member object {"Name": null}; another text fails with
// "unknown variant `{}`, expected {}".
//
// Externally tagged variants (JsonVariantDef over a std::variant) are written
// as {"Name": payload}, or as the bare name for alternatives of an empty type
// (std::monostate or an empty struct: unit variants); reading accepts those
// forms and {"Unit": null}. A definition may declare
// `static constexpr JsonEnumForm form = JsonEnumForm::Plain;` for the
// stricter form of stored catalogs (see JsonEnumForm).
//
// Internally tagged variants (JsonInternallyTaggedCodec) are one object
// holding the tag member beside the alternative's own members; the tag may
// stand anywhere, so the other members are buffered (see JsonReader's
// buffered values) until it is known. Adjacently tagged variants
// (JsonAdjacentlyTaggedCodec) are {"tag": name, "content": payload}.
//
// Errors without a position: readers of buffered values, and a few checks
// made after a value was read (a variant named without its payload, a
// converted value refused), fail with an error whose line is 0. The nearest
// enclosing record, list or map positions it where its own reading stops
// (JsonReader::settle_after_map_error / settle_after_seq_error, place).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/text_format.h"

namespace tavrin {

template <class T, class Enable = void>
struct JsonCodec;

// Specialize with `static constexpr auto spec = json_record<T>(...)`.
template <class T>
struct JsonRecordDef;

// Specialize with `static constexpr std::string_view description` (e.g.
// "enum SstKind") and `static constexpr std::array<std::string_view, N> names`:
// the enum's values are 0 .. N-1 in that order.
template <class E>
struct JsonEnumDef;

// Specialize for a std::variant type with `description` and one name per
// alternative, in alternative order.
template <class V>
struct JsonVariantDef;

// ---------------------------------------------------------------------------
// Records

enum class JsonPresence : uint8_t {
  Required,  // absent fails with "missing field `{}`"
  Default,   // absent keeps the current value of the member
};

// One field of a record with the record type erased; built by json_field.
struct JsonFieldDef {
  std::string_view key;
  JsonPresence presence;
  JsonResult<void> (*read)(JsonReader&, void* record);
  void (*write)(JsonWriter&, const void* record);
  bool (*omit)(const void* record);  // null: always written
};

// A typed field of Rec, for json_record.
template <class Rec>
struct JsonField {
  JsonFieldDef def;
};

template <class Rec, size_t N>
struct JsonRecord {
  std::string_view description;  // "struct Name": the expectation of type errors
  std::array<JsonFieldDef, N> fields;
  bool deny_unknown_fields = false;
  // The expectation of a too short array form; empty means
  // "{description} with {N} elements".
  std::string_view long_description{};
};

namespace json_detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
using ClassOf = typename MemberOf<decltype(M)>::Class;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::Type;

template <auto M, class Codec>
JsonResult<void> read_member(JsonReader& r, void* rec) {
  return Codec::read(r, static_cast<ClassOf<M>*>(rec)->*M);
}
template <auto M, class Codec>
void write_member(JsonWriter& w, const void* rec) {
  Codec::write(w, static_cast<const ClassOf<M>*>(rec)->*M);
}
template <class Rec, bool (*Pred)(const Rec&)>
bool omit_thunk(const void* rec) {
  return Pred(*static_cast<const Rec*>(rec));
}
template <auto M>
bool omit_if_empty(const void* rec) {
  const auto& v = static_cast<const ClassOf<M>*>(rec)->*M;
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

JsonResult<void> read_record(JsonReader& r, std::string_view description,
                             std::string_view long_description,
                             std::span<const JsonFieldDef> fields, bool deny_unknown, void* record);
void write_record(JsonWriter& w, std::span<const JsonFieldDef> fields, const void* record);
// The members only, into an object the caller opened.
void write_record_fields(JsonWriter& w, std::span<const JsonFieldDef> fields, const void* record);

}  // namespace json_detail

// Omit predicate for json_field: leaves the member out when it is an empty
// optional (or an empty container).
struct JsonOmitIfEmpty {};
inline constexpr JsonOmitIfEmpty kJsonOmitIfEmpty{};

// A field stored in member M, read and written by Codec (by default the
// member type's JsonCodec).
template <auto M, class Codec = JsonCodec<json_detail::TypeOf<M>>>
constexpr JsonField<json_detail::ClassOf<M>> json_field(
    std::string_view key, JsonPresence presence = JsonPresence::Default) {
  return {{key, presence, &json_detail::read_member<M, Codec>, &json_detail::write_member<M, Codec>,
           nullptr}};
}

// The same, left out on writing when the member is an empty optional or container.
template <auto M, class Codec = JsonCodec<json_detail::TypeOf<M>>>
constexpr JsonField<json_detail::ClassOf<M>> json_field(std::string_view key, JsonPresence presence,
                                                        JsonOmitIfEmpty) {
  return {{key, presence, &json_detail::read_member<M, Codec>, &json_detail::write_member<M, Codec>,
           &json_detail::omit_if_empty<M>}};
}

// A field with hand-written read and write functions (for fields that span
// several members or need checks of their own).
template <class Rec, JsonResult<void> (*Read)(JsonReader&, Rec&),
          void (*Write)(JsonWriter&, const Rec&)>
constexpr JsonField<Rec> json_field_with(std::string_view key,
                                         JsonPresence presence = JsonPresence::Default) {
  return {{key, presence, [](JsonReader& r, void* rec) { return Read(r, *static_cast<Rec*>(rec)); },
           [](JsonWriter& w, const void* rec) { Write(w, *static_cast<const Rec*>(rec)); },
           nullptr}};
}

template <class Rec, class... Fields>
constexpr JsonRecord<Rec, sizeof...(Fields)> json_record(std::string_view description,
                                                         Fields... fields) {
  static_assert((std::is_same_v<Fields, JsonField<Rec>> && ...),
                "every field must belong to the record");
  static_assert(sizeof...(Fields) <= 64, "records have at most 64 fields");
  return {description, {fields.def...}, false};
}

// The same, failing on keys outside the table.
template <class Rec, class... Fields>
constexpr JsonRecord<Rec, sizeof...(Fields)> json_record_strict(std::string_view description,
                                                                Fields... fields) {
  auto r = json_record<Rec>(description, fields...);
  r.deny_unknown_fields = true;
  return r;
}

// The same record with its own text for a too short array form (for
// example "struct variant DataType::FloatVector with 1 element").
template <class Rec, size_t N>
constexpr JsonRecord<Rec, N> with_long_description(JsonRecord<Rec, N> r,
                                                   std::string_view long_description) {
  r.long_description = long_description;
  return r;
}

// Reads a record into `out`, whose current member values are the defaults of
// absent Default fields. On failure `out` is partly overwritten.
template <class Rec, size_t N>
JsonResult<void> read_record(JsonReader& r, const JsonRecord<Rec, N>& spec, Rec& out) {
  return json_detail::read_record(r, spec.description, spec.long_description, spec.fields,
                                  spec.deny_unknown_fields, &out);
}

template <class Rec, size_t N>
void write_record(JsonWriter& w, const JsonRecord<Rec, N>& spec, const Rec& rec) {
  json_detail::write_record(w, spec.fields, &rec);
}

template <class Rec, size_t N>
void write_record_fields(JsonWriter& w, const JsonRecord<Rec, N>& spec, const Rec& rec) {
  json_detail::write_record_fields(w, spec.fields, &rec);
}

template <class T>
  requires requires { JsonRecordDef<T>::spec; }
struct JsonCodec<T> {
  static JsonResult<void> read(JsonReader& r, T& out) {
    return read_record(r, JsonRecordDef<T>::spec, out);
  }
  static void write(JsonWriter& w, const T& v) { write_record(w, JsonRecordDef<T>::spec, v); }
};

// ---------------------------------------------------------------------------
// Enums and tagged variants

// How an enumeration value given in the wrong shape is refused.
enum class JsonEnumForm : uint8_t {
  // A value of another JSON type fails with "invalid type: {}, expected
  // {description}", an empty object with "invalid value", a unit variant's
  // payload other than null as "expected unit variant", a member after the
  // payload with "expected `}`".
  Described,
  // The form of stored catalogs: a value that is neither a string nor an
  // object, an empty object and a member after the payload fail with
  // "expected value"; a unit variant's payload other than null as
  // "expected unit"; a data variant named by a bare string fails without a
  // position ("invalid type: unit variant, expected struct variant" or
  // "newtype variant").
  Plain,
};

template <class Def>
constexpr JsonEnumForm json_enum_form() {
  if constexpr (requires { Def::form; }) {
    return Def::form;
  } else {
    return JsonEnumForm::Described;
  }
}

// Where the reader stands after the head of an enum or variant value.
struct JsonVariantHead {
  size_t index = 0;
  bool has_payload = false;  // object form: the payload is next, then close with
                             // read_variant_end
  // On a buffered reader the whole object has been read and the payload is
  // re-read from this text (see read_variant_payload).
  bool buffered = false;
  std::string_view payload;
};

// Reads the head of an externally tagged value: a string naming a variant
// (has_payload false) or "{" and the one key naming it (has_payload true).
// An unknown name fails with "unknown variant `{}`, expected {}". On a
// buffered reader the value is a string or an object of exactly one member
// (else "invalid value: map, expected map with a single key"); any other
// value fails with "invalid type: {}, expected string or map".
JsonResult<JsonVariantHead> read_variant_head(JsonReader& r,
                                              std::span<const std::string_view> names,
                                              std::string_view description,
                                              JsonEnumForm form = JsonEnumForm::Described);
// After the payload of the object form: the object must end (see JsonEnumForm).
JsonResult<void> read_variant_end(JsonReader& r, const JsonVariantHead& head,
                                  JsonEnumForm form = JsonEnumForm::Described);
// The payload of a unit variant: nothing, or null.
JsonResult<void> read_unit_payload(JsonReader& r, const JsonVariantHead& head,
                                   JsonEnumForm form = JsonEnumForm::Described);
// The failure of a data variant named without its payload; `kind` is
// "newtype variant" or "struct variant".
JsonError missing_variant_payload(const JsonReader& r, JsonEnumForm form, std::string_view kind);

// Reads the payload of `head` with read(JsonReader&): from `r`, or from a
// buffered reader over the captured payload (its errors lose their position).
template <class F>
JsonResult<void> read_variant_payload(JsonReader& r, const JsonVariantHead& head, F&& read) {
  if (!head.buffered) return read(r);
  JsonReader sub(head.payload, JsonReader::kMaxMaxDepth);
  sub.set_buffered(true);
  auto res = read(sub);
  if (!res) return std::unexpected(JsonReader::without_position(std::move(res).error()));
  return {};
}

// Writes {"name":payload} with `payload(w)` writing the payload.
template <class F>
void write_variant(JsonWriter& w, std::string_view name, F&& payload) {
  w.begin_object();
  w.key(name);
  payload(w);
  w.end_object();
}

template <class E>
  requires std::is_enum_v<E> && requires { JsonEnumDef<E>::names; }
struct JsonCodec<E> {
  static JsonResult<void> read(JsonReader& r, E& out) {
    using Def = JsonEnumDef<E>;
    constexpr JsonEnumForm form = json_enum_form<Def>();
    TRY_ASSIGN(JsonVariantHead head, read_variant_head(r, Def::names, Def::description, form));
    TRY(read_unit_payload(r, head, form));
    TRY(read_variant_end(r, head, form));
    out = static_cast<E>(head.index);
    return {};
  }
  static void write(JsonWriter& w, const E& v) {
    w.string(JsonEnumDef<E>::names[static_cast<size_t>(v)]);
  }
};

namespace json_detail {
template <class T>
inline constexpr bool kIsUnit = std::is_empty_v<T>;

template <class T>
inline constexpr bool kIsRecord = requires { JsonRecordDef<T>::spec; };

template <class V, size_t I, JsonEnumForm Form>
JsonResult<void> read_alternative(JsonReader& r, const JsonVariantHead& head, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (kIsUnit<Alt>) {
    TRY(read_unit_payload(r, head, Form));
    out.template emplace<I>();
  } else {
    if (!head.has_payload) {
      constexpr bool as_struct = Form == JsonEnumForm::Plain && kIsRecord<Alt>;
      return std::unexpected(
          missing_variant_payload(r, Form, as_struct ? "struct variant" : "newtype variant"));
    }
    Alt value{};
    TRY(read_variant_payload(r, head,
                             [&](JsonReader& pr) { return JsonCodec<Alt>::read(pr, value); }));
    out.template emplace<I>(std::move(value));
  }
  return read_variant_end(r, head, Form);
}

template <class V, JsonEnumForm Form, size_t... I>
JsonResult<void> read_alternative_at(JsonReader& r, const JsonVariantHead& head, V& out,
                                     std::index_sequence<I...>) {
  using Fn = JsonResult<void> (*)(JsonReader&, const JsonVariantHead&, V&);
  static constexpr Fn table[] = {&read_alternative<V, I, Form>...};
  return table[head.index](r, head, out);
}
}  // namespace json_detail

// An externally tagged std::variant described by Def (description, names).
template <class V, class Def>
struct JsonVariantCodec {
  static JsonResult<void> read(JsonReader& r, V& out) {
    static_assert(Def::names.size() == std::variant_size_v<V>);
    constexpr JsonEnumForm form = json_enum_form<Def>();
    TRY_ASSIGN(JsonVariantHead head, read_variant_head(r, Def::names, Def::description, form));
    return json_detail::read_alternative_at<V, form>(
        r, head, out, std::make_index_sequence<std::variant_size_v<V>>());
  }
  static void write(JsonWriter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          std::string_view name = Def::names[v.index()];
          if constexpr (json_detail::kIsUnit<Alt>) {
            w.string(name);
          } else {
            write_variant(w, name, [&](JsonWriter& pw) { JsonCodec<Alt>::write(pw, alt); });
          }
        },
        v);
  }
};

template <class V>
  requires requires { JsonVariantDef<V>::names; }
struct JsonCodec<V> : JsonVariantCodec<V, JsonVariantDef<V>> {};

// ---- Internally tagged variants ----
//
// Def: `description` ("internally tagged enum Name"), `tag` (the member that
// names the variant, e.g. "kind") and `names`, one per alternative. Each
// alternative is a unit (an empty type) or a record with a JsonRecordDef.
//
// Written as {"tag":"Name", the record's members...}. Read from
//  - an object: the tag member anywhere (a JSON string, else "invalid type:
//    {}, expected variant identifier"; unknown: "unknown variant"; twice:
//    "duplicate field"; absent: "missing field" after the closing brace);
//    the other members are buffered and read as the alternative's record; a
//    unit alternative drops them;
//  - an array [tag, values...]: the values are the record's array form; a
//    unit alternative takes none ("invalid length {n}, expected 0 elements in
//    sequence"); an empty array fails with "missing field";
//  - anything else: "invalid type: {}, expected {description}".
// Failures while reading the buffered members have no position.

struct JsonTaggedContent {
  size_t index = 0;
  bool is_array = false;
  size_t count = 0;  // buffered members or elements
  std::string text;  // an object or array holding them
};

JsonResult<JsonTaggedContent> read_tagged_content(JsonReader& r,
                                                  std::span<const std::string_view> names,
                                                  std::string_view description,
                                                  std::string_view tag);

namespace json_detail {
template <class V, size_t I>
JsonResult<void> read_tagged_alternative(const JsonTaggedContent& content, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (kIsUnit<Alt>) {
    if (content.is_array && content.count != 0) {
      JsonReader sub(content.text);
      return std::unexpected(JsonReader::without_position(
          sub.error(JsonErrorCode::InvalidLength,
                    {dec(static_cast<uint64_t>(content.count)), "0 elements in sequence"})));
    }
    out.template emplace<I>();
    return {};
  } else {
    JsonReader sub(content.text, JsonReader::kMaxMaxDepth);
    sub.set_buffered(true);
    Alt value{};
    auto res = JsonCodec<Alt>::read(sub, value);
    if (!res) return std::unexpected(JsonReader::without_position(std::move(res).error()));
    out.template emplace<I>(std::move(value));
    return {};
  }
}

template <class V, size_t... I>
JsonResult<void> read_tagged_alternative_at(const JsonTaggedContent& content, V& out,
                                            std::index_sequence<I...>) {
  using Fn = JsonResult<void> (*)(const JsonTaggedContent&, V&);
  static constexpr Fn table[] = {&read_tagged_alternative<V, I>...};
  return table[content.index](content, out);
}
}  // namespace json_detail

template <class V, class Def>
struct JsonInternallyTaggedCodec {
  static JsonResult<void> read(JsonReader& r, V& out) {
    static_assert(Def::names.size() == std::variant_size_v<V>);
    TRY_ASSIGN(JsonTaggedContent content,
               read_tagged_content(r, Def::names, Def::description, Def::tag));
    return json_detail::read_tagged_alternative_at(
        content, out, std::make_index_sequence<std::variant_size_v<V>>());
  }
  static void write(JsonWriter& w, const V& v) {
    w.begin_object();
    w.key(Def::tag);
    w.string(Def::names[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (!json_detail::kIsUnit<Alt>) {
            write_record_fields(w, JsonRecordDef<Alt>::spec, alt);
          }
        },
        v);
    w.end_object();
  }
};

// ---- Adjacently tagged variants ----
//
// Def: `description` ("adjacently tagged enum Name"), `tag` and `content`
// (member names, e.g. "type" and "value") and `names`. Written as
// {"tag":"Name","content":payload}. Read from an object whose two members
// may come in either order (a payload before the tag is buffered, and its
// failures are placed where the object's reading stops), other members
// skipped, each at most once ("duplicate field"), both required ("missing
// field"); the tag is a plain enumeration value. Or from an array [name,
// payload] ("invalid length {n}, expected {description}" when shorter).

namespace json_detail {
template <class V, size_t I>
JsonResult<void> read_adjacent_alternative(JsonReader& r, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  out.template emplace<I>();
  return JsonCodec<Alt>::read(r, std::get<I>(out));
}

template <class V, size_t... I>
JsonResult<void> read_adjacent_alternative_at(JsonReader& r, size_t index, V& out,
                                              std::index_sequence<I...>) {
  using Fn = JsonResult<void> (*)(JsonReader&, V&);
  static constexpr Fn table[] = {&read_adjacent_alternative<V, I>...};
  return table[index](r, out);
}

// The adjacently tagged object or array around the payload, which
// `read_payload(reader, index)` reads.
using JsonPayloadReader = JsonResult<void> (*)(void* ctx, JsonReader& r, size_t index);
JsonResult<void> read_adjacently_tagged(JsonReader& r, std::span<const std::string_view> names,
                                        std::string_view description, std::string_view tag,
                                        std::string_view content, JsonPayloadReader read_payload,
                                        void* ctx);
}  // namespace json_detail

template <class V, class Def>
struct JsonAdjacentlyTaggedCodec {
  static JsonResult<void> read(JsonReader& r, V& out) {
    static_assert(Def::names.size() == std::variant_size_v<V>);
    return json_detail::read_adjacently_tagged(
        r, Def::names, Def::description, Def::tag, Def::content,
        [](void* ctx, JsonReader& pr, size_t index) {
          return json_detail::read_adjacent_alternative_at(
              pr, index, *static_cast<V*>(ctx), std::make_index_sequence<std::variant_size_v<V>>());
        },
        &out);
  }
  static void write(JsonWriter& w, const V& v) {
    w.begin_object();
    w.key(Def::tag);
    w.string(Def::names[v.index()]);
    w.key(Def::content);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          JsonCodec<Alt>::write(w, alt);
        },
        v);
    w.end_object();
  }
};

// ---------------------------------------------------------------------------
// Scalars and containers

template <>
struct JsonCodec<bool> {
  static JsonResult<void> read(JsonReader& r, bool& out) {
    TRY_ASSIGN(out, r.read_bool("a boolean"));
    return {};
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class Int>
constexpr std::string_view json_int_kind() {
  constexpr bool u = std::is_unsigned_v<Int>;
  switch (sizeof(Int)) {
    case 1:
      return u ? "u8" : "i8";
    case 2:
      return u ? "u16" : "i16";
    case 4:
      return u ? "u32" : "i32";
    default:
      return u ? "u64" : "i64";
  }
}

template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
struct JsonCodec<Int> {
  static JsonResult<void> read(JsonReader& r, Int& out) {
    if constexpr (std::is_unsigned_v<Int>) {
      constexpr uint64_t kMax = static_cast<Int>(~Int(0));
      uint32_t small;
      if (r.try_read_small_uint(static_cast<uint32_t>(std::min<uint64_t>(kMax, 999999999)), small))
          [[likely]] {
        out = static_cast<Int>(small);
        return {};
      }
    }
    TRY_ASSIGN(out, r.read_int<Int>(json_int_kind<Int>()));
    return {};
  }
  static void write(JsonWriter& w, Int v) {
    if constexpr (std::is_unsigned_v<Int>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <>
struct JsonCodec<double> {
  static JsonResult<void> read(JsonReader& r, double& out) {
    TRY_ASSIGN(out, r.read_f64("f64"));
    return {};
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <>
struct JsonCodec<float> {
  static JsonResult<void> read(JsonReader& r, float& out) {
    TRY_ASSIGN(out, r.read_f32("f32"));
    return {};
  }
  static void write(JsonWriter& w, float v) { w.f32(v); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<void> read(JsonReader& r, std::string& out) {
    TRY_ASSIGN(out, r.read_string("a string"));
    return {};
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonResult<void> read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    TRY(r.begin_array("a sequence"));
    for (;;) {
      TRY_ASSIGN(bool more, r.next_element());
      if (!more) return {};
      T& item = out.emplace_back();
      auto res = JsonCodec<T>::read(r, item);
      if (!res) [[unlikely]] {
        if (res.error().line == 0) r.settle_after_seq_error();
        return std::unexpected(r.place(std::move(res).error()));
      }
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonResult<void> read(JsonReader& r, std::optional<T>& out) {
    TRY_ASSIGN(JsonType t, r.peek());
    if (t == JsonType::Null) {
      TRY(r.read_null("null"));
      out.reset();
      return {};
    }
    T value{};
    TRY(JsonCodec<T>::read(r, value));
    out = std::move(value);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T, class Cmp, class Alloc>
struct JsonCodec<std::map<std::string, T, Cmp, Alloc>> {
  using Map = std::map<std::string, T, Cmp, Alloc>;
  static JsonResult<void> read(JsonReader& r, Map& out) {
    out.clear();
    TRY(r.begin_object("a map"));
    std::string scratch;
    std::string_view key;
    for (;;) {
      TRY_ASSIGN(bool more, r.next_key(scratch, key));
      if (!more) return {};
      T value{};
      std::string k(key);
      auto res = JsonCodec<T>::read(r, value);
      if (!res) [[unlikely]] {
        if (res.error().line == 0) r.settle_after_map_error();
        return std::unexpected(r.place(std::move(res).error()));
      }
      out.insert_or_assign(std::move(k), std::move(value));
    }
  }
  static void write(JsonWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      JsonCodec<T>::write(w, item);
    }
    w.end_object();
  }
};

template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  static JsonResult<void> read(JsonReader& r, std::pair<A, B>& out) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    TRY(r.begin_array(kExpected));
    TRY_ASSIGN(bool more, r.next_element());
    if (!more) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"0", kExpected}));
    TRY(JsonCodec<A>::read(r, out.first));
    TRY_ASSIGN(more, r.next_element());
    if (!more) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"1", kExpected}));
    TRY(JsonCodec<B>::read(r, out.second));
    return r.end_sequence(2);
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    JsonCodec<A>::write(w, v.first);
    JsonCodec<B>::write(w, v.second);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------
// Whole documents

// Parses `text` as one T: leading and trailing whitespace allowed, anything
// after the value fails with "trailing characters".
// An error without a position (see above) is placed where reading stopped.
template <class T>
JsonResult<T> json_parse(std::string_view text, uint32_t max_depth = JsonReader::kDefaultMaxDepth) {
  JsonReader r(text, max_depth);
  T value{};
  auto res = JsonCodec<T>::read(r, value);
  if (!res) [[unlikely]]
    return std::unexpected(r.place(std::move(res).error()));
  TRY(r.finish());
  return value;
}

template <class T>
void json_append(std::string& out, const T& value) {
  JsonWriter w(out);
  JsonCodec<T>::write(w, value);
}

template <class T>
std::string json_serialize(const T& value) {
  std::string out;
  json_append(out, value);
  return out;
}

}  // namespace tavrin
