// The search procedures: search.vector, search.bm25, search.hybrid and
// db.index.vector.queryNodes (their front end in search.cpp), the vector
// query that also answers the executor's VectorSearch operator
// (search_vector.cpp), BM25 full-text search (search_text.cpp) and the
// fusion of a dense and a sparse hit list (search_fusion.cpp).
//
// Every search returns hits ordered best first: by score (descending where
// higher is better), equal scores by NodeId ascending. Errors a procedure
// raises itself are Eval errors with an empty span carrying the messages
// below; a storage Timeout becomes the query timeout error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/vector_metric.h"
#include "query/exec/runtime_value.h"
#include "query/exec/vector_search.h"
#include "query/parser/expr.h"
#include "query/procedures/filter_map.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/text/bm25.h"
#include "storage/text/text_query.h"

namespace tavrin {

// ---- messages (procedure name or option name in the placeholders) ----

inline constexpr std::string_view kSearchUnknownProcedure =
    "unknown procedure `search.{}` (supported: search.bm25, search.vector, search.hybrid)";
inline constexpr std::string_view kSearchOneMap = "{} requires one map argument";
inline constexpr std::string_view kSearchExpectsMap = "{} expects a single map argument";
// Procedure, the first unknown key, the allowed options joined by ", ".
inline constexpr std::string_view kSearchUnknownOption =
    "{} does not recognise the option `{}`; allowed options: {}";
inline constexpr std::string_view kSearchMetricNotString = "`metric` must be a string";
inline constexpr std::string_view kSearchUnknownMetric =
    "unknown metric `{}` (cosine|dot|euclidean)";
inline constexpr std::string_view kSearchNonFiniteQuery =
    "vector query contains a non-finite component (NaN or infinity)";

inline constexpr std::string_view kVectorLabel = "search.vector requires a `label` string";
inline constexpr std::string_view kVectorProperty = "search.vector requires a `property` string";
inline constexpr std::string_view kVectorQuery =
    "search.vector requires a `query` vector (list or vector())";
inline constexpr std::string_view kVectorK = "search.vector `k` must be a non-negative integer";
inline constexpr std::string_view kVectorEf = "search.vector `ef` must be a non-negative integer";

inline constexpr std::string_view kBm25OneMap =
    "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}";
inline constexpr std::string_view kBm25ExpectsMap =
    "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', "
    "query: $q}";
inline constexpr std::string_view kBm25Label = "search.bm25 requires a `label` string";
inline constexpr std::string_view kBm25Query = "search.bm25 requires a `query` string";
inline constexpr std::string_view kBm25PropertiesList =
    "search.bm25 `text_properties` must be a list of strings";
inline constexpr std::string_view kBm25PropertiesEmpty =
    "search.bm25 `text_properties` must be non-empty";
inline constexpr std::string_view kBm25Property = "search.bm25 `text_property` must be a string";
inline constexpr std::string_view kBm25NoProperty =
    "search.bm25 requires `text_property` (string) or `text_properties` (list)";
inline constexpr std::string_view kBm25K = "search.bm25 `k` must be a non-negative integer";

inline constexpr std::string_view kHybridLabel = "search.hybrid requires a `label` string";
inline constexpr std::string_view kHybridK = "search.hybrid `k` must be a non-negative integer";
inline constexpr std::string_view kHybridEf = "search.hybrid `ef` must be a non-negative integer";
inline constexpr std::string_view kHybridNumber = "search.hybrid `{}` must be a number";
inline constexpr std::string_view kHybridRrfK = "search.hybrid `rrf_k` must be > 0";
inline constexpr std::string_view kHybridAlpha = "search.hybrid `alpha` must be in [0, 1]";
inline constexpr std::string_view kHybridCount =
    "search.hybrid `{}` must be a non-negative integer";
inline constexpr std::string_view kHybridQueryVector =
    "search.hybrid `query_vector` must be a list or vector()";
inline constexpr std::string_view kHybridVectorProperty =
    "search.hybrid `vector_property` must be a string";
inline constexpr std::string_view kHybridQueryText = "search.hybrid `query_text` must be a string";
inline constexpr std::string_view kHybridPropertiesList =
    "search.hybrid `text_properties` must be a list of strings";
inline constexpr std::string_view kHybridPropertiesEmpty =
    "search.hybrid `text_properties` must be non-empty";
inline constexpr std::string_view kHybridProperty =
    "search.hybrid `text_property` must be a string";
inline constexpr std::string_view kHybridNoProperty =
    "search.hybrid sparse leg requires `text_property` or `text_properties`";
inline constexpr std::string_view kHybridDenseBoth =
    "search.hybrid dense leg needs both `query_vector` and `vector_property`";
inline constexpr std::string_view kHybridNoLeg =
    "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
    "(query_text + text_property/properties)";
inline constexpr std::string_view kHybridUnknownFusion = "unknown fusion `{}` (rrf|linear)";

inline constexpr std::string_view kQueryNodesUsage =
    "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])";
inline constexpr std::string_view kQueryNodesName = "queryNodes `indexName` must be a string";
inline constexpr std::string_view kQueryNodesK = "queryNodes `k` must be a non-negative integer";
inline constexpr std::string_view kQueryNodesVector =
    "queryNodes `queryVector` must be a list or vector()";
inline constexpr std::string_view kQueryNodesOptions =
    "queryNodes optional fourth argument must be a map";
inline constexpr std::string_view kQueryNodesEf =
    "queryNodes option `ef` must be a non-negative integer";
inline constexpr std::string_view kQueryNodesNoIndex = "no vector index named `{}`";

// ---- argument helpers ----

// The entries of the one map argument of `procedure`, every key among
// `allowed` (kSearchOneMap, kSearchExpectsMap, kSearchUnknownOption with the
// first unknown key in ascending order).
QueryResult<RuntimeMap> read_option_map(std::string_view procedure,
                                        const std::vector<std::string_view>& allowed,
                                        const std::vector<Expr>& args, const Params& params);

// Absent: Cosine. A string, lower-cased in ASCII: cosine; dot, dot_product;
// euclidean, l2. Otherwise kSearchUnknownMetric or kSearchMetricNotString.
QueryResult<VectorMetric> parse_vector_metric(const RuntimeValue* value);

// A list of integers and floats (each rounded to a 32-bit float), a float
// vector, or an int8 vector (code * scale in 32-bit arithmetic); nullopt
// for anything else, a list holding another kind included.
std::optional<std::vector<float>> read_query_vector(const RuntimeValue& value);

// Cancelled when the running query was cancelled, Timeout when its
// deadline passed, success otherwise (and outside a query).
QueryResult<void> query_interruption_check();

// ---- vector search ----

// The k rows of `request` best first, each binding its node column to the
// node and its score column to the Float score. A query with a non-finite
// component fails (kSearchNonFiniteQuery, runtime kind) before any read; a
// stored vector of another dimension fails the whole call; nodes without
// the property, whose value is not a vector, or (cosine) of zero norm are
// skipped; with a filter only nodes it maps to true are scored.
QueryResult<Rows> execute_vector_query(const VectorQueryRequest& request, SnapshotReads& reads,
                                       const Params& params);

// A stored value the vector scoring reads (a vector, or a list of numbers);
// any other value gives a node no score.
bool scorable_vector(const RuntimeValue& v);

inline constexpr std::string_view kEnvVectorFilterIdCandidateCap =
    "TAVRIN_VECTOR_FILTER_ID_CANDIDATE_CAP";
inline constexpr uint64_t kDefaultVectorFilterIdCandidateCap = 8192;

// The answer of the vector index over the request's label, property and
// metric, or nullopt (declined: the exact scan answers). Declines without a
// label or such an index, when the index lags behind the snapshot, for a
// query that is no float or int8 vector, of another length than the index,
// or all zeros under cosine. Otherwise the index's hits (the memtable's
// nodes scored exactly in place of the index's versions; an int8 index's
// hits re-scored exactly, else the index's score) are walked best first
// through the filter; the rows answer when there are k of them or the
// index proved it returned every qualifying entry, else the fetch grows
// (one attempt without a filter, four with) and the search declines.
// Equality terms are evaluated inside the index where it can; else, when
// their equality indexes name at most TAVRIN_VECTOR_FILTER_ID_CANDIDATE_CAP
// ids (default 8192; 0 disables), only those candidates are searched.
QueryResult<std::optional<Rows>> vector_search_with_index(const VectorQueryRequest& request,
                                                          SnapshotReads& reads,
                                                          const Params& params);

// ---- full-text search ----

using SearchHit = ScoredTextHit;

// The residual filter of a text search: the compiled `filter`, the
// parameters it reads and the filter map's keys (the properties it reads).
struct TextFilter {
  const Expr* expr = nullptr;
  const Params* params = nullptr;
  std::vector<std::string> properties;
  // The filter's plain equality terms (filter_equality_terms), which an
  // index may evaluate itself.
  std::vector<std::pair<std::string, std::vector<Value>>> equality_terms;
};

// One BM25 search over stored properties, without an index.
struct ExactTextRequest {
  std::string label;
  std::vector<std::string> properties;  // sorted, unique
  TextQuery query;
  std::optional<uint64_t> k;  // absent: every match, within the result limit
  std::optional<TextFilter> filter;
};

// Where the exact search takes its limits and workspace; tests supply their own.
struct ExactTextResources {
  const Env* env = &process_env();
  SearchWorkspacePool* pool = nullptr;  // null: the global pool
};

inline constexpr uint64_t kExactHitBytes = 320;
// The search-fallback cause (search_fallback_count) counted once per exact
// search that reads the label: how often no index answered.
inline constexpr std::string_view kFallbackExactFullText = "exact_full_text";
inline constexpr uint64_t kExactDocumentWorkspaceFactor = 160;
inline constexpr size_t kPrefixExpansionTerms = 64;

// Reads every document of the label twice: corpus statistics (document
// count, length, document frequencies, the 64 smallest expansions of each
// prefix) over every document, then BM25 over the documents the filter
// keeps and whose tokens hold every phrase. Holds a workspace lease of
// 320 x limit + 160 x the document byte limit for its whole run.
QueryResult<std::vector<SearchHit>> exact_full_text_search(
    const ExactTextRequest& request, SnapshotReads& reads,
    const ExactTextResources& resources = {});

// Text search without a filter: an index over exactly the label and
// properties (compared sorted and unique) when one can answer for the
// snapshot, else the exact search.
QueryResult<std::vector<SearchHit>> execute_text_search(std::string_view label,
                                                        std::string_view query_text,
                                                        std::vector<std::string> properties,
                                                        std::optional<uint64_t> k,
                                                        SnapshotReads& reads);
inline constexpr std::string_view kEnvHybridTextFilterCandidateCap =
    "TAVRIN_HYBRID_TEXT_FILTER_CANDIDATE_CAP";
inline constexpr uint64_t kDefaultHybridTextFilterCandidateCap = 65536;

// Text search with a filter and a finite k: the index's best hits in
// growing windows (text_filter_window), each hit's current node checked
// against the filter, until k pass or the index has no more. The exact
// search answers instead when there is no index, the cap
// (TAVRIN_HYBRID_TEXT_FILTER_CANDIDATE_CAP, default 65,536) is below k, the
// index declines or returns a node that is gone, or the windows reach the
// cap. The equality terms are pushed into the index while no unflushed
// write gives a node the label.
QueryResult<std::vector<SearchHit>> execute_filtered_text_search(
    const TextFilter& filter, std::string_view label, std::vector<std::string> properties,
    std::string_view query_text, uint64_t k, SnapshotReads& reads);

// The first window of a filtered text search, min(8 x k, cap), and the one
// after `fetch`, min(4 x fetch, cap); cap where the product overflows.
uint64_t first_text_filter_window(uint64_t k, uint64_t cap);
uint64_t next_text_filter_window(uint64_t fetch, uint64_t cap);

// After the interruption check, the nodes of `hits` under `label` (null
// where none), in hit order: one chunk of a walk over text hits.
QueryResult<std::vector<NodeViewPtr>> lookup_hit_nodes(SnapshotReads& reads, std::string_view label,
                                                       std::span<const SearchHit> hits);

// `properties` sorted byte-wise without duplicates.
std::vector<std::string> sorted_unique(std::vector<std::string> properties);

// ---- fusion ----

// 1 / (rrf_k + rank) from each list, ranks from 1.
std::vector<SearchHit> fuse_rrf(const std::vector<SearchHit>& dense,
                                const std::vector<SearchHit>& sparse, double rrf_k);
// weight x (score - last) / (first - last) from each non-empty list (1 when
// all its scores are equal): alpha for dense, 1 - alpha for sparse.
std::vector<SearchHit> fuse_linear(const std::vector<SearchHit>& dense,
                                   const std::vector<SearchHit>& sparse, double alpha);
// Score descending in IEEE total order, ties by NodeId ascending.
std::vector<SearchHit> rank_fused_scores(const std::vector<SearchHit>& fused_by_id);

// (node id, score) of each row whose `node` is a node and whose `score` is a
// number, in row order.
std::vector<SearchHit> scored_ids_from_rows(const Rows& rows);

}  // namespace tavrin
