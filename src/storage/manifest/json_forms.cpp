/*
 * Converts UUIDs, timestamps and node ids to and from JSON strings. Each read parses the string
 * first and assigns the output last, so a failed read leaves the caller's value as it was. UUID
 * and timestamp faults are raised through the reader, key faults are built here without a
 * position.
 */
#include "storage/manifest/json_forms.h"

#include "core/base64.h"
#include "core/text_format.h"

namespace tavrin {

JsonResult<void> JsonCodec<Uuid>::read(JsonReader& r, Uuid& out) {
  std::string scratch;
  TRY_ASSIGN(std::string_view text, r.read_string(scratch, "a formatted UUID string"));
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(r.error_message(std::move(parsed).error()));
  out = *parsed;
  return {};
}

void JsonCodec<Uuid>::write(JsonWriter& w, const Uuid& v) {
  // Exactly 32 hex digits and 4 hyphens, with no room for a terminator, so the length must be
  // passed along explicitly.
  char text[36];
  format_uuid_bytes(v.bytes().data(), text);
  w.string(std::string_view(text, sizeof text));
}

JsonResult<void> JsonCodec<UtcTimestamp>::read(JsonReader& r, UtcTimestamp& out) {
  std::string scratch;
  TRY_ASSIGN(std::string_view text,
             r.read_string(scratch, "an RFC 3339 formatted date and time string"));
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected(r.error_message(std::move(parsed).error()));
  out = *parsed;
  return {};
}

void JsonCodec<UtcTimestamp>::write(JsonWriter& w, const UtcTimestamp& v) {
  w.string(format_rfc3339(v));
}

JsonResult<void> SstKeyCodec::read(JsonReader& r, NodeId& out) {
  std::string scratch;
  TRY_ASSIGN(std::string_view text, r.read_string(scratch, "a string"));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(JsonError{std::move(bytes).error(), 0, 0});
  auto id = NodeId::from_bytes(*bytes);
  if (!id) {
    // Valid base64 of the wrong length ends here: "AAAA" decodes to 3 bytes and gives "expected 16
    // bytes, got 3".
    return std::unexpected(
        JsonError{fill(kSstKeyLengthText, {dec(static_cast<uint64_t>(bytes->size()))}), 0, 0});
  }
  out = *id;
  return {};
}

void SstKeyCodec::write(JsonWriter& w, const NodeId& v) {
  w.string(base64_encode(ByteView(v.bytes().data(), v.bytes().size())));
}

}  // namespace tavrin
