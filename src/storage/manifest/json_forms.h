// JSON forms shared by the manifest's records: UUIDs, creation times and the
// 16-byte keys of SST descriptors, and the declaration macro of the records'
// codecs (defined in each record family's .cpp over core/json_record.h).
#pragma once

#include "core/json_record.h"
#include "core/node_id.h"
#include "core/rfc3339.h"
#include "core/uuid.h"

// Declares JsonCodec<T> with read and write defined in a .cpp file, so that
// the record tables stay out of the headers.
#define TAVRIN_DECLARE_JSON_CODEC(T)                     \
  template <>                                            \
  struct JsonCodec<T> {                                  \
    static JsonResult<void> read(JsonReader& r, T& out); \
    static void write(JsonWriter& w, const T& v);        \
  }

// Defines a codec declared with TAVRIN_DECLARE_JSON_CODEC over the record
// table JsonRecordDef<T> of the .cpp file.
#define TAVRIN_DEFINE_RECORD_CODEC(T)                          \
  JsonResult<void> JsonCodec<T>::read(JsonReader& r, T& out) { \
    return read_record(r, JsonRecordDef<T>::spec, out);        \
  }                                                            \
  void JsonCodec<T>::write(JsonWriter& w, const T& v) {        \
    write_record(w, JsonRecordDef<T>::spec, v);                \
  }

namespace tavrin {

// A UUID as its 36-character lower-case text. Reads any form Uuid::parse
// accepts; a value that is no string fails with "invalid type: {}, expected
// a formatted UUID string", a malformed text with the parser's message
// (kUuidFaultTexts), positioned after the string.
TAVRIN_DECLARE_JSON_CODEC(Uuid);

// An instant as RFC 3339 text in UTC (format_rfc3339: no fraction, or 3, 6
// or 9 digits). Reads any RFC 3339 date-time with "Z" or an offset; a value
// that is no string fails with "invalid type: {}, expected an RFC 3339
// formatted date and time string", a malformed text with the parser's
// message (kRfc3339FaultTexts), positioned after the string.
TAVRIN_DECLARE_JSON_CODEC(UtcTimestamp);

// Faults of the SST key form, beside the base64 decoder's own texts.
inline constexpr std::string_view kSstKeyLengthText = "expected 16 bytes, got {}";

// The 16 bytes of a NodeId as standard padded base64 (24 characters). Reads a
// JSON string ("invalid type: {}, expected a string" otherwise) in canonical
// base64 (else the decoder's message, kBase64FaultTexts) of exactly 16 bytes
// (else kSstKeyLengthText); these two failures have no position of their own
// and are placed by the enclosing record.
struct SstKeyCodec {
  static JsonResult<void> read(JsonReader& r, NodeId& out);
  static void write(JsonWriter& w, const NodeId& v);
};

}  // namespace tavrin
