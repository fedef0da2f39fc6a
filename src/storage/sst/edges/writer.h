// EdgeSstWriter: turns a stream of edges of one edge type and one direction,
// pushed in key and partner order, into one complete edge SST (format.h)
// without holding the edges in memory: every section grows in its own spool
// as edges arrive; finish() assembles header, sections, identity binding,
// page checksum directory and footer into one spool (each section read once
// and dropped) and returns the object for upload, with the figures the
// caller records in the manifest.
//
// Sections are emitted in this order: key_ids, offsets, edge ordinals,
// partners, per_edge_lsn, tombstones (when any edge is deleted), fence index
// (when key_count > fence_min_keys), the property streams ("__overflow_json"
// then each declared property, each only when some edge has a value), the
// identity binding, the page checksum directory.
//
// Beside the SST the writer fills a bloom filter of its keys (returned for
// objects of at least 256 KiB) and, for a forward SST, the edge-point side
// file (edge_points.h), a paged index of kind EdgePoint with one entry per
// edge, within the limits TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES and
// TAVRIN_EDGE_POINT_MAX_SST_BYTES read when the writer is created. The side
// file is optional (readers fall back to the SST): an edge beyond a limit,
// or too large for an index page, makes the writer drop it and go on, and
// the SST comes back without edge points (edge_points_skipped set).
//
// A writer belongs to one build task; it takes no locks (only push_keys and
// push_values may run on two threads at once). After an error the caller
// drops the writer; its spools disappear with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "storage/manifest/statistics.h"
#include "storage/object_store/spooled_object.h"
#include "storage/sst/bloom.h"
#include "storage/sst/edges/edge_points.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/property_column.h"
#include "storage/sst/edges/section_assembler.h"
#include "storage/sst/edges/spool.h"
#include "storage/sst/paged_index_builder.h"
#include "storage/storage_error.h"

namespace tavrin {

struct EdgeSstWriterConfig {
  // Largest degree whose block may be split; nullopt means 1024.
  std::optional<uint64_t> max_split_degree;
  std::string edge_type;
  std::string src_label = "_";
  std::string dst_label = "_";
  // Declared properties of the edge type, in declaration order.
  std::vector<std::string> property_names;
  uint64_t aux = 0;
  uint64_t fence_min_keys = 65536;
  uint64_t expected_keys = 0;
  uint32_t fence_stride = 256;
  bool inverse = false;
  bool zstd_pages = true;
  uint8_t bloom_bits_per_key = 10;
  // Size the bloom filter by the keys actually pushed, as if expected_keys
  // had been their exact count, filling it from key_ids at finish: for a
  // caller that cannot count its keys before it pushes them.
  bool bloom_from_pushed_keys = false;
  // Where the property columns compress their pages (nullptr: on the
  // pushing thread); the bytes written are the same either way.
  WorkerPool* page_pool = nullptr;
  // The caller builds the forward SST's edge-point side file itself with an
  // EdgePointBuilder fed the same records (on another thread, say); this
  // writer then builds none.
  bool edge_points_apart = false;
};

// One edge as pushed.
struct EdgeSstRecord {
  Id16 key{};
  Id16 partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
  // One entry per declared property: the JSON text of one value, or nullopt.
  std::vector<std::optional<std::string>> property_values;
  // JSON text of an object of undeclared properties.
  std::optional<std::string> overflow_json;
  // The edge-point payload of a live edge when the caller already holds it:
  // exactly what edge_point_payload() makes of the two fields above (the
  // flush writes it from the record it decoded, saving a second parse).
  // Built from them when absent; ignored by inverse writers.
  std::optional<std::string> point_payload;
  // Set by a caller whose overflow_json is itself the edge-point payload (no
  // declared value, the object written the way the payload would be): the
  // writer takes it as it stands, as it would a point_payload of the same
  // text.
  bool overflow_is_point_payload = false;
};

// The first failure of a run of records pushed: the record's place in the
// run and its error.
struct EdgePushFailure {
  size_t index = 0;
  StorageError error;
};

// Of the failures EdgeSstWriter::push_keys and push_values met over the
// same records, the one push_edge would have met: the lower index, and
// push_keys's at one.
std::optional<EdgePushFailure> first_push_failure(std::optional<EdgePushFailure> keys,
                                                  std::optional<EdgePushFailure> values);

// DegreeHistogram (storage/manifest/statistics.h): the writer fills the
// record the manifest keeps.

// Objects below this size return no bloom filter.
inline constexpr uint64_t kEdgeBloomMinObjectBytes = 262144;

// The edge-point side file of a forward SST.
struct EdgePointSidecar {
  SpooledPagedIndex index;  // header and pages, then the value region
  uint64_t total_length = 0;
  uint64_t entry_count = 0;

  // Appends the value region to the page file, which then holds the whole
  // side file, and syncs it: a local store links one anonymous file in
  // place of copying both. Nothing to do once joined or without values. Io
  // on failure.
  StorageResult<void> join_regions();
  // The side file as one upload (joined first). Consumes the index's files.
  StorageResult<SpooledObject> into_spooled_object();
};

struct EdgeSstBuild {
  // The object: one part (in memory, or one spool file) from the writer;
  // others may hand several, in order.
  std::vector<SpoolPart> parts;
  uint64_t total_length = 0;
  Uuid uuid;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  Id16 first_key{};
  Id16 last_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  bool inverse = false;
  DegreeHistogram histogram;
  std::optional<BloomFilter> bloom;
  std::optional<EdgePointSidecar> edge_points;  // forward SSTs only
  bool edge_points_skipped = false;             // a limit dropped them

  // The whole object read back into memory (tests and small objects).
  StorageResult<std::vector<uint8_t>> read_object() const;
  // The parts as an upload wants them (upload_spooled_object): the leading
  // in-memory parts as the prefix, then files; an in-memory part after the
  // first file goes to a spool file of its own. Consumes the parts.
  StorageResult<SpooledObject> into_spooled_object();
};

// The edge-point side file of one forward SST, built from the records the
// writer is given, in the same order: inside the writer, or apart from it
// (EdgeSstWriterConfig::edge_points_apart) so that it can run beside it.
// Within the limits read from `env` at creation; past one it drops the side
// file and goes on. Not thread-safe.
class EdgePointBuilder {
 public:
  EdgePointBuilder(std::vector<std::string> property_names, const Env& env = process_env());
  EdgePointBuilder(EdgePointBuilder&&) noexcept = default;
  EdgePointBuilder& operator=(EdgePointBuilder&&) noexcept = default;

  // Readies the entry of `record` (its payload built or taken as given);
  // an entry past a limit drops the side file. Invariant for a payload of
  // 4 GiB or more or overflow that cannot be read.
  StorageResult<void> prepare(const EdgeSstRecord& record);
  // Appends the entry prepare readied; an entry too large for an index page
  // drops the side file. Io for spool failures.
  StorageResult<void> commit(const EdgeSstRecord& record);
  StorageResult<void> push(const EdgeSstRecord& record) {
    TRY(prepare(record));
    return commit(record);
  }
  // The entry value prepare would make of `record`, appended to `out`, with
  // prepare's errors; needs no builder, so any thread may encode ahead.
  static StorageResult<void> encode_value(const std::vector<std::string>& property_names,
                                          const EdgeSstRecord& record, std::vector<uint8_t>& out);
  // push(record) for a `value` encode_value gave (or the error it returned)
  // with this builder's property names: the same entry, limits and errors.
  // `value_crc`, when given, is crc32 of the value, computed ahead.
  StorageResult<void> push_encoded(const EdgeSstRecord& record, StorageResult<ByteView> value,
                                   std::optional<uint32_t> value_crc = std::nullopt);
  // Sets build.edge_points (the side file of `edge_count` edges, unless a
  // limit dropped it) and build.edge_points_skipped. Consumes the builder.
  StorageResult<void> finish(uint64_t edge_count, EdgeSstBuild& build) &&;

 private:
  void skip();
  // False (the side file dropped when a limit says so) when `record` gets no
  // entry, judged before its value is built.
  bool admits(const EdgeSstRecord& record);
  // The limits on a value of `size` bytes: readies its entry or drops the
  // side file.
  void admit_value(uint64_t size);
  // Appends the readied entry of `record` with `value` (and its CRC-32 when
  // known).
  StorageResult<void> append(const EdgeSstRecord& record, ByteView value,
                             std::optional<uint32_t> value_crc = std::nullopt);

  std::vector<std::string> property_names_;
  EdgePointLimits limits_;
  std::optional<SpooledPagedIndexBuilder> index_;
  uint64_t estimate_ = 0;          // bytes of the entries appended
  uint64_t pending_estimate_ = 0;  // with the one prepared
  bool skipped_ = false;
  std::vector<uint8_t> record_;  // the prepared entry's value
};

class EdgeSstWriter {
 public:
  // Cannot fail; creates no file yet. Reads the edge-point limits from `env`.
  explicit EdgeSstWriter(EdgeSstWriterConfig config, const Env& env = process_env());
  EdgeSstWriter(EdgeSstWriter&&) noexcept = default;
  EdgeSstWriter& operator=(EdgeSstWriter&&) noexcept = default;
  EdgeSstWriter(const EdgeSstWriter&) = delete;
  EdgeSstWriter& operator=(const EdgeSstWriter&) = delete;

  // Keys must ascend; within a key, partners must strictly ascend. Invariant
  // for order, shape and counter faults; Io for spool failures.
  // The record's bytes are copied; the caller keeps (and frees) it.
  StorageResult<void> push_edge(const EdgeSstRecord& record);
  // push_edge in two halves that may run on two threads at once, each over
  // the same records in the same order (each stops at its first failure):
  // push_keys takes the keys, partners, edge points, LSNs and tombstones,
  // push_values the property values. Together they write what push_edge
  // would; of their failures push_edge meets first the one of the lower
  // index, and at one index push_keys's. After a failure the writer is
  // dropped, whatever the other half went on to take.
  std::optional<EdgePushFailure> push_keys(std::span<const EdgeSstRecord> records);
  std::optional<EdgePushFailure> push_values(std::span<const EdgeSstRecord> records);
  // Consumes the writer.
  StorageResult<EdgeSstBuild> finish() &&;

  const Uuid& uuid() const { return uuid_; }
  uint64_t edge_count() const { return edge_count_; }

 private:
  StorageResult<void> end_key();
  // push_edge in its parts: the record's shape; the keys, partners, edge
  // points and counts; the LSN and tombstone streams; one property column
  // (0 is the overflow object).
  StorageResult<void> check_shape(const EdgeSstRecord& record) const;
  StorageResult<void> push_keyed(const EdgeSstRecord& record);
  StorageResult<void> push_lsn(const EdgeSstRecord& record);
  StorageResult<void> push_column(size_t column, const EdgeSstRecord& record);

  // finish() in blocks: the offsets section re-encoded at `width` bytes per
  // entry, the fence section, the page checksum directory over `sections`
  // (their checksums move into it, and it joins them).
  StorageResult<void> write_offsets(uint8_t width, SectionAssembler& body);
  StorageResult<void> write_fence(SectionAssembler& body);
  static StorageResult<void> append_checksum_directory(SectionAssembler& body,
                                                       std::vector<AssembledSection>& sections);

  EdgeSstWriterConfig config_;
  uint64_t max_split_degree_;
  Uuid uuid_;

  EdgeSpool raw_offsets_;
  // The object as it grows: a placeholder for the header, then the key_ids
  // section, written in place; the other sections join it at finish().
  EdgeSpool object_;
  EdgeSpool ordinals_;
  EdgeSpool partners_;
  EdgeSpool lsns_;
  EdgeSpool tombstones_;
  EdgeSpool fence_;
  EdgeSpool key_partners_;
  // The split form of one key's partners, kept between keys: a key ends
  // about every other edge, and a buffer made per key cost an allocation.
  std::vector<uint8_t> split_out_;

  std::optional<Id16> current_key_;
  std::optional<Id16> last_partner_;
  uint64_t degree_ = 0;
  uint64_t split_cost_ = 0;
  uint64_t prev_split_ = 0;

  uint8_t tombstone_byte_ = 0;
  uint8_t tombstone_bits_ = 0;
  uint64_t tombstone_count_ = 0;

  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint32_t fence_entries_ = 0;
  std::optional<Id16> first_key_;
  Id16 last_key_{};
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  bool high_degree_ = false;
  DegreeHistogram histogram_;

  // Each column on cache lines of its own: the values may be pushed on
  // another thread than the keys.
  struct alignas(64) Column {
    EdgePropertyColumn column;
  };
  std::vector<Column> columns_;  // [0] is "__overflow_json"

  BloomFilter bloom_;
  // Forward SSTs unless built apart.
  std::optional<EdgePointBuilder> edge_points_;
};

namespace edge_text {
inline constexpr std::string_view kWPropertyCount =
    "edge SST record carries {} declared properties; writer expects {} (edge_type {})";
inline constexpr std::string_view kWKeyOrder =
    "edge SST records must be sorted by key_id ascending";
inline constexpr std::string_view kWPartnerOrder =
    "edge SST partners within a key must be sorted ascending and unique";
inline constexpr std::string_view kWSplitCost = "edge partner split cost exceeds u64";
inline constexpr std::string_view kWDegree = "edge degree exceeds u64";
inline constexpr std::string_view kWDenseBucket = "dense edge bucket length exceeds u64";
inline constexpr std::string_view kWFenceCount = "edge fence entry count exceeds u32";
inline constexpr std::string_view kWPartnersTooLarge =
    "edge partner section requires {} bytes; format v1 supports <2^48";
inline constexpr std::string_view kWOffsetRows = "edge offset row count exceeds u64";
inline constexpr std::string_view kWPageCount = "edge section page count exceeds u32";
inline constexpr std::string_view kWPageSpool = "edge section page-checksum spool length mismatch";
inline constexpr std::string_view kWChecksumSections = "edge checksum section count exceeds u32";
inline constexpr std::string_view kWChecksumLength = "edge checksum directory length exceeds u64";
inline constexpr std::string_view kWChecksumLimit =
    "page checksum directory requires {} bytes, above limit {}";
inline constexpr std::string_view kWChecksumWrote =
    "edge checksum directory wrote {} bytes, expected {}";
inline constexpr std::string_view kWSectionOffsets = "edge SST section offsets exceed u64";
inline constexpr std::string_view kWBindingEnd = "edge SST binding end exceeds u64";
inline constexpr std::string_view kWDirectoryEnd = "edge SST page-directory end exceeds u64";
inline constexpr std::string_view kWBodyLength = "edge SST body length exceeds u64";
}  // namespace edge_text

}  // namespace tavrin
