/*
 * Answers full-text queries, with or without a filter, as ranked hits. A query goes first to a
 * text index over exactly the same label and properties; where there is none, or it declines, the
 * exact search reads the label's nodes twice, once for corpus statistics and once to score with
 * BM25. The filtered entry point takes a window of hits from the index, checks their nodes against
 * the filter and widens the window until it has k hits, the index runs out or the cap is met. When
 * the index's answer cannot be relied on, the exact search starts afresh.
 */
#include <algorithm>
#include <limits>
#include <map>

#include "query/exec/expr.h"
#include "query/procedures/search.h"
#include "storage/read/snapshot.h"
#include "storage/search/read/label_documents.h"
#include "storage/search/read/legacy_text_search.h"
#include "storage/search/read/read_common.h"
#include "storage/search/read/text_query.h"
#include "storage/settings.h"
#include "storage/text/exact_fallback.h"
#include "storage/text/term_match.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;
using Hits = std::vector<SearchHit>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCheckEveryDocuments = 4096;
const char* const kFullTextKind = "full-text";

// Comparing b with kMax - a detects the overflow without performing it; a sum that wrapped would
// turn a huge limit into a tiny one.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
uint64_t mul_saturating(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// The statistics of pass 1.
struct Corpus {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::vector<uint64_t> document_frequency;  // per scoring term, in the counter's order
  // One per prefix (same order): the 64 smallest matching terms.
  std::vector<std::map<std::string, uint64_t, std::less<>>> expansions;
};

// Adds `token` to the expansion map of one prefix, keeping the 64 smallest
// terms: a term evicted (or ignored) once is never smaller than the map's
// greatest later on, so each kept count is the term's exact frequency.
void expand(std::map<std::string, uint64_t, std::less<>>& map, std::string_view token) {
  auto it = map.find(token);
  if (it != map.end()) {
    it->second = add_saturating(it->second, 1);
  } else if (map.size() < kPrefixExpansionTerms) {
    map.emplace(std::string(token), 1);
  } else if (token < std::prev(map.end())->first) {
    map.erase(std::prev(map.end()));
    map.emplace(std::string(token), 1);
  }
}

void count_document_terms(const QueryTermCounter& doc, Corpus& corpus) {
  corpus.documents = add_saturating(corpus.documents, 1);
  corpus.total_length = add_saturating(corpus.total_length, doc.length());
  const std::vector<uint32_t>& tf = doc.term_frequencies();
  // A document counts once per term however often the term occurs in it, because this is document
  // frequency and not term frequency. The index i is shared by the counter and document_frequency,
  // so both must be built from the same term list.
  for (size_t i = 0; i < tf.size(); ++i)
    if (tf[i] != 0) corpus.document_frequency[i] = add_saturating(corpus.document_frequency[i], 1);
  doc.for_each_prefix_token(
      [&](size_t p, std::string_view token, uint32_t) { expand(corpus.expansions[p], token); });
}

// The terms a query scores with: its terms and phrase tokens, sorted and
// distinct.
std::vector<std::string> scoring_terms(const TextQuery& query) {
  std::vector<std::string> terms = query.terms;
  for (const auto& phrase : query.phrases) terms.insert(terms.end(), phrase.begin(), phrase.end());
  return sorted_unique(std::move(terms));
}

// Visits every node of the label with `visit`, running the interruption
// check every 4096 nodes. Where each node lives in exactly one node SST and
// none in memory, the SSTs are read one at a time, so a pass holds one
// batch of the label, never all of it; otherwise the label scan merges
// every source.
template <class Visit>
QueryResult<void> visit_documents(const ExactTextRequest& request,
                                  const std::vector<std::string>& projection, SnapshotReads& reads,
                                  Visit visit) {
  uint64_t counter = 0;
  auto each = [&](const NodeView& view) -> QueryResult<void> {
    if (++counter == kCheckEveryDocuments) {
      counter = 0;
      TRY(query_interruption_check());
    }
    return visit(view);
  };
  if (const Snapshot* snap = reads.storage_snapshot()) {
    if (auto ssts = node_ssts_for_label(*snap, request.label)) {
      std::optional<QueryError> failed;
      auto read = read_label_nodes(*snap, request.label, *ssts,
                                   NameSet(projection.begin(), projection.end()),
                                   [&](NodeView& view) -> StorageResult<bool> {
                                     // The reader's callback can only report storage errors, so a
                                     // query error from the visitor is parked in `failed` and
                                     // false asks the read to stop. `failed` is tested before the
                                     // read's own result so that the visitor's error is the one
                                     // reported.
                                     auto done = each(view);
                                     if (done) return true;
                                     failed = std::move(done).error();
                                     return false;
                                   });
      if (failed) return Unexpected(std::move(*failed));
      if (!read) return Unexpected(QueryError::from_storage(std::move(read).error()));
      return {};
    }
  }
  auto nodes = reads.scan_label(request.label, {}, projection);
  if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
  for (const auto& view : *nodes) TRY(each(view));
  return {};
}

// Relies on sort_scored_hits putting the best hits first; everything behind the first `limit` is
// dropped.
void prune(Hits& hits, uint64_t limit) {
  sort_scored_hits(hits);
  if (hits.size() > limit) hits.erase(hits.begin() + static_cast<ptrdiff_t>(limit), hits.end());
}

}  // namespace

std::vector<std::string> sorted_unique(std::vector<std::string> properties) {
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  return properties;
}

// Works in two passes over the same nodes with the same projection. The first collects document
// count, total length, document frequencies and prefix expansions; the second needs all of them to
// weight a term, so no score can be computed before the first has ended. Memory is bounded by
// keeping fewer than about twice `limit` hits at a time.
QueryResult<Hits> exact_full_text_search(const ExactTextRequest& request, SnapshotReads& reads,
                                         const ExactTextResources& resources) {
  const TextQuery& query = request.query;
  // An absent k means unlimited and goes on, while a k of zero asks for nothing and costs no scan.
  if ((request.k && *request.k == 0) || query.empty()) return Hits{};
  count_search_fallback(kFallbackExactFullText);
  const Env& env = *resources.env;
  const uint64_t cap = search_max_result_bytes(env) / kExactHitBytes;
  // Without a k, one hit more than the result may hold is kept, so that a result of exactly `cap`
  // hits can be told from one that is too large.
  const uint64_t limit = request.k ? *request.k : add_saturating(cap, 1);
  const uint64_t doc_limit = bm25_max_document_bytes(env);
  // The workspace is claimed before any node is read, so a refused lease costs no scan. The sums
  // saturate, since a wrapped value would reserve far too little.
  const uint64_t reserve = add_saturating(mul_saturating(kExactHitBytes, limit),
                                          mul_saturating(kExactDocumentWorkspaceFactor, doc_limit));
  SearchWorkspacePool& pool = resources.pool ? *resources.pool : SearchWorkspacePool::global(env);
  auto lease = pool.acquire(kExactFallbackLabel, reserve);
  if (!lease) return Unexpected(QueryError::from_storage(std::move(lease).error()));

  // The filter is evaluated on the projected node, so its properties must be loaded along with the
  // searched ones. Only request.properties are counted as text.
  std::vector<std::string> projection = request.properties;
  if (request.filter) {
    projection.insert(projection.end(), request.filter->properties.begin(),
                      request.filter->properties.end());
  }
  projection = sorted_unique(std::move(projection));

  Corpus corpus;
  std::vector<std::string> scoring = scoring_terms(query);
  {
    // The block ends this counter before the scoring terms are moved into the idf map below.
    QueryTermCounter counter(scoring, query.prefixes);
    corpus.document_frequency.assign(scoring.size(), 0);
    corpus.expansions.resize(query.prefixes.size());
    // Phrases and the filter play no part in this pass: the statistics describe every counted
    // document of the label, so a filter changes which hits are returned but not how they score.
    const std::vector<CompiledPhrase> no_phrases;
    TRY(visit_documents(request, projection, reads, [&](const NodeView& view) -> QueryResult<void> {
      TRY_ASSIGN(bool counted,
                 counter.count(view.properties, request.properties, doc_limit, no_phrases));
      if (counted) count_document_terms(counter, corpus);
      return {};
    }));
  }

  // Every term that scores with its idf, in term order: the order the
  // scores are summed in. An expansion repeating a scoring term has the
  // same frequency.
  const double avgdl = bm25_avgdl(corpus.documents, corpus.total_length);
  std::map<std::string, double, std::less<>> idf;
  for (size_t i = 0; i < scoring.size(); ++i)
    idf.emplace(std::move(scoring[i]), bm25_idf(corpus.documents, corpus.document_frequency[i]));
  // emplace keeps an existing entry, so a term that was both typed and reached through a prefix is
  // weighted once.
  for (const auto& expansion : corpus.expansions)
    for (const auto& [term, df] : expansion) idf.emplace(term, bm25_idf(corpus.documents, df));
  std::vector<std::string> terms;
  std::vector<double> weights;
  terms.reserve(idf.size());
  weights.reserve(idf.size());
  // Names and weights are split into parallel vectors in the map's order. The second counter is
  // built from these names, which is what lets weights[i] go with tf[i] below.
  for (auto& [term, weight] : idf) {
    terms.push_back(term);
    weights.push_back(weight);
  }
  QueryTermCounter counter(std::move(terms), {});

  const std::vector<CompiledPhrase> phrases = compile_phrases(query.phrases);
  // Pruning waits for twice the limit so that each sort discards at least `limit` hits: with k 10
  // the list is cut from 20 to 10, instead of being sorted for every new hit.
  const uint64_t prune_at = mul_saturating(2, limit);
  Hits hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  TRY(visit_documents(request, projection, reads, [&](const NodeView& view) -> QueryResult<void> {
    if (request.filter) {
      Row row;
      row.insert_or_assign(kFilterVariable, RuntimeValue::node(NodeValue::from_view(view)));
      auto pass = evaluate(*request.filter->expr, row, *request.filter->params);
      if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
      // Only a boolean true passes; null or a value of another kind drops the node without an
      // error. The test runs before the text is counted, so rejected nodes cost no counting.
      if (!pass->is(RuntimeKind::Bool) || !pass->as_bool()) return {};
    }
    TRY_ASSIGN(bool counted,
               counter.count(view.properties, request.properties, doc_limit, phrases));
    if (!counted || !counter.phrases_matched()) return {};
    const std::vector<uint32_t>& tf = counter.term_frequencies();
    double score = 0;
    for (size_t i = 0; i < tf.size(); ++i) {
      if (tf[i] != 0) score += bm25_weight(weights[i], tf[i], counter.length(), avgdl);
    }
    // Written as a negation so that a NaN score is dropped as well as zero and negative ones.
    if (!(score > 0)) return {};
    hits.push_back(SearchHit{view.id, score});
    if (hits.size() >= prune_at) prune(hits, limit);
    return {};
  }));
  prune(hits, limit);
  // Reached only without a k. More than `cap` hits is an error and not a silent cut, because the
  // caller asked for all of them.
  if (!request.k && hits.size() > cap) {
    return Unexpected(QueryError::from_storage(StorageError::search_result_limit_exceeded(
        kFullTextKind, mul_saturating(add_saturating(cap, 1), kExactHitBytes),
        search_max_result_bytes(env))));
  }
  return hits;
}

namespace {

// The first text index over exactly the label and the (sorted, unique)
// properties, or null.
const TextIndexDescriptor* find_text_index(const Snapshot& snap, std::string_view label,
                                           const std::vector<std::string>& properties) {
  // The returned pointer refers into the snapshot's manifest, so it must not be used after the
  // snapshot is gone.
  for (const TextIndexDescriptor& d : snap.manifest().text_indexes)
    if (d.matches(label, properties)) return &d;
  return nullptr;
}

// One ranking of the index: its hits, or nullopt when it declines.
using Ranking = std::optional<std::vector<SearchHit>>;

QueryResult<Ranking> index_ranking(std::optional<uint64_t> k, const Snapshot& snap,
                                   const TextIndexDescriptor& index, std::string_view label,
                                   const TextQuery& query) {
  auto found = search_text_v3_base(k, snap, index.name, label, query);
  if (!found) return Unexpected(QueryError::from_storage(std::move(found).error()));
  return std::move(*found);
}

// The ranking with the equality terms evaluated by the index itself;
// declines when an unflushed write gives a node the label (the index could
// not know whether it passes) or the index cannot evaluate the terms.
QueryResult<Ranking> native_ranking(uint64_t k, const Snapshot& snap,
                                    const TextIndexDescriptor& index, std::string_view label,
                                    const TextQuery& query,
                                    std::span<const SearchQueryFilter> terms) {
  auto excluded = legacy_text_exclusions(snap, label);
  if (!excluded) return Unexpected(QueryError::from_storage(std::move(excluded).error()));
  if (!*excluded) return Ranking();
  auto found = search_text_v4_segments(k, snap, index.name, query, terms, **excluded);
  if (!found) return Unexpected(QueryError::from_storage(std::move(found).error()));
  if (found->kind != SearchLsmTextOutcome::Kind::Hits) return Ranking();
  return Ranking(std::move(found->hits));
}

// Hits are looked up and filtered in groups of this size, so a search that finds its k hits early
// does not load the rest of the window.
constexpr size_t kFilterBatch = 256;

}  // namespace

// Entry i of the result belongs to hits[i], and a null entry means the node was not found. The
// filtered search depends on both.
QueryResult<std::vector<NodeViewPtr>> lookup_hit_nodes(SnapshotReads& reads, std::string_view label,
                                                       std::span<const SearchHit> hits) {
  TRY(query_interruption_check());
  std::vector<NodeId> ids;
  ids.reserve(hits.size());
  for (const SearchHit& h : hits) ids.push_back(h.node);
  auto nodes = reads.batch_lookup_nodes(label, ids);
  if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
  return std::move(*nodes);
}

uint64_t first_text_filter_window(uint64_t k, uint64_t cap) {
  // From 2^61 on, 8 * k would wrap around 64 bits, so the cap is used directly. Otherwise a k of
  // 10 under a cap of 10000 gives a first window of 80.
  if (k >= (uint64_t{1} << 61)) return cap;
  return std::min(8 * k, cap);
}

uint64_t next_text_filter_window(uint64_t fetch, uint64_t cap) {
  // The same guard for a factor of four. Starting from 80 with a cap of 10000, the windows are
  // 320, 1280, 5120 and then 10000.
  if (fetch >= (uint64_t{1} << 62)) return cap;
  return std::min(4 * fetch, cap);
}

QueryResult<Hits> execute_text_search(std::string_view label, std::string_view query_text,
                                      std::vector<std::string> properties,
                                      std::optional<uint64_t> k, SnapshotReads& reads) {
  // The properties are sorted and made unique here because the index lookup compares them as a set
  // in that form; the order the caller wrote them in does not matter.
  ExactTextRequest request{std::string(label), sorted_unique(std::move(properties)),
                           parse_text_query(query_text), k, std::nullopt};
  if (request.query.empty()) return Hits{};
  if (const Snapshot* snap = reads.storage_snapshot()) {
    if (const TextIndexDescriptor* index = find_text_index(*snap, label, request.properties)) {
      TRY_ASSIGN(Ranking ranked, index_ranking(k, *snap, *index, label, request.query));
      // An empty ranking is still an answer and is returned; only a declined one goes on to the
      // exact search.
      if (ranked) return std::move(*ranked);
    }
  }
  return exact_full_text_search(request, reads);
}

QueryResult<Hits> execute_filtered_text_search(const TextFilter& filter, std::string_view label,
                                               std::vector<std::string> properties,
                                               std::string_view query_text, uint64_t k,
                                               SnapshotReads& reads) {
  ExactTextRequest request{std::string(label), sorted_unique(std::move(properties)),
                           parse_text_query(query_text), k, filter};
  if (request.query.empty() || k == 0) return Hits{};
  const Snapshot* snap = reads.storage_snapshot();
  const TextIndexDescriptor* index =
      snap ? find_text_index(*snap, label, request.properties) : nullptr;
  const uint64_t cap =
      env_u64_or_default(kEnvHybridTextFilterCandidateCap, kDefaultHybridTextFilterCandidateCap);
  // A window may not exceed the cap, so with a cap below k the index could never supply enough
  // hits.
  if (!index || cap < k) return exact_full_text_search(request, reads);

  std::vector<SearchQueryFilter> terms;
  for (const auto& [property, values] : filter.equality_terms)
    terms.push_back(SearchQueryFilter{property, values});
  // Without equality terms there is nothing for the index to evaluate, and its plain ranking is
  // filtered here.
  bool native = !terms.empty();
  uint64_t fetch = first_text_filter_window(k, cap);
  uint64_t processed = 0;
  Hits kept;
  kept.reserve(static_cast<size_t>(std::min<uint64_t>(k, 64)));
  for (;;) {
    Ranking ranked;
    if (native) {
      TRY_ASSIGN(ranked, native_ranking(fetch, *snap, *index, label, request.query, terms));
      // Switching to the plain ranking is possible only before any hit has been examined. Later,
      // `processed` and `kept` refer to positions in the native ranking, which do not carry over,
      // so a decline then leaves the loop for the exact search.
      if (!ranked && processed == 0) {
        native = false;
        continue;
      }
    } else {
      TRY_ASSIGN(ranked, index_ranking(fetch, *snap, *index, label, request.query));
    }
    // A ranking shorter than the hits already examined means the index
    // changed its mind: only the exact search can answer.
    if (!ranked || ranked->size() < processed) break;
    const std::vector<SearchHit>& hits = *ranked;
    // Each wider ranking is taken to begin with the hits already examined, so the walk resumes
    // behind them and `kept` carries over.
    for (size_t start = processed; start < hits.size(); start += kFilterBatch) {
      const size_t end = std::min(hits.size(), start + kFilterBatch);
      TRY_ASSIGN(auto views,
                 lookup_hit_nodes(reads, label, std::span(hits).subspan(start, end - start)));
      for (size_t i = start; i < end; ++i) {
        const NodeViewPtr& view = views[i - start];
        // A hit whose node is gone: the index is stale for this snapshot.
        if (!view) return exact_full_text_search(request, reads);
        Row row;
        row.insert_or_assign(kFilterVariable, RuntimeValue::node(NodeValue::from_view(*view)));
        // The whole filter runs even on a native ranking, since the equality terms need not cover
        // all of it.
        auto pass = evaluate(*filter.expr, row, *filter.params);
        if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
        if (!pass->is(RuntimeKind::Bool) || !pass->as_bool()) continue;
        kept.push_back(hits[i]);
        if (kept.size() == k) return kept;
      }
    }
    // The order of these steps matters. A ranking shorter than its window is complete, so fewer
    // than k hits are a valid answer even at the cap; a full window at the cap proves nothing, and
    // the exact search decides.
    processed = hits.size();
    if (hits.size() < fetch) return kept;  // the index has no more
    if (fetch >= cap) break;
    fetch = next_text_filter_window(fetch, cap);
  }
  return exact_full_text_search(request, reads);
}

}  // namespace tavrin
