/*
 * Turns node and edge write records into JSON text and back. A field table for each record type
 * drives both directions: append_json writes by it, and to_json hands out the finished text as an
 * immutable shared string. Reading first offers the bytes to a canonical reader; when that
 * declines, the general reader parses the same bytes from the start by the table, and its error is
 * the one the caller gets.
 */
#include "core/write_record.h"

#include <variant>

#include "core/canonical_record.h"
#include "core/json_record.h"
#include "core/value_json.h"

namespace tavrin {

namespace {

// The property map of a record: a plain object, not a "$map" value.
struct PropertiesCodec {
  static JsonResult<void> read(JsonReader& r, ValueMap& out) {
    return properties_from_json(r, out);
  }
  static void write(JsonWriter& w, const ValueMap& v) {
    w.custom([&](std::string& out) { properties_to_json(v, out); });
  }
};

// Records are written into a per-thread scratch buffer that keeps its
// capacity, then copied once into a buffer of their exact size: no regrowth
// while writing, and no slack kept alive with every staged record. A scratch
// grown by an unusually large record is let go rather than kept per thread.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;

template <class Record>
std::shared_ptr<const std::string> to_shared_json(const Record& rec) {
  // Each thread has one scratch for each Record type, since every instantiation of this template
  // owns its own variable.
  thread_local std::string scratch;
  scratch.clear();
  rec.append_json(scratch);
  auto out = std::make_shared<const std::string>(scratch);
  // Swapping with an empty temporary gives the memory back, which clear() would not. It has to
  // follow the copy above. A 3 MiB record pushes the capacity past 1048576 and the buffer is
  // freed; one of 10 KB stays for the next call.
  if (scratch.capacity() > kMaxKeptScratch) std::string().swap(scratch);
  return out;
}

template <class Record>
Result<Record, JsonError> deserialize_record(std::string_view bytes) {
  JsonReader r(bytes);
  Record rec;
  TRY(read_record(r, JsonRecordDef<Record>::spec, rec));
  // The record counts as read only if finish() succeeds too, so it must come after read_record has
  // consumed the object.
  TRY(r.finish());
  return rec;
}

// A node record read for its labels: the properties are skipped unread.
struct NodeRecordLabels {
  // Holds no data; it gives the field table a member to bind the "properties" key to.
  std::monostate properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;
};

struct SkippedValueCodec {
  // The value must still be consumed, or the reader would not stand at the next key when the
  // labels follow.
  static JsonResult<void> read(JsonReader& r, std::monostate&) { return r.skip_value(); }
  static void write(JsonWriter&, const std::monostate&) {}
};

}  // namespace

// Keep the name and keys in step with the NodeWriteRecord table below, because both read the same
// stored bytes.
template <>
struct JsonRecordDef<NodeRecordLabels> {
  static constexpr auto spec = json_record<NodeRecordLabels>(
      "struct NodeWriteRecord",
      json_field<&NodeRecordLabels::properties, SkippedValueCodec>("properties"),
      json_field<&NodeRecordLabels::schema_version>("schema_version"),
      json_field<&NodeRecordLabels::labels>("labels"));
};

// Used by append_json and by read_node, so a change here alters both the text written and the text
// accepted.
template <>
struct JsonRecordDef<NodeWriteRecord> {
  static constexpr auto spec = json_record<NodeWriteRecord>(
      "struct NodeWriteRecord",
      json_field<&NodeWriteRecord::properties, PropertiesCodec>("properties"),
      json_field<&NodeWriteRecord::schema_version>("schema_version"),
      json_field<&NodeWriteRecord::labels>("labels"));
};

template <>
struct JsonRecordDef<EdgeWriteRecord> {
  static constexpr auto spec = json_record<EdgeWriteRecord>(
      "struct EdgeWriteRecord",
      json_field<&EdgeWriteRecord::properties, PropertiesCodec>("properties"),
      json_field<&EdgeWriteRecord::schema_version>("schema_version"));
};

void NodeWriteRecord::append_json(std::string& out) const {
  JsonWriter w(out);
  write_record(w, JsonRecordDef<NodeWriteRecord>::spec, *this);
}

std::shared_ptr<const std::string> NodeWriteRecord::to_json() const {
  return to_shared_json(*this);
}

Result<NodeWriteRecord, JsonError> NodeWriteRecord::deserialize(std::string_view bytes) {
  NodeWriteRecord rec;
  TRY(deserialize_into(bytes, rec));
  return rec;
}

Result<void, JsonError> NodeWriteRecord::deserialize_into(std::string_view bytes,
                                                          NodeWriteRecord& out) {
  // False is not an error, only a sign to take the general path. That path builds a fresh record
  // and assigns it whole, so on success nothing the first attempt left in `out` remains.
  if (read_canonical_node_record(bytes, out)) return {};
  TRY_ASSIGN(out, write_record_general::read_node(bytes));
  return {};
}

Result<std::vector<uint32_t>, JsonError> NodeWriteRecord::deserialize_labels(
    std::string_view bytes) {
  std::vector<uint32_t> labels;
  if (read_canonical_node_labels(bytes, labels)) return labels;
  // Returns its own vector; whatever the canonical attempt put in `labels` is dropped.
  return write_record_general::read_node_labels(bytes);
}

void EdgeWriteRecord::append_json(std::string& out) const {
  JsonWriter w(out);
  write_record(w, JsonRecordDef<EdgeWriteRecord>::spec, *this);
}

std::shared_ptr<const std::string> EdgeWriteRecord::to_json() const {
  return to_shared_json(*this);
}

Result<EdgeWriteRecord, JsonError> EdgeWriteRecord::deserialize(std::string_view bytes) {
  EdgeWriteRecord rec;
  TRY(deserialize_into(bytes, rec));
  return rec;
}

Result<void, JsonError> EdgeWriteRecord::deserialize_into(std::string_view bytes,
                                                          EdgeWriteRecord& out) {
  if (read_canonical_edge_record(bytes, out)) return {};
  TRY_ASSIGN(out, write_record_general::read_edge(bytes));
  return {};
}

namespace write_record_general {

// Parses by the field table alone, without trying the canonical reader first.
Result<NodeWriteRecord, JsonError> read_node(std::string_view bytes) {
  return deserialize_record<NodeWriteRecord>(bytes);
}

Result<std::vector<uint32_t>, JsonError> read_node_labels(std::string_view bytes) {
  TRY_ASSIGN(NodeRecordLabels rec, deserialize_record<NodeRecordLabels>(bytes));
  // The explicit move matters: a member of a local is not moved implicitly on return, so the
  // vector would be copied.
  return std::move(rec.labels);
}

Result<EdgeWriteRecord, JsonError> read_edge(std::string_view bytes) {
  return deserialize_record<EdgeWriteRecord>(bytes);
}

}  // namespace write_record_general

}  // namespace tavrin
