#include "core/json_record.h"

#include "core/text_format.h"

namespace tavrin {
namespace json_detail {

namespace {

// A field failed: an error without a position is placed where reading of
// the record stops.
JsonError field_failure(JsonReader& r, JsonError e, bool in_object) {
  if (e.line == 0) {
    if (in_object) {
      r.settle_after_map_error();
    } else {
      r.settle_after_seq_error();
    }
  }
  return r.place(std::move(e));
}

}  // namespace

JsonResult<void> read_record(JsonReader& r, std::string_view description,
                             std::string_view long_description,
                             std::span<const JsonFieldDef> fields, bool deny_unknown,
                             void* record) {
  TRY_ASSIGN(JsonType type, r.peek());
  if (type == JsonType::Object) {
    TRY(r.begin_object(description));
    // Bit i stands for fields[i]. The shift is defined only for i below 64, which json_record
    // guarantees by refusing larger tables.
    uint64_t seen = 0;
    std::string scratch;
    std::string_view key;
    for (;;) {
      TRY_ASSIGN(bool more, r.next_key(scratch, key));
      if (!more) break;
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        if (deny_unknown) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.key);
          return std::unexpected(
              r.key_error(JsonErrorCode::UnknownField,
                          {key, json_expected_one_of(names, "there are no fields")}));
        }
        TRY(r.skip_value());
        continue;
      }
      // Field 2 gives bit 4; if seen is already 5 (fields 0 and 2), the test is nonzero and the
      // repeat is refused before its value is read.
      uint64_t bit = uint64_t{1} << i;
      if (seen & bit) return std::unexpected(r.key_error(JsonErrorCode::DuplicateField, {key}));
      seen |= bit;
      auto res = fields[i].read(r, record);
      if (!res) [[unlikely]]
        return std::unexpected(field_failure(r, std::move(res).error(), true));
    }
    // Runs after the closing brace, so member order does not matter. With seen 5 and three
    // Required fields, index 1 is the one reported.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == JsonPresence::Required && !(seen & (uint64_t{1} << i)))
        return std::unexpected(r.error(JsonErrorCode::MissingField, {fields[i].key}));
    }
    return {};
  }
  if (type == JsonType::Array) {
    TRY(r.begin_array(description));
    for (size_t i = 0; i < fields.size(); ++i) {
      TRY_ASSIGN(bool more, r.next_element());
      if (!more) {
        // The array held i elements, so fields i and up are absent; one Required among them is
        // enough to fail. The error gives i, not j: one element for three fields with only the
        // last Required reports 1 against "with 3 elements".
        for (size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence == JsonPresence::Required) {
            std::string expected;
            if (long_description.empty()) {
              expected = description;
              expected += fill(" with {} elements", {dec(static_cast<uint64_t>(fields.size()))});
            } else {
              expected = long_description;
            }
            return std::unexpected(
                r.error(JsonErrorCode::InvalidLength, {dec(static_cast<uint64_t>(i)), expected}));
          }
        }
        return {};
      }
      auto res = fields[i].read(r, record);
      if (!res) [[unlikely]]
        return std::unexpected(field_failure(r, std::move(res).error(), false));
    }
    return r.end_sequence(fields.size());
  }
  return std::unexpected(r.invalid_type(description));
}

// Opens no object itself, so that JsonInternallyTaggedCodec can write its tag member first and the
// record's members after it in the same object.
void write_record_fields(JsonWriter& w, std::span<const JsonFieldDef> fields, const void* record) {
  for (const auto& f : fields) {
    if (f.omit != nullptr && f.omit(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
}

void write_record(JsonWriter& w, std::span<const JsonFieldDef> fields, const void* record) {
  w.begin_object();
  write_record_fields(w, fields, record);
  w.end_object();
}

// ctx is handed untouched to read_payload, which casts it back to the variant being filled. The
// payload's type depends on the tag's index, so the object form needs the tag before it can read
// the payload.
JsonResult<void> read_adjacently_tagged(JsonReader& r, std::span<const std::string_view> names,
                                        std::string_view description, std::string_view tag,
                                        std::string_view content, JsonPayloadReader read_payload,
                                        void* ctx) {
  TRY_ASSIGN(JsonType type, r.peek());
  if (type == JsonType::Array) {
    TRY(r.begin_array(description));
    TRY_ASSIGN(bool more, r.next_element());
    if (!more) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"0", description}));
    std::string scratch;
    TRY_ASSIGN(std::string_view name, r.read_string(scratch, "variant identifier"));
    size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size())
      return std::unexpected(
          r.error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
    TRY_ASSIGN(more, r.next_element());
    if (!more) return std::unexpected(r.error(JsonErrorCode::InvalidLength, {"1", description}));
    auto res = read_payload(ctx, r, index);
    if (!res) return std::unexpected(field_failure(r, std::move(res).error(), false));
    return r.end_sequence(2);
  }
  if (type != JsonType::Object) return std::unexpected(r.invalid_type(description));

  TRY(r.begin_object(description));
  bool have_tag = false;
  bool have_payload = false;
  size_t index = 0;
  std::string_view buffered;  // a payload met before the tag
  std::string scratch;
  std::string_view key;
  for (;;) {
    TRY_ASSIGN(bool more, r.next_key(scratch, key));
    if (!more) break;
    if (key == tag) {
      if (have_tag) return std::unexpected(r.key_error(JsonErrorCode::DuplicateField, {tag}));
      have_tag = true;
      // The tag goes through the same three steps as a unit enum, so {"A": null} names a variant
      // as well as "A" does; the array form above takes only a string.
      TRY_ASSIGN(JsonVariantHead head,
                 read_variant_head(r, names, description, JsonEnumForm::Plain));
      TRY(read_unit_payload(r, head, JsonEnumForm::Plain));
      TRY(read_variant_end(r, head, JsonEnumForm::Plain));
      index = head.index;
      // The payload came first and could not be read without index. Positions from sub would count
      // within the captured text, so they are removed and field_failure places the error by r
      // instead. A second tag is refused above, so this replay happens at most once.
      if (have_payload) {
        JsonReader sub(buffered, JsonReader::kMaxMaxDepth);
        sub.set_buffered(true);
        auto res = read_payload(ctx, sub, index);
        if (!res) {
          return std::unexpected(
              field_failure(r, JsonReader::without_position(std::move(res).error()), true));
        }
      }
    } else if (key == content) {
      if (have_payload)
        return std::unexpected(r.key_error(JsonErrorCode::DuplicateField, {content}));
      have_payload = true;
      if (have_tag) {
        auto res = read_payload(ctx, r, index);
        if (!res) return std::unexpected(field_failure(r, std::move(res).error(), true));
      } else {
        TRY_ASSIGN(buffered, r.capture_value());
      }
    } else {
      TRY(r.skip_value());
    }
  }
  // The tag is checked first, so an object lacking both members reports the tag, and a captured
  // payload without a tag is never read as an alternative.
  if (!have_tag) return std::unexpected(r.error(JsonErrorCode::MissingField, {tag}));
  if (!have_payload) return std::unexpected(r.error(JsonErrorCode::MissingField, {content}));
  return {};
}

}  // namespace json_detail

namespace {

// Returns names.size() when name is absent; callers must test for that before using the result as
// an index.
size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  size_t i = 0;
  while (i < names.size() && names[i] != name) ++i;
  return i;
}

// The index of `name` among `names`; UnknownVariant at the value read last
// when it is none of them.
JsonResult<size_t> variant_index(JsonReader& r, std::span<const std::string_view> names,
                                 std::string_view name) {
  size_t i = find_name(names, name);
  if (i == names.size())
    return std::unexpected(
        r.error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
  return i;
}

// The head of a buffered value: a name, or an object of exactly one member.
JsonResult<JsonVariantHead> read_buffered_variant_head(JsonReader& r,
                                                       std::span<const std::string_view> names) {
  TRY_ASSIGN(JsonType type, r.peek());
  std::string scratch;
  if (type == JsonType::String) {
    TRY_ASSIGN(std::string_view name, r.read_string(scratch, "string or map"));
    TRY_ASSIGN(size_t i, variant_index(r, names, name));
    return JsonVariantHead{i, false, false, {}};
  }
  if (type == JsonType::Object) {
    TRY(r.begin_object("string or map"));
    std::string_view key;
    TRY_ASSIGN(bool more, r.next_key(scratch, key));
    auto not_single = [&] {
      return r.error(JsonErrorCode::InvalidValue, {"map", "map with a single key"});
    };
    if (!more) return std::unexpected(not_single());
    // The second next_key below reuses key and scratch, so the name is copied to survive until it
    // is looked up.
    std::string name(key);
    TRY_ASSIGN(std::string_view payload, r.capture_value());
    TRY_ASSIGN(more, r.next_key(scratch, key));
    if (more) return std::unexpected(not_single());
    TRY_ASSIGN(size_t i, variant_index(r, names, name));
    // The object has been read to its end, so the payload travels as text and read_variant_end has
    // nothing left to close.
    return JsonVariantHead{i, true, true, payload};
  }
  return std::unexpected(r.invalid_type("string or map"));
}

}  // namespace

JsonResult<JsonVariantHead> read_variant_head(JsonReader& r,
                                              std::span<const std::string_view> names,
                                              std::string_view description, JsonEnumForm form) {
  if (r.buffered()) return read_buffered_variant_head(r, names);
  TRY_ASSIGN(JsonType type, r.peek());
  std::string scratch;
  if (type == JsonType::String) {
    TRY_ASSIGN(std::string_view name, r.read_string(scratch, description));
    TRY_ASSIGN(size_t i, variant_index(r, names, name));
    return JsonVariantHead{i, false, false, {}};
  }
  if (type == JsonType::Object) {
    TRY(r.begin_object(description));
    std::string_view name;
    TRY_ASSIGN(bool more, r.next_key(scratch, name));
    if (!more) {
      if (form == JsonEnumForm::Plain)
        return std::unexpected(r.error(JsonErrorCode::ExpectedValue));
      return std::unexpected(r.error(JsonErrorCode::InvalidValue, {"empty map", description}));
    }
    // find_name is called directly because the fault lies in a key; variant_index would report it
    // at the value read last.
    size_t i = find_name(names, name);
    if (i == names.size())
      return std::unexpected(
          r.key_error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
    // r now stands before the payload inside the open object; the caller must read the payload and
    // then call read_variant_end.
    return JsonVariantHead{i, true, false, {}};
  }
  if (form == JsonEnumForm::Plain) return std::unexpected(r.expected_value());
  return std::unexpected(r.invalid_type(description));
}

JsonResult<void> read_variant_end(JsonReader& r, const JsonVariantHead& head, JsonEnumForm form) {
  // A bare name opened no object, and a buffered head already consumed its own, so neither has a
  // brace to read.
  if (!head.has_payload || head.buffered) return {};
  if (form == JsonEnumForm::Plain) return r.end_variant_object();
  return r.end_object();
}

JsonResult<void> read_unit_payload(JsonReader& r, const JsonVariantHead& head, JsonEnumForm form) {
  if (!head.has_payload) return {};
  // For {"A": 1} with A a unit variant, Described expects "unit variant" on a direct reader but
  // "unit" on a buffered one; Plain expects "unit" on both.
  std::string_view expected =
      form == JsonEnumForm::Plain || head.buffered ? "unit" : "unit variant";
  return read_variant_payload(r, head, [&](JsonReader& pr) { return pr.read_null(expected); });
}

JsonError missing_variant_payload(const JsonReader& r, JsonEnumForm form, std::string_view kind) {
  JsonError e = r.error(JsonErrorCode::InvalidType, {"unit variant", kind});
  // Without a position the error is placed later, by the nearest enclosing list, map or record, or
  // by json_parse at the top.
  if (form == JsonEnumForm::Plain || r.buffered())
    return JsonReader::without_position(std::move(e));
  return e;
}

// Takes the tag out and rebuilds the rest as text for the alternative's own codec to read. With
// tag "kind", {"x":1,"kind":"A","y":2} becomes {"x":1,"y":2} with count 2.
JsonResult<JsonTaggedContent> read_tagged_content(JsonReader& r,
                                                  std::span<const std::string_view> names,
                                                  std::string_view description,
                                                  std::string_view tag) {
  TRY_ASSIGN(JsonType type, r.peek());
  JsonTaggedContent out;
  std::string scratch;
  auto read_tag = [&]() -> JsonResult<void> {
    TRY_ASSIGN(std::string_view name, r.read_string(scratch, "variant identifier"));
    out.index = find_name(names, name);
    if (out.index == names.size())
      return std::unexpected(
          r.error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
    return {};
  };
  if (type == JsonType::Object) {
    TRY(r.begin_object(description));
    bool have_tag = false;
    std::string_view key;
    out.text.push_back('{');
    for (;;) {
      TRY_ASSIGN(bool more, r.next_key(scratch, key));
      if (!more) break;
      if (key == tag) {
        if (have_tag) return std::unexpected(r.key_error(JsonErrorCode::DuplicateField, {tag}));
        have_tag = true;
        // read_tag reuses scratch, which key may point into, so key must not be used after this
        // call.
        TRY(read_tag());
        continue;
      }
      // The old count is tested, so the first member gets no comma. Repeated keys other than the
      // tag are kept here; reading the record refuses those it knows.
      if (out.count++ != 0) out.text.push_back(',');
      append_json_string(out.text, key);
      out.text.push_back(':');
      TRY_ASSIGN(std::string_view value, r.capture_value());
      out.text.append(value);
    }
    if (!have_tag) return std::unexpected(r.error(JsonErrorCode::MissingField, {tag}));
    out.text.push_back('}');
    return out;
  }
  if (type == JsonType::Array) {
    TRY(r.begin_array(description));
    TRY_ASSIGN(bool more, r.next_element());
    if (!more) return std::unexpected(r.error(JsonErrorCode::MissingField, {tag}));
    TRY(read_tag());
    out.is_array = true;
    out.text.push_back('[');
    // count leaves out the tag: ["A",1,2] gives [1,2] and count 2. A unit alternative uses it to
    // refuse extra elements.
    for (;;) {
      TRY_ASSIGN(more, r.next_element());
      if (!more) break;
      if (out.count++ != 0) out.text.push_back(',');
      TRY_ASSIGN(std::string_view value, r.capture_value());
      out.text.append(value);
    }
    out.text.push_back(']');
    return out;
  }
  return std::unexpected(r.invalid_type(description));
}

}  // namespace tavrin
