#include "storage/flush/node_build.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "core/rfc3339.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/flush/object_names.h"
#include "storage/flush/ordered_streams.h"
#include "storage/flush/sidecar_builders.h"
#include "storage/flush/sidecar_finishers.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/label_property_stats.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/sst/nodes/property_pages/manifest_binding.h"

namespace tavrin {

namespace {

constexpr uint32_t kLevel = 0;

}  // namespace

std::vector<uint32_t> distinct_labels(std::vector<uint32_t> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

SstDescriptor node_sst_descriptor(const Uuid& id, std::string scope, uint32_t level,
                                  std::string_view name, NodeSstOutput& output) {
  SstDescriptor d;
  d.id = id;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.level = level;
  d.path = sst_level_key(level, name);
  d.size_bytes = output.file.size();
  d.row_count = output.row_count;
  d.min_key = output.min_node_id;
  d.max_key = output.max_node_id;
  d.min_lsn = output.min_lsn;
  d.max_lsn = output.max_lsn;
  d.schema_version_min = output.min_schema_version;
  d.schema_version_max = output.max_schema_version;
  d.property_stats = std::move(output.property_stats);
  d.kind_specific = NodesSstStats{output.tombstone_count};
  return d;
}

namespace {

// One row as the build reads it: the record bytes (null for a tombstone)
// borrowed from the memtable or the row list.
struct NodeRowRef {
  const SharedBytes* payload = nullptr;
  NodeId node_id;
  uint64_t lsn = 0;
};

// The rows of a build, from a row list or straight from a memtable; every
// stream takes a cursor of its own.
class NodeRowSource {
 public:
  explicit NodeRowSource(const std::vector<FlushNodeRow>& rows)
      : rows_(&rows), count_(rows.size()) {}
  explicit NodeRowSource(const Memtable& table)
      : table_(&table), count_(memtable_node_count(table)) {}

  uint64_t size() const { return count_; }

  class Cursor {
   public:
    bool next(NodeRowRef& out) {
      if (rows_) {
        if (index_ >= rows_->size()) return false;
        const FlushNodeRow& row = (*rows_)[index_++];
        out.payload = row.payload ? &*row.payload : nullptr;
        out.node_id = row.node_id;
        out.lsn = row.lsn;
        return true;
      }
      if (it_ == end_) return false;
      const MemKey& key = it_.key();
      if (!key.is_node()) return false;
      const MemEntry& entry = it_.value();
      out.payload = entry.value.is_upsert() ? &entry.value.record() : nullptr;
      out.node_id = key.node_id();
      out.lsn = entry.lsn;
      ++it_;
      return true;
    }

   private:
    friend class NodeRowSource;
    const std::vector<FlushNodeRow>* rows_ = nullptr;
    size_t index_ = 0;
    Memtable::Iterator it_, end_;
  };

  Cursor cursor() const {
    Cursor c;
    c.rows_ = rows_;
    if (table_) {
      c.it_ = table_->begin();
      c.end_ = table_->end();
    }
    return c;
  }

 private:
  const std::vector<FlushNodeRow>* rows_ = nullptr;
  const Memtable* table_ = nullptr;
  uint64_t count_ = 0;
};

// Rows per exact-record encoding task: the rows of a batch are encoded by
// several workers at once (zstd is most of the locator's cost), and the
// locator's stream pushes the results in row order. The property values of
// the property pages are encoded ahead in chunks of the same rows.
constexpr size_t kExactChunkRows = 4096;
// Rows per decoding task.
constexpr size_t kDecodeChunkRows = 4096;
// Batches held at once. Each stream (the Parquet write, the node locator,
// each side-car, the label postings, the property pages) takes the batches
// in order at its own pace, so a slower stream holds the others up only
// when it falls this many batches behind; the build's memory is this many
// decoded batches (with their exact records and built record batches).
constexpr size_t kBatchesInFlight = 4;

// The exact records of some rows of a batch, back to back.
struct ExactChunk {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // each row's end offset in `bytes`
};

// On failure, the rows before the failing one stay encoded and its index
// comes back.
using ExactEncoded = std::optional<std::pair<size_t, StorageError>>;
using BuiltBatch = std::shared_ptr<arrow::RecordBatch>;

// One batch of rows with their decoded records and their record bytes;
// the slots keep their capacity from batch to batch. The tasks that work
// on the batch alone (its Parquet record batch, its exact records) are
// started once it is decoded, and the streams take their results.
struct DecodedBatch {
  std::vector<NodeWriteRecord> records;
  std::vector<DecodedNodeRow> rows;
  std::vector<const SharedBytes*> payloads;  // null for a tombstone
  std::vector<ExactChunk> exact;
  uint64_t first_row = 0;
  std::vector<NodePropertyEncodedRows> page_cells;  // per chunk of kExactChunkRows rows
  std::optional<TaskFuture<StorageResult<BuiltBatch>>> built;
  std::vector<TaskFuture<ExactEncoded>> exact_tasks;
  std::vector<TaskFuture<void>> page_tasks;

  // Waits for the batch's own tasks: a slot is refilled only after them.
  void settle() {
    built.reset();
    exact_tasks.clear();
    page_tasks.clear();
  }
};

// Decodes the records of `batch`'s live rows, a few thousand rows per
// worker. At a record that cannot be decoded the batch ends before its row
// and the error comes back.
std::optional<StorageError> decode_batch(WorkerPool& pool, DecodedBatch& batch) {
  using Failed = std::optional<std::pair<size_t, StorageError>>;
  const size_t n = batch.rows.size();
  auto decode = [&batch, n](size_t begin) -> Failed {
    for (size_t i = begin; i < std::min(n, begin + kDecodeChunkRows); ++i) {
      const SharedBytes* payload = batch.payloads[i];
      if (!payload) continue;
      // Into the slot's record of an earlier batch: its property nodes
      // are reused.
      auto parsed = NodeWriteRecord::deserialize_into(payload->view(), batch.records[i]);
      if (!parsed) return std::pair(i, StorageError(std::move(parsed).error()));
      batch.rows[i].record = &batch.records[i];
    }
    return std::nullopt;
  };
  std::vector<TaskFuture<Failed>> later;
  for (size_t begin = kDecodeChunkRows; begin < n; begin += kDecodeChunkRows)
    later.push_back(pool.submit([&decode, begin] { return decode(begin); }));
  Failed first = decode(0);
  for (auto& f : later) {
    Failed failed = f.get();
    if (failed && !first) first = std::move(failed);
  }
  if (!first) return std::nullopt;
  batch.rows.resize(first->first);
  batch.payloads.resize(first->first);
  return std::move(first->second);
}

// Encodes rows [begin, end) of `batch` into `chunk`.
ExactEncoded encode_exact_chunk(const DecodedBatch& batch, size_t begin, size_t end,
                                ExactChunk& chunk) {
  chunk.bytes.clear();
  chunk.ends.clear();
  for (size_t i = begin; i < end; ++i) {
    std::optional<ByteView> payload;
    if (const SharedBytes* p = batch.payloads[i]) payload = ByteView(p->data(), p->size());
    if (auto ok = append_exact_node_record(payload, batch.rows[i].lsn, chunk.bytes); !ok)
      return std::pair(i, std::move(ok.error()));
    chunk.ends.push_back(chunk.bytes.size());
  }
  return std::nullopt;
}

StorageResult<BuiltSst> build_nodes(const NamespaceLocation& ns, const NodeRowSource& source,
                                    const Schema& schema, const LabelDict& labels, const Env& env,
                                    std::optional<Uuid> fixed_id) {
  const Uuid id = fixed_id ? *fixed_id : Uuid::now_v7();
  const uint64_t row_count = source.size();
  NodeSstWriterOptions options;
  options.compression_level = 6;
  options.row_group_rows = node_sst_row_group_rows(env);
  options.data_page_size_limit = 1 << 20;
  options.write_batch_size = 8192;
  options.expected_keys = row_count;
  options.bloom_bits_per_key = 10;
  options.keep_spool = true;
  TRY_ASSIGN(NodeSstWriter writer, NodeSstWriter::create(LabelDef{}, options, kFlushNodeBatchRows));

  const LabelDef sidecar_def = flush_sidecar_label_def(schema);
  TRY_ASSIGN(UniqueSidecarBuilder unique,
             UniqueSidecarBuilder::create(sidecar_def.properties, env));
  TRY_ASSIGN(EqualitySidecarBuilder equality,
             EqualitySidecarBuilder::create(sidecar_def.properties, env));
  TRY_ASSIGN(CompositeSidecarBuilder composite,
             CompositeSidecarBuilder::create(schema.indexes, env));
  TRY_ASSIGN(ExternalPairSorter label_postings, ExternalPairSorter::from_env(env));
  SpooledNodeLocatorBuilder locator;
  TRY_ASSIGN(NodePropertyLimits limits, NodePropertyLimits::from_env(env));
  TRY_ASSIGN(NodePropertyPagesBuilder pages, NodePropertyPagesBuilder::create(limits, id));
  LabelPropertyStatsBuilder label_stats;
  std::set<uint32_t> seen_labels;
  std::vector<uint32_t> node_labels;
  const ValueMap no_properties;
  DecodedBatch slots[kBatchesInFlight];
  auto slot = [&slots](size_t k) -> DecodedBatch& { return slots[k % kBatchesInFlight]; };

  // A consumer's first failure with its row and its place in the row's
  // order (unique, equality and composite side-cars, label postings,
  // property pages): the one a single thread feeding them all row by row
  // would have met first.
  struct FeedFailure {
    uint64_t row = 0;
    int order = 0;
    StorageError error;
  };
  enum Consumer { kUnique, kEquality, kComposite, kLabels, kPages, kConsumers };
  std::optional<FeedFailure> consumer_failure[kConsumers];
  std::atomic<bool> feed_failed{false};
  // The Parquet write's and the locator's failures; each stops its stream
  // only, and comes after the consumers' failures and the decoding's.
  std::optional<StorageError> body_error, locator_error;
  std::atomic<bool> body_failed{false}, locator_failed{false};
  WorkerPool& pool = global_worker_pool();
  // Declared after everything its steps use, so that it is gone (its
  // steps ended) before those are.
  OrderedStreams streams(pool);

  streams.add([&](size_t k) {
    DecodedBatch& batch = slot(k);
    if (!batch.built) return true;  // empty batch
    StorageResult<BuiltBatch> built = batch.built->get();
    batch.built.reset();
    StorageResult<void> written =
        built ? writer.write_built(*built) : StorageResult<void>(std::unexpected(built.error()));
    if (written) return true;
    body_error = std::move(written.error());
    body_failed = true;
    return false;
  });
  streams.add([&](size_t k) {
    DecodedBatch& batch = slot(k);
    auto push = [&]() -> StorageResult<void> {
      for (size_t c = 0; c < batch.exact_tasks.size(); ++c) {
        ExactEncoded failed_at = batch.exact_tasks[c].get();
        const ExactChunk& chunk = batch.exact[c];
        size_t start = 0;
        for (size_t r = 0; r < chunk.ends.size(); ++r) {
          const size_t i = c * kExactChunkRows + r;
          TRY(locator.push(batch.rows[i].node_id,
                           ByteView(chunk.bytes.data() + start, chunk.ends[r] - start)));
          start = chunk.ends[r];
        }
        if (failed_at) return std::unexpected(std::move(failed_at->second));
      }
      return {};
    };
    StorageResult<void> pushed = push();
    batch.exact_tasks.clear();
    if (pushed) return true;
    locator_error = std::move(pushed.error());
    locator_failed = true;
    return false;
  });
  // Feeds every row of a batch (live rows only unless `tombstones`) to
  // `push` until the first failure.
  auto consumer = [&](Consumer c, bool tombstones, auto push) {
    streams.add([&, c, tombstones, push](size_t k) {
      const DecodedBatch& batch = slot(k);
      for (size_t i = 0; i < batch.rows.size(); ++i) {
        const DecodedNodeRow& r = batch.rows[i];
        if (!r.record && !tombstones) continue;
        if (auto pushed = push(r, batch.first_row + i); !pushed) {
          consumer_failure[c] = FeedFailure{batch.first_row + i, c, std::move(pushed.error())};
          feed_failed = true;
          return false;
        }
      }
      return true;
    });
  };
  consumer(kUnique, false, [&](const DecodedNodeRow& r, uint64_t) {
    return unique.push_node(r.node_id, r.record->properties);
  });
  consumer(kEquality, false, [&](const DecodedNodeRow& r, uint64_t) {
    return equality.push_node(r.node_id, r.record->properties);
  });
  consumer(kComposite, false, [&](const DecodedNodeRow& r, uint64_t) {
    return composite.push_node(r.node_id, &r.record->properties);
  });
  consumer(kLabels, false, [&](const DecodedNodeRow& r, uint64_t) -> StorageResult<void> {
    node_labels.assign(r.record->labels.begin(), r.record->labels.end());
    std::sort(node_labels.begin(), node_labels.end());
    node_labels.erase(std::unique(node_labels.begin(), node_labels.end()), node_labels.end());
    TRY(label_postings.push_label_postings(r.node_id, node_labels));
    label_stats.add_row(node_labels, r.record->properties);
    seen_labels.insert(node_labels.begin(), node_labels.end());
    return {};
  });
  // The property pages take every row, tombstones too, with the values
  // encoded ahead by the batch's tasks.
  streams.add([&](size_t k) {
    DecodedBatch& batch = slot(k);
    for (size_t c = 0; c < batch.page_tasks.size(); ++c) {
      batch.page_tasks[c].wait();
      const NodePropertyEncodedRows& encoded = batch.page_cells[c];
      const std::span<const NodePropertyEncodedRows::Cell> cells(encoded.cells);
      size_t cell = 0;
      for (size_t r = 0; r < encoded.row_ends.size(); ++r) {
        const size_t i = c * kExactChunkRows + r;
        const DecodedNodeRow& row = batch.rows[i];
        const uint64_t at = batch.first_row + i;
        auto pushed = pages.push_encoded(
            row.node_id, at, row.record ? row.record->properties : no_properties,
            cells.subspan(cell, encoded.row_ends[r] - cell), ByteView(encoded.bytes));
        if (!pushed) {
          consumer_failure[kPages] = FeedFailure{at, kPages, std::move(pushed.error())};
          feed_failed = true;
          return false;
        }
        cell = encoded.row_ends[r];
      }
    }
    return true;
  });

  // This thread reads and decodes batch k while the streams consume the
  // batches before it; it waits only for a slot to come free.
  std::optional<StorageError> decode_error;
  size_t published = 0;
  {
    NodeRowSource::Cursor rows = source.cursor();
    uint64_t first_row = 0;
    for (size_t k = 0;; ++k) {
      if (k >= kBatchesInFlight) streams.wait_consumed(k - kBatchesInFlight + 1);
      // A consumer has failed: no later row can fail before its row.
      if (feed_failed) break;
      DecodedBatch& batch = slot(k);
      batch.settle();
      batch.rows.clear();
      batch.payloads.clear();
      batch.first_row = first_row;
      if (batch.records.size() < kFlushNodeBatchRows) batch.records.resize(kFlushNodeBatchRows);
      NodeRowRef row;
      while (batch.rows.size() < kFlushNodeBatchRows && rows.next(row)) {
        batch.rows.push_back(DecodedNodeRow{nullptr, row.node_id, row.lsn});
        batch.payloads.push_back(row.payload);
      }
      decode_error = decode_batch(pool, batch);
      if (batch.rows.empty() && !decode_error) break;
      // The rows before a record that cannot be decoded are consumed
      // first: a failure among them comes first.
      if (!batch.rows.empty() && !body_failed) {
        batch.built = pool.submit([&writer, &batch] { return writer.build_decoded(batch.rows); });
      }
      if (!locator_failed) {
        const size_t n = batch.rows.size();
        const size_t chunks = (n + kExactChunkRows - 1) / kExactChunkRows;
        if (batch.exact.size() < chunks) batch.exact.resize(chunks);
        for (size_t c = 0; c < chunks; ++c) {
          batch.exact_tasks.push_back(pool.submit([&batch, c, n] {
            return encode_exact_chunk(batch, c * kExactChunkRows,
                                      std::min(n, (c + 1) * kExactChunkRows), batch.exact[c]);
          }));
        }
      }
      {
        const size_t n = batch.rows.size();
        const size_t chunks = (n + kExactChunkRows - 1) / kExactChunkRows;
        if (batch.page_cells.size() < chunks) batch.page_cells.resize(chunks);
        for (size_t c = 0; c < chunks; ++c) {
          batch.page_tasks.push_back(pool.submit([&batch, &limits, &no_properties, c, n] {
            NodePropertyEncodedRows& out = batch.page_cells[c];
            out.clear();
            for (size_t i = c * kExactChunkRows; i < std::min(n, (c + 1) * kExactChunkRows); ++i) {
              const NodeWriteRecord* record = batch.rows[i].record;
              out.add_row(record ? record->properties : no_properties, limits);
            }
          }));
        }
      }
      streams.publish(++published);
      first_row += batch.rows.size();
      if (decode_error) break;
    }
  }
  streams.wait_consumed(published);

  // Every stream has ended; the first failure in build order wins.
  std::optional<FeedFailure> feed_failure;
  for (auto& f : consumer_failure) {
    if (f && (!feed_failure ||
              std::pair(f->row, f->order) < std::pair(feed_failure->row, feed_failure->order)))
      feed_failure = std::move(f);
  }
  if (feed_failure) return std::unexpected(std::move(feed_failure->error));
  if (decode_error) return std::unexpected(std::move(*decode_error));
  for (DecodedBatch& b : slots) b.settle();
  // Every side file finishes on its own, while the body closes: the
  // results are taken below in build order.
  std::optional<TaskFuture<StorageResult<SpooledNodeLocatorBuild>>> locator_task;
  if (!locator_error)
    locator_task = pool.submit([&locator] { return std::move(locator).finish(); });
  const SidecarTarget target{ns, kLevel, id, ""};
  auto unique_task = pool.submit([&, b = std::move(unique)]() mutable {
    return build_unique_sidecars(std::move(b), target, env);
  });
  auto equality_task = pool.submit([&, b = std::move(equality)]() mutable {
    return build_equality_sidecars(std::move(b), target, env);
  });
  auto composite_task = pool.submit([&, b = std::move(composite)]() mutable {
    return build_composite_sidecars(std::move(b), target);
  });
  auto label_task = pool.submit([&, sorter = std::move(label_postings)]() mutable
                                -> StorageResult<std::optional<LabelIndexBuild>> {
    TRY_ASSIGN(PairMergeCursor postings, std::move(sorter).finish());
    return build_label_index(postings, kLevel, id);
  });
  auto pages_task = pool.submit([b = std::move(pages)]() mutable { return std::move(b).finish(); });
  StorageResult<NodeSstOutput> body =
      body_error ? StorageResult<NodeSstOutput>(std::unexpected(std::move(*body_error)))
                 : std::move(writer).finish();
  if (!body) return std::unexpected(std::move(body.error()));
  if (locator_error) return std::unexpected(std::move(*locator_error));
  StorageResult<SpooledNodeLocatorBuild> located_result = locator_task->get();
  if (!located_result) return std::unexpected(std::move(located_result.error()));
  auto unique_result = unique_task.get();
  auto equality_result = equality_task.get();
  auto composite_result = composite_task.get();
  auto label_result = label_task.get();
  auto pages_result = pages_task.get();

  NodeSstOutput& output = *body;
  const std::string name = flush_nodes_sst_name(id);

  BuiltSst built;
  built.descriptor = node_sst_descriptor(id, "", kLevel, name, output);
  SstDescriptor& d = built.descriptor;
  {
    std::vector<ScratchFile> body_file;
    body_file.push_back(std::move(*output.spool));
    TRY_ASSIGN(UploadSource source, files_source({}, std::move(body_file), output.file.size()));
    built.body = SstArtefact{sst_path(ns, kLevel, name), std::move(source)};
  }
  built.bloom = write_bloom_sidecar(ns, kLevel, id, "nodes", "", output.bloom);
  if (built.bloom) d.bloom = built.bloom->descriptor;

  TRY_ASSIGN(auto unique_set, std::move(unique_result));
  TRY_ASSIGN(auto equality_set, std::move(equality_result));
  TRY_ASSIGN(auto composite_set, std::move(composite_result));
  d.unique_property_indices = std::move(unique_set.descriptors);
  d.equality_property_indices = std::move(equality_set.descriptors);
  d.composite_equality_indices = std::move(composite_set.descriptors);
  for (auto* set : {&unique_set.artefacts, &equality_set.artefacts, &composite_set.artefacts}) {
    for (auto& a : *set) built.artefacts.push_back(std::move(a));
  }

  TRY_ASSIGN(std::optional<LabelIndexBuild> label_index, std::move(label_result));
  if (label_index) TRY(add_label_index(ns, kLevel, std::move(*label_index), d, built.artefacts));

  TRY_ASSIGN(NodeLocatorDescriptor nd,
             add_node_locator(ns, kLevel, id, std::move(*located_result), built.artefacts));

  TRY_ASSIGN(NodePropertyPagesBuild page_build, std::move(pages_result));
  if (page_build.object) {
    NodePropertyPagesOutput& object = *page_build.object;
    if (object.object_uuid != id || object.node_count != row_count) {
      return std::unexpected(StorageError::invariant(flush_msg::kPagesNotBound));
    }
    NodePropertyPagesDescriptor pd = node_property_pages_descriptor(object, kLevel);
    if (pd.parent_sst_id != id)
      return std::unexpected(StorageError::invariant(flush_msg::kPagesUuid));
    const std::string pages_name = node_property_pages_object_name(id);
    TRY_ASSIGN(UploadSource source, files_source({}, std::move(object.parts), object.object_len));
    built.artefacts.push_back(SstArtefact{sst_path(ns, kLevel, pages_name), std::move(source)});
    nd.property_pages = std::move(pd);
  }
  nd.property_pages_unsupported = !nd.property_pages;
  d.node_locator = std::move(nd);

  for (uint32_t label : seen_labels) {
    std::optional<std::string_view> label_name = labels.name_of(label);
    if (!label_name) continue;
    auto it = schema.labels.find(*label_name);
    if (it == schema.labels.end()) continue;
    std::vector<std::string> declared;
    for (const auto& p : it->second.properties) declared.push_back(p.name);
    label_stats.declare(label, declared);
  }
  d.per_label_property_stats = label_stats.finish();
  d.created_at = utc_now();
  return built;
}

}  // namespace

uint64_t memtable_node_count(const Memtable& table) {
  uint64_t n = 0;
  for (auto it = table.begin(); it != table.end() && it.key().is_node(); ++it) ++n;
  return n;
}

StorageResult<BuiltSst> build_l0_nodes_sst(const NamespaceLocation& ns,
                                           const std::vector<FlushNodeRow>& rows,
                                           const Schema& schema, const LabelDict& labels,
                                           const Env& env, std::optional<Uuid> id) {
  return build_nodes(ns, NodeRowSource(rows), schema, labels, env, id);
}

StorageResult<BuiltSst> build_l0_nodes_sst(const NamespaceLocation& ns, const Memtable& table,
                                           const Schema& schema, const LabelDict& labels,
                                           const Env& env, std::optional<Uuid> id) {
  return build_nodes(ns, NodeRowSource(table), schema, labels, env, id);
}

}  // namespace tavrin
