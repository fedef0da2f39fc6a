#include <algorithm>
#include <limits>
#include <map>

#include "query/exec/expr.h"
#include "query/procedures/search.h"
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

uint64_t add_saturating(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
uint64_t mul_saturating(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// The statistics of pass 1.
struct Corpus {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::map<std::string, uint64_t, std::less<>> document_frequency;  // scoring terms
  // One per prefix (same order): the 64 smallest matching terms.
  std::vector<std::map<std::string, uint64_t, std::less<>>> expansions;
};

// Adds `token` to the expansion map of one prefix, keeping the 64 smallest
// terms: a term evicted (or ignored) once is never smaller than the map's
// greatest later on, so each kept count is the term's exact frequency.
void expand(std::map<std::string, uint64_t, std::less<>>& map, const std::string& token) {
  auto it = map.find(token);
  if (it != map.end()) {
    it->second = add_saturating(it->second, 1);
  } else if (map.size() < kPrefixExpansionTerms) {
    map.emplace(token, 1);
  } else if (token < std::prev(map.end())->first) {
    map.erase(std::prev(map.end()));
    map.emplace(token, 1);
  }
}

void count_document_terms(const ExactTextDocument& doc, const TextQuery& query, Corpus& corpus) {
  corpus.documents = add_saturating(corpus.documents, 1);
  corpus.total_length = add_saturating(corpus.total_length, doc.length);
  for (auto& [term, df] : corpus.document_frequency) {
    if (doc.term_frequencies.contains(term)) df = add_saturating(df, 1);
  }
  for (size_t p = 0; p < query.prefixes.size(); ++p) {
    const std::string& prefix = query.prefixes[p];
    // Tokens starting with `prefix` sort together, from the prefix itself on.
    for (auto it = doc.term_frequencies.lower_bound(prefix);
         it != doc.term_frequencies.end() && it->first.starts_with(prefix); ++it) {
      expand(corpus.expansions[p], it->first);
    }
  }
}

// Visits every node of the label with `visit` (document order of the scan),
// running the interruption check every 4096 nodes.
template <class Visit>
QueryResult<void> visit_documents(const ExactTextRequest& request,
                                  const std::vector<std::string>& projection, SnapshotReads& reads,
                                  Visit visit) {
  auto nodes = reads.scan_label(request.label, {}, projection);
  if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
  uint64_t counter = 0;
  for (const auto& view : *nodes) {
    if (++counter == kCheckEveryDocuments) {
      counter = 0;
      TRY(query_interruption_check());
    }
    TRY(visit(view));
  }
  return {};
}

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

QueryResult<Hits> exact_full_text_search(const ExactTextRequest& request, SnapshotReads& reads,
                                         const ExactTextResources& resources) {
  const TextQuery& query = request.query;
  if ((request.k && *request.k == 0) || query.empty()) return Hits{};
  const Env& env = *resources.env;
  const uint64_t cap = search_max_result_bytes(env) / kExactHitBytes;
  const uint64_t limit = request.k ? *request.k : add_saturating(cap, 1);
  const uint64_t doc_limit = bm25_max_document_bytes(env);
  const uint64_t reserve = add_saturating(mul_saturating(kExactHitBytes, limit),
                                          mul_saturating(kExactDocumentWorkspaceFactor, doc_limit));
  SearchWorkspacePool& pool = resources.pool ? *resources.pool : SearchWorkspacePool::global(env);
  auto lease = pool.acquire(kExactFallbackLabel, reserve);
  if (!lease) return Unexpected(QueryError::from_storage(std::move(lease).error()));

  std::vector<std::string> projection = request.properties;
  if (request.filter) {
    projection.insert(projection.end(), request.filter->properties.begin(),
                      request.filter->properties.end());
  }
  projection = sorted_unique(std::move(projection));

  Corpus corpus;
  for (const auto& term : query.terms) corpus.document_frequency.emplace(term, 0);
  for (const auto& phrase : query.phrases)
    for (const auto& token : phrase) corpus.document_frequency.emplace(token, 0);
  corpus.expansions.resize(query.prefixes.size());

  const std::vector<CompiledPhrase> no_phrases;
  TRY(visit_documents(request, projection, reads, [&](const NodeView& view) -> QueryResult<void> {
    TRY_ASSIGN(auto doc, exact_full_text_document(view.properties, request.properties, doc_limit,
                                                  no_phrases));
    if (doc) count_document_terms(*doc, query, corpus);
    return {};
  }));

  const double avgdl = bm25_avgdl(corpus.documents, corpus.total_length);
  std::map<std::string, double, std::less<>> idf;
  for (const auto& [term, df] : corpus.document_frequency)
    idf.emplace(term, bm25_idf(corpus.documents, df));
  for (const auto& expansion : corpus.expansions)
    for (const auto& [term, df] : expansion) idf.emplace(term, bm25_idf(corpus.documents, df));

  const std::vector<CompiledPhrase> phrases = compile_phrases(query.phrases);
  const uint64_t prune_at = mul_saturating(2, limit);
  Hits hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  TRY(visit_documents(request, projection, reads, [&](const NodeView& view) -> QueryResult<void> {
    if (request.filter) {
      Row row;
      row.insert_or_assign(kFilterVariable, RuntimeValue::node(NodeValue::from_view(view)));
      auto pass = evaluate(*request.filter->expr, row, *request.filter->params);
      if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
      if (!pass->is(RuntimeKind::Bool) || !pass->as_bool()) return {};
    }
    TRY_ASSIGN(auto doc,
               exact_full_text_document(view.properties, request.properties, doc_limit, phrases));
    if (!doc || !doc->phrases_matched) return {};
    double score = 0;
    for (const auto& [term, weight] : idf) {
      auto tf = doc->term_frequencies.find(term);
      if (tf == doc->term_frequencies.end() || tf->second == 0) continue;
      score += bm25_weight(weight, tf->second, doc->length, avgdl);
    }
    if (!(score > 0)) return {};
    hits.push_back(SearchHit{view.id, score});
    if (hits.size() >= prune_at) prune(hits, limit);
    return {};
  }));
  prune(hits, limit);
  if (!request.k && hits.size() > cap) {
    return Unexpected(QueryError::from_storage(StorageError::search_result_limit_exceeded(
        kFullTextKind, mul_saturating(add_saturating(cap, 1), kExactHitBytes),
        search_max_result_bytes(env))));
  }
  return hits;
}

QueryResult<Hits> execute_text_search(std::string_view label, std::string_view query_text,
                                      std::vector<std::string> properties,
                                      std::optional<uint64_t> k, SnapshotReads& reads) {
  ExactTextRequest request{std::string(label), sorted_unique(std::move(properties)),
                           parse_text_query(query_text), k, std::nullopt};
  if (request.query.empty()) return Hits{};
  // No text index can be read through the query path yet: every search is
  // answered from the stored properties, which is exact for the snapshot.
  return exact_full_text_search(request, reads);
}

QueryResult<Hits> execute_filtered_text_search(const TextFilter& filter, std::string_view label,
                                               std::vector<std::string> properties,
                                               std::string_view query_text, uint64_t k,
                                               SnapshotReads& reads) {
  ExactTextRequest request{std::string(label), sorted_unique(std::move(properties)),
                           parse_text_query(query_text), k, filter};
  if (request.query.empty() || k == 0) return Hits{};
  return exact_full_text_search(request, reads);
}

}  // namespace tavrin
