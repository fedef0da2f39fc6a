// Helpers of the node property pages tests: rows in, object bytes out, an
// in-memory object behind the reader's HEAD, and record batches shaped like
// a node SST's.
#pragma once

#include <arrow/api.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "property_pages_reseal.h"
#include "sst_test_util.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/reader.h"

namespace tavrin::testing {

// Turns plain rows into finished property page objects and serves their bytes through a fake
// object store. A test builds an object, extracts its bytes, wraps them in an in-memory object,
// and opens it either by a direct handle or by a HEAD function plus a matching manifest request.
// The byte source and the handle share one set of read counters, so tests can check how much I/O
// an open caused and can inject failures at HEAD, at every read or at batched reads only. A
// separate helper makes Arrow batches with a node SST's engine columns.
struct PropRow {
  NodeId id;
  uint64_t ordinal = 0;
  ValueMap props;
};

inline NodeId nid(uint64_t i) { return NodeId(id16(i)); }

// The tag is the last byte, so different tags give different ids and the default stands for the
// one SST most helpers assume.
inline Uuid test_sst_id(uint8_t tag = 1) {
  Uuid::Bytes b{};
  b[0] = 0xA0;
  b[15] = tag;
  return Uuid(b);
}

// Builds an object (or a skip) from `rows`; fails the test on an error.
inline NodePropertyPagesBuild build_pages(const std::vector<PropRow>& rows,
                                          const NodePropertyLimits& limits = {},
                                          const Uuid& sst = test_sst_id()) {
  auto builder = NodePropertyPagesBuilder::create(limits, sst);
  EXPECT_TRUE(builder.has_value());
  // Rows are pushed in the order given; nothing here sorts them, so the caller chooses the order
  // of ids and ordinals.
  for (const auto& r : rows) {
    auto pushed = builder->push_node(r.id, r.ordinal, r.props);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
  }
  // finish is called on an rvalue, so the builder must not be used again afterwards.
  auto done = std::move(*builder).finish();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  // EXPECT does not stop the function, so a failed build returns an empty result instead of
  // dereferencing an error.
  return done ? std::move(*done) : NodePropertyPagesBuild{};
}

// Requires a build that produced an object. For a skipped build it records a test failure and
// returns no bytes.
inline std::vector<uint8_t> object_bytes(NodePropertyPagesBuild& build) {
  EXPECT_TRUE(build.object.has_value());
  if (!build.object) return {};
  auto bytes = read_node_property_pages_object(*build.object);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// A MemoryRangeSource that also feeds the identity's read counters (reads,
// bytes) and can be made to fail.
class CountingSource final : public RangeSource {
 public:
  CountingSource(std::vector<uint8_t> bytes, std::shared_ptr<NodePropertyReadCounters> counters)
      : inner_(std::move(bytes)), counters_(std::move(counters)) {}

  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    // Counted before the failure check, so calls() includes failed attempts while the shared
    // counters grow only with delivered data.
    ++range_calls;
    if (fail) return std::unexpected(*fail);
    auto r = inner_.read_range(start, end);
    if (r) count(r->size());
    return r;
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    ++ranges_calls;
    if (fail) return std::unexpected(*fail);
    // Lets the single-range header read succeed and fails only the batched reads that come later.
    if (fail_pages) return std::unexpected(*fail_pages);
    auto r = inner_.read_ranges(ranges);
    // Adds one read for each returned range, so a batch of three raises ranges_calls by one but
    // the shared read count by three.
    if (r)
      for (const auto& b : *r) count(b.size());
    return r;
  }

  // Mutable access to the served bytes, so a test can damage the object after a request for it has
  // been made.
  std::vector<uint8_t>& bytes() { return inner_.bytes(); }
  int calls() const { return range_calls + ranges_calls; }

  // Atomic: filings on several threads read one source.
  std::atomic<int> range_calls = 0;
  std::atomic<int> ranges_calls = 0;
  std::optional<StorageError> fail;
  // Checked after fail, which takes precedence when both are set.
  std::optional<StorageError> fail_pages;  // batched (page) reads only

 private:
  void count(uint64_t n) {
    counters_->first.fetch_add(1);
    counters_->second.fetch_add(n);
  }
  MemoryRangeSource inner_;
  std::shared_ptr<NodePropertyReadCounters> counters_;
};

// An object in memory at one path, reached through a HEAD function.
struct MemoryObject {
  std::string path;
  // Shared with the source and with every handle, so reads made through any of them add up in one
  // place.
  std::shared_ptr<NodePropertyReadCounters> counters = std::make_shared<NodePropertyReadCounters>();
  std::shared_ptr<CountingSource> source;
  int heads = 0;
  std::optional<StorageError> head_error;

  MemoryObject(std::string p, std::vector<uint8_t> bytes) : path(std::move(p)) {
    source = std::make_shared<CountingSource>(std::move(bytes), counters);
  }

  // The returned function captures this object by pointer, so the object must stay alive and in
  // place for as long as the function may be called.
  NodePropertyHeadFn head() {
    return
        [this](const ObjectPath& p, uint64_t expected) -> StorageResult<NodePropertyObjectHandle> {
          // Counted before any error is returned, so a failed HEAD still shows up in heads.
          ++heads;
          if (head_error) return std::unexpected(*head_error);
          if (p.str() != path)
            return std::unexpected(
                StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, p.str()}));
          const uint64_t size = source->bytes().size();
          // A size other than the expected one is reported as corruption, not as a missing object,
          // before any byte is read.
          if (size != expected)
            return std::unexpected(StorageError::corrupted(p.str(), "sidecar object size differs"));
          return NodePropertyObjectHandle{size, source, counters};
        };
  }

  // Bypasses HEAD: it is not counted and checks neither the path nor the expected size.
  NodePropertyObjectHandle handle() {
    return NodePropertyObjectHandle{source->bytes().size(), source, counters};
  }
};

// The open request a manifest with `output` would give.
inline NodePropertyOpenRequest open_request(const NodePropertyPagesOutput& output,
                                            const std::string& relative_path,
                                            const NamespaceLocation& ns = {"tenants", "ns"}) {
  NodePropertyOpenRequest req;
  req.is_nodes_sst = true;
  // The SST id, the record id and the parent id are all the object's UUID, so the request agrees
  // with itself. Tests then break one relation at a time.
  req.sst_id = output.object_uuid;
  req.sst_row_count = output.node_count;
  req.has_node_locator = true;
  req.ns = ns;
  NodePropertyPagesRecord rec;
  rec.id = output.object_uuid;
  rec.parent_sst_id = output.object_uuid;
  rec.path = relative_path;
  rec.size_bytes = output.object_len;
  rec.format_version = 1;
  rec.node_count = output.node_count;
  rec.cell_count = output.cell_count;
  rec.property_count = output.property_count;
  rec.page_count = output.page_count;
  // Ties the request to this exact object through its header digest; changing it makes the open
  // give no reader.
  rec.content_xxh3 = output.header_digest;
  req.pages = rec;
  return req;
}

// A record batch with the engine columns of a node SST.
struct BatchRow {
  NodeId id;
  bool tombstone = false;
  uint64_t lsn = 1;
  std::vector<uint32_t> labels;
  uint64_t schema_version = 1;
};

// Builds the columns row by row and assembles them in schema order. Without labels the "__labels"
// column is left out entirely, so "__schema_version" moves from position 4 to position 3.
inline std::shared_ptr<arrow::RecordBatch> node_batch(const std::vector<BatchRow>& rows,
                                                      bool with_labels = true) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::BooleanBuilder tomb;
  arrow::UInt64Builder lsn, version;
  // The list builder shares this child builder: label values are appended here directly, while the
  // list builder only marks where each row's list begins.
  auto label_values = std::make_shared<arrow::UInt32Builder>();
  arrow::ListBuilder labels(arrow::default_memory_pool(), label_values);
  for (const auto& r : rows) {
    (void)ids.Append(r.id.bytes().data());
    (void)tomb.Append(r.tombstone);
    (void)lsn.Append(r.lsn);
    (void)version.Append(r.schema_version);
    (void)labels.Append();
    // The list for this row was opened just above, so a row without labels becomes an empty list
    // and not a null.
    for (uint32_t l : r.labels) (void)label_values->Append(l);
  }
  std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("node_id", arrow::fixed_size_binary(16), false),
      arrow::field("tombstone", arrow::boolean(), false),
      arrow::field("lsn", arrow::uint64(), false)};
  std::vector<std::shared_ptr<arrow::Array>> cols = {
      ids.Finish().ValueOrDie(), tomb.Finish().ValueOrDie(), lsn.Finish().ValueOrDie()};
  if (with_labels) {
    // The field and its array must be added together, because the batch pairs them by position.
    fields.push_back(arrow::field("__labels", arrow::list(arrow::uint32()), false));
    cols.push_back(labels.Finish().ValueOrDie());
  }
  fields.push_back(arrow::field("__schema_version", arrow::uint64(), false));
  cols.push_back(version.Finish().ValueOrDie());
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.size()), cols);
}

}  // namespace tavrin::testing
