// Helpers of the node property pages tests: rows in, object bytes out, an
// in-memory object behind the reader's HEAD, and record batches shaped like
// a node SST's.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "sst_test_util.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/reader.h"

namespace tavrin::testing {

struct PropRow {
  NodeId id;
  uint64_t ordinal = 0;
  ValueMap props;
};

inline NodeId nid(uint64_t i) { return NodeId(id16(i)); }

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
  for (const auto& r : rows) {
    auto pushed = builder->push_node(r.id, r.ordinal, r.props);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
  }
  auto done = std::move(*builder).finish();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  return done ? std::move(*done) : NodePropertyPagesBuild{};
}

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
    ++range_calls;
    if (fail) return std::unexpected(*fail);
    auto r = inner_.read_range(start, end);
    if (r) count(r->size());
    return r;
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    ++ranges_calls;
    if (fail) return std::unexpected(*fail);
    auto r = inner_.read_ranges(ranges);
    if (r)
      for (const auto& b : *r) count(b.size());
    return r;
  }

  std::vector<uint8_t>& bytes() { return inner_.bytes(); }
  int calls() const { return range_calls + ranges_calls; }

  int range_calls = 0;
  int ranges_calls = 0;
  std::optional<StorageError> fail;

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
  std::shared_ptr<NodePropertyReadCounters> counters = std::make_shared<NodePropertyReadCounters>();
  std::shared_ptr<CountingSource> source;
  int heads = 0;
  std::optional<StorageError> head_error;

  MemoryObject(std::string p, std::vector<uint8_t> bytes) : path(std::move(p)) {
    source = std::make_shared<CountingSource>(std::move(bytes), counters);
  }

  NodePropertyHeadFn head() {
    return [this](const std::string& p, uint64_t expected) -> StorageResult<NodePropertyObjectHandle> {
      ++heads;
      if (head_error) return std::unexpected(*head_error);
      if (p != path) return std::unexpected(StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, p}));
      const uint64_t size = source->bytes().size();
      if (size != expected)
        return std::unexpected(StorageError::corrupted(p, "sidecar object size differs"));
      return NodePropertyObjectHandle{size, source, counters};
    };
  }

  NodePropertyObjectHandle handle() {
    return NodePropertyObjectHandle{source->bytes().size(), source, counters};
  }
};

// The open request a manifest with `output` would give.
inline NodePropertyOpenRequest open_request(const NodePropertyPagesOutput& output,
                                            const std::string& relative_path,
                                            const std::string& prefix = "tenants/ns") {
  NodePropertyOpenRequest req;
  req.is_nodes_sst = true;
  req.sst_id = output.object_uuid;
  req.sst_row_count = output.node_count;
  req.has_node_locator = true;
  req.namespace_prefix = prefix;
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

inline std::shared_ptr<arrow::RecordBatch> node_batch(const std::vector<BatchRow>& rows,
                                                      bool with_labels = true) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::BooleanBuilder tomb;
  arrow::UInt64Builder lsn, version;
  auto label_values = std::make_shared<arrow::UInt32Builder>();
  arrow::ListBuilder labels(arrow::default_memory_pool(), label_values);
  for (const auto& r : rows) {
    (void)ids.Append(r.id.bytes().data());
    (void)tomb.Append(r.tombstone);
    (void)lsn.Append(r.lsn);
    (void)version.Append(r.schema_version);
    (void)labels.Append();
    for (uint32_t l : r.labels) (void)label_values->Append(l);
  }
  std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("node_id", arrow::fixed_size_binary(16), false),
      arrow::field("tombstone", arrow::boolean(), false),
      arrow::field("lsn", arrow::uint64(), false)};
  std::vector<std::shared_ptr<arrow::Array>> cols = {ids.Finish().ValueOrDie(),
                                                     tomb.Finish().ValueOrDie(),
                                                     lsn.Finish().ValueOrDie()};
  if (with_labels) {
    fields.push_back(arrow::field("__labels", arrow::list(arrow::uint32()), false));
    cols.push_back(labels.Finish().ValueOrDie());
  }
  fields.push_back(arrow::field("__schema_version", arrow::uint64(), false));
  cols.push_back(version.Finish().ValueOrDie());
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.size()), cols);
}

// Little-endian field access on object bytes.
inline uint64_t get_le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
inline void set_le(std::vector<uint8_t>& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Recomputes every checksum and digest of an object from its current bytes
// (pages, page entries, catalog entries, sections, header, footer), so a test
// can change a field and reach the check behind the checksums.
inline void reseal(std::vector<uint8_t>& b) {
  if (b.size() < kNodePropertyEmptyObjectBytes) return;
  const uint64_t catalog_len = get_le(b, 64, 8), index_start = get_le(b, 72, 8),
                 index_len = get_le(b, 80, 8), payload_start = get_le(b, 88, 8),
                 payload_len = get_le(b, 96, 8), footer_start = get_le(b, 104, 8);
  const auto in = [&](uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; };
  Uuid::Bytes ub;
  std::memcpy(ub.data(), b.data() + 16, 16);
  const Uuid uuid(ub);
  // Pages, then the entries that describe them.
  if (in(index_start, index_len) && in(payload_start, payload_len)) {
    for (uint64_t e = index_start; e + 100 <= index_start + index_len; e += 100) {
      const uint64_t off = get_le(b, e + 56, 8), len = get_le(b, e + 64, 8);
      if (!in(payload_start + off, len)) continue;
      const ByteView page(b.data() + payload_start + off, len);
      set_le(b, e + 88, 4, crc32(page));
      set_le(b, e + 92, 8,
             node_property_page_xxh3(uuid, static_cast<uint32_t>(get_le(b, e, 4)),
                                     static_cast<uint32_t>(get_le(b, e + 4, 4)), page));
    }
  }
  if (in(192, catalog_len)) {
    uint64_t at = 192;
    while (at + 92 <= 192 + catalog_len) {
      const uint64_t name_len = get_le(b, at, 2);
      const uint64_t off = get_le(b, at + 8, 8), pages = get_le(b, at + 16, 4);
      if (in(index_start + off, pages * 100)) {
        const ByteView entries(b.data() + index_start + off, pages * 100);
        set_le(b, at + 20, 4, crc32(entries));
        set_le(b, at + 24, 8, xxh3_64(entries));
      }
      at += 92 + name_len;
    }
  }
  const auto section = [&](uint64_t at, uint64_t n, size_t crc_at, size_t xxh_at) {
    if (!in(at, n)) return;
    const ByteView s(b.data() + at, n);
    set_le(b, crc_at, 4, crc32(s));
    set_le(b, xxh_at, 8, xxh3_64(s));
  };
  section(192, catalog_len, 120, 136);
  section(index_start, index_len, 124, 144);
  section(payload_start, payload_len, 128, 152);
  set_le(b, 188, 4, crc32(ByteView(b.data(), 188)));
  if (!in(footer_start, 80)) return;
  auto header = NodePropertyHeader::decode(ByteView(b.data(), 192));
  if (!header) return;
  const uint64_t f = footer_start;
  std::memcpy(b.data() + f + 8, b.data() + 16, 16);
  set_le(b, f + 24, 4, get_le(b, 188, 4));
  set_le(b, f + 28, 4, get_le(b, 120, 4));
  set_le(b, f + 32, 4, get_le(b, 124, 4));
  set_le(b, f + 36, 4, get_le(b, 128, 4));
  set_le(b, f + 40, 8, header->digest());
  set_le(b, f + 48, 8, b.size());
  set_le(b, f + 56, 4, get_le(b, 48, 4));
  set_le(b, f + 60, 4, get_le(b, 52, 4));
  set_le(b, f + 64, 8, get_le(b, 32, 8));
  set_le(b, f + 76, 4, crc32(ByteView(b.data() + f, 76)));
}

}  // namespace tavrin::testing
