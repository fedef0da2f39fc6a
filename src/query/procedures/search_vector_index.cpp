// The index-backed answer of a vector query: hits from the index segments
// (Search-LSM deltas and bases, or a legacy v5 base or graph object), the
// memtable's nodes scored exactly and shadowing the index's versions, the
// filter applied on the final walk. The answer is given only when it holds
// k rows or is proven complete; otherwise the fetch is widened and, at the
// last attempt, the exact scan answers.
#include <algorithm>
#include <compare>
#include <memory>
#include <set>
#include <unordered_map>

#include "query/exec/expr.h"
#include "query/exec/vector_score.h"
#include "query/procedures/search.h"
#include "storage/read/indexed_id_sets.h"
#include "storage/read/snapshot.h"
#include "storage/search/lsm/state_resolution.h"
#include "storage/search/read/descriptor_check.h"
#include "storage/search/read/legacy_vector.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/vector_query.h"
#include "storage/settings.h"
#include "storage/sst/vector/graph_search.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

// Nodes are loaded in chunks of this size with an interruption check before each, so a long hit
// list can be stopped and a walk that is satisfied early loads little beyond what it used.
constexpr size_t kNodeChunk = 64;
constexpr uint64_t kDefaultBeam = 64;
constexpr uint64_t kV5ProbesPerBeam = 64;
constexpr uint64_t kV5MinProbes = 4;
constexpr uint64_t kV5ProbeWidening = 8;
constexpr uint64_t kMax = UINT64_MAX;

// Fetch sizes grow by multiplication; on overflow they stop at the maximum, where a wrapped value
// would shrink the fetch.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// A hit of the final list, its score on the request's scale.
struct FinalHit {
  NodeId id;
  double score;
  bool from_memtable;
};

// What one route gave for one attempt.
struct RouteAnswer {
  enum class Kind : uint8_t {
    Hits,
    Decline,    // the exact scan answers
    NotNative,  // the index cannot evaluate the terms: the next route runs
    NoRows,     // nothing can pass the equality terms
  };
  Kind kind = Kind::Decline;
  std::vector<ScoredVectorHit> hits;  // best first
  // Set when the hits are known to be all the qualifying entries of the index, so nothing unseen
  // can outrank a row.
  bool exact = false;
  // Ends the retries in run(). Without `exact` it does not vouch for the hits.
  bool exhausted = false;

  static RouteAnswer of(Kind k) { return {k, {}, false, false}; }
};

// Hits collected per NodeId (the better score kept), best first, ties by
// NodeId, at most n.
std::vector<ScoredVectorHit> best_per_node(std::vector<ScoredVectorHit> hits, bool descending,
                                           uint64_t n) {
  // An index may return several entries for one node. The map holds the best score per node, and
  // since its iteration order is arbitrary, the sort must come before the cut to n.
  std::unordered_map<NodeId, float> best;
  for (const ScoredVectorHit& h : hits) {
    auto [it, fresh] = best.emplace(h.node_id, h.score);
    // The same id stands on both sides, so the score alone decides which entry is better.
    if (!fresh && vector_hit_before(h.score, h.node_id, it->second, h.node_id, descending))
      it->second = h.score;
  }
  std::vector<ScoredVectorHit> out;
  out.reserve(best.size());
  for (const auto& [id, score] : best) out.push_back({id, score});
  if (descending)
    sort_vector_hits_reverse(out);
  else
    sort_vector_hits(out);
  if (out.size() > n) out.resize(n);
  return out;
}

// Where the rows of one attempt stop being trustworthy. Entries the index
// did not return rank after its last hit; unless it proved that it returned
// every qualifying entry, a row ranked after that hit (a memtable node) may
// be outranked by one of them, so the walk stops there.
struct Frontier {
  bool bounded = false;
  std::optional<FinalHit> last;  // bounded without a hit: nothing is trusted
};

// Answers one vector query from the index. run() scores the memtable's nodes once, then makes one
// or more attempts: index_hits() picks a route, rescore() replaces quantized scores, and
// final_rows() merges, cuts and filters. What an attempt learns stays in the members for the next
// one: the node cache, the opened base, the candidate set and whether the native route works. The
// object keeps references to the request, reader, parameters, snapshot and index, which must
// outlive it, and the request must have a label.
class IndexVectorSearch {
 public:
  IndexVectorSearch(const VectorQueryRequest& request, SnapshotReads& reads, const Params& params,
                    const Snapshot& snap, const VectorIndexDescriptor& index,
                    std::vector<float> query)
      : request_(request),
        reads_(reads),
        params_(params),
        snap_(snap),
        index_(index),
        label_(*request.label),
        query_(std::move(query)),
        query_value_(RuntimeValue::vector(query_)),
        descending_(request.metric != VectorMetric::Euclidean),
        pool_(SearchWorkspacePool::global()) {
    if (request.filters) {
      for (const VectorFilter& f : *request.filters) {
        SearchQueryFilter term{f.property, {}};
        // One value without a stored form disqualifies the whole term. Dropping just that value
        // would narrow the term: for the values a and b, searching with a alone would lose the
        // nodes that match b.
        bool stored_form = true;
        for (const RuntimeValue& v : f.values) {
          auto stored = to_property_value(v);
          stored_form = stored_form && stored.has_value();
          if (stored) term.values.push_back(std::move(*stored));
        }
        // A term the index cannot hold is left to the filter alone.
        if (stored_form) terms_.push_back(std::move(term));
      }
    }
    native_ = !terms_.empty();
  }

  QueryResult<std::optional<Rows>> run();

 private:
  QueryResult<std::optional<double>> score(const RuntimeValue& stored) const;
  QueryResult<bool> passes(const Row& row) const;
  QueryResult<void> overlay_memtable();
  QueryResult<RouteAnswer> index_hits(uint64_t n, uint64_t beam);
  QueryResult<RouteAnswer> native_route(uint64_t n, uint64_t beam);
  QueryResult<RouteAnswer> candidate_route(uint64_t n, uint64_t beam);
  QueryResult<RouteAnswer> plain_route(uint64_t n, uint64_t beam);
  QueryResult<void> gather_candidates();
  QueryResult<std::shared_ptr<const VectorIndexObject>> legacy_base();
  QueryResult<std::optional<VectorV5SearchResult>> search_v5(const VectorV5Reader& base, uint64_t n,
                                                             uint64_t beam, bool with_terms) const;
  QueryResult<std::vector<FinalHit>> rescore(const std::vector<ScoredVectorHit>& hits,
                                             bool& complete);
  QueryResult<void> cache_nodes(std::span<const NodeId> ids);
  bool before(const FinalHit& a, const FinalHit& b) const;
  QueryResult<Rows> final_rows(std::vector<FinalHit> hits, const Frontier& frontier,
                               bool& complete);

  const VectorQueryRequest& request_;
  SnapshotReads& reads_;
  const Params& params_;
  const Snapshot& snap_;
  const VectorIndexDescriptor& index_;
  const std::string& label_;
  std::vector<float> query_;
  // Built from query_, so it must stay declared after it: members are initialised in declaration
  // order, and the constructor's own argument has been moved from by then.
  RuntimeValue query_value_;
  bool descending_;
  SearchWorkspacePool& pool_;
  std::vector<SearchQueryFilter> terms_;

  std::vector<NodeId> memtable_ids_;  // ascending
  std::vector<FinalHit> memtable_hits_;
  // False once a memtable node could not be looked up. Each attempt starts from this value, so no
  // short answer can then pass as complete.
  bool overlay_complete_ = true;
  // Node values read once per call; a null entry is a node that was not found.
  std::unordered_map<NodeId, std::shared_ptr<const NodeValue>> nodes_;

  // True while the index is asked to evaluate the terms itself. Once it reports that it cannot,
  // this stays false for later attempts.
  bool native_ = false;
  bool candidates_gathered_ = false;
  // Unset means that no term gave a usable id set, so candidates do not restrict the search; an
  // empty set means that no node satisfies the terms.
  std::optional<std::set<NodeId>> candidates_;
  // The outer optional tells whether the base was looked up, the pointer whether a usable one was
  // found. A null pointer is remembered too, so a failed search for a base is not repeated.
  std::optional<std::shared_ptr<const VectorIndexObject>> legacy_;  // opened once
};

QueryResult<std::optional<double>> IndexVectorSearch::score(const RuntimeValue& stored) const {
  auto s = vector_similarity_score(static_cast<uint8_t>(request_.metric), stored, query_value_,
                                   request_.span);
  if (!s) return Unexpected(QueryError::from_eval(std::move(s).error()));
  // An empty result means the pair has no score, which is not an error; callers skip the value or
  // mark their result incomplete.
  if (!*s) return std::optional<double>();
  return std::optional<double>((*s)->score);
}

// Must be called only when the request has a filter. Null and non-boolean results count as not
// passing, as they do in the exact scan.
QueryResult<bool> IndexVectorSearch::passes(const Row& row) const {
  auto pass = evaluate(*request_.filter, row, params_);
  if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
  return pass->is(RuntimeKind::Bool) && pass->as_bool();
}

QueryResult<void> IndexVectorSearch::overlay_memtable() {
  auto entries = snap_.memtable_scan_label_nodes(label_, request_.property);
  if (!entries) return Unexpected(QueryError::from_storage(std::move(entries).error()));
  std::vector<const Snapshot::VectorEntry*> with_vector;
  for (const auto& e : *entries) {
    // Entries without a vector are listed as well: the index may still hold an older vector for
    // such a node, and run() drops index hits by this list.
    memtable_ids_.push_back(e.id);
    if (e.vector) with_vector.push_back(&e);
  }
  std::sort(memtable_ids_.begin(), memtable_ids_.end());
  // Without a filter the vector in the memtable entry is enough to score, so no node value is
  // loaded here.
  if (!request_.filter) {
    for (const auto* e : with_vector) {
      TRY_ASSIGN(auto s, score(RuntimeValue::vector(*e->vector)));
      if (s) memtable_hits_.push_back({e->id, *s, true});
    }
    return {};
  }
  std::vector<NodeId> ids;
  for (size_t start = 0; start < with_vector.size(); start += kNodeChunk) {
    TRY(query_interruption_check());
    const size_t end = std::min(with_vector.size(), start + kNodeChunk);
    ids.clear();
    for (size_t i = start; i < end; ++i) ids.push_back(with_vector[i]->id);
    auto views = reads_.batch_lookup_nodes(label_, ids);
    if (!views) return Unexpected(QueryError::from_storage(std::move(views).error()));
    for (size_t i = start; i < end; ++i) {
      const NodeViewPtr& view = (*views)[i - start];
      // The scan listed this node but the lookup did not find it, so the filter cannot be judged.
      // The node is skipped and the overlay is marked incomplete.
      if (!view) {
        overlay_complete_ = false;
        continue;
      }
      auto node = std::make_shared<const NodeValue>(NodeValue::from_view(*view));
      // Cached so that final_rows() can build the row without a second lookup.
      nodes_[view->id] = node;
      Row row;
      row.insert_or_assign(request_.alias, RuntimeValue::node(node));
      // The filter runs before the vector is scored, and its verdict is final: only nodes that
      // pass enter memtable_hits_, and final_rows() does not ask again.
      TRY_ASSIGN(const bool pass, passes(row));
      if (!pass) continue;
      TRY_ASSIGN(auto s, score(RuntimeValue::vector(*with_vector[i]->vector)));
      if (s) memtable_hits_.push_back({with_vector[i]->id, *s, true});
    }
  }
  return {};
}

// Finds and opens the base object at most once per query. Storage errors return before legacy_ is
// set, so only a settled outcome is remembered.
QueryResult<std::shared_ptr<const VectorIndexObject>> IndexVectorSearch::legacy_base() {
  if (legacy_) return *legacy_;
  auto lookup = load_search_lsm_barrier(snap_, SearchIndexKind::Vector, index_.name);
  if (!lookup) return Unexpected(QueryError::from_storage(std::move(lookup).error()));
  std::shared_ptr<const VectorIndexObject> object;
  const auto& ssts = snap_.manifest().ssts;
  // The position is tested against the list before it is used as an index; an unusable or out of
  // range base leaves the object null, which the routes answer with a decline.
  if (lookup->kind != LegacyBaseLookup::Kind::Unusable && lookup->position < ssts.size()) {
    const SstDescriptor& sst = ssts[lookup->position];
    auto opened = open_vector_index_object(snap_, sst, pool_);
    if (!opened) return Unexpected(QueryError::from_storage(std::move(opened).error()));
    object = std::move(*opened);
    // An object that does not agree with the index descriptor is discarded, so its hits can never
    // stand in for this index.
    if (object && lookup->base &&
        !check_search_index_descriptor(object->v5.get(), sst, *lookup->base))
      object.reset();
  }
  legacy_ = object;
  return object;
}

QueryResult<std::optional<VectorV5SearchResult>> IndexVectorSearch::search_v5(
    const VectorV5Reader& base, uint64_t n, uint64_t beam, bool with_terms) const {
  const uint64_t leaves = std::max<uint64_t>(1, base.footer().pages.size());
  // The beam is turned into pages by dividing by 64 and rounding up, with at least 4 pages and at
  // most as many as exist. A beam of 300 gives 5 probes, which may widen to 40; a beam of 64 gives
  // 1, raised to 4.
  const uint64_t probes = std::min(
      std::max(beam / kV5ProbesPerBeam + (beam % kV5ProbesPerBeam != 0), kV5MinProbes), leaves);
  VectorV5SearchRequest r;
  r.query = query_;
  if (with_terms)
    for (const SearchQueryFilter& t : terms_) r.filters.push_back({t.property, t.values});
  r.k = n;
  r.probe_pages = probes;
  r.max_probe_pages = std::min(sat_mul(kV5ProbeWidening, probes), leaves);
  r.rerank_factor = kVectorBaseRerankFactor;
  auto found = base.search(r, pool_);
  if (!found) {
    // A damaged or vanished base is no answer, not a failed query.
    if (is_search_absent(found.error())) return std::optional<VectorV5SearchResult>();
    return Unexpected(QueryError::from_storage(std::move(found).error()));
  }
  return std::optional(std::move(*found));
}

QueryResult<RouteAnswer> IndexVectorSearch::native_route(uint64_t n, uint64_t beam) {
  using Kind = SearchLsmVectorOutcome::Kind;
  auto lsm = search_vector_v6_segments(snap_, index_.name, query_, terms_, n, beam, pool_);
  if (!lsm) return Unexpected(QueryError::from_storage(std::move(lsm).error()));
  RouteAnswer out = RouteAnswer::of(RouteAnswer::Kind::Hits);
  // The number of entries that were open to the search; compared with the beam below.
  uint64_t searched = 0;               // E
  // The number of entries that satisfy the terms. It stays unset when the index cannot tell, and
  // then the hits cannot be proven exact.
  std::optional<uint64_t> qualifying;  // Q
  switch (lsm->kind) {
    case Kind::NotAuthoritative:
      return RouteAnswer::of(RouteAnswer::Kind::Decline);
    case Kind::FilterNotNative:
      return RouteAnswer::of(RouteAnswer::Kind::NotNative);
    case Kind::Hits:
      out.hits = std::move(lsm->result.hits);
      searched = lsm->result.live_count;
      // The maximum value marks an unknown count and must not be taken for a number of matches.
      if (lsm->result.exact_match_count != kMax) qualifying = lsm->result.exact_match_count;
      break;
    case Kind::NotSearchLsm: {
      TRY_ASSIGN(auto object, legacy_base());
      if (!object) return RouteAnswer::of(RouteAnswer::Kind::Decline);
      if (object->v5) {
        TRY_ASSIGN(auto found, search_v5(*object->v5, n, beam, true));
        if (!found) return RouteAnswer::of(RouteAnswer::Kind::Decline);
        // With a term left unapplied the hits include entries that fail it, so they cannot count
        // as natively filtered. The caller goes on with another route.
        if (found->filters_applied < terms_.size())
          return RouteAnswer::of(RouteAnswer::Kind::NotNative);
        searched = object->v5->footer().point_count;
        // The eligible rows are a total for the index only if every page was probed; after a
        // partial probe they say nothing about the other pages.
        if (found->pages_probed >= object->v5->footer().pages.size())
          qualifying = found->eligible_rows;
        out.hits = best_per_node(std::move(found->hits), descending_, n);
      } else {
        std::vector<VectorGraphFilter> filters;
        for (const SearchQueryFilter& t : terms_) filters.push_back({t.property, t.values});
        auto found = search_vector_graph_segment(*object->graph, query_, n, beam, filters);
        if (!found) return RouteAnswer::of(RouteAnswer::Kind::NotNative);
        searched = object->graph->size();
        qualifying = found->allowed_count;
        out.hits = best_per_node(std::move(found->hits), descending_, n);
      }
      break;
    }
  }
  // Exact needs every qualifying entry among the hits. With 12 qualifying and n at 80, 12 hits are
  // exact, while 11, as when two entries of one node were merged, are not. Zero qualifying entries
  // are exact by themselves.
  out.exact =
      qualifying && (*qualifying == 0 || (*qualifying <= n && out.hits.size() == *qualifying));
  // A beam at least as wide as the number of entries gains nothing from widening, so retries end
  // even if exactness is not proven.
  out.exhausted = out.exact || searched <= beam;
  return out;
}

// Builds a set of node ids from the property indexes for use when the vector index cannot evaluate
// the terms. The ids of a term's values are united, since any one value satisfies it, and the sets
// of different terms are intersected, since all must hold.
QueryResult<void> IndexVectorSearch::gather_candidates() {
  // Set before anything can return, so the work is not repeated in later attempts even when it
  // yields no set.
  candidates_gathered_ = true;
  const uint64_t cap =
      env_u64_or_default(kEnvVectorFilterIdCandidateCap, kDefaultVectorFilterIdCandidateCap);
  if (cap == 0) return {};
  std::optional<std::set<NodeId>> acc;
  for (const SearchQueryFilter& term : terms_) {
    std::set<NodeId> ids;
    bool usable = true;
    for (const Value& value : term.values) {
      // One id past the bound shows that the term holds more than the cap:
      // a lookup cut at the bound could not tell a complete set from a cut one.
      const uint64_t bound = cap - std::min<uint64_t>(cap, ids.size());
      auto found = indexed_node_ids_by_property_value(snap_, label_, term.property, value,
                                                      sat_add(bound, 1));
      if (!found) return Unexpected(QueryError::from_storage(std::move(found).error()));
      if (found->kind != IndexedIds::Kind::Ids) {
        usable = false;
        break;
      }
      ids.insert(found->ids.begin(), found->ids.end());
      if (ids.size() > cap) {
        usable = false;
        break;
      }
    }
    // A term that is too broad or has no usable index is left out. The set then holds more nodes
    // than it could, which costs precision but loses no rows, because the full filter still runs
    // in final_rows().
    if (!usable) continue;
    if (!acc) {
      acc = std::move(ids);
      continue;
    }
    std::set<NodeId> both;
    std::set_intersection(acc->begin(), acc->end(), ids.begin(), ids.end(),
                          std::inserter(both, both.end()));
    acc = std::move(both);
  }
  candidates_ = std::move(acc);
  return {};
}

QueryResult<RouteAnswer> IndexVectorSearch::candidate_route(uint64_t n, uint64_t beam) {
  // This route reads the base alone; deltas would hold versions it misses.
  if (std::holds_alternative<SearchIndexActive>(
          resolve_search_index_state(snap_.manifest(), SearchIndexKind::Vector, index_.name)))
    return RouteAnswer::of(RouteAnswer::Kind::Decline);
  TRY_ASSIGN(auto object, legacy_base());
  // Only a graph base takes an id set here; a v5 base declines and leaves the query to the exact
  // scan.
  if (!object || !object->graph) return RouteAnswer::of(RouteAnswer::Kind::Decline);
  const LoadedVectorGraph& graph = *object->graph;
  RouteAnswer out = RouteAnswer::of(RouteAnswer::Kind::Hits);
  out.hits =
      best_per_node(search_vector_graph(graph, query_, n, beam, *candidates_), descending_, n);
  // Exact only when every candidate came back: with 5 candidates, 5 hits are complete, but 4 may
  // mean that one has no entry in the graph or was not reached.
  out.exact = n >= candidates_->size() && out.hits.size() == candidates_->size();
  out.exhausted = out.exact || graph.size() <= beam;
  return out;
}

// Searches without the terms, so hits that fail the filter still take up places in n. final_rows()
// sorts them out, and run() makes up for the loss by fetching more.
QueryResult<RouteAnswer> IndexVectorSearch::plain_route(uint64_t n, uint64_t beam) {
  using Kind = SearchLsmVectorOutcome::Kind;
  auto lsm = search_vector_v6_segments(snap_, index_.name, query_, {}, n, beam, pool_);
  if (!lsm) return Unexpected(QueryError::from_storage(std::move(lsm).error()));
  RouteAnswer out = RouteAnswer::of(RouteAnswer::Kind::Hits);
  uint64_t searched = 0;
  switch (lsm->kind) {
    case Kind::NotAuthoritative:
    case Kind::FilterNotNative:
      return RouteAnswer::of(RouteAnswer::Kind::Decline);
    case Kind::Hits:
      out.hits = std::move(lsm->result.hits);
      searched = lsm->result.live_count;
      break;
    case Kind::NotSearchLsm: {
      TRY_ASSIGN(auto object, legacy_base());
      if (!object) return RouteAnswer::of(RouteAnswer::Kind::Decline);
      std::vector<ScoredVectorHit> hits;
      if (object->v5) {
        TRY_ASSIGN(auto found, search_v5(*object->v5, n, beam, false));
        if (!found) return RouteAnswer::of(RouteAnswer::Kind::Decline);
        searched = object->v5->footer().point_count;
        hits = std::move(found->hits);
      } else {
        const LoadedVectorGraph& graph = *object->graph;
        searched = graph.size();
        // Want and width are bounded by the graph's size. An empty graph or one of another
        // dimension is not searched and gives no hits; for a non-empty graph that is not exact, so
        // the exact scan ends up answering.
        const uint64_t want = std::min<uint64_t>(n, graph.size());
        if (graph.dimension == query_.size() && want != 0) {
          const uint64_t width = std::min<uint64_t>(std::max(want, beam), graph.size());
          hits = search_vector_graph_unfiltered(graph, query_, want, width);
        }
      }
      out.hits = best_per_node(std::move(hits), descending_, n);
      break;
    }
  }
  // Compared after duplicates were merged, so entries sharing a node make the count fall short and
  // the answer is treated as inexact.
  out.exact = out.hits.size() == searched;
  // Fewer hits than asked for end the retries, but unless they are also exact they still do not
  // prove a short result.
  out.exhausted = out.exact || out.hits.size() < n;
  return out;
}

// Tries the routes from most to least selective: terms evaluated by the index, then a candidate id
// set, then a plain search filtered afterwards. A native route that cannot evaluate the terms
// falls through within the same attempt, whereas a decline is passed up and ends the indexed
// search.
QueryResult<RouteAnswer> IndexVectorSearch::index_hits(uint64_t n, uint64_t beam) {
  if (native_) {
    TRY_ASSIGN(RouteAnswer native, native_route(n, beam));
    if (native.kind != RouteAnswer::Kind::NotNative) return native;
    native_ = false;
  }
  if (!terms_.empty() && !candidates_gathered_) {
    // Must come before the test of candidates_, which this call fills.
    TRY(gather_candidates());
    if (candidates_ && candidates_->empty()) return RouteAnswer::of(RouteAnswer::Kind::NoRows);
  }
  if (candidates_) return candidate_route(n, beam);
  return plain_route(n, beam);
}

// Afterwards each given id has an entry in nodes_, null if the node was not found, so callers can
// index the map without creating new entries. Ids already cached, including the null ones, are not
// read again.
QueryResult<void> IndexVectorSearch::cache_nodes(std::span<const NodeId> ids) {
  std::vector<NodeId> missing;
  for (const NodeId& id : ids)
    if (!nodes_.contains(id)) missing.push_back(id);
  if (missing.empty()) return {};
  auto views = reads_.batch_lookup_nodes(label_, missing);
  if (!views) return Unexpected(QueryError::from_storage(std::move(views).error()));
  for (size_t i = 0; i < missing.size(); ++i) {
    const NodeViewPtr& view = (*views)[i];
    nodes_[missing[i]] =
        view ? std::make_shared<const NodeValue>(NodeValue::from_view(*view)) : nullptr;
  }
  return {};
}

// Replaces the index's approximate scores with scores computed from the stored vectors. The result
// is no longer in rank order, so it relies on the later sort in final_rows().
QueryResult<std::vector<FinalHit>> IndexVectorSearch::rescore(
    const std::vector<ScoredVectorHit>& hits, bool& complete) {
  std::vector<FinalHit> out;
  std::vector<NodeId> ids;
  for (size_t start = 0; start < hits.size(); start += kNodeChunk) {
    TRY(query_interruption_check());
    const size_t end = std::min(hits.size(), start + kNodeChunk);
    ids.clear();
    for (size_t i = start; i < end; ++i) ids.push_back(hits[i].node_id);
    TRY(cache_nodes(ids));
    for (size_t i = start; i < end; ++i) {
      TRY(query_interruption_check());
      const std::shared_ptr<const NodeValue>& node = nodes_[hits[i].node_id];
      std::optional<double> s;
      if (node) {
        auto stored = node->properties.find(request_.property);
        if (stored != node->properties.end() && scorable_vector(stored->second)) {
          TRY_ASSIGN(s, score(stored->second));
        }
      }
      // A hit whose node or vector is gone, or cannot be scored, is dropped. That could hide a
      // row, so the attempt no longer counts as complete.
      if (!s) {
        complete = false;
        continue;
      }
      out.push_back({hits[i].node_id, *s, false});
    }
  }
  return out;
}

bool IndexVectorSearch::before(const FinalHit& a, const FinalHit& b) const {
  // Negated for similarities so that smaller is better for each metric, as in the exact scan.
  // Sorting, the frontier cut and the choice of the worst rescored hit all depend on this one
  // order.
  const auto key = [&](double score) { return descending_ ? -score : score; };
  auto c = std::strong_order(key(a.score), key(b.score));
  if (c != std::strong_ordering::equal) return c == std::strong_ordering::less;
  return a.id < b.id;
}

QueryResult<Rows> IndexVectorSearch::final_rows(std::vector<FinalHit> hits,
                                                const Frontier& frontier, bool& complete) {
  std::sort(hits.begin(), hits.end(),
            [&](const FinalHit& a, const FinalHit& b) { return before(a, b); });
  if (frontier.bounded) {
    auto trusted = hits.begin();
    if (frontier.last) {
      // In the sorted list the hits that do not rank after the frontier form a prefix, as
      // partition_point requires, and the frontier hit itself is kept. With similarities and a
      // last hit of 0.7, a memtable node at 0.8 stays and one at 0.6 is cut.
      trusted = std::partition_point(hits.begin(), hits.end(),
                                     [&](const FinalHit& h) { return !before(*frontier.last, h); });
    }
    // A bounded frontier without a last hit leaves `trusted` at the beginning, so the whole list
    // is erased.
    hits.erase(trusted, hits.end());
  }
  Rows rows;
  std::vector<NodeId> ids;
  // The walk goes in rank order and stops at k rows, so nodes ranked lower are neither filtered
  // nor, beyond the current chunk, loaded.
  for (size_t start = 0; start < hits.size() && rows.size() < request_.k; start += kNodeChunk) {
    TRY(query_interruption_check());
    const size_t end = std::min(hits.size(), start + kNodeChunk);
    ids.clear();
    for (size_t i = start; i < end; ++i) ids.push_back(hits[i].id);
    TRY(cache_nodes(ids));
    for (size_t i = start; i < end && rows.size() < request_.k; ++i) {
      TRY(query_interruption_check());
      const std::shared_ptr<const NodeValue>& node = nodes_[hits[i].id];
      // The index knows a node that the snapshot does not return. Its place stays empty and the
      // attempt loses its claim to be complete.
      if (!node) {
        complete = false;
        continue;
      }
      Row row;
      row.insert_or_assign(request_.alias, RuntimeValue::node(node));
      row.insert_or_assign(request_.score_alias, RuntimeValue::floating(hits[i].score));
      // The memtable's nodes passed the filter before they were scored.
      if (request_.filter && !hits[i].from_memtable) {
        TRY_ASSIGN(const bool pass, passes(row));
        if (!pass) continue;
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Returns rows when the index can answer and an empty optional when the exact scan must. The
// memtable is read once, before the loop; the attempts then differ only in how much they fetch.
QueryResult<std::optional<Rows>> IndexVectorSearch::run() {
  // No node can equal one of zero values, so the query ends before anything is read.
  for (const SearchQueryFilter& t : terms_)
    if (t.values.empty()) return std::optional(Rows{});
  TRY(overlay_memtable());
  const bool quantized = index_.quantization == VectorQuantization::Int8;
  const uint64_t k = request_.k;
  const uint64_t m = memtable_ids_.size();
  // A filter can reject any share of the hits, hence up to four attempts with factors 8, 32, 128
  // and 512. Without a filter a single attempt decides, with a factor of 4 for quantized indexes
  // so that rescoring has a choice.
  const int attempts = request_.filter ? 4 : 1;
  uint64_t factor = request_.filter ? 8 : (quantized ? 4 : 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The memtable's size is added because up to that many index hits may be shadowed and removed.
    // With k 10, a filter and 5 memtable nodes, the fetches are 85, 325, 1285 and 5125.
    const uint64_t n = std::max(k, sat_add(sat_mul(k, factor), m));
    // The beam is never narrower than the fetch; a larger `ef` widens it and a smaller one has no
    // effect.
    const uint64_t beam = std::max(n, request_.ef.value_or(kDefaultBeam));
    bool complete = overlay_complete_;
    TRY_ASSIGN(RouteAnswer found, index_hits(n, beam));
    if (found.kind == RouteAnswer::Kind::NoRows) return std::optional(Rows{});
    if (found.kind != RouteAnswer::Kind::Hits) return std::optional<Rows>();
    // The memtable's version of a node wins over whatever the index holds.
    Frontier frontier{!found.exact, std::nullopt};
    // Taken before shadowed hits are erased: how far the index has ranked is shown by its own last
    // hit, even if the memtable replaces that node. Quantized scores are on another scale, so for
    // them the bound is set after rescoring.
    if (!quantized && !found.hits.empty())
      frontier.last = FinalHit{found.hits.back().node_id, found.hits.back().score, false};
    // Removed by id, whether or not the memtable's version has a vector or passes the filter. The
    // binary search needs memtable_ids_ to be sorted, which overlay_memtable() sees to.
    std::erase_if(found.hits, [&](const ScoredVectorHit& h) {
      return std::binary_search(memtable_ids_.begin(), memtable_ids_.end(), h.node_id);
    });
    std::vector<FinalHit> hits;
    if (quantized) {
      TRY_ASSIGN(hits, rescore(found.hits, complete));
      // The index ranked by its int8 scores: the worst exact score of its
      // hits is the nearest bound on the exact scale.
      for (const FinalHit& h : hits)
        if (!frontier.last || before(*frontier.last, h)) frontier.last = h;
    } else {
      hits.reserve(found.hits.size() + memtable_hits_.size());
      for (const ScoredVectorHit& h : found.hits) hits.push_back({h.node_id, h.score, false});
    }
    hits.insert(hits.end(), memtable_hits_.begin(), memtable_hits_.end());
    TRY_ASSIGN(Rows rows, final_rows(std::move(hits), frontier, complete));
    // k rows are enough because the frontier has already cut the uncertain ones. Fewer are
    // returned only if the index was exact and no node was missed: then 3 rows for a k of 10 are
    // the full answer.
    if (rows.size() >= k || (found.exact && complete)) return std::optional(std::move(rows));
    if (found.exhausted) break;
    factor = sat_mul(factor, 4);
  }
  return std::optional<Rows>();
}

}  // namespace

// Decides whether the index may be used for this request at all. Each refusal is an empty
// optional, which sends the caller to the exact scan and is not an error.
QueryResult<std::optional<Rows>> vector_search_with_index(const VectorQueryRequest& request,
                                                          SnapshotReads& reads,
                                                          const Params& params) {
  const Snapshot* snap = reads.storage_snapshot();
  if (!snap || !request.label) return std::optional<Rows>();
  const VectorIndexDescriptor* index = nullptr;
  for (const VectorIndexDescriptor& d : snap->manifest().vector_indexes) {
    // Label, property and metric must all agree, as an index built for another metric ranks its
    // entries differently.
    if (d.label == *request.label && d.property == request.property && d.metric == request.metric) {
      index = &d;
      break;
    }
  }
  if (!index || vector_index_needs_fallback(snap->manifest_view(), index->name))
    return std::optional<Rows>();
  // A plain list (as the plan operator may pass) is left to the exact scan.
  if (!request.query.is(RuntimeKind::Vector) && !request.query.is(RuntimeKind::Vector8))
    return std::optional<Rows>();
  auto query = read_query_vector(request.query);
  // A query of another length cannot be compared with the indexed vectors, so it is left to the
  // exact scan.
  if (!query || query->size() != index->dim) return std::optional<Rows>();
  // Cosine similarity is undefined for a vector of length zero, so the index is not asked to rank
  // by it.
  if (request.metric == VectorMetric::Cosine &&
      std::all_of(query->begin(), query->end(), [](float x) { return x == 0.0f; }))
    return std::optional<Rows>();
  IndexVectorSearch search(request, reads, params, *snap, *index, std::move(*query));
  return search.run();
}

}  // namespace tavrin
