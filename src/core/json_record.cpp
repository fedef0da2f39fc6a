#include "core/json_record.h"

#include "core/text_format.h"

namespace tavrin {
namespace json_detail {

JsonResult<void> read_record(JsonReader& r, std::string_view description,
                             std::span<const JsonFieldDef> fields, bool deny_unknown,
                             void* record) {
  TRY_ASSIGN(JsonType type, r.peek());
  if (type == JsonType::Object) {
    TRY(r.begin_object(description));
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
      uint64_t bit = uint64_t{1} << i;
      if (seen & bit) return std::unexpected(r.key_error(JsonErrorCode::DuplicateField, {key}));
      seen |= bit;
      TRY(fields[i].read(r, record));
    }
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
        for (size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence == JsonPresence::Required) {
            std::string expected(description);
            expected += fill(" with {} elements", {dec(static_cast<uint64_t>(fields.size()))});
            return std::unexpected(
                r.error(JsonErrorCode::InvalidLength, {dec(static_cast<uint64_t>(i)), expected}));
          }
        }
        return {};
      }
      TRY(fields[i].read(r, record));
    }
    return r.end_array();
  }
  return std::unexpected(r.invalid_type(description));
}

void write_record(JsonWriter& w, std::span<const JsonFieldDef> fields, const void* record) {
  w.begin_object();
  for (const auto& f : fields) {
    if (f.omit != nullptr && f.omit(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
  w.end_object();
}

}  // namespace json_detail

JsonResult<JsonVariantHead> read_variant_head(JsonReader& r,
                                              std::span<const std::string_view> names,
                                              std::string_view description) {
  auto find = [&](std::string_view name) {
    size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    return i;
  };
  TRY_ASSIGN(JsonType type, r.peek());
  std::string scratch;
  if (type == JsonType::String) {
    TRY_ASSIGN(std::string_view name, r.read_string(scratch, description));
    size_t i = find(name);
    if (i == names.size())
      return std::unexpected(
          r.error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
    return JsonVariantHead{i, false};
  }
  if (type == JsonType::Object) {
    TRY(r.begin_object(description));
    std::string_view name;
    TRY_ASSIGN(bool more, r.next_key(scratch, name));
    if (!more)
      return std::unexpected(r.error(JsonErrorCode::InvalidValue, {"empty map", description}));
    size_t i = find(name);
    if (i == names.size())
      return std::unexpected(
          r.key_error(JsonErrorCode::UnknownVariant, {name, json_expected_one_of(names)}));
    return JsonVariantHead{i, true};
  }
  return std::unexpected(r.invalid_type(description));
}

JsonResult<void> read_variant_end(JsonReader& r, const JsonVariantHead& head) {
  if (!head.has_payload) return {};
  return r.end_object();
}

}  // namespace tavrin
