// Node and edge write records: the JSON payload of an upsert as the write-
// ahead log and the memtable carry it.
//
//   node: {"properties":{...},"schema_version":N,"labels":[id,...]}
//   edge: {"properties":{...},"schema_version":N}
//
// Written compact with exactly these members in this order; the property
// object is a plain JSON object of Value JSON forms (core/value_json.h), names
// in ascending byte order.
//
// Reading accepts, after optional whitespace, the object form (members in any
// order, unknown members read and dropped, a repeated member fails with
// "duplicate field `{}`", absent members default to an empty map, version 0
// and no labels) or the array form ([properties, version, labels], trailing
// elements optional, a further element fails with "trailing characters").
// Any other value fails with "invalid type: {}, expected struct
// NodeWriteRecord" (or EdgeWriteRecord). "schema_version" is a u64, "labels"
// a sequence of u32; for the edge record "labels" is an unknown member. After
// the record only whitespace may follow. Nesting is counted from the record's
// own object, so a property value may use kMaxStorableValueDepth levels.
// Every failure is a JsonError with its position; no partial record is
// returned.
//
// Records built from outside input must pass validate_storable (on the
// properties) first, so that what is written can always be read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "core/value.h"

namespace tavrin {

struct NodeWriteRecord {
  ValueMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;  // label ids: positions in the label dictionary

  // The JSON text as an immutable shared buffer. Never fails.
  std::shared_ptr<const std::string> to_json() const;
  // Appends the same text to `out`.
  void append_json(std::string& out) const;
  static Result<NodeWriteRecord, JsonError> deserialize(std::string_view bytes);
  // The same into `out`, reusing its storage (a loop over many records
  // allocates little); on failure `out` holds an unspecified valid record.
  static Result<void, JsonError> deserialize_into(std::string_view bytes, NodeWriteRecord& out);
  // The label ids alone, for callers that need nothing else: the properties
  // are checked as JSON but not decoded into values.
  static Result<std::vector<uint32_t>, JsonError> deserialize_labels(std::string_view bytes);
};

struct EdgeWriteRecord {
  ValueMap properties;
  uint64_t schema_version = 0;

  std::shared_ptr<const std::string> to_json() const;
  void append_json(std::string& out) const;
  static Result<EdgeWriteRecord, JsonError> deserialize(std::string_view bytes);
  // The same into `out`, reusing its property nodes while the names repeat
  // (a loop over many records allocates little); on failure `out` holds an
  // unspecified valid record.
  static Result<void, JsonError> deserialize_into(std::string_view bytes, EdgeWriteRecord& out);
};

// The general reader alone. deserialize reads text in the writer's own form
// with a faster reader (core/canonical_record.h) and everything else with
// these; tests and fuzzers compare the two.
namespace write_record_general {
Result<NodeWriteRecord, JsonError> read_node(std::string_view bytes);
Result<std::vector<uint32_t>, JsonError> read_node_labels(std::string_view bytes);
Result<EdgeWriteRecord, JsonError> read_edge(std::string_view bytes);
}  // namespace write_record_general

}  // namespace tavrin
