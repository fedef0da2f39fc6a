#include "storage/sst/nodes/node_sst_writer.h"

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include "core/schema_names.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/arrow_fence.h"
#include "storage/arrow_pool.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/parquet_splice.h"
#include "storage/sst/scratch_file.h"

namespace tavrin {

namespace m = node_sst_msg;

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }
StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}

StorageError status_error(std::string_view tmpl, const arrow::Status& st) {
  return error_from_status(
      st, [&](const arrow::Status& s) { return invariant(tmpl, {status_text(s)}); });
}

}  // namespace

// ---------------------------------------------------------------------------
// NodeSstWriter

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kParallelColumns = false;
#else
constexpr bool kParallelColumns = true;
#endif

// Row groups being encoded at once, each with its record batches: past
// this many the writer waits for the oldest, which bounds its memory. Under
// ThreadSanitizer each is waited for at once: row groups share the buffers
// of a batch cut between them, and Arrow releases those in its
// uninstrumented libraries.
constexpr size_t kRowGroupsInFlight = kParallelColumns ? 4 : 0;

using EncodedGroup = arrow::Result<std::shared_ptr<arrow::Buffer>>;

// A whole Parquet file of `batches` in memory: one row group when they
// hold at most the row group's rows, none when they are empty.
EncodedGroup encode_row_group(const std::shared_ptr<arrow::Schema>& schema,
                              const std::shared_ptr<parquet::WriterProperties>& props,
                              const std::shared_ptr<parquet::ArrowWriterProperties>& arrow_props,
                              const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto encode = [&]() -> EncodedGroup {
    int64_t rows = 0;
    for (const auto& b : batches) rows += b->num_rows();
    ARROW_ASSIGN_OR_RAISE(auto sink,
                          arrow::io::BufferOutputStream::Create(std::max<int64_t>(rows * 64, 4096),
                                                                storage_memory_pool()));
    ARROW_ASSIGN_OR_RAISE(
        auto writer,
        parquet::arrow::FileWriter::Open(*schema, storage_memory_pool(), sink, props, arrow_props));
    for (const auto& b : batches) ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(*b));
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Finish();
  };
  try {
    return encode();
  } catch (...) {
    return status_from_current_exception();
  }
}

// A read-only mapping of the finished file; unmapped when the last holder of
// its bytes lets go.
struct Mapping {
  void* address = nullptr;
  size_t length = 0;
  ~Mapping() {
    if (address != nullptr) ::munmap(address, length);
  }
};

}  // namespace

struct NodeSstWriter::Impl {
  LabelDef definition;
  NodeSstWriterOptions options;
  std::shared_ptr<arrow::Schema> schema;
  std::optional<ScratchFile> spool;
  std::shared_ptr<arrow::io::FileOutputStream> file_stream;
  std::shared_ptr<arrow::io::BufferedOutputStream> buffered;
  std::shared_ptr<parquet::WriterProperties> props;
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_props;
  // Each row group is encoded on the worker pool into a Parquet file of its
  // own, and the files are spliced in row order into the spool: the bytes
  // are those one writer would have written, since a row group's column
  // chunks depend on its own rows only (the batches are cut where that
  // writer would have cut them).
  std::vector<std::shared_ptr<arrow::RecordBatch>> group;  // the open row group
  uint64_t group_rows = 0;
  std::deque<TaskFuture<EncodedGroup>> encoding;  // in row order
  ParquetSplice splice;
  BloomFilter bloom = BloomFilter::for_keys(0, 10);
  std::map<std::string, HllSketch> sketches;
  uint64_t rows = 0;
  uint64_t tombstones = 0;
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  uint64_t min_version = UINT64_MAX, max_version = 0;
  std::optional<NodeId> first_id, last_id;
  std::vector<PendingNodeRow> pending;
  uint64_t batch_size = 1;

  uint64_t group_limit() const { return std::max<uint64_t>(options.row_group_rows, 1); }

  // Hands the open row group to the pool.
  void submit_group() {
    if (group.empty()) return;
    encoding.push_back(global_worker_pool().submit(
        [schema = schema, props = props, arrow_props = arrow_props, batches = std::move(group)] {
          return encode_row_group(schema, props, arrow_props, batches);
        }));
    group.clear();
    group_rows = 0;
  }

  // Splices the oldest encoded row group into the spool, waiting for it.
  StorageResult<void> take_oldest() {
    EncodedGroup encoded = encoding.front().get();
    encoding.pop_front();
    if (!encoded.ok()) return std::unexpected(status_error(m::kParquetWrite, encoded.status()));
    const std::shared_ptr<arrow::Buffer>& file = *encoded;
    TRY_ASSIGN(std::vector<ByteView> bytes,
               splice.add(ByteView(file->data(), static_cast<size_t>(file->size()))));
    for (const ByteView& b : bytes) {
      arrow::Status st = buffered->Write(b.data(), static_cast<int64_t>(b.size()));
      if (!st.ok()) return std::unexpected(status_error(m::kParquetWrite, st));
    }
    return {};
  }

  // Adds `batch` to the open row group, cut where the group fills, and
  // splices the groups already encoded; waits only when too many are on
  // their way.
  StorageResult<void> add_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
    const int64_t n = batch->num_rows();
    for (int64_t offset = 0; offset < n;) {
      const int64_t take =
          static_cast<int64_t>(std::min<uint64_t>(group_limit() - group_rows, n - offset));
      group.push_back(take == n ? batch : batch->Slice(offset, take));
      group_rows += static_cast<uint64_t>(take);
      offset += take;
      if (group_rows >= group_limit()) submit_group();
    }
    while (!encoding.empty() &&
           (encoding.size() > kRowGroupsInFlight || encoding.front().ready())) {
      TRY(take_oldest());
    }
    return {};
  }
};

NodeSstWriter::NodeSstWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSstWriter::NodeSstWriter(NodeSstWriter&&) noexcept = default;
NodeSstWriter& NodeSstWriter::operator=(NodeSstWriter&&) noexcept = default;
NodeSstWriter::~NodeSstWriter() = default;

const std::shared_ptr<arrow::Schema>& NodeSstWriter::schema() const { return impl_->schema; }
const std::map<std::string, HllSketch>& NodeSstWriter::property_sketches() const {
  return impl_->sketches;
}

StorageResult<NodeSstWriter> NodeSstWriter::create(LabelDef definition,
                                                   NodeSstWriterOptions options,
                                                   uint64_t batch_size) {
  for (const auto& p : definition.properties) {
    auto ok = validate_property_name(p.name);
    if (!ok)
      return std::unexpected(
          invariant(m::kInvalidProperty, {definition.name, p.name, ok.error().to_string()}));
  }
  auto impl = std::make_unique<Impl>();
  impl->schema = node_sst_arrow_schema(definition.properties);
  // Arrow caches a schema's fingerprints on first use; batches are built
  // and checked against the schema on several threads at once, so they are
  // made here, before any of them.
  (void)impl->schema->fingerprint();
  (void)impl->schema->metadata_fingerprint();
  auto spool = ScratchFile::create();
  if (!spool)
    return std::unexpected(StorageError::io(fill(m::kSpoolCreate, {spool.error().message()}),
                                            spool.error().os_errno()));
  impl->spool.emplace(std::move(*spool));

  auto init = [&]() -> arrow::Status {
    const int fd = ::dup(impl->spool->fd());
    if (fd < 0) return arrow::Status::IOError("dup: ", std::strerror(errno));
    ARROW_ASSIGN_OR_RAISE(impl->file_stream, arrow::io::FileOutputStream::Open(fd));
    ARROW_ASSIGN_OR_RAISE(impl->buffered, arrow::io::BufferedOutputStream::Create(
                                              8192, storage_memory_pool(), impl->file_stream));
    parquet::WriterProperties::Builder props;
    props.memory_pool(storage_memory_pool())
        ->compression(parquet::Compression::ZSTD)
        ->compression_level(options.compression_level)
        ->data_page_version(parquet::ParquetDataPageVersion::V2)
        ->enable_dictionary()
        ->dictionary_pagesize_limit(1 << 20)
        ->encoding(parquet::Encoding::PLAIN)
        ->enable_statistics()
        ->enable_write_page_index()
        ->enable_page_checksum()
        ->data_pagesize(static_cast<int64_t>(options.data_page_size_limit))
        ->max_rows_per_page(20000)
        ->write_batch_size(static_cast<int64_t>(options.write_batch_size))
        ->max_row_group_length(static_cast<int64_t>(std::max<uint64_t>(options.row_group_rows, 1)));
    // The columns of a buffered row group are encoded and compressed on
    // Arrow's own CPU pool: the calls come from our threads, never from
    // that pool, so its tasks never wait on each other. The file's bytes do
    // not depend on it (each column chunk is buffered apart and written in
    // schema order when the row group closes). Under ThreadSanitizer the
    // columns stay on the calling thread: the pool's synchronisation lives
    // in Arrow's uninstrumented libraries and would hide ours behind false
    // reports.
    impl->arrow_props = parquet::ArrowWriterProperties::Builder()
                            .store_schema()
                            ->disable_compliant_nested_types()
                            ->set_use_threads(kParallelColumns)
                            ->build();
    impl->props = props.build();
    // A writer with no rows: the settings are checked here, once.
    return encode_row_group(impl->schema, impl->props, impl->arrow_props, {}).status();
  };
  arrow::Status st;
  try {
    st = init();
  } catch (...) {
    st = status_from_current_exception();
  }
  if (!st.ok()) return std::unexpected(status_error(m::kWriterInit, st));

  impl->bloom = BloomFilter::for_keys(options.expected_keys, options.bloom_bits_per_key);
  impl->sketches = new_property_sketches(definition.properties);
  impl->batch_size = std::max<uint64_t>(batch_size, 1);
  impl->pending.reserve(static_cast<size_t>(std::min<uint64_t>(impl->batch_size, 1 << 16)));
  impl->definition = std::move(definition);
  impl->options = options;
  return NodeSstWriter(std::move(impl));
}

StorageResult<void> NodeSstWriter::push_row(PendingNodeRow row) {
  impl_->pending.push_back(std::move(row));
  if (impl_->pending.size() >= impl_->batch_size) return write_batch();
  return {};
}

StorageResult<void> NodeSstWriter::write_batch() {
  Impl& w = *impl_;
  if (w.pending.empty()) return {};
  TRY_ASSIGN(const auto batch, build_node_sst_batch(w.schema, w.definition.properties, w.pending));
  TRY(write_record_batch(batch));
  w.pending.clear();
  return {};
}

StorageResult<void> NodeSstWriter::write_decoded(std::span<const DecodedNodeRow> rows) {
  TRY(write_batch());
  if (rows.empty()) return {};
  Impl& w = *impl_;
  TRY_ASSIGN(const auto batch,
             build_decoded_node_sst_batch(w.schema, w.definition.properties, rows));
  return write_record_batch(batch);
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> NodeSstWriter::build_decoded(
    std::span<const DecodedNodeRow> rows) const {
  const Impl& w = *impl_;
  return build_decoded_node_sst_batch(w.schema, w.definition.properties, rows);
}

StorageResult<void> NodeSstWriter::write_built(const std::shared_ptr<arrow::RecordBatch>& batch) {
  TRY(write_batch());
  if (batch->num_rows() == 0) return {};
  return write_record_batch(batch);
}

StorageResult<void> NodeSstWriter::write_record_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  Impl& w = *impl_;
  if (!batch->schema()->Equals(*w.schema, /*check_metadata=*/true))
    return std::unexpected(
        invariant(m::kSchemaMismatch, {w.schema->ToString(), batch->schema()->ToString()}));

  auto column = [&](std::string_view name, std::string_view missing, std::string_view wrong,
                    arrow::Type::type type) -> StorageResult<std::shared_ptr<arrow::Array>> {
    auto a = batch->GetColumnByName(std::string(name));
    if (!a) return std::unexpected(invariant(missing));
    if (a->type_id() != type) return std::unexpected(invariant(wrong));
    return a;
  };
  TRY_ASSIGN(const auto id_col, column(kNodeIdColumn, m::kMissingNodeId, m::kNodeIdType,
                                       arrow::Type::FIXED_SIZE_BINARY));
  TRY_ASSIGN(const auto tomb_col,
             column(kTombstoneColumn, m::kMissingTombstone, m::kTombstoneType, arrow::Type::BOOL));
  TRY_ASSIGN(const auto lsn_col,
             column(kLsnColumn, m::kMissingLsn, m::kLsnType, arrow::Type::UINT64));
  TRY_ASSIGN(const auto version_col, column(kSchemaVersionColumn, m::kMissingSchemaVersion,
                                            m::kSchemaVersionType, arrow::Type::UINT64));
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_col);
  const auto& tombs = static_cast<const arrow::BooleanArray&>(*tomb_col);
  const auto& lsns = static_cast<const arrow::UInt64Array&>(*lsn_col);
  const auto& versions = static_cast<const arrow::UInt64Array&>(*version_col);
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    if (ids.IsNull(i)) return std::unexpected(invariant(m::kNullNodeId));
    if (ids.byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
    const NodeId id = *NodeId::from_bytes(ByteView(ids.GetValue(i), 16));
    if (w.last_id && !(*w.last_id < id))
      return std::unexpected(
          invariant(m::kNotSorted, {short_node_id_hex(id), short_node_id_hex(*w.last_id), dec(i)}));
    w.last_id = id;
    if (!w.first_id) w.first_id = id;
    w.bloom.insert(id.bytes());
    if (tombs.Value(i)) ++w.tombstones;
    w.min_lsn = std::min(w.min_lsn, lsns.Value(i));
    w.max_lsn = std::max(w.max_lsn, lsns.Value(i));
    w.min_version = std::min(w.min_version, versions.Value(i));
    w.max_version = std::max(w.max_version, versions.Value(i));
    ++w.rows;
  }
  update_property_sketches(*batch, w.definition.properties, w.sketches);
  return w.add_batch(batch);
}

StorageResult<NodeSstOutput> NodeSstWriter::finish() && {
  TRY(write_batch());
  Impl& w = *impl_;
  w.submit_group();
  while (!w.encoding.empty()) TRY(w.take_oldest());
  arrow::Status st;
  try {
    if (w.splice.length() == 0) {
      // No rows: the file of a writer that wrote none.
      EncodedGroup empty = encode_row_group(w.schema, w.props, w.arrow_props, {});
      st = empty.status();
      if (st.ok()) st = w.buffered->Write(*empty);
    } else {
      StorageResult<std::vector<uint8_t>> tail = std::move(w.splice).finish();
      if (!tail) return std::unexpected(std::move(tail.error()));
      st = w.buffered->Write(tail->data(), static_cast<int64_t>(tail->size()));
    }
    if (st.ok()) st = w.buffered->Close();  // also closes the file stream
  } catch (...) {
    st = status_from_current_exception();
  }
  if (!st.ok()) return std::unexpected(status_error(m::kParquetClose, st));

  if (auto s = w.spool->sync(); !s)
    return std::unexpected(
        StorageError::io(fill(m::kSpoolSync, {s.error().message()}), s.error().os_errno()));
  auto size = w.spool->file_size();
  if (!size)
    return std::unexpected(StorageError::io(fill(m::kSpoolMetadata, {size.error().message()}),
                                            size.error().os_errno()));
  if (*size == 0) return std::unexpected(invariant(m::kEmptySpool));
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(
        StorageError::io(fill(m::kSpoolMmap, {"memory map length overflows isize"}), EINVAL));
  auto mapping = std::make_shared<Mapping>();
  void* address =
      ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_SHARED, w.spool->fd(), 0);
  if (address == MAP_FAILED) {
    const int err = errno;
    return std::unexpected(StorageError::io(fill(m::kSpoolMmap, {std::strerror(err)}), err));
  }
  mapping->address = address;
  mapping->length = static_cast<size_t>(*size);
  if (mapping->length != *size) return std::unexpected(invariant(m::kMmapLength));
  NodeSstOutput out;
  if (w.options.keep_spool) {
    if (auto r = w.spool->rewind(); !r)
      return std::unexpected(
          StorageError::io(fill(m::kSpoolSync, {r.error().message()}), r.error().os_errno()));
    out.spool = std::move(w.spool);
  }
  w.spool.reset();  // the mapping keeps the data

  out.file =
      SharedBytes::from_owner(mapping, static_cast<const uint8_t*>(address), mapping->length);
  TRY_ASSIGN(out.property_stats,
             collect_property_column_stats(w.definition.properties, out.file, w.sketches));
  out.row_count = w.rows;
  out.tombstone_count = w.tombstones;
  if (w.first_id) out.min_node_id = *w.first_id;
  if (w.last_id) out.max_node_id = *w.last_id;
  if (w.rows > 0) {
    out.min_lsn = w.min_lsn;
    out.max_lsn = w.max_lsn;
    out.min_schema_version = w.min_version;
    out.max_schema_version = w.max_version;
  }
  if (out.file.size() >= kNodeSstBloomMinFileBytes) out.bloom = std::move(w.bloom);
  return out;
}

}  // namespace tavrin
