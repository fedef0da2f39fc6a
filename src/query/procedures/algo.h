// The algo.* procedures: one call reads its projection options, builds a
// GraphProjection from the snapshot (every read happens here, before the
// algorithm name is looked at), matches the name, parses the algorithm's own
// options from the same argument, runs the algorithm and returns one row per
// node, sorted as each procedure's table says.
//
// An interrupted algorithm (deadline passed or query cancelled) ends the call
// with the Timeout kind of QueryError and no rows; a storage timeout while
// building the projection likewise. FastRP's working memory is bounded by
// kFastRpMaxWorkingBytes and its `iterations` by kFastRpMaxIterations,
// checked before anything of that size is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/algo/fast_rp.h"
#include "graph/algo/graph_projection.h"
#include "graph/algo/louvain.h"
#include "graph/algo/pagerank.h"
#include "query/exec/query_memory.h"
#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "storage/query_error.h"
#include "storage/read/snapshot.h"

namespace tavrin {

namespace algo_msg {
inline constexpr std::string_view kUnknownProcedure =
    "unknown procedure `algo.{}` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
    "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
    "algo.shortest_path, algo.fastRP)";
inline constexpr std::string_view kLabels =
    "algo projection `labels` must be a non-empty list of strings";
inline constexpr std::string_view kEdgeTypes =
    "algo projection `edge_types` must be a non-empty list of strings";
inline constexpr std::string_view kDirection =
    "algo projection `direction` must be 'natural', 'reverse', or 'undirected'";
// Requested label or type, then every known one joined by ", ".
inline constexpr std::string_view kUnknownLabel =
    "unknown label `{}` in algo projection (known: {})";
inline constexpr std::string_view kUnknownEdgeType =
    "unknown edge type `{}` in algo projection (known: {})";
inline constexpr std::string_view kNegativeWeights =
    "algo.shortest_path with weighted:true does not support negative edge weights";

inline constexpr std::string_view kPagerankDamping = "algo.pagerank `damping` must be a number";
inline constexpr std::string_view kPagerankMaxIterations =
    "algo.pagerank `max_iterations` must be a non-negative integer";
inline constexpr std::string_view kPagerankTolerance = "algo.pagerank `tolerance` must be a number";
inline constexpr std::string_view kLouvainMaxLevels =
    "algo.louvain `max_levels` must be a non-negative integer";
inline constexpr std::string_view kLouvainMaxIterations =
    "algo.louvain `max_iterations` must be a non-negative integer";
inline constexpr std::string_view kLouvainTolerance = "algo.louvain `tolerance` must be a number";
inline constexpr std::string_view kLabelPropagationMaxIterations =
    "algo.label_propagation `max_iterations` must be a non-negative integer";
inline constexpr std::string_view kFastRpDimension =
    "algo.fastRP `dimension` must be a non-negative integer";
inline constexpr std::string_view kFastRpStrength =
    "algo.fastRP `normalization_strength` must be a number";
inline constexpr std::string_view kFastRpSeed = "algo.fastRP `seed` must be a non-negative integer";
inline constexpr std::string_view kFastRpIterations =
    "algo.fastRP `iterations` must be a non-negative integer";
inline constexpr std::string_view kFastRpWeights =
    "algo.fastRP `iteration_weights` must be a list of numbers";
inline constexpr std::string_view kFastRpWeightsEmpty =
    "algo.fastRP `iteration_weights` must be non-empty";
inline constexpr std::string_view kFastRpDimensionZero = "algo.fastRP `dimension` must be >= 1";
// The limit.
inline constexpr std::string_view kFastRpIterationsLimit =
    "algo.fastRP `iterations` must be at most {}";
// Bytes needed (or "more than 2^64"), nodes, dimension, the limit.
inline constexpr std::string_view kFastRpMemoryLimit =
    "algo.fastRP needs {} bytes of working memory for {} nodes of dimension {}, above the limit "
    "of {} bytes";

inline constexpr std::string_view kPagerankTooMany =
    "algo.pagerank takes at most one (map) argument";
inline constexpr std::string_view kPagerankNotMap =
    "algo.pagerank expects a single map argument, e.g. {damping: 0.9}";
inline constexpr std::string_view kLouvainTooMany = "algo.louvain takes at most one (map) argument";
inline constexpr std::string_view kLouvainNotMap =
    "algo.louvain expects a single map argument, e.g. {max_levels: 5}";
inline constexpr std::string_view kLabelPropagationTooMany =
    "algo.label_propagation takes at most one (map) argument";
inline constexpr std::string_view kLabelPropagationNotMap =
    "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}";
inline constexpr std::string_view kFastRpTooMany = "algo.fastRP takes at most one (map) argument";
inline constexpr std::string_view kFastRpNotMap =
    "algo.fastRP expects a single map argument, e.g. {dimension: 256}";

inline constexpr std::string_view kShortestPathArgs =
    "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}";
inline constexpr std::string_view kShortestPathNotMap =
    "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}";
inline constexpr std::string_view kShortestPathNoSource =
    "algo.shortest_path requires a `source` (node-id string or node)";
// The text given.
inline constexpr std::string_view kShortestPathBadSource =
    "algo.shortest_path `source` is not a valid node id: {}";
inline constexpr std::string_view kShortestPathSourceKind =
    "algo.shortest_path `source` must be a node-id string or a node";
inline constexpr std::string_view kShortestPathWeighted =
    "algo.shortest_path `weighted` must be a boolean";

// The procedure name (wcc, scc, degree, triangle_count, betweenness).
inline constexpr std::string_view kProjectionOnlyTooMany =
    "algo.{} takes at most one (map) argument";
inline constexpr std::string_view kProjectionOnlyNotMap =
    "algo.{} accepts only a projection map argument, e.g. {labels: ['Person']}";
// The procedure name, then the key.
inline constexpr std::string_view kProjectionOnlyUnknown =
    "algo.{} accepts only projection options (labels, edge_types, direction); unknown option `{}`";
}  // namespace algo_msg

// FastRP's bounds: the weight list `iterations` builds, and its working
// vectors (algo::fast_rp_working_bytes).
inline constexpr uint64_t kFastRpMaxIterations = 100'000;
inline constexpr uint64_t kFastRpMaxWorkingBytes = uint64_t{4} << 30;

enum class ProjectionDirection : uint8_t { Natural = 0, Reverse = 1, Undirected = 2 };

struct ProjectionOptions {
  std::optional<std::vector<std::string>> labels;      // absent: every live node
  std::optional<std::vector<std::string>> edge_types;  // absent: every known type
  ProjectionDirection direction = ProjectionDirection::Natural;
};

struct ShortestPathOptions {
  NodeId source;
  bool weighted = false;
};

// The result columns of the algorithm `name`, in order; empty for a name
// that is no algorithm.
std::vector<std::string_view> algorithm_columns(std::string_view name);

// The texts of a non-empty list of strings, else nullopt.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value);

// Defaults unless exactly one map argument; its labels, edge_types and
// direction (in that order) checked.
QueryResult<ProjectionOptions> parse_projection_options(const std::vector<Expr>& args,
                                                        const Params& params);

// The projection of `options` over `snapshot`: the nodes of the labels (in
// label then scan order) or all_live_node_ids, then the edges of the types
// (scan order; with labels only those between projected nodes) with their
// "weight" property when it is a number. The projection's bytes are added
// to `held` as it grows (the caller keeps it while the projection lives);
// fails with the query memory budget's error once the query holds more.
QueryResult<algo::GraphProjection> build_graph_projection(const Snapshot& snapshot,
                                                          const ProjectionOptions& options,
                                                          QueryMemoryCharge& held);

QueryResult<void> check_projection_only_options(std::string_view name,
                                                const std::vector<Expr>& args,
                                                const Params& params);
QueryResult<algo::PageRankOptions> parse_pagerank_options(const std::vector<Expr>& args,
                                                          const Params& params);
QueryResult<algo::LouvainOptions> parse_louvain_options(const std::vector<Expr>& args,
                                                        const Params& params);
QueryResult<uint64_t> parse_label_propagation_options(const std::vector<Expr>& args,
                                                      const Params& params);
QueryResult<ShortestPathOptions> parse_shortest_path_options(const std::vector<Expr>& args,
                                                             const Params& params);
QueryResult<algo::FastRpOptions> parse_fastrp_options(const std::vector<Expr>& args,
                                                      const Params& params);

}  // namespace tavrin
