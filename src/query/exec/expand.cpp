#include "query/exec/expand.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/env_switch.h"
#include "core/profile.h"
#include "core/text_format.h"
#include "core/worker_pool.h"
#include "query/exec/query_memory.h"
#include "storage/cancel.h"
#include "storage/query_limits.h"
#include "storage/read/column_scan.h"
#include "storage/read/edge_type_scan.h"

namespace tavrin {
namespace {

using Unexpected = std::unexpected<QueryError>;

Unexpected runtime(std::string m) { return Unexpected(QueryError::runtime(std::move(m))); }
Unexpected from_storage(StorageError e) {
  return Unexpected(QueryError::from_storage(std::move(e)));
}

bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (std::find(have.begin(), have.end(), l) == have.end()) return false;
  }
  return true;
}

struct NodeIdPairHash {
  size_t operator()(const std::pair<NodeId, uint32_t>& p) const noexcept {
    return std::hash<NodeId>()(p.first) * 31 + p.second;
  }
};

bool contains_key(const std::vector<RelKey>& keys, const EdgeRow& e) {
  for (const auto& k : keys) {
    if (k.src == e.src && k.dst == e.dst && k.edge_type == e.edge_type) return true;
  }
  return false;
}

}  // namespace

// Layout of the pattern binding: per relationship a 4-byte little-endian
// type length, the type, then the 16 bytes of src and of dst.
std::vector<RelKey> decode_pattern_rels(const RuntimeValue& v) {
  std::vector<RelKey> out;
  if (!v.is(RuntimeKind::String)) return out;
  const std::string& s = v.as_string();
  size_t at = 0;
  while (s.size() - at >= 4) {
    uint32_t n;
    std::memcpy(&n, s.data() + at, 4);
    at += 4;
    if (s.size() - at < uint64_t{n} + 32) break;
    RelKey k;
    k.edge_type.assign(s.data() + at, n);
    at += n;
    NodeId::Bytes b;
    std::memcpy(b.data(), s.data() + at, 16);
    k.src = NodeId(b);
    std::memcpy(b.data(), s.data() + at + 16, 16);
    k.dst = NodeId(b);
    at += 32;
    out.push_back(std::move(k));
  }
  return out;
}

RuntimeValue encode_pattern_rels(std::span<const RelKey> keys) {
  std::string s;
  for (const auto& k : keys) {
    const uint32_t n = static_cast<uint32_t>(k.edge_type.size());
    s.append(reinterpret_cast<const char*>(&n), 4);
    s += k.edge_type;
    s.append(reinterpret_cast<const char*>(k.src.bytes().data()), 16);
    s.append(reinterpret_cast<const char*>(k.dst.bytes().data()), 16);
  }
  return RuntimeValue::string(std::move(s));
}

RelValue rel_value_from_row(const EdgeRow& edge) {
  RelValue r;
  r.edge_type = edge.edge_type;
  r.src = edge.src;
  r.dst = edge.dst;
  for (const auto& [k, v] : edge.properties)
    r.properties.emplace(k, RuntimeValue::from_property(v));
  return r;
}

bool footprint_lookup(const PlanFootprint& footprint, std::string_view name,
                      const std::optional<std::string>& path,
                      const std::optional<ResolvedRange>& length, bool target_bound) {
  if (path || target_bound) return false;
  const std::string key(name);
  if (footprint.referenced.contains(key) && !footprint.count_only.contains(key)) return false;
  if (footprint.zero_hop_sources.contains(key)) return false;
  return !length || length->max <= 1;
}

QueryResult<std::vector<EdgeRow>> fetch_edges_for_types(SnapshotReads& snapshot, const NodeId& node,
                                                        std::span<const std::string> types,
                                                        uint8_t dir, int rel_mode) {
  if (types.size() == 1) return snapshot.expand_edges(node, types[0], dir, rel_mode);
  std::vector<EdgeRow> out;
  for (const auto& t : types) {
    TRY_ASSIGN(auto part, snapshot.expand_edges(node, t, dir, rel_mode));
    if (out.empty()) {
      out = std::move(part);
    } else {
      for (auto& e : part) out.push_back(std::move(e));
    }
  }
  return out;
}

QueryResult<std::vector<EdgeRow>> fetch_edge_points_for_types(SnapshotReads& snapshot,
                                                              const NodeId& a, const NodeId& b,
                                                              std::span<const std::string> types,
                                                              uint8_t dir, int rel_mode) {
  std::vector<EdgeRow> out;
  out.reserve(types.size());
  for (const auto& t : types) {
    if (dir == 0 || dir == 2) {
      TRY_ASSIGN(auto e, snapshot.edge_point(t, a, b, rel_mode));
      if (e) out.push_back(std::move(*e));
    }
    if (dir == 1 || (dir == 2 && a != b)) {
      TRY_ASSIGN(auto e, snapshot.edge_point(t, b, a, rel_mode));
      if (e) out.push_back(std::move(*e));
    }
  }
  return out;
}

QueryResult<std::optional<NodeView>> fetch_node_by_id(SnapshotReads& snapshot, const NodeId& id) {
  auto r = snapshot.lookup_node_by_id(id);
  if (!r) return from_storage(std::move(r).error());
  return std::move(*r);
}

QueryResult<std::vector<std::string>> expansion_edge_types(
    SnapshotReads& snapshot, const std::optional<std::vector<std::string>>& types) {
  if (types) return *types;
  auto known = snapshot.known_edge_types();
  if (!known) return from_storage(std::move(known).error());
  return std::move(*known);
}

QueryResult<std::optional<AcceptedTarget>> accept_expand_target(
    const walker::ExpandArgs& a, uint32_t max, const std::vector<std::string>& sorted_labels,
    const NodeId& id, const TargetView& view, SnapshotReads& snap) {
  using Opt = std::optional<AcceptedTarget>;
  if (a.existence_only && view.kind == TargetView::Kind::Flags) {
    auto it = view.flags.find(id);
    if (it == view.flags.end() || it->second != 1) return Opt();
    NodeValue n;
    n.id = id;
    n.labels = sorted_labels;
    return Opt(AcceptedTarget{RuntimeValue::node(std::move(n)), true});
  }
  // Without a flags view an existence test reads the node like any other.
  auto labelled = [&](const NodeView& v) -> Opt {
    const bool ok = has_all_labels(v.labels, a.target_labels);
    if (!ok && max == 1) return Opt();
    NodeValue n = a.target_keys ? NodeValue::from_view(v, *a.target_keys) : NodeValue::from_view(v);
    return Opt(AcceptedTarget{RuntimeValue::node(std::move(n)), ok});
  };
  if (view.kind == TargetView::Kind::Nodes) {
    auto it = view.nodes.find(id);
    if (it != view.nodes.end()) return labelled(*it->second);
    TRY_ASSIGN(auto found, fetch_node_by_id(snap, id));
    if (!found) return Opt();
    return labelled(*found);
  }
  if (!a.target_labels.empty() && max == 1) {
    auto r = snap.lookup_node(a.target_labels[0], id);
    if (!r) return from_storage(std::move(r).error());
    if (!*r) return Opt();
    return labelled(**r);
  }
  TRY_ASSIGN(auto found, fetch_node_by_id(snap, id));
  if (!found) return Opt();
  return labelled(*found);
}

QueryResult<std::optional<AcceptedTarget>> accept_expand_target(
    const walker::ExpandArgs& a, uint32_t max, const std::vector<std::string>& sorted_labels,
    const NodeId& id, const TargetView& view, SnapshotReads& snapshot, TargetMemo& memo) {
  if (const auto* known = memo.find(id)) return *known;
  TRY_ASSIGN(auto outcome, accept_expand_target(a, max, sorted_labels, id, view, snapshot));
  memo.insert(id, outcome);
  return outcome;
}

namespace walker {

namespace {
std::atomic<uint64_t> column_threshold_override{0};
std::atomic<bool> column_threshold_set{false};
std::atomic<uint64_t> bulk_degree_override{0};
std::atomic<bool> bulk_degree_set{false};
std::atomic<size_t> bulk_degree_parts_override{0};  // 0: by size

// The key ranges a bulk degree read over `stored` relationships is split
// into: several per thread, so that the threads that start first (the
// calling one, at once) take the ranges of the pool's workers that wake
// late.
size_t bulk_degree_parts(uint64_t stored) {
  if (const size_t forced = bulk_degree_parts_override.load()) return forced;
  const uint64_t by_size = std::max<uint64_t>(1, stored / kBulkDegreeEdgesPerPart);
  const uint64_t threads = global_worker_pool().size() + 1;
  return static_cast<size_t>(std::min<uint64_t>(kBulkDegreePartsPerThread * threads, by_size));
}

// What the parts of a bulk degree read share: the far ends that pass, the
// room left in the query's budget and the bytes taken from it, and the
// signal to stop.
struct DegreeShared {
  const NodeIdIndex& targets;
  std::optional<uint64_t> headroom;  // nullopt: no budget
  std::atomic<uint64_t> held{0};
  std::atomic<bool> stop{false};
};

// One key range's counts: its keys with a passing far end, ascending, and
// their numbers of such relationships.
struct DegreeRun {
  std::vector<std::pair<NodeId, uint64_t>> counts;
  std::optional<StorageError> error;
  bool aborted = false;  // stopped for another part's error or the budget
};

// Bytes a key's entry in the degree tables is charged.
constexpr uint64_t kDegreeEntryBytes = 64;

// Counts the relationships of keys in [from, to) (null: unbounded) of
// `edges` whose far end is in `shared.targets`. A key's relationships come
// together, so each key makes one entry.
DegreeRun count_degree_run(const LiveEdges& edges, const Id16* from, const Id16* to,
                           DegreeShared& shared) {
  DegreeRun run;
  // The far ends are checked a block at a time, their slots in the label's
  // table loaded a few ahead of their probes: they sit at random places.
  constexpr size_t kBlock = 4096, kAhead = 16;
  std::vector<std::pair<NodeId, NodeId>> block;
  block.reserve(kBlock);
  auto settle = [&] {
    for (size_t k = 0; k < block.size(); ++k) {
      if (k + kAhead < block.size()) shared.targets.prefetch(block[k + kAhead].second);
      if (shared.targets.find(block[k].second) == NodeIdIndex::kAbsent) continue;
      const NodeId& key = block[k].first;
      if (run.counts.empty() || run.counts.back().first != key) {
        const uint64_t held =
            shared.held.fetch_add(kDegreeEntryBytes, std::memory_order_relaxed) + kDegreeEntryBytes;
        if (shared.headroom && held > *shared.headroom) {
          shared.stop.store(true, std::memory_order_relaxed);
          run.aborted = true;
          break;
        }
        run.counts.emplace_back(key, 0);
      }
      ++run.counts.back().second;
    }
    block.clear();
    if (shared.stop.load(std::memory_order_relaxed)) run.aborted = true;
  };
  auto count = [&](const NodeId& key, const NodeId& partner) -> StorageResult<void> {
    block.emplace_back(key, partner);
    if (block.size() == kBlock) settle();
    // Ends the walk; the error is not this part's.
    if (run.aborted) return std::unexpected(StorageError::cancelled());
    return {};
  };
  auto walked = edges.for_each(from, to, count);
  if (walked) settle();
  if (run.aborted) return run;
  if (!walked) {
    run.error = std::move(walked).error();
    shared.stop.store(true, std::memory_order_relaxed);
  }
  return run;
}
}  // namespace

void set_bulk_degree_parts(std::optional<size_t> parts) {
  bulk_degree_parts_override.store(parts.value_or(0));
}

bool bulk_degrees_enabled() {
  static const bool on = env_switch_on(kEnvBulkDegrees);
  return on;
}

void set_bulk_degree_threshold(std::optional<uint64_t> sources) {
  bulk_degree_override.store(sources.value_or(0));
  bulk_degree_set.store(sources.has_value());
}

bool expand_target_keys_enabled() {
  static const bool on = env_switch_on(kEnvExpandTargetKeys);
  return on;
}

void set_column_targets_threshold(std::optional<uint64_t> targets) {
  column_threshold_override.store(targets.value_or(0));
  column_threshold_set.store(targets.has_value());
}

ExpandArgs expand_args(const ops::Expand& op, const std::optional<ResolvedRange>& length,
                       const PlanFootprint& footprint) {
  ExpandArgs a;
  a.length = length;
  a.source = op.source;
  a.target = op.target;
  a.target_labels = op.target_labels;
  a.edge_types = op.edge_types;
  a.rel = op.rel;
  a.path = op.path;
  a.pattern_rels = op.pattern_rels;
  a.degree = op.degree;
  if (expand_target_keys_enabled()) a.target_keys = op.target_keys;
  a.optional = op.optional;
  a.target_bound = op.target_bound;
  a.existence_only = footprint_lookup(footprint, op.target, op.path, length, op.target_bound);
  a.dir = static_cast<uint8_t>(op.direction);
  a.shortest = static_cast<uint8_t>(op.shortest);
  a.rel_mode = footprint.contains_variable(
      op.rel ? std::optional<std::string_view>(*op.rel) : std::nullopt,
      op.path ? std::optional<std::string_view>(*op.path) : std::nullopt);
  return a;
}

namespace {

using EdgeList = std::shared_ptr<const std::vector<EdgeRow>>;
using PartnerList = std::shared_ptr<const std::vector<NodeId>>;

// One partial path waiting to be extended.
struct ExpandFrame {
  RuntimeValue::List path_elements;
  std::vector<RelKey> rel_keys;  // the pattern's earlier relationships, then the path's
  RuntimeValue::List rels;
  NodeId node;
  Row row;
};

class Expansion {
 public:
  Expansion(const ExpandArgs& a, SnapshotReads& s, std::vector<std::string> types, uint32_t min,
            uint32_t max)
      : a_(a), snap_(s), types_(std::move(types)), min_(min), max_(max) {
    var_length_ = a.length.has_value();
    distinct_ = a.distinct_targets && !a.optional && !a.target_bound && a.shortest == 0 &&
                !a.path && (!a.length || min < 2);
    shortest_ = a.shortest != 0;
    track_visited_ = distinct_ || (shortest_ && min < 2);
    track_level_ = distinct_ || a.shortest == 1;
    track_depth_ = a.shortest == 1 && min > 1;
    limited_batches_ = a.row_limit && max == 1 && !a.target_bound && a.shortest == 0 && !distinct_;
    for (const auto& l : a.target_labels) sorted_labels_.push_back(l);
    std::sort(sorted_labels_.begin(), sorted_labels_.end());
    sorted_labels_.erase(std::unique(sorted_labels_.begin(), sorted_labels_.end()),
                         sorted_labels_.end());
  }

  QueryResult<Rows> run(Rows rows);
  // run() handing each output row to `sink` as soon as no later step can
  // change it, instead of holding them. Only without a row limit, shortest
  // paths, distinct targets or a count, and for a single hop only on the
  // plain path (no bound target, no path).
  QueryResult<void> run_into(Rows rows, const ExpandSink& sink) {
    sink_ = &sink;
    TRY(run(std::move(rows)));
    return {};
  }
  // with_hop_degrees: the bulk route's tables, held while `use` runs.
  QueryResult<bool> with_all_degrees(uint64_t sources, const HopDegreesUse& use) {
    partners_only_ = !a_.rel && !a_.pattern_rels && a_.rel_mode != 1;
    column_threshold_ = column_targets_threshold();
    if (!bulk_degrees_apply(sources)) return false;
    TRY_ASSIGN(const bool kept, read_all_degrees());
    if (!kept) return false;
    TRY(use(*degree_index_, degree_counts_));
    return true;
  }
  // run_single_hops handing each input row's matches to `sink`.
  QueryResult<void> run_hops_into(Rows rows, const HopSink& sink) {
    hop_sink_ = &sink;
    TRY(run_single_hops(std::move(rows)));
    return {};
  }

 private:
  // Hands the rows made so far to the sink, returning their charges.
  QueryResult<void> drain_to_sink();
  // Marks a chunk-local number in the single-hop path's per-edge codes.
  static constexpr uint32_t kChunkLocal = 0x80000000u;

  struct Target {
    RuntimeValue value;
    bool passes = true;
  };

  // Rows of a single hop whose targets are read together.
  static constexpr size_t kPrefetchRows = 1024;

  // A plain single hop (no range, path, bound target, row limit or mode):
  // the rows go in chunks of kPrefetchRows, each chunk's edge lists and
  // targets are read together, and every output row is one copy of a row
  // template. Rows, order, errors and checks are those of expand_row.
  QueryResult<Rows> run_single_hops(Rows rows);
  // Reads the edge lists and resolves the targets of rows [first, end) up
  // to the first row whose source is not a node; returns where it stopped.
  QueryResult<size_t> read_hop_chunk(const Rows& rows, size_t first, size_t end);
  // The outcome behind a per-edge code of the current chunk.
  const std::optional<AcceptedTarget>& hop_outcome(uint32_t code) const {
    if ((code & kChunkLocal) == 0) return memo_.at(code);
    const uint32_t n = hop_numbers_[code & ~kChunkLocal];
    return (n & kChunkLocal) == 0 ? memo_.at(n) : hop_overflow_[n & ~kChunkLocal];
  }
  // Points hop_targets_ at the chunk's outcomes.
  void resolve_hop_targets();
  // Starts loading the outcomes of row `row` of the chunk (its edges from
  // `first_edge` on), or with `records` the node records they point at.
  void prefetch_row_targets(size_t row, size_t first_edge, bool records) const;
  // The output rows of `row` over `list`, whose accepted targets start at
  // `targets` (null: the edge's target was rejected).
  // `list` is null when the hop binds no relationship (partners_only_).
  QueryResult<void> emit_single_hop(Row row, size_t edges, const std::vector<EdgeRow>* list,
                                    const RuntimeValue* const* targets);
  QueryResult<void> expand_row(Row& row);
  // Whether this hop may take its targets from a column scan, and after
  // how many targets read one by one.
  std::optional<uint64_t> column_targets_threshold() const;
  // The target label's nodes, with the properties read, in column_index_
  // and column_values_; false (and nothing kept) when they would not fit
  // the query's memory budget.
  QueryResult<bool> scan_column_targets();
  // Whether a count over `sources` input rows reads its types whole.
  bool bulk_degrees_apply(size_t sources) const;
  // Every key's number of live relationships whose far end passes, in
  // degree_index_ and degree_counts_; false (nothing kept) when the table or
  // the target scan would not fit the query's memory budget.
  QueryResult<bool> read_all_degrees();
  // The count's output row for `row`: none when nothing matched.
  QueryResult<void> emit_degree(Row row, uint64_t matches);
  // Records the targets of the rows from `first` in the memo, in one read.
  QueryResult<void> prefetch_targets(const Rows& rows, size_t first);
  QueryResult<void> level(uint32_t d);
  QueryResult<EdgeList> edges_of(const ExpandFrame& f);
  // The edges of `node` through the edge-list cache.
  QueryResult<EdgeList> cached_edges(const NodeId& node);
  // Their far ends alone, through the same cache, else from the chunk's
  // batch read.
  QueryResult<PartnerList> cached_partners(const NodeId& node);
  // Reads the far ends of the sources of rows [first, stop) the cache lacks
  // together, for cached_partners.
  QueryResult<void> read_chunk_partners(const Rows& rows, size_t first, size_t stop);
  // nullopt: the edge is rejected.
  QueryResult<std::optional<Target>> accept(const NodeId& id, const TargetView& view);
  QueryResult<void> checks(uint64_t pending) {
    TRY(check_query_interrupt());
    TRY(charge_.check());
    return check_row_cap(saturating_add(saturating_add(out_.size(), row_output_.size()), pending));
  }
  static uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  }

  const ExpandArgs& a_;
  SnapshotReads& snap_;
  std::vector<std::string> types_;
  std::vector<std::string> sorted_labels_;
  uint32_t min_, max_;
  bool var_length_ = false, distinct_ = false, shortest_ = false;
  bool track_visited_ = false, track_level_ = false, track_depth_ = false;
  bool limited_batches_ = false;

  Rows out_;
  NodeIdIndex cache_index_;
  std::vector<EdgeList> cache_lists_;        // by the number of their node in cache_index_
  std::vector<PartnerList> cache_partners_;  // the same, for partners_only_
  uint64_t cached_edges_ = 0;
  TargetMemo memo_;
  std::unordered_set<NodeId> seen_sources_;

  // A single hop that binds no relationship (none named, none kept for
  // uniqueness, no properties read) needs the far ends alone.
  bool partners_only_ = false;
  // Per chunk of the single-hop path.
  std::vector<EdgeList> hop_lists_;  // per row, unless partners_only_
  std::vector<size_t> hop_sizes_;    // per row: its edges
  NodeIdIndex batch_index_;          // sources read by read_chunk_partners
  std::vector<NodeId> batch_sources_;
  std::vector<PartnerList> batch_lists_;  // by the number of their source
  std::vector<NodeId> hop_ids_;           // per edge: its target
  // Per edge: the memo number of its target's outcome, or kChunkLocal and
  // the number of its target among the chunk's candidates.
  std::vector<uint32_t> hop_codes_;
  NodeIdIndex hop_pending_;
  std::vector<NodeId> hop_candidates_;
  // Per candidate: its memo number, or kChunkLocal and its place in
  // hop_overflow_ (the outcomes the full memo had no room for).
  std::vector<uint32_t> hop_numbers_;
  std::vector<std::optional<AcceptedTarget>> hop_overflow_;
  std::vector<const RuntimeValue*> hop_targets_;  // per edge: its accepted target, or null
  bool hop_direct_ = false;                       // hop_targets_ set straight from the column scan
  // Targets from the column scan: set once the switch is made.
  std::optional<uint64_t> column_threshold_;
  uint64_t probed_targets_ = 0;
  std::optional<NodeIdIndex> column_index_;
  std::vector<RuntimeValue> column_values_;
  QueryMemoryCharge column_charge_;
  std::vector<uint32_t> hop_picks_;  // per input row: the edges that give a row
  // Per key of the bulk route: its matches (read_all_degrees).
  std::optional<NodeIdIndex> degree_index_;
  std::vector<uint64_t> degree_counts_;
  QueryMemoryCharge degree_charge_;

  // Per input row.
  Rows row_output_;
  bool matched_ = false;
  std::vector<ExpandFrame> frontier_;
  std::unordered_set<NodeId> visited_;
  std::unordered_set<std::pair<NodeId, uint32_t>, NodeIdPairHash> node_depth_;
  std::optional<NodeId> bound_id_;
  RuntimeValue bound_value_;
  // The row's output and frontier (frontier_bytes_ of it the frontier's),
  // then the rows kept in out_.
  QueryMemoryCharge charge_;
  uint64_t frontier_bytes_ = 0;
  uint64_t row_output_bytes_ = 0;
  QueryMemoryCharge out_charge_;
  const ExpandSink* sink_ = nullptr;
  const HopSink* hop_sink_ = nullptr;
  RuntimeValue count_marker_ = RuntimeValue::boolean(true);
  std::vector<HopMatch> hop_matches_;
};

QueryResult<Rows> Expansion::run(Rows rows) {
  if (!a_.length && !a_.target_bound && !a_.path && !a_.row_limit && !shortest_ && !distinct_)
    return run_single_hops(std::move(rows));
  // Only the single-hop path counts; the planner asks for no other shape.
  if (a_.degree) return runtime(fill(kExpandDegreeShape, {a_.source}));
  // A single hop asks for the targets of many rows at once: one view per
  // input row would pay the read's fixed cost for a handful of nodes. Not
  // under a row limit, which must stop reading early.
  const bool prefetch = !a_.target_bound && max_ == 1 && !a_.row_limit && !distinct_ && !shortest_;
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_query_interrupt());
    TRY(check_row_cap(out_.size()));
    if (a_.row_limit && out_.size() >= *a_.row_limit) break;
    if (prefetch && i % kPrefetchRows == 0) TRY(prefetch_targets(rows, i));
    TRY(expand_row(rows[i]));
    TRY(drain_to_sink());
  }
  return std::move(out_);
}

QueryResult<void> Expansion::drain_to_sink() {
  if (sink_ == nullptr) return {};
  for (auto& r : out_) TRY((*sink_)(std::move(r)));
  out_.clear();
  out_charge_.release();
  for (auto& r : row_output_) TRY((*sink_)(std::move(r)));
  row_output_.clear();
  charge_.give_back(row_output_bytes_);
  row_output_bytes_ = 0;
  return {};
}

std::optional<uint64_t> Expansion::column_targets_threshold() const {
  // One label at most (the scan's), and a value made of properties alone,
  // or a count, which reads only whether the target passes.
  const bool counted = a_.degree && a_.existence_only;
  if ((!a_.target_keys || a_.existence_only) && !counted) return std::nullopt;
  if (sorted_labels_.size() > 1) return std::nullopt;
  const Snapshot* snap = snap_.storage_snapshot();
  if (snap == nullptr) return std::nullopt;
  if (column_threshold_set.load()) return column_threshold_override.load();
  // More nodes than the label may hold: every node row in memory or SSTs.
  uint64_t nodes = snap->memtable().len() + (snap->staged() ? snap->staged()->len() : 0);
  for (SstPosition p : snap->node_sst_positions())
    nodes = saturating_add(nodes, snap->manifest().ssts[p].row_count);
  return std::max(kColumnTargetsMin, nodes / kColumnTargetsShare);
}

QueryResult<bool> Expansion::scan_column_targets() {
  const Snapshot& snap = *snap_.storage_snapshot();
  static const std::vector<std::string> kNoKeys;
  const bool counted = a_.degree && a_.existence_only;
  const std::vector<std::string>& keys = counted ? kNoKeys : *a_.target_keys;
  std::optional<std::string_view> label;
  if (!sorted_labels_.empty()) label = sorted_labels_[0];
  NodeIdIndex index;
  std::vector<RuntimeValue> values;
  bool fits = true;
  auto sink = [&](ColumnBatch& b) -> StorageResult<bool> {
    uint64_t bytes = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      if (counted) {
        index.insert(b.ids[i]);
        values.push_back(count_marker_);
        bytes += sizeof(RuntimeValue) + 32;
        continue;
      }
      auto n = std::make_shared<NodeValue>();
      n->id = b.ids[i];
      n->labels = sorted_labels_;
      n->properties.reserve(keys.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        auto v = b.columns[k].value(i);
        if (v) n->properties.emplace(keys[k], RuntimeValue::from_property(*v));
      }
      index.insert(b.ids[i]);
      values.push_back(RuntimeValue::node(std::shared_ptr<const NodeValue>(std::move(n))));
      bytes += approximate_value_bytes(values.back()) + 32;
    }
    column_charge_.add(bytes);
    fits = column_charge_.check().has_value();
    return fits;
  };
  auto scanned = scan_label_columns(snap, label, {}, keys, sink);
  if (!scanned) return from_storage(std::move(scanned).error());
  if (!fits) {
    column_charge_.release();
    return false;
  }
  column_index_ = std::move(index);
  column_values_ = std::move(values);
  return true;
}

bool Expansion::bulk_degrees_apply(size_t sources) const {
  if (!a_.degree || !a_.existence_only || !partners_only_ || a_.dir > 1 || !column_threshold_)
    return false;
  const Snapshot* snap = snap_.storage_snapshot();
  if (snap == nullptr) return false;
  if (bulk_degree_set.load()) return sources >= bulk_degree_override.load();
  if (!bulk_degrees_enabled() || sources < kBulkDegreeSourcesMin) return false;
  // More relationships than the types may hold: every edge row in memory
  // or in the direction's SSTs of the types.
  uint64_t edges = snap->memtable().len() + (snap->staged() ? snap->staged()->len() : 0);
  const SstKind kind = a_.dir == 0 ? SstKind::EdgesFwd : SstKind::EdgesInv;
  for (const std::string& type : types_) {
    const SstGroup* group = snap->manifest_view().sst_group(kind, type);
    if (group == nullptr) continue;
    for (SstPosition p : group->ssts)
      edges = saturating_add(edges, snap->manifest().ssts[p].row_count);
  }
  return sources >= edges / kBulkDegreeShare;
}

QueryResult<bool> Expansion::read_all_degrees() {
  if (!column_index_) {
    TRY_ASSIGN(const bool kept, scan_column_targets());
    if (!kept) {
      column_threshold_.reset();
      return false;
    }
  }
  const Snapshot& snap = *snap_.storage_snapshot();
  const std::optional<QueryContext> context = current_query_context();
  NodeIdIndex index;
  std::vector<uint64_t> counts;
  bool fits = true;
  const EdgeDirection dir = a_.dir == 0 ? EdgeDirection::Out : EdgeDirection::In;
  for (const std::string& type : types_) {
    auto edges = LiveEdges::open(snap, type, dir);
    if (!edges) return from_storage(std::move(edges).error());
    auto splits = edges->split_keys(bulk_degree_parts(edges->stored_edges()));
    if (!splits) return from_storage(std::move(splits).error());
    // Each part walks its own key range; the keys of earlier types are
    // charged already.
    DegreeShared shared{*column_index_, query_memory_headroom(), {}, {}};
    const size_t parts = splits->size() + 1;
    std::vector<DegreeRun> runs(parts);
    parallel_for(parts, [&](size_t p) {
      QueryContextScope scope(context);
      runs[p] = count_degree_run(*edges, p == 0 ? nullptr : &(*splits)[p - 1],
                                 p + 1 < parts ? &(*splits)[p] : nullptr, shared);
    });
    // The first error in key order stands for the read.
    for (DegreeRun& r : runs)
      if (r.error) return from_storage(std::move(*r.error));
    size_t keys = index.size();
    for (const DegreeRun& r : runs) keys += r.counts.size();
    // Ranges are disjoint: a key meets another part's entry only from
    // another type.
    index.reserve(keys);
    for (const DegreeRun& r : runs) {
      fits = fits && !r.aborted;
      for (const auto& [key, n] : r.counts) {
        auto [at, added] = index.insert(key);
        if (added) {
          counts.push_back(0);
          degree_charge_.add(kDegreeEntryBytes);
        }
        counts[at] += n;
      }
    }
    // The parts checked the budget as they grew, each key of this type
    // charged once: the merged tables, never larger, fit too.
    if (!fits) break;
  }
  if (!fits) {
    degree_charge_.release();
    return false;
  }
  degree_index_ = std::move(index);
  degree_counts_ = std::move(counts);
  profile::record_event(kBulkDegreeEvent);
  return true;
}

QueryResult<void> Expansion::emit_degree(Row row, uint64_t matches) {
  // The count alone: the matches make no rows.
  if (matches == 0) return {};
  row.insert_or_assign(*a_.degree, RuntimeValue::integer(static_cast<int64_t>(matches)));
  TRY(out_charge_.charge(approximate_row_bytes(row)));
  out_.push_back(std::move(row));
  return {};
}

QueryResult<Rows> Expansion::run_single_hops(Rows rows) {
  partners_only_ = !a_.rel && !a_.pattern_rels && a_.rel_mode != 1;
  column_threshold_ = column_targets_threshold();
  if (bulk_degrees_apply(rows.size())) {
    TRY_ASSIGN(const bool kept, read_all_degrees());
    if (kept) {
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i + kAhead < rows.size()) {
          auto ahead = rows[i + kAhead].find(a_.source);
          if (ahead != rows[i + kAhead].end() && ahead->second.is(RuntimeKind::Node))
            degree_index_->prefetch(ahead->second.as_node().id);
        }
        Row& row = rows[i];
        TRY(check_query_interrupt());
        TRY(check_row_cap(out_.size()));
        auto src = row.find(a_.source);
        if (src == row.end() || !expandable_source(src->second))
          return runtime(fill(kExpandSourceNotNode, {a_.source}));
        TRY(checks(1));
        uint64_t matches = 0;
        if (!src->second.is_null()) {
          const uint32_t n = degree_index_->find(src->second.as_node().id);
          if (n != NodeIdIndex::kAbsent) matches = degree_counts_[n];
        }
        TRY(emit_degree(std::move(row), matches));
        TRY(drain_to_sink());
      }
      return std::move(out_);
    }
  }
  for (size_t first = 0; first < rows.size(); first += kPrefetchRows) {
    const size_t end = std::min(rows.size(), first + kPrefetchRows);
    TRY_ASSIGN(const size_t stop, read_hop_chunk(rows, first, end));
    resolve_hop_targets();
    // Room for the chunk's rows, growing geometrically as push_back would.
    const size_t want = out_.size() + hop_targets_.size();
    if (!hop_sink_ && want > out_.capacity()) out_.reserve(std::max(want, 2 * out_.capacity()));
    size_t at = 0;
    for (size_t i = first; i < stop; ++i) {
      TRY(check_query_interrupt());
      TRY(check_row_cap(out_.size()));
      const size_t edges = hop_sizes_[i - first];
      // Two rows ahead the outcomes are loaded, one row ahead the records
      // they share, whose counts the rows change: both sit at random places.
      prefetch_row_targets(i + 1 - first, at + edges, true);
      if (i + 2 < stop)
        prefetch_row_targets(i + 2 - first, at + edges + hop_sizes_[i + 1 - first], false);
      TRY(emit_single_hop(std::move(rows[i]), edges,
                          partners_only_ ? nullptr : hop_lists_[i - first].get(),
                          hop_targets_.data() + at));
      at += edges;
      TRY(drain_to_sink());
    }
    if (stop < end) {
      TRY(check_query_interrupt());
      TRY(check_row_cap(out_.size()));
      return runtime(fill(kExpandSourceNotNode, {a_.source}));
    }
  }
  return std::move(out_);
}

QueryResult<size_t> Expansion::read_hop_chunk(const Rows& rows, size_t first, size_t end) {
  hop_lists_.clear();
  hop_sizes_.clear();
  hop_ids_.clear();
  hop_codes_.clear();
  hop_pending_.clear();
  hop_candidates_.clear();
  hop_numbers_.clear();
  hop_overflow_.clear();
  hop_direct_ = false;
  size_t stop = end;
  for (size_t i = first; i < end; ++i) {
    auto src = rows[i].find(a_.source);
    if (src == rows[i].end() || !expandable_source(src->second)) {
      stop = i;
      break;
    }
  }
  if (partners_only_) TRY(read_chunk_partners(rows, first, stop));
  for (size_t i = first; i < stop; ++i) {
    const RuntimeValue& source = rows[i].find(a_.source)->second;
    if (source.is_null()) {
      hop_sizes_.push_back(0);
      if (!partners_only_) hop_lists_.push_back(nullptr);
      continue;
    }
    const NodeId& node = source.as_node().id;
    if (partners_only_) {
      TRY_ASSIGN(PartnerList partners, cached_partners(node));
      hop_ids_.insert(hop_ids_.end(), partners->begin(), partners->end());
      hop_sizes_.push_back(partners->size());
      continue;
    }
    TRY_ASSIGN(EdgeList list, cached_edges(node));
    for (const auto& e : *list) hop_ids_.push_back(far_end(e, node, a_.dir));
    hop_sizes_.push_back(list->size());
    hop_lists_.push_back(std::move(list));
  }
  if (column_threshold_ && !column_index_ && probed_targets_ >= *column_threshold_) {
    TRY_ASSIGN(const bool kept, scan_column_targets());
    if (!kept) column_threshold_.reset();
  }
  // The memo's slots are loaded a few targets ahead of their probes.
  constexpr size_t kAhead = 16;
  if (column_index_) {
    hop_direct_ = true;
    hop_targets_.resize(hop_ids_.size());
    for (size_t k = 0; k < hop_ids_.size(); ++k) {
      if (k + kAhead < hop_ids_.size()) column_index_->prefetch(hop_ids_[k + kAhead]);
      const uint32_t n = column_index_->find(hop_ids_[k]);
      hop_targets_[k] = n == NodeIdIndex::kAbsent ? nullptr : &column_values_[n];
    }
    return stop;
  }
  hop_codes_.resize(hop_ids_.size());
  for (size_t k = 0; k < hop_ids_.size(); ++k) {
    if (k + kAhead < hop_ids_.size()) memo_.prefetch(hop_ids_[k + kAhead]);
    const NodeId& t = hop_ids_[k];
    uint32_t code = memo_.number(t);
    if (code == TargetMemo::kAbsent) {
      auto [n, added] = hop_pending_.insert(t);
      if (added) hop_candidates_.push_back(t);
      code = kChunkLocal | n;
    }
    hop_codes_[k] = code;
  }
  if (hop_candidates_.empty()) return stop;
  probed_targets_ = saturating_add(probed_targets_, hop_candidates_.size());
  TRY_ASSIGN(TargetView view,
             snap_.expand_target_view(a_.target_labels, hop_candidates_, a_.existence_only, true));
  for (const NodeId& t : hop_candidates_) {
    std::optional<AcceptedTarget> outcome;
    if (a_.degree && a_.existence_only && view.kind == TargetView::Kind::Flags) {
      // A count reads only whether the target passes: one shared value
      // stands for every passing target instead of a node made per target.
      auto it = view.flags.find(t);
      if (it != view.flags.end() && it->second == 1) outcome = AcceptedTarget{count_marker_, true};
    } else {
      TRY_ASSIGN(outcome, accept_expand_target(a_, max_, sorted_labels_, t, view, snap_));
    }
    uint32_t n = memo_.insert(t, outcome);
    if (n == TargetMemo::kAbsent) {
      n = kChunkLocal | static_cast<uint32_t>(hop_overflow_.size());
      hop_overflow_.push_back(std::move(outcome));
    }
    hop_numbers_.push_back(n);
  }
  return stop;
}

void Expansion::resolve_hop_targets() {
  if (hop_direct_) return;
  // The memo no longer changes in this chunk: its records can be pointed at.
  constexpr size_t kAhead = 32;
  hop_targets_.resize(hop_codes_.size());
  for (size_t k = 0; k < hop_codes_.size(); ++k) {
    if (k + kAhead < hop_codes_.size() && (hop_codes_[k + kAhead] & kChunkLocal) == 0)
      memo_.prefetch_at(hop_codes_[k + kAhead]);
    const auto& outcome = hop_outcome(hop_codes_[k]);
    hop_targets_[k] = outcome && outcome->passes ? &outcome->value : nullptr;
  }
}

namespace {

size_t entry_index(Row& row, std::string_view key) {
  return static_cast<size_t>(row.find(key) - row.begin());
}

}  // namespace

void Expansion::prefetch_row_targets(size_t row, size_t first_edge, bool records) const {
  if (row >= hop_sizes_.size()) return;
  const RuntimeValue* const* targets = hop_targets_.data() + first_edge;
  for (size_t k = 0; k < hop_sizes_[row]; ++k) {
    const RuntimeValue* t = targets[k];
    if (t == nullptr) continue;
    if (!records) {
      prefetch_line(t);
    } else if (t->is(RuntimeKind::Node)) {
      // The count sits just before the node in its one shared block.
      prefetch_line(reinterpret_cast<const char*>(t->node_ptr().get()) - 8);
    }
  }
}

QueryResult<void> Expansion::emit_single_hop(Row row, size_t edges,
                                             const std::vector<EdgeRow>* list,
                                             const RuntimeValue* const* targets) {
  // The level's checks, as for a frontier of the one source frame.
  TRY(checks(1));
  std::vector<RelKey> pattern_keys;
  if (a_.pattern_rels) {
    auto p = row.find(*a_.pattern_rels);
    if (p != row.end()) pattern_keys = decode_pattern_rels(p->second);
  }
  hop_picks_.clear();
  for (size_t k = 0; k < edges; ++k) {
    if ((k + 1) % 4096 == 0) TRY(checks(hop_picks_.size()));
    if (!pattern_keys.empty() && contains_key(pattern_keys, (*list)[k])) continue;
    if (targets[k] == nullptr) continue;
    hop_picks_.push_back(static_cast<uint32_t>(k));
  }
  if (a_.degree) return emit_degree(std::move(row), hop_picks_.size());
  if (hop_sink_) {
    hop_matches_.clear();
    for (uint32_t k : hop_picks_)
      hop_matches_.push_back(HopMatch{targets[k], list ? &(*list)[k] : nullptr});
    if (hop_matches_.empty()) {
      if (!a_.optional) return {};
      hop_matches_.emplace_back();
    }
    return (*hop_sink_)(row, hop_matches_);
  }
  if (hop_picks_.empty()) {
    if (a_.optional) {
      if (a_.rel) row.insert_or_assign(*a_.rel, RuntimeValue::null());
      row.insert_or_assign(a_.target, RuntimeValue::null());
      out_.push_back(std::move(row));
    }
    return {};
  }
  // Every output row is the template with the new values in place: the
  // bindings sit at the same positions in each.
  Row tmpl = std::move(row);
  if (a_.rel) tmpl.insert_or_assign(*a_.rel, RuntimeValue::null());
  tmpl.insert_or_assign(a_.target, RuntimeValue::null());
  if (a_.pattern_rels) tmpl.insert_or_assign(*a_.pattern_rels, RuntimeValue::null());
  const size_t rel_at = a_.rel ? entry_index(tmpl, *a_.rel) : 0;
  const size_t target_at = entry_index(tmpl, a_.target);
  const size_t pattern_at = a_.pattern_rels ? entry_index(tmpl, *a_.pattern_rels) : 0;
  std::string pattern_prefix;
  if (a_.pattern_rels) pattern_prefix = encode_pattern_rels(pattern_keys).as_string();
  // Each row's bytes: the template's, and the pattern binding's text.
  const uint64_t row_bytes = approximate_row_bytes(tmpl);
  uint64_t bytes = 0;
  for (uint32_t k : hop_picks_) {
    bytes = saturating_add(bytes, row_bytes);
    if (a_.pattern_rels)
      bytes = saturating_add(bytes, pattern_prefix.size() + 36 + (*list)[k].edge_type.size());
  }
  TRY(out_charge_.charge(bytes));
  for (size_t j = 0; j < hop_picks_.size(); ++j) {
    Row r = j + 1 == hop_picks_.size() ? std::move(tmpl) : tmpl;
    auto entries = r.begin();
    if (a_.rel)
      entries[rel_at].second = RuntimeValue::rel(rel_value_from_row((*list)[hop_picks_[j]]));
    entries[target_at].second = *targets[hop_picks_[j]];
    if (a_.pattern_rels) {
      const EdgeRow& e = (*list)[hop_picks_[j]];
      const RelKey key{e.edge_type, e.src, e.dst};
      std::string s = pattern_prefix;
      s += encode_pattern_rels(std::span<const RelKey>(&key, 1)).as_string();
      entries[pattern_at].second = RuntimeValue::string(std::move(s));
    }
    out_.push_back(std::move(r));
  }
  return {};
}

QueryResult<void> Expansion::prefetch_targets(const Rows& rows, size_t first) {
  std::vector<NodeId> candidates;
  std::unordered_set<NodeId> seen;
  const size_t end = std::min(rows.size(), first + kPrefetchRows);
  for (size_t i = first; i < end; ++i) {
    // Edge lists past the cache's bound would be read twice.
    if (cached_edges_ >= kEdgeListCacheEdges) break;
    auto src = rows[i].find(a_.source);
    if (src == rows[i].end() || !src->second.is(RuntimeKind::Node)) continue;
    ExpandFrame f;
    f.node = src->second.as_node().id;
    TRY_ASSIGN(auto list, edges_of(f));
    for (const auto& e : *list) {
      const NodeId& t = far_end(e, f.node, a_.dir);
      if (memo_.find(t) == nullptr && seen.insert(t).second) candidates.push_back(t);
    }
  }
  if (candidates.empty()) return {};
  TRY_ASSIGN(TargetView view,
             snap_.expand_target_view(a_.target_labels, candidates, a_.existence_only, true));
  for (const NodeId& t : candidates) TRY(accept(t, view));
  return {};
}

QueryResult<void> Expansion::expand_row(Row& row) {
  auto src = row.find(a_.source);
  if (src == row.end() || !expandable_source(src->second)) {
    return runtime(fill(kExpandSourceNotNode, {a_.source}));
  }
  if (src->second.is_null()) {
    // A null node (from an OPTIONAL MATCH that found nothing) matches
    // nothing: only the optional null row.
    if (a_.optional) {
      if (a_.rel) row.insert_or_assign(*a_.rel, RuntimeValue::null());
      if (!a_.target_bound) row.insert_or_assign(a_.target, RuntimeValue::null());
      if (a_.path) row.insert_or_assign(*a_.path, RuntimeValue::null());
      out_.push_back(std::move(row));
    }
    return {};
  }
  const RuntimeValue source_value = src->second;
  const NodeId source_id = source_value.as_node().id;
  bool acceptable = true;
  bound_id_.reset();
  bound_value_ = RuntimeValue::null();
  if (a_.target_bound) {
    auto t = row.find(a_.target);
    if (t != row.end() && t->second.is(RuntimeKind::Node)) {
      acceptable = has_all_labels(t->second.as_node().labels, a_.target_labels);
      bound_id_ = t->second.as_node().id;
      bound_value_ = t->second;
    } else if (t != row.end() && t->second.is_null()) {
      acceptable = false;
    } else {
      std::string got = t == row.end() ? "None" : "Some(" + t->second.debug_string() + ")";
      return runtime(fill(kExpandTargetNotNode, {a_.target, got}));
    }
  }
  row_output_.clear();
  matched_ = false;
  std::vector<RelKey> pattern_keys;
  if (a_.pattern_rels) {
    auto p = row.find(*a_.pattern_rels);
    if (p != row.end()) pattern_keys = decode_pattern_rels(p->second);
  }
  if (min_ == 0 && acceptable && has_all_labels(source_value.as_node().labels, a_.target_labels) &&
      (!bound_id_ || *bound_id_ == source_id) &&
      (!distinct_ || seen_sources_.insert(source_id).second)) {
    Row r = row;
    if (!a_.target_bound) r.insert_or_assign(a_.target, source_value);
    if (a_.rel) r.insert_or_assign(*a_.rel, RuntimeValue::list({}));
    // A path of no relationship is the source alone (never left unbound).
    if (a_.path) r.insert_or_assign(*a_.path, RuntimeValue::path({source_value}));
    row_output_.push_back(std::move(r));
    matched_ = true;
  }
  frontier_.clear();
  if (acceptable) {
    ExpandFrame f;
    if (a_.path) f.path_elements.push_back(source_value);
    f.rel_keys = std::move(pattern_keys);
    f.node = source_id;
    f.row = row;
    frontier_.push_back(std::move(f));
  }
  visited_.clear();
  node_depth_.clear();
  if (shortest_ && min_ < 2) visited_.insert(source_id);
  for (uint32_t d = 1; d <= max_ && !frontier_.empty(); ++d) {
    TRY(level(d));
  }
  frontier_.clear();
  charge_.release();
  frontier_bytes_ = 0;
  row_output_bytes_ = 0;
  if (matched_) {
    uint64_t bytes = 0;
    for (const auto& r : row_output_) bytes += approximate_row_bytes(r);
    TRY(out_charge_.charge(bytes));
    for (auto& r : row_output_) out_.push_back(std::move(r));
  } else if (a_.optional) {
    Row r = std::move(row);
    if (a_.rel) r.insert_or_assign(*a_.rel, RuntimeValue::null());
    if (!a_.target_bound) r.insert_or_assign(a_.target, RuntimeValue::null());
    // Left unbound, a later read of the path would fail instead of giving Null.
    if (a_.path) r.insert_or_assign(*a_.path, RuntimeValue::null());
    out_.push_back(std::move(r));
  }
  row_output_.clear();
  return {};
}

QueryResult<EdgeList> Expansion::edges_of(const ExpandFrame& f) {
  if (a_.target_bound && max_ == 1) {
    if (!bound_id_) return std::make_shared<const std::vector<EdgeRow>>();
    TRY_ASSIGN(auto list,
               fetch_edge_points_for_types(snap_, f.node, *bound_id_, types_, a_.dir, a_.rel_mode));
    return std::make_shared<const std::vector<EdgeRow>>(std::move(list));
  }
  return cached_edges(f.node);
}

QueryResult<EdgeList> Expansion::cached_edges(const NodeId& node) {
  const uint32_t n = cache_index_.find(node);
  if (n != NodeIdIndex::kAbsent) return cache_lists_[n];
  TRY_ASSIGN(auto list, fetch_edges_for_types(snap_, node, types_, a_.dir, a_.rel_mode));
  auto shared = std::make_shared<const std::vector<EdgeRow>>(std::move(list));
  const uint64_t total = saturating_add(cached_edges_, shared->size());
  if (total <= kEdgeListCacheEdges) {
    cache_index_.insert(node);
    cache_lists_.push_back(shared);
    cached_edges_ = total;
  }
  return shared;
}

QueryResult<void> Expansion::read_chunk_partners(const Rows& rows, size_t first, size_t stop) {
  batch_index_.clear();
  batch_sources_.clear();
  batch_lists_.clear();
  for (size_t i = first; i < stop; ++i) {
    const RuntimeValue& source = rows[i].find(a_.source)->second;
    if (source.is_null()) continue;
    const NodeId& node = source.as_node().id;
    if (cache_index_.find(node) != NodeIdIndex::kAbsent) continue;
    if (batch_index_.insert(node).second) batch_sources_.push_back(node);
  }
  if (batch_sources_.empty()) return {};
  std::vector<std::vector<NodeId>> lists(batch_sources_.size());
  for (const auto& t : types_) {
    TRY_ASSIGN(auto parts, snap_.expand_partners_many(batch_sources_, t, a_.dir));
    if (parts.size() != lists.size()) return runtime("edge reads answered for the wrong sources");
    for (size_t k = 0; k < lists.size(); ++k) {
      if (lists[k].empty())
        lists[k] = std::move(parts[k]);
      else
        lists[k].insert(lists[k].end(), parts[k].begin(), parts[k].end());
    }
  }
  batch_lists_.reserve(lists.size());
  for (auto& l : lists)
    batch_lists_.push_back(std::make_shared<const std::vector<NodeId>>(std::move(l)));
  return {};
}

QueryResult<PartnerList> Expansion::cached_partners(const NodeId& node) {
  const uint32_t n = cache_index_.find(node);
  if (n != NodeIdIndex::kAbsent) return cache_partners_[n];
  const uint32_t b = batch_index_.find(node);
  if (b == NodeIdIndex::kAbsent) return runtime("edge reads missed a source");
  PartnerList shared = batch_lists_[b];
  const uint64_t total = saturating_add(cached_edges_, shared->size());
  if (total <= kEdgeListCacheEdges) {
    cache_index_.insert(node);
    cache_partners_.push_back(shared);
    cached_edges_ = total;
  }
  return shared;
}

QueryResult<std::optional<Expansion::Target>> Expansion::accept(const NodeId& id,
                                                                const TargetView& view) {
  TRY_ASSIGN(auto t, accept_expand_target(a_, max_, sorted_labels_, id, view, snap_, memo_));
  if (!t) return std::optional<Target>();
  return std::optional<Target>(Target{std::move(t->value), t->passes});
}

QueryResult<void> Expansion::level(uint32_t d) {
  TRY(checks(frontier_.size()));
  std::vector<EdgeList> groups;
  groups.reserve(frontier_.size());
  uint64_t total = 0;
  for (const auto& f : frontier_) {
    TRY_ASSIGN(auto list, edges_of(f));
    total += list->size();
    groups.push_back(std::move(list));
  }
  std::vector<ExpandFrame> next;
  uint64_t next_bytes = 0;
  std::unordered_set<NodeId> level_targets;
  uint64_t batch = total;
  if (limited_batches_)
    batch = std::max<uint64_t>(
        saturating_add(*a_.row_limit, 0) > UINT64_MAX / 4 ? UINT64_MAX : *a_.row_limit * 4, 512);
  uint64_t start = 0, counted = 0;
  const bool carry = d < max_;
  for (;;) {
    const uint64_t end = std::min(total, saturating_add(start, batch));
    TargetView view;
    if (!a_.target_bound && end > start) {
      std::vector<NodeId> candidates;
      std::unordered_set<NodeId> seen;
      uint64_t pos = 0;
      for (size_t g = 0; g < groups.size() && pos < end; ++g) {
        const auto& list = *groups[g];
        for (const auto& e : list) {
          if (pos >= start && pos < end) {
            const NodeId& t = far_end(e, frontier_[g].node, a_.dir);
            if (memo_.find(t) == nullptr && seen.insert(t).second) candidates.push_back(t);
          }
          if (++pos >= end) break;
        }
      }
      TRY_ASSIGN(view,
                 snap_.expand_target_view(a_.target_labels, candidates, a_.existence_only, true));
    }
    uint64_t pos = 0;
    for (size_t g = 0; g < groups.size() && pos < end; ++g) {
      const ExpandFrame& f = frontier_[g];
      const auto& list = *groups[g];
      if (pos + list.size() <= start) {
        pos += list.size();
        continue;
      }
      for (const auto& e : list) {
        if (pos < start) {
          ++pos;
          continue;
        }
        if (pos >= end) break;
        ++pos;
        if (++counted % 4096 == 0) {
          TRY(drain_to_sink());
          TRY(checks(next.size()));
        }
        const NodeId& tid = far_end(e, f.node, a_.dir);
        if (track_visited_ && visited_.contains(tid)) continue;
        if (track_level_ && !level_targets.insert(tid).second) continue;
        if (!f.rel_keys.empty() && contains_key(f.rel_keys, e)) continue;
        if (track_depth_ && !node_depth_.insert({tid, d}).second) continue;
        Target target;
        if (a_.target_bound) {
          target.value = bound_value_;
        } else {
          TRY_ASSIGN(auto t, accept(tid, view));
          if (!t) continue;
          target = std::move(*t);
        }
        const bool want_rel = a_.rel || a_.path;
        RuntimeValue rel_value;
        if (want_rel) rel_value = RuntimeValue::rel(rel_value_from_row(e));
        const bool emit =
            d >= std::max<uint32_t>(min_, 1) && target.passes && (!bound_id_ || tid == *bound_id_);
        if (!emit && !carry) continue;
        Row nrow = f.row;
        RuntimeValue::List nrels;
        if (var_length_ && a_.rel) {
          nrels = f.rels;
          nrels.push_back(rel_value);
        } else if (a_.rel) {
          nrow.insert_or_assign(*a_.rel, rel_value);
        }
        if (!a_.target_bound) nrow.insert_or_assign(a_.target, target.value);
        RuntimeValue::List npath;
        if (a_.path) {
          npath = f.path_elements;
          npath.push_back(rel_value);
          if (a_.target_bound) {
            if (tid == *bound_id_) {
              npath.push_back(bound_value_);
            } else {
              TRY_ASSIGN(auto mid, fetch_node_by_id(snap_, tid));
              npath.push_back(mid ? RuntimeValue::node(NodeValue::from_view(*mid))
                                  : RuntimeValue::null());
            }
          } else {
            npath.push_back(target.value);
          }
        }
        std::vector<RelKey> nkeys;
        if (carry || a_.pattern_rels) {
          nkeys.reserve(f.rel_keys.size() + 1);
          nkeys = f.rel_keys;
          nkeys.push_back(RelKey{e.edge_type, e.src, e.dst});
        }
        if (emit) {
          Row r = carry ? nrow : std::move(nrow);
          if (var_length_ && a_.rel) r.insert_or_assign(*a_.rel, RuntimeValue::list(nrels));
          if (a_.path) r.insert_or_assign(*a_.path, RuntimeValue::path(npath));
          if (a_.pattern_rels) r.insert_or_assign(*a_.pattern_rels, encode_pattern_rels(nkeys));
          const uint64_t bytes = approximate_row_bytes(r);
          charge_.add(bytes);
          row_output_bytes_ += bytes;
          row_output_.push_back(std::move(r));
          matched_ = true;
        }
        if (carry) {
          ExpandFrame nf;
          nf.path_elements = std::move(npath);
          nf.rel_keys = std::move(nkeys);
          nf.rels = std::move(nrels);
          nf.node = tid;
          nf.row = std::move(nrow);
          // Path and relationship lists hold shared records: a value each.
          const uint64_t bytes = approximate_row_bytes(nf.row) + 64 * (nf.rel_keys.size() + 1) +
                                 sizeof(RuntimeValue) * (nf.path_elements.size() + nf.rels.size()) +
                                 sizeof(nf);
          charge_.add(bytes);
          next_bytes += bytes;
          next.push_back(std::move(nf));
        }
      }
    }
    TRY(charge_.check());
    start = end;
    if (limited_batches_ && end < total && out_.size() + row_output_.size() < *a_.row_limit) {
      batch = saturating_add(batch, batch);
      continue;
    }
    if (!limited_batches_ || end >= total) break;
    break;
  }
  if (shortest_ && matched_) {
    frontier_.clear();
    return {};
  }
  if (distinct_ && a_.row_limit && out_.size() + row_output_.size() >= *a_.row_limit) {
    frontier_.clear();
    return {};
  }
  if (track_visited_) {
    for (const auto& f : next) visited_.insert(f.node);
  }
  TRY(drain_to_sink());
  frontier_ = std::move(next);
  charge_.give_back(frontier_bytes_);
  frontier_bytes_ = next_bytes;
  return {};
}

}  // namespace

QueryResult<Rows> execute_expand(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot) {
  ProfileSpan span(profile_labels::kWalkerExecuteExpand);
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot, args.edge_types));
  uint32_t min = 1, max = 1;
  if (args.length) {
    min = args.length->min;
    max = args.length->max == 4294967295u ? kOpenRangeDepth : args.length->max;
  }
  if (args.shortest != 0 && args.target_bound && !args.row_limit) {
    return execute_expand_shortest_grouped(args, types, min, max, std::move(rows), snapshot);
  }
  Expansion e(args, snapshot, std::move(types), min, max);
  return e.run(std::move(rows));
}

bool plain_single_hop(const ExpandArgs& args) {
  return !args.length && !args.target_bound && !args.path && !args.row_limit && !args.degree &&
         args.shortest == 0 && !args.distinct_targets;
}

QueryResult<void> execute_hop_into(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot,
                                   const HopSink& sink) {
  if (!plain_single_hop(args)) return runtime(fill(kExpandHopShape, {args.source}));
  ProfileSpan span(profile_labels::kWalkerExecuteExpand);
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot, args.edge_types));
  Expansion e(args, snapshot, std::move(types), 1, 1);
  return e.run_hops_into(std::move(rows), sink);
}

QueryResult<bool> with_hop_degrees(const ExpandArgs& args, SnapshotReads& snapshot,
                                   uint64_t sources, const HopDegreesUse& use) {
  if (!args.degree || !args.existence_only || args.length || args.target_bound || args.path ||
      args.row_limit || args.shortest != 0 || args.distinct_targets || args.optional)
    return false;
  ProfileSpan span(profile_labels::kWalkerExecuteExpand);
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot, args.edge_types));
  Expansion e(args, snapshot, std::move(types), 1, 1);
  return e.with_all_degrees(sources, use);
}

QueryResult<void> execute_expand_into(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot,
                                      const ExpandSink& sink) {
  if ((args.length && args.shortest != 0) || args.row_limit || args.distinct_targets ||
      args.degree || (!args.length && (args.target_bound || args.path))) {
    TRY_ASSIGN(Rows out, execute_expand(args, std::move(rows), snapshot));
    QueryMemoryCharge held;
    for (const auto& r : out) held.add(approximate_row_bytes(r));
    TRY(held.check());
    for (auto& r : out) TRY(sink(std::move(r)));
    return {};
  }
  ProfileSpan span(profile_labels::kWalkerExecuteExpand);
  TRY_ASSIGN(auto types, expansion_edge_types(snapshot, args.edge_types));
  uint32_t min = 1, max = 1;
  if (args.length) {
    min = args.length->min;
    max = args.length->max == 4294967295u ? kOpenRangeDepth : args.length->max;
  }
  Expansion e(args, snapshot, std::move(types), min, max);
  return e.run_into(std::move(rows), sink);
}

}  // namespace walker

}  // namespace tavrin
