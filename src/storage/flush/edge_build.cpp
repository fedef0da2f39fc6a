#include "storage/flush/edge_build.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/crc32.h"
#include "core/json.h"
#include "core/rfc3339.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/flush/object_names.h"
#include "storage/flush/ordered_streams.h"
#include "storage/sst/edges/record_sorter.h"

namespace tavrin {

namespace {

Id16 id16(const NodeId& id) { return id.bytes(); }

NodeId node_of(const Id16& id) { return NodeId(NodeId::Bytes(id)); }

// One edge as the decode reads it, its payload borrowed from the memtable
// or the rows of the input, which outlive the build: reading a chunk takes
// no reference count per edge.
struct EdgeRowRef {
  std::string_view payload;
  bool live = false;  // false: a tombstone
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
};

// The forward record of one memtable edge into `r`, every field set. A live
// edge also gets its edge-point payload: every property in the record's
// (ascending) order, as the writer would rebuild it from the cells and the
// overflow object. `r` may hold a record of an earlier chunk: its overflow
// text is rebuilt in the string it already has. `record` is the decoding's
// scratch, kept from edge to edge so that its property nodes are reused.
StorageResult<void> forward_record(const EdgeRowRef& row, const std::vector<std::string>& declared,
                                   EdgeWriteRecord& record, EdgeSstRecord& r) {
  r.key = id16(row.src);
  r.partner = id16(row.dst);
  r.lsn = row.lsn;
  r.tombstone = !row.live;
  r.overflow_is_point_payload = false;
  r.point_payload.reset();
  r.property_values.resize(declared.size());
  for (auto& v : r.property_values) v.reset();
  std::string overflow = r.overflow_json ? std::move(*r.overflow_json) : std::string();
  overflow.clear();
  r.overflow_json.reset();
  if (!row.live) return {};
  TRY(EdgeWriteRecord::deserialize_into(row.payload, record));
  bool any_declared = false;
  for (const auto& [name, value] : record.properties) {
    auto it = declared.empty() ? declared.end() : std::find(declared.begin(), declared.end(), name);
    if (it != declared.end()) {
      std::string text;
      value.to_json(text);
      r.property_values[static_cast<size_t>(it - declared.begin())] = std::move(text);
      any_declared = true;
      continue;
    }
    if (overflow.empty()) {
      // The properties' text is about as long as the payload that holds
      // them: one allocation instead of one per doubling.
      overflow.reserve(row.payload.size());
      overflow.push_back('{');
    } else {
      overflow.push_back(',');
    }
    append_json_string(overflow, name);
    overflow.push_back(':');
    value.to_json(overflow);
  }
  if (!overflow.empty()) overflow.push_back('}');
  if (any_declared) {
    std::string payload;
    payload.reserve(row.payload.size());
    properties_to_json(record.properties, payload);
    r.point_payload = std::move(payload);
  } else {
    // Without declared values the payload is the overflow object itself,
    // taken by the writer from overflow_json rather than copied.
    r.overflow_is_point_payload = true;
    if (overflow.empty()) r.point_payload = std::string("{}");
  }
  if (!overflow.empty()) r.overflow_json = std::move(overflow);
  return {};
}

}  // namespace

EdgeSstWriterConfig l0_edge_writer_config(const std::string& edge_type, const EdgeTypeDef* def,
                                          bool inverse, uint64_t expected_keys) {
  EdgeSstWriterConfig c;
  c.edge_type = edge_type;
  c.src_label = def ? def->src_label : "_";
  c.dst_label = def ? def->dst_label : "_";
  if (def) {
    for (const auto& p : def->properties) c.property_names.push_back(p.name);
  }
  c.aux = 0;
  c.fence_min_keys = 65536;
  c.expected_keys = std::max<uint64_t>(expected_keys, 1);
  c.fence_stride = 256;
  c.inverse = inverse;
  c.zstd_pages = true;
  c.bloom_bits_per_key = 10;
  c.page_pool = &global_worker_pool();
  return c;
}

StorageResult<EdgeSstBuild> build_edge_sst(const std::string& edge_type, const EdgeTypeDef* def,
                                           std::vector<EdgeSstRecord> rows, bool inverse,
                                           const Env& env) {
  uint64_t keys = 1;
  for (size_t i = 1; i < rows.size(); ++i) keys += rows[i].key != rows[i - 1].key;
  EdgeSstWriter writer(l0_edge_writer_config(edge_type, def, inverse, keys), env);
  for (auto& r : rows) TRY(writer.push_edge(std::move(r)));
  return std::move(writer).finish();
}

StorageResult<BuiltSst> edge_sst_built(const NamespaceLocation& ns, const std::string& edge_type,
                                       EdgeSstBuild build, uint32_t level) {
  const std::string_view part = build.inverse ? "edges-inv" : "edges-fwd";
  const bool with_points = build.edge_points.has_value();
  const std::string name = edge_sst_name(build.uuid, part, edge_type, with_points);
  BuiltSst built;
  SstDescriptor& d = built.descriptor;
  d.id = build.uuid;
  d.kind = build.inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
  d.scope = edge_type;
  d.level = level;
  d.path = sst_level_key(level, name);
  d.size_bytes = build.total_length;
  d.row_count = build.edge_count;
  d.min_key = node_of(build.first_key);
  d.max_key = node_of(build.last_key);
  d.min_lsn = build.min_lsn;
  d.max_lsn = build.max_lsn;
  d.schema_version_min = 0;
  d.schema_version_max = 0;
  EdgesSstStats stats;
  stats.key_count = build.key_count;
  stats.tombstone_count = build.tombstone_count;
  stats.degree_histogram = build.histogram;
  d.kind_specific = stats;
  built.bloom = write_bloom_sidecar(ns, level, build.uuid, part, edge_type, build.bloom);
  if (built.bloom) d.bloom = built.bloom->descriptor;
  if (with_points) {
    TRY_ASSIGN(SpooledObject points, build.edge_points->into_spooled_object());
    built.artefacts.push_back(SstArtefact{
        sst_path(ns, level, edge_point_sidecar_object_name(build.uuid, part, edge_type)),
        UploadSource::spooled(std::move(points))});
  }
  TRY_ASSIGN(SpooledObject body, build.into_spooled_object());
  built.body = SstArtefact{sst_path(ns, level, name), UploadSource::spooled(std::move(body))};
  d.created_at = utc_now();
  return built;
}

namespace {

// The edge-point entry values of a chunk's records, encoded back to back:
// record i's ends at ends[i], its CRC-32 is crcs[i]. Encoding stops at the
// first failure, which belongs to record ends.size(); no later record is
// asked for (the builder either drops the side file at that record or
// fails with this error).
struct EncodedPointValues {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  std::vector<uint32_t> crcs;
  std::optional<StorageError> failure;

  // Empties it, keeping its buffers.
  void clear() {
    bytes.clear();
    ends.clear();
    crcs.clear();
    failure.reset();
  }

  // The CRC-32 of value i (a value at() returns).
  std::optional<uint32_t> crc_at(size_t i) const {
    return i < crcs.size() ? std::optional<uint32_t>(crcs[i]) : std::nullopt;
  }

  StorageResult<ByteView> at(size_t i) const {
    if (i >= ends.size()) {
      if (failure) return std::unexpected(*failure);
      return std::unexpected(
          StorageError::invariant(std::string(flush_msg::kEdgePointValueMissing)));
    }
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes.data() + begin, ends[i] - begin);
  }
};

// Rows decoded per pool task, and how many such chunks may wait decoded
// ahead of the writer: what bounds the memory of the forward pass.
constexpr size_t kDecodeChunkRows = 4096;
// How far ahead of the row it decodes a chunk fetches payloads.
constexpr size_t kPrefetchRows = 8;

// One chunk of rows, decoded on the pool: its forward records, the same
// records ends exchanged in the sorter's encoding, and their edge-point
// entry values (checksums included), so that neither copying nor encoding
// for the inverse SST or the edge points runs on the writer's thread or the
// points task.
struct DecodedChunk {
  std::vector<EdgeRowRef> rows;
  std::vector<EdgeSstRecord> records;
  EdgeSortChunk inverse;
  EncodedPointValues points;
  EdgeWriteRecord scratch;  // each payload is decoded into it in turn
};

// Reads the rows of one input in order, a chunk at a time.
class EdgeInputReader {
 public:
  explicit EdgeInputReader(const FlushEdgeInput& input) : input_(input) {
    if (input.memtable) {
      it_ = input.memtable->first;
      end_ = input.memtable->second;
    }
  }
  // Up to `max` next rows into `out` (emptied first); false when none is
  // left.
  bool fill(std::vector<EdgeRowRef>& out, size_t max) {
    out.clear();
    out.reserve(max);
    if (!input_.memtable) {
      for (; out.size() < max && pos_ < input_.rows.size(); ++pos_) {
        const FlushEdgeRow& row = input_.rows[pos_];
        out.push_back(EdgeRowRef{row.payload ? row.payload->view() : std::string_view(),
                                 row.payload.has_value(), row.src, row.dst, row.lsn});
      }
      return !out.empty();
    }
    for (; out.size() < max && it_ != end_; ++it_) {
      const MemKey& key = it_->first;
      const MemEntry& entry = it_->second;
      const bool live = entry.value.is_upsert();
      out.push_back(EdgeRowRef{live ? entry.value.record().view() : std::string_view(), live,
                               key.src(), key.dst(), entry.lsn});
    }
    return !out.empty();
  }

 private:
  const FlushEdgeInput& input_;
  size_t pos_ = 0;
  Memtable::Iterator it_{};
  Memtable::Iterator end_{};
};

// Both SSTs of one edge type. The records are decoded once, in chunks on
// the worker pool, and consumed in memtable order: each goes to the forward
// writer and, ends exchanged, to an external sorter that then feeds the
// inverse writer in (destination, source) order. Memory is the decoded
// chunks in flight and the sorter's budget, whatever the number of edges.
StorageResult<std::pair<BuiltSst, BuiltSst>> build_edge_type(const NamespaceLocation& ns,
                                                             const std::string& edge_type,
                                                             const FlushEdgeInput& input,
                                                             const Schema& schema, const Env& env,
                                                             uint64_t sort_budget) {
  auto def_it = schema.edge_types.find(edge_type);
  const EdgeTypeDef* def = def_it == schema.edge_types.end() ? nullptr : &def_it->second;
  std::vector<std::string> declared;
  if (def) {
    for (const auto& p : def->properties) declared.push_back(p.name);
  }
  // Neither direction counts its keys first: the writers size their bloom
  // filters by the keys they were given.
  EdgeSstWriterConfig fwd_config = l0_edge_writer_config(edge_type, def, false, 1);
  fwd_config.bloom_from_pushed_keys = true;
  // The edge points (about half of what the forward pass writes) are built
  // beside the forward SST, on the pool, from the same chunks.
  fwd_config.edge_points_apart = true;
  EdgePointBuilder points(fwd_config.property_names, env);
  EdgeSstWriter fwd(std::move(fwd_config), env);
  EdgeRecordSorter sorter(declared.size(), sort_budget);

  // Decodes the rows of `out` into its records, in place.
  auto decode = [&declared](DecodedChunk& out) -> StorageResult<void> {
    const std::vector<EdgeRowRef>& rows = out.rows;
    out.records.resize(rows.size());
    out.points.clear();
    out.points.ends.reserve(rows.size());
    out.points.crcs.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The payloads lie apart in the memtable's memory: fetch a few rows
      // ahead so that parsing does not wait on each one in turn.
      if (i + kPrefetchRows < rows.size()) {
        const std::string_view ahead = rows[i + kPrefetchRows].payload;
        for (size_t at = 0; at < ahead.size() && at < 256; at += 64) {
          __builtin_prefetch(ahead.data() + at);
        }
      }
      EdgeSstRecord& r = out.records[i];
      TRY(forward_record(rows[i], declared, out.scratch, r));
      if (!out.points.failure) {
        const size_t begin = out.points.bytes.size();
        if (auto encoded = EdgePointBuilder::encode_value(declared, r, out.points.bytes)) {
          out.points.ends.push_back(out.points.bytes.size());
          out.points.crcs.push_back(
              crc32(ByteView(out.points.bytes.data() + begin, out.points.bytes.size() - begin)));
        } else {
          out.points.failure = std::move(encoded.error());
        }
      }
      // The payload lives on as its entry value; the writer ignores it.
      r.point_payload.reset();
    }
    TRY(EdgeRecordSorter::encode_chunk_into(declared.size(), out.records, /*exchange_ends=*/true,
                                            out.inverse));
    return {};
  };
  WorkerPool& pool = global_worker_pool();
  const size_t ahead = std::max<size_t>(2, pool.size() + 1);
  // Chunks decoded ahead of the one published last, and chunks the
  // consumers may lag behind it: a slot is filled again once every
  // consumer is done with its chunk, so it keeps its records' strings and
  // its buffers' capacity and a decode allocates next to nothing per edge
  // once the first chunks have gone round.
  const size_t slot_count = 2 * ahead;
  struct Slot {
    DecodedChunk chunk;
    // Decodings queued past a failure are awaited by this future's
    // destructor, before the chunk it fills goes.
    TaskFuture<StorageResult<void>> decoding;
  };
  std::vector<Slot> slots(slot_count);
  auto slot = [&slots, slot_count](size_t k) -> Slot& { return slots[k % slot_count]; };

  // The first failure of each consumer with its chunk. Of the failures the
  // one reported is the earliest chunk's; in a chunk the decoding's, then
  // the writer's (of its two halves the one push_edge meets first), then
  // the edge points', then the sorter's: what one thread feeding them all
  // chunk by chunk would have met first.
  enum Stage { kDecode, kWriter, kPoints, kSorter, kStages };
  std::optional<std::pair<size_t, StorageError>> failed[kStages];
  // The writer's halves apart, each with its chunk.
  std::optional<std::pair<size_t, EdgePushFailure>> keys_failed, values_failed;
  std::atomic<bool> any_failed{false};
  auto fail = [&](Stage stage, size_t k, StorageError e) {
    failed[stage].emplace(k, std::move(e));
    any_failed = true;
    return false;
  };
  // The forward writer's two halves, the edge points and the sorter each
  // take the published chunks in order on the pool, at their own pace: a
  // chunk no longer waits for the slowest of them before the next starts.
  // Declared after everything its steps use, so that it is gone (its steps
  // ended) before those are.
  OrderedStreams streams(pool);
  // One half of the writer, noting its first failure with its chunk.
  auto writer_half = [&](std::optional<std::pair<size_t, EdgePushFailure>>& half_failed,
                         auto push) {
    streams.add([&, push](size_t k) {
      if (auto f = push(slot(k).chunk.records)) {
        half_failed.emplace(k, std::move(*f));
        any_failed = true;
        return false;
      }
      return true;
    });
  };
  writer_half(keys_failed, [&fwd](const auto& records) { return fwd.push_keys(records); });
  writer_half(values_failed, [&fwd](const auto& records) { return fwd.push_values(records); });
  streams.add([&](size_t k) {
    const DecodedChunk& chunk = slot(k).chunk;
    for (size_t i = 0; i < chunk.records.size(); ++i) {
      auto pushed =
          points.push_encoded(chunk.records[i], chunk.points.at(i), chunk.points.crc_at(i));
      if (!pushed) return fail(kPoints, k, std::move(pushed.error()));
    }
    return true;
  });
  streams.add([&](size_t k) {
    if (auto sorted = sorter.push_chunk(slot(k).chunk.inverse); !sorted) {
      return fail(kSorter, k, std::move(sorted.error()));
    }
    return true;
  });

  // This thread reads the rows of each chunk, queues its decoding, and
  // publishes the chunks in order as their decoding ends.
  EdgeInputReader reader(input);
  size_t submitted = 0;
  bool more = true;
  auto submit_next = [&] {
    if (submitted >= slot_count) streams.wait_consumed(submitted - slot_count + 1);
    Slot& s = slot(submitted);
    if (!reader.fill(s.chunk.rows, kDecodeChunkRows)) return false;
    s.decoding = pool.submit([&decode, &chunk = s.chunk] { return decode(chunk); });
    ++submitted;
    return true;
  };
  size_t published = 0;
  for (; !any_failed; ++published) {
    while (more && submitted < published + ahead) more = submit_next();
    if (published == submitted) break;
    if (StorageResult<void> decoded = slot(published).decoding.get(); !decoded) {
      fail(kDecode, published, std::move(decoded.error()));
      break;
    }
    streams.publish(published + 1);
  }
  streams.wait_consumed(published);
  std::optional<StorageError> failure;
  {
    // The writer's failure: its earlier chunk's half, or the one of the two
    // push_edge meets first.
    if (keys_failed || values_failed) {
      const size_t kk = keys_failed ? keys_failed->first : std::numeric_limits<size_t>::max();
      const size_t vk = values_failed ? values_failed->first : std::numeric_limits<size_t>::max();
      std::optional<EdgePushFailure> keys, values;
      if (kk <= vk) keys = std::move(keys_failed->second);
      if (vk <= kk) values = std::move(values_failed->second);
      failed[kWriter].emplace(
          std::min(kk, vk),
          std::move(first_push_failure(std::move(keys), std::move(values))->error));
    }
    std::optional<std::pair<size_t, StorageError>>* first = nullptr;
    for (auto& f : failed) {
      if (f && (!first || f->first < (*first)->first)) first = &f;
    }
    if (first) failure = std::move((*first)->second);
  }
  if (failure) return std::unexpected(std::move(*failure));
  // The forward SST and its edge points are finished on the pool, each on
  // its own, while the inverse SST is built.
  const uint64_t fwd_edges = fwd.edge_count();
  TaskFuture<StorageResult<EdgeSstBuild>> fwd_finish =
      pool.submit([&fwd] { return std::move(fwd).finish(); });
  EdgeSstBuild point_side;  // receives the edge points alone
  TaskFuture<StorageResult<void>> points_finish =
      pool.submit([&points, &point_side, fwd_edges]() -> StorageResult<void> {
        TRY(std::move(points).finish(fwd_edges, point_side));
        // Joined here, beside the inverse build, rather than copied whole by
        // the upload.
        if (point_side.edge_points) TRY(point_side.edge_points->join_regions());
        return {};
      });

  EdgeSstWriterConfig inv_config = l0_edge_writer_config(edge_type, def, true, 1);
  inv_config.bloom_from_pushed_keys = true;
  EdgeSstWriter inv(std::move(inv_config), env);
  TRY_ASSIGN(EdgeRecordCursor cursor, std::move(sorter).finish());
  // The merge reads the next chunk on the pool while this thread writes the
  // one before; each task is awaited before the next starts. The two chunks
  // trade places, and the merge reads into the records written before, so
  // no record is allocated or freed per edge.
  auto read_chunk = [&cursor](std::vector<EdgeSstRecord>& out) -> StorageResult<void> {
    out.resize(kDecodeChunkRows);
    size_t n = 0;
    while (n < out.size()) {
      TRY_ASSIGN(const bool more, cursor.next_into(out[n]));
      if (!more) break;
      ++n;
    }
    out.resize(n);
    return {};
  };
  std::vector<EdgeSstRecord> writing;
  std::vector<EdgeSstRecord> reading;
  TRY(read_chunk(writing));
  while (!writing.empty()) {
    TaskFuture<StorageResult<void>> next = pool.submit([&] { return read_chunk(reading); });
    TaskFuture<std::optional<EdgePushFailure>> values =
        pool.submit([&] { return inv.push_values(writing); });
    std::optional<EdgePushFailure> keys = inv.push_keys(writing);
    std::optional<EdgePushFailure> written = first_push_failure(std::move(keys), values.get());
    StorageResult<void> read = next.get();
    if (written) return std::unexpected(std::move(written->error));
    if (!read) return std::unexpected(std::move(read.error()));
    std::swap(writing, reading);
  }
  TRY_ASSIGN(EdgeSstBuild inv_build, std::move(inv).finish());
  TRY_ASSIGN(EdgeSstBuild fwd_build, fwd_finish.get());
  TRY(points_finish.get());
  fwd_build.edge_points = std::move(point_side.edge_points);
  fwd_build.edge_points_skipped = point_side.edge_points_skipped;
  TRY_ASSIGN(BuiltSst fwd_built, edge_sst_built(ns, edge_type, std::move(fwd_build)));
  TRY_ASSIGN(BuiltSst inv_built, edge_sst_built(ns, edge_type, std::move(inv_build)));
  return std::make_pair(std::move(fwd_built), std::move(inv_built));
}

}  // namespace

FlushEdgeRows memtable_edge_inputs(const Memtable& table) {
  FlushEdgeRows out;
  for (std::string& type : table.edge_types()) {
    FlushEdgeInput input;
    input.memtable.emplace(table.seek_edge_type(type), table.seek(MemKey::edge_type_end(type)));
    out.emplace(std::move(type), std::move(input));
  }
  return out;
}

StorageResult<void> build_l0_edge_ssts(const NamespaceLocation& ns, const FlushEdgeRows& edges,
                                       const Schema& schema, std::vector<BuiltSst>& out,
                                       const Env& env, uint64_t sort_budget) {
  // Edge types are independent: built at once, collected in name order.
  std::vector<TaskFuture<StorageResult<std::pair<BuiltSst, BuiltSst>>>> tasks;
  tasks.reserve(edges.size());
  // Types run at once, at most one per pool thread and the caller: they
  // share the sort budget, down to a floor that keeps runs few.
  const uint64_t concurrent =
      std::max<uint64_t>(1, std::min<uint64_t>(edges.size(), global_worker_pool().size() + 1));
  const uint64_t per_type_budget = std::max<uint64_t>(
      std::min<uint64_t>(sort_budget, kEdgeSortMinTypeBudgetBytes), sort_budget / concurrent);
  for (const auto& [edge_type, input] : edges) {
    tasks.push_back(global_worker_pool().submit(
        [&] { return build_edge_type(ns, edge_type, input, schema, env, per_type_budget); }));
  }
  std::optional<StorageError> failure;
  for (auto& task : tasks) {
    auto built = task.get();
    if (failure) continue;
    if (!built) {
      failure = std::move(built.error());
      continue;
    }
    out.push_back(std::move(built->first));
    out.push_back(std::move(built->second));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tavrin
