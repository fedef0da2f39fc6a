/*
 * Runs one graph algorithm over a snapshot and turns its result into sorted rows. Control enters
 * at algorithm_procedure, which parses the projection part of the argument, builds the projection,
 * charges its memory and then picks a branch by name. Each known branch parses the algorithm's own
 * options, runs it, pairs the values for node index i with g.node(i) and sorts the rows. The two
 * parsing passes share one argument map, so most option parsers let unfamiliar keys through. One
 * QueryMemoryCharge covers the projection and the algorithm's arrays until the call ends. Errors
 * travel as QueryError through the TRY macros.
 */
#include "query/procedures/algo.h"

#include <algorithm>
#include <compare>

#include "core/text_format.h"
#include "graph/algo/betweenness.h"
#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/label_propagation.h"
#include "graph/algo/shortest_path.h"
#include "graph/algo/triangle_count.h"
#include "query/procedures/dispatch.h"
#include "storage/query_limits.h"
#include "storage/read/catalog_reads.h"
#include "storage/read/edge_type_scan.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;
// Copies the text, so the view need not outlive the call. The two overloads serve the string_view
// constants and the strings that fill builds; a bare string literal converts equally well to both
// and would be ambiguous.
Unexpected fail(std::string_view message) {
  return Unexpected(procedure_error(std::string(message)));
}
Unexpected fail(std::string message) { return Unexpected(procedure_error(std::move(message))); }
// An algorithm stops early for the query's cancellation or its deadline.
Unexpected interrupted() {
  // Every stop reason other than Cancelled is reported as a timeout.
  return Unexpected(query_stop_reason() == QueryStop::Cancelled ? QueryError::cancelled()
                                                                : QueryError::timeout());
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// The map of the single argument; nullopt without arguments.
QueryResult<std::optional<RuntimeMap>> option_map(const std::vector<Expr>& args,
                                                  const Params& params, std::string_view too_many,
                                                  std::string_view not_map) {
  // No argument is a valid call and yields an empty optional, which callers read as "use the
  // defaults". The count is checked before evaluation, so a call with two arguments fails without
  // evaluating either. The caller supplies both messages because they name the procedure.
  if (args.empty()) return std::optional<RuntimeMap>();
  if (args.size() > 1) return fail(too_many);
  TRY_ASSIGN(RuntimeValue v, evaluate_argument(args[0], params));
  if (!v.is(RuntimeKind::Map)) return fail(not_map);
  return std::optional<RuntimeMap>(std::move(v.as_map()));
}

// The pointer refers into `map` and is good only while that map lives unchanged; nullptr means the
// key is absent.
const RuntimeValue* find(const RuntimeMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Reads `key` as an integer >= 0 into `out` when present.
QueryResult<void> read_count(const RuntimeMap& map, std::string_view key, std::string_view message,
                             uint64_t& out) {
  // An absent key leaves `out` alone, so callers pass a variable that already holds the default. A
  // key that is present must have Integer kind: -1 fails, and so does the float 10.0.
  const RuntimeValue* v = find(map, key);
  if (!v) return {};
  if (!v->is(RuntimeKind::Integer) || v->as_integer() < 0) return fail(message);
  out = static_cast<uint64_t>(v->as_integer());
  return {};
}

// Reads `key` as a number (an integer widened) into `out` when present.
QueryResult<void> read_number(const RuntimeMap& map, std::string_view key, std::string_view message,
                              double& out) {
  // As in read_count, an absent key keeps the caller's default. Only the kind is checked here, not
  // the range.
  const RuntimeValue* v = find(map, key);
  if (!v) return {};
  if (v->is(RuntimeKind::Integer)) {
    out = static_cast<double>(v->as_integer());
  } else if (v->is(RuntimeKind::Float)) {
    out = v->as_float();
  } else {
    return fail(message);
  }
  return {};
}

// A "weight" of 3 gives 3.0, while the string "3" counts as no weight, just like a missing
// property. The edge itself is still projected in that case, with an empty weight.
std::optional<double> edge_weight(const ValueMap& properties) {
  auto it = properties.find("weight");
  if (it == properties.end()) return std::nullopt;
  if (it->second.kind() == ValueKind::F64) return it->second.as_f64();
  if (it->second.kind() == ValueKind::I64) return static_cast<double>(it->second.as_i64());
  return std::nullopt;
}

// ---- rows ----

RuntimeValue node_id_value(const NodeId& id) {
  // Only the id is set; nothing further about the node is read from the snapshot here.
  NodeValue n;
  n.id = id;
  return RuntimeValue::node(std::move(n));
}

// Values must stay below 2^63, otherwise the signed result turns negative.
RuntimeValue integer(uint64_t v) { return RuntimeValue::integer(static_cast<int64_t>(v)); }

// A row under construction: its sort key and values.
struct KeyedRow {
  // Breaks ties between equal sort keys, and is the whole key under Order::IdOnly.
  NodeId id;
  double key_float = 0.0;
  uint64_t key_int = 0;
  std::vector<RuntimeValue> values;
};

// Names both the key field that is compared and its direction. A row builder has to fill the
// matching field: the other one stays 0 in the rows built here, so a mismatched order would sort
// by id alone.
enum class Order : uint8_t { FloatDescending, FloatAscending, IntDescending, IntAscending, IdOnly };

// std::sort is not stable, so the id comparison at the end is what gives rows with equal keys a
// defined order. The keys themselves are dropped; only `values` is returned, moved out of the
// rows.
std::vector<std::vector<RuntimeValue>> sorted_rows(std::vector<KeyedRow> rows, Order order) {
  std::sort(rows.begin(), rows.end(), [order](const KeyedRow& a, const KeyedRow& b) {
    switch (order) {
      case Order::FloatDescending: {
        // strong_order is a total order over doubles, NaN included. A plain `<` would break the
        // ordering std::sort requires once a NaN appears. Swapping the operands gives the
        // descending direction.
        auto c = std::strong_order(b.key_float, a.key_float);
        if (c != 0) return c < 0;
        break;
      }
      case Order::FloatAscending: {
        auto c = std::strong_order(a.key_float, b.key_float);
        if (c != 0) return c < 0;
        break;
      }
      case Order::IntDescending:
        if (a.key_int != b.key_int) return a.key_int > b.key_int;
        break;
      case Order::IntAscending:
        if (a.key_int != b.key_int) return a.key_int < b.key_int;
        break;
      case Order::IdOnly:
        break;
    }
    return a.id < b.id;
  });
  std::vector<std::vector<RuntimeValue>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.values));
  return out;
}

// Rows of (node_id, score) by score descending.
std::vector<std::vector<RuntimeValue>> score_rows(const algo::GraphProjection& g,
                                                  const std::vector<double>& score, double factor) {
  // `score` is indexed by projection index and must hold at least node_count() entries. The factor
  // is applied before the sort key is taken, so key and displayed score agree.
  std::vector<KeyedRow> rows(g.node_count());
  for (uint64_t i = 0; i < g.node_count(); ++i) {
    const double s = score[i] * factor;
    rows[i] = KeyedRow{g.node(i), s, 0, {node_id_value(g.node(i)), RuntimeValue::floating(s)}};
  }
  return sorted_rows(std::move(rows), Order::FloatDescending);
}

// Rows of (node_id, number) by number ascending.
std::vector<std::vector<RuntimeValue>> numbered_rows(const algo::GraphProjection& g,
                                                     const std::vector<uint64_t>& number) {
  // Ascending numbers place the members of one community or component next to each other, ordered
  // by id within it. `number` needs an entry for every projection index.
  std::vector<KeyedRow> rows(g.node_count());
  for (uint64_t i = 0; i < g.node_count(); ++i) {
    rows[i] = KeyedRow{g.node(i), 0.0, number[i], {node_id_value(g.node(i)), integer(number[i])}};
  }
  return sorted_rows(std::move(rows), Order::IntAscending);
}

// Adapts an algorithm's result to QueryResult. Any error is taken to be an early stop, and its
// kind is read from the query's stop reason instead of from `r`; an algorithm that could fail for
// another reason must not go through here.
template <class T>
QueryResult<T> ran(algo::AlgoResult<T> r) {
  if (!r) return interrupted();
  return std::move(*r);
}

}  // namespace

// The order must match the `values` that algorithm_procedure builds for the same name, since rows
// carry no column names of their own. Names are case-sensitive, and the three FastRP spellings
// here must stay the same as those in the dispatch.
std::vector<std::string_view> algorithm_columns(std::string_view name) {
  if (name == "pagerank" || name == "betweenness") return {"node_id", "score"};
  if (name == "louvain" || name == "label_propagation") return {"node_id", "community"};
  if (name == "wcc" || name == "scc") return {"node_id", "component"};
  if (name == "shortest_path") return {"node_id", "distance", "hops"};
  if (name == "triangle_count") return {"node_id", "triangles", "coefficient"};
  if (name == "degree") return {"node_id", "in_degree", "out_degree", "degree"};
  if (name == "fastRP" || name == "fastrp" || name == "fast_rp") return {"node_id", "embedding"};
  return {};
}

// One element that is not a string rejects the whole list. An empty list is rejected too, so
// callers never see a filter that selects nothing.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value) {
  if (!value.is(RuntimeKind::List) || value.as_list().empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : value.as_list()) {
    if (!e.is(RuntimeKind::String)) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

QueryResult<ProjectionOptions> parse_projection_options(const std::vector<Expr>& args,
                                                        const Params& params) {
  ProjectionOptions o;
  // A wrong argument count or kind is passed over here, not reported: the algorithm's own parser
  // looks at the same arguments later and fails with a message naming the procedure. Unknown keys
  // are ignored for the same reason, as they may be algorithm options.
  if (args.size() != 1) return o;
  TRY_ASSIGN(RuntimeValue v, evaluate_argument(args[0], params));
  if (!v.is(RuntimeKind::Map)) return o;
  const RuntimeMap& map = v.as_map();
  if (const RuntimeValue* labels = find(map, "labels")) {
    // string_list_option returns nullopt for a bad list, which in ProjectionOptions would mean "no
    // filter". The check right after the assignment keeps a malformed list from widening the
    // projection to every node.
    o.labels = string_list_option(*labels);
    if (!o.labels) return fail(algo_msg::kLabels);
  }
  if (const RuntimeValue* types = find(map, "edge_types")) {
    o.edge_types = string_list_option(*types);
    if (!o.edge_types) return fail(algo_msg::kEdgeTypes);
  }
  if (const RuntimeValue* direction = find(map, "direction")) {
    if (!direction->is(RuntimeKind::String)) return fail(algo_msg::kDirection);
    std::string d = direction->as_string();
    // Folds ASCII letters only, without the locale, so 'REVERSE' and 'Reverse' both match
    // "reverse".
    for (char& c : d) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (d == "natural") {
      o.direction = ProjectionDirection::Natural;
    } else if (d == "reverse") {
      o.direction = ProjectionDirection::Reverse;
    } else if (d == "undirected") {
      o.direction = ProjectionDirection::Undirected;
    } else {
      return fail(algo_msg::kDirection);
    }
  }
  return o;
}

namespace {

// Estimates of what a projection holds: per node its id, its edge list and
// its index entry; per edge one stored entry with the list's spare room.
constexpr uint64_t kProjectedNodeBytes = 112;
constexpr uint64_t kProjectedEdgeBytes = 24;
// An edge or node as a scan returns it, before it is projected.
constexpr uint64_t kScannedEdgeBytes = sizeof(EdgeRow) + 64;
// Per projected node, an algorithm's working arrays and its result row
// (an id text and a few values); per edge, what an algorithm copies of it.
constexpr uint64_t kAlgorithmNodeBytes = 384;
// For 1000 nodes and 5000 edges, the charge made before an algorithm runs is 1000 * 384 + 5000 *
// 32 = 544000 bytes, on top of the projection's own.
constexpr uint64_t kAlgorithmEdgeBytes = 32;

// Counts stored edges, so an undirected projection pays twice for an edge between two different
// nodes. 1000 nodes with 5000 stored edges come to 112000 + 120000 = 232000 bytes.
uint64_t projection_bytes(const algo::GraphProjection& g) {
  return g.node_count() * kProjectedNodeBytes + g.edge_count() * kProjectedEdgeBytes;
}

// Brings `held` to the projection's size and checks the budget.
QueryResult<void> charge_projection(const algo::GraphProjection& g, QueryMemoryCharge& held,
                                    uint64_t& charged) {
  // `charged` is the highest size charged so far, and only the growth beyond it is added. With 10
  // nodes already charged (1120 bytes) and 100 edges stored since, `now` is 3520 and 2400 is
  // added. The min keeps the unsigned subtraction from wrapping. The caller must pass the same
  // `charged` each time, or bytes are counted twice.
  const uint64_t now = projection_bytes(g);
  held.add(now - std::min(now, charged));
  charged = std::max(now, charged);
  TRY(check_query_interrupt());
  return held.check();
}

}  // namespace

// Works in two phases: nodes first, then edges type by type. With labels the first phase fixes the
// node set and the second only looks indices up; without labels an endpoint not yet present is
// added along with its edge. A storage error in any scan ends the build with no projection.
QueryResult<algo::GraphProjection> build_graph_projection(const Snapshot& snapshot,
                                                          const ProjectionOptions& options,
                                                          QueryMemoryCharge& held) {
  algo::GraphProjection g;
  uint64_t charged = 0;
  if (options.labels) {
    // All requested labels are validated before the first scan, so an unknown one fails before any
    // node is read. binary_search needs the known names in sorted order; the same holds for the
    // edge type names below.
    const std::vector<std::string> known = snapshot.sorted_label_names();
    for (const auto& label : *options.labels) {
      if (!std::binary_search(known.begin(), known.end(), label)) {
        return fail(fill(algo_msg::kUnknownLabel, {label, joined(known)}));
      }
    }
    // A node carrying two of the labels is passed to add_node twice. This relies on add_node
    // handing back the existing index for a known node, as does the edge loop, which uses it as a
    // lookup.
    for (const auto& label : *options.labels) {
      auto nodes = snapshot.scan_label(label, {}, std::vector<std::string>{});
      if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
      for (const auto& n : *nodes) g.add_node(n.id);
      TRY(charge_projection(g, held, charged));
    }
  } else {
    auto ids = all_live_node_ids(snapshot);
    if (!ids) return Unexpected(QueryError::from_storage(std::move(ids).error()));
    for (const auto& id : *ids) g.add_node(id);
    TRY(charge_projection(g, held, charged));
  }
  std::vector<std::string> types;
  if (options.edge_types) {
    const std::vector<std::string> known = edge_type_names(snapshot);
    for (const auto& type : *options.edge_types) {
      if (!std::binary_search(known.begin(), known.end(), type)) {
        return fail(fill(algo_msg::kUnknownEdgeType, {type, joined(known)}));
      }
    }
    types = *options.edge_types;
  } else {
    types = edge_type_names(snapshot);
  }
  // Each type is scanned in full and then copied into the projection. `scanned` accounts for the
  // scan's rows apart from `held` and is local to the loop body, so the rows of one type are not
  // carried over into the next.
  for (const auto& type : types) {
    auto edges = scan_edge_type(snapshot, type);
    if (!edges) return Unexpected(QueryError::from_storage(std::move(edges).error()));
    QueryMemoryCharge scanned;
    TRY(scanned.charge(edges->size() * kScannedEdgeBytes));
    // Edges come grouped by source: its index is looked up once per run.
    std::optional<NodeId> last_source;
    std::optional<uint64_t> s;
    uint64_t seen = 0;
    // Every 4096th edge updates the charge and polls for cancellation, which spares the other
    // edges that cost. Edges that the label filter drops count towards `seen` as well, so a scan
    // that keeps few edges is still interruptible.
    for (const auto& e : *edges) {
      if (++seen % 4096 == 0) TRY(charge_projection(g, held, charged));
      // `last_source` starts empty and so differs from the first edge's source. If the source lies
      // outside the labelled nodes, `s` stays empty for its whole run and those edges are skipped
      // below without another lookup.
      if (e.src != last_source) {
        last_source = e.src;
        // With labels the node set is complete: only edges between its nodes.
        s = options.labels ? g.index_of(e.src) : std::optional<uint64_t>(g.add_node(e.src));
      }
      const std::optional<uint64_t> t =
          options.labels ? g.index_of(e.dst) : std::optional<uint64_t>(g.add_node(e.dst));
      if (!s || !t) continue;
      const std::optional<double> w = edge_weight(e.properties);
      // Undirected stores an edge as two opposite ones with the same weight: a->b of weight 2
      // becomes a->b and b->a, each of weight 2. A self-loop is its own reverse and is stored
      // once, otherwise it would count double.
      switch (options.direction) {
        case ProjectionDirection::Natural:
          g.add_edge_between(*s, *t, w);
          break;
        case ProjectionDirection::Reverse:
          g.add_edge_between(*t, *s, w);
          break;
        case ProjectionDirection::Undirected:
          g.add_edge_between(*s, *t, w);
          if (*s != *t) g.add_edge_between(*t, *s, w);
          break;
      }
    }
  }
  return g;
}

// For algorithms without options of their own. Only the key names are checked; the values behind
// them are checked by parse_projection_options, which algorithm_procedure calls earlier on the
// same arguments.
QueryResult<void> check_projection_only_options(std::string_view name,
                                                const std::vector<Expr>& args,
                                                const Params& params) {
  TRY_ASSIGN(auto map, option_map(args, params, fill(algo_msg::kProjectionOnlyTooMany, {name}),
                                  fill(algo_msg::kProjectionOnlyNotMap, {name})));
  if (!map) return {};
  for (const auto& [key, value] : *map) {
    if (key != "labels" && key != "edge_types" && key != "direction") {
      return fail(fill(algo_msg::kProjectionOnlyUnknown, {name, key}));
    }
  }
  return {};
}

// Keys left out keep the defaults of PageRankOptions. Other keys are not rejected, because the map
// may also hold projection options.
QueryResult<algo::PageRankOptions> parse_pagerank_options(const std::vector<Expr>& args,
                                                          const Params& params) {
  algo::PageRankOptions o;
  TRY_ASSIGN(auto map,
             option_map(args, params, algo_msg::kPagerankTooMany, algo_msg::kPagerankNotMap));
  if (!map) return o;
  TRY(read_number(*map, "damping", algo_msg::kPagerankDamping, o.damping));
  TRY(read_count(*map, "max_iterations", algo_msg::kPagerankMaxIterations, o.max_iterations));
  TRY(read_number(*map, "tolerance", algo_msg::kPagerankTolerance, o.tolerance));
  return o;
}

// Follows the same pattern as parse_pagerank_options: defaults first, then each key that is
// present overrides its field, and the first bad value ends the parse.
QueryResult<algo::LouvainOptions> parse_louvain_options(const std::vector<Expr>& args,
                                                        const Params& params) {
  algo::LouvainOptions o;
  TRY_ASSIGN(auto map,
             option_map(args, params, algo_msg::kLouvainTooMany, algo_msg::kLouvainNotMap));
  if (!map) return o;
  TRY(read_count(*map, "max_levels", algo_msg::kLouvainMaxLevels, o.max_levels));
  TRY(read_count(*map, "max_iterations", algo_msg::kLouvainMaxIterations, o.max_iterations));
  TRY(read_number(*map, "tolerance", algo_msg::kLouvainTolerance, o.tolerance));
  return o;
}

QueryResult<uint64_t> parse_label_propagation_options(const std::vector<Expr>& args,
                                                      const Params& params) {
  // The default sits here because the algorithm takes a bare iteration count, not an options
  // struct. An explicit 0 is accepted and passed on.
  uint64_t max_iterations = 10;
  TRY_ASSIGN(auto map, option_map(args, params, algo_msg::kLabelPropagationTooMany,
                                  algo_msg::kLabelPropagationNotMap));
  if (!map) return max_iterations;
  TRY(read_count(*map, "max_iterations", algo_msg::kLabelPropagationMaxIterations, max_iterations));
  return max_iterations;
}

QueryResult<ShortestPathOptions> parse_shortest_path_options(const std::vector<Expr>& args,
                                                             const Params& params) {
  // Unlike the other algorithms this one cannot run on defaults, as it needs a source. Requiring
  // exactly one argument up front also means option_map cannot return an empty optional, which is
  // why `*map` is used below without a check.
  if (args.size() != 1) return fail(algo_msg::kShortestPathArgs);
  TRY_ASSIGN(auto map,
             option_map(args, params, algo_msg::kShortestPathArgs, algo_msg::kShortestPathNotMap));
  ShortestPathOptions o;
  const RuntimeValue* source = find(*map, "source");
  if (!source) return fail(algo_msg::kShortestPathNoSource);
  // A string has to parse as a node id; a node value contributes just its id. Whether that node is
  // part of the projection is not checked at this point.
  if (source->is(RuntimeKind::String)) {
    auto id = NodeId::parse(source->as_string());
    if (!id) return fail(fill(algo_msg::kShortestPathBadSource, {source->as_string()}));
    o.source = *id;
  } else if (source->is(RuntimeKind::Node)) {
    o.source = source->as_node().id;
  } else {
    return fail(algo_msg::kShortestPathSourceKind);
  }
  if (const RuntimeValue* weighted = find(*map, "weighted")) {
    if (!weighted->is(RuntimeKind::Bool)) return fail(algo_msg::kShortestPathWeighted);
    o.weighted = weighted->as_bool();
  }
  return o;
}

QueryResult<algo::FastRpOptions> parse_fastrp_options(const std::vector<Expr>& args,
                                                      const Params& params) {
  algo::FastRpOptions o;
  TRY_ASSIGN(auto map, option_map(args, params, algo_msg::kFastRpTooMany, algo_msg::kFastRpNotMap));
  if (!map) return o;
  TRY(read_count(*map, "dimension", algo_msg::kFastRpDimension, o.dimension));
  double strength = 0.0;
  // The presence test matters: read_number leaves `strength` at 0.0 for an absent key, and
  // assigning that would overwrite the default. The detour through a double is needed because the
  // field is a float.
  if (find(*map, "normalization_strength")) {
    TRY(read_number(*map, "normalization_strength", algo_msg::kFastRpStrength, strength));
    o.normalization_strength = static_cast<float>(strength);
  }
  TRY(read_count(*map, "seed", algo_msg::kFastRpSeed, o.seed));
  if (find(*map, "iterations")) {
    uint64_t n = 0;
    TRY(read_count(*map, "iterations", algo_msg::kFastRpIterations, n));
    // The list is n + 1 floats: bounded before it is allocated.
    if (n > kFastRpMaxIterations) {
      return fail(fill(algo_msg::kFastRpIterationsLimit, {dec(kFastRpMaxIterations)}));
    }
    // `iterations` is shorthand for a weight list whose first entry is 0 and whose others are 1: a
    // value of 3 gives {0, 1, 1, 1}, and 0 gives {0}.
    o.iteration_weights.assign(n + 1, 1.0f);
    o.iteration_weights[0] = 0.0f;
  }
  // Read after `iterations`, so an explicit list replaces the generated one when both are given.
  // `iterations` must still be valid then, since it has already been checked.
  if (const RuntimeValue* weights = find(*map, "iteration_weights")) {
    if (!weights->is(RuntimeKind::List)) return fail(algo_msg::kFastRpWeights);
    std::vector<float> list;
    for (const auto& e : weights->as_list()) {
      if (e.is(RuntimeKind::Integer)) {
        list.push_back(static_cast<float>(static_cast<double>(e.as_integer())));
      } else if (e.is(RuntimeKind::Float)) {
        list.push_back(static_cast<float>(e.as_float()));
      } else {
        return fail(algo_msg::kFastRpWeights);
      }
    }
    if (list.empty()) return fail(algo_msg::kFastRpWeightsEmpty);
    o.iteration_weights = std::move(list);
  }
  // Comes last, so an error in another option is reported first. It tests the final value, whether
  // given or default.
  if (o.dimension == 0) return fail(algo_msg::kFastRpDimensionZero);
  return o;
}

// The order of steps decides which error a caller sees: projection options, then the snapshot, the
// projection and its memory, and only then the algorithm's own options or an unknown name.
QueryResult<Rows> algorithm_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                      const Params& params) {
  const std::string& name = op.name;
  const std::string full = "algo." + name;
  TRY_ASSIGN(ProjectionOptions projection, parse_projection_options(op.args, params));
  TRY_ASSIGN(const Snapshot* snapshot, procedure_snapshot(reads, full));
  // Declared before `g`, so it is destroyed after it and the charge outlasts the memory it stands
  // for. The same object later takes the charges for the algorithm's arrays and FastRP's vectors.
  QueryMemoryCharge held;
  TRY_ASSIGN(algo::GraphProjection g, build_graph_projection(*snapshot, projection, held));
  const uint64_t n = g.node_count();
  // The algorithm's arrays and its rows are sized by the projection: they
  // must fit before any is allocated.
  TRY(held.charge(n * kAlgorithmNodeBytes + g.edge_count() * kAlgorithmEdgeBytes));

  std::vector<std::vector<RuntimeValue>> rows;
  if (name == "pagerank") {
    TRY_ASSIGN(auto options, parse_pagerank_options(op.args, params));
    TRY_ASSIGN(auto score, ran(algo::pagerank(g, options)));
    rows = score_rows(g, score, 1.0);
  } else if (name == "betweenness") {
    TRY(check_projection_only_options(name, op.args, params));
    // With an undirected projection the scores are halved before sorting: a raw 6.0 is returned as
    // 3.0.
    TRY_ASSIGN(auto score, ran(algo::betweenness(g)));
    // An undirected projection holds every pair both ways.
    rows =
        score_rows(g, score, projection.direction == ProjectionDirection::Undirected ? 0.5 : 1.0);
  } else if (name == "louvain") {
    TRY_ASSIGN(auto options, parse_louvain_options(op.args, params));
    TRY_ASSIGN(auto community, ran(algo::louvain(g, options)));
    rows = numbered_rows(g, community);
  } else if (name == "label_propagation") {
    TRY_ASSIGN(uint64_t iterations, parse_label_propagation_options(op.args, params));
    TRY_ASSIGN(auto community, ran(algo::label_propagation(g, iterations)));
    rows = numbered_rows(g, community);
  } else if (name == "wcc" || name == "scc") {
    TRY(check_projection_only_options(name, op.args, params));
    TRY_ASSIGN(auto component, ran(name == "wcc" ? algo::wcc(g) : algo::scc(g)));
    rows = numbered_rows(g, component);
  } else if (name == "shortest_path") {
    TRY_ASSIGN(auto options, parse_shortest_path_options(op.args, params));
    // The test covers the whole projection and does not look at the source, so one negative edge
    // anywhere refuses a weighted call. An unweighted call on the same graph goes ahead.
    if (options.weighted && g.has_negative_weight()) return fail(algo_msg::kNegativeWeights);
    TRY_ASSIGN(auto paths, ran(algo::shortest_path(g, options.source, options.weighted)));
    std::vector<KeyedRow> keyed;
    for (uint64_t i = 0; i < n; ++i) {
      // Nodes the search did not reach get no row, so the result may have fewer than n rows. The
      // list is therefore grown row by row, not sized in advance.
      if (!paths.reached[i]) continue;
      keyed.push_back(KeyedRow{g.node(i),
                               paths.distance[i],
                               0,
                               {node_id_value(g.node(i)), RuntimeValue::floating(paths.distance[i]),
                                integer(paths.hops[i])}});
    }
    rows = sorted_rows(std::move(keyed), Order::FloatAscending);
  } else if (name == "triangle_count") {
    TRY(check_projection_only_options(name, op.args, params));
    TRY_ASSIGN(auto r, ran(algo::triangle_count(g)));
    // The triangle count is both the sort key and a column, highest first. The coefficient is
    // output only and does not affect the order.
    std::vector<KeyedRow> keyed(n);
    for (uint64_t i = 0; i < n; ++i) {
      keyed[i] = KeyedRow{g.node(i),
                          0.0,
                          r.triangles[i],
                          {node_id_value(g.node(i)), integer(r.triangles[i]),
                           RuntimeValue::floating(r.coefficient[i])}};
    }
    rows = sorted_rows(std::move(keyed), Order::IntDescending);
  } else if (name == "degree") {
    TRY(check_projection_only_options(name, op.args, params));
    TRY_ASSIGN(auto r, ran(algo::degree(g)));
    std::vector<KeyedRow> keyed(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Computed once so that the sort key and the `degree` column cannot differ.
      const uint64_t total = r.total_degree(i);
      keyed[i] = KeyedRow{g.node(i),
                          0.0,
                          total,
                          {node_id_value(g.node(i)), integer(r.in_degree[i]),
                           integer(r.out_degree[i]), integer(total)}};
    }
    rows = sorted_rows(std::move(keyed), Order::IntDescending);
  } else if (name == "fastRP" || name == "fastrp" || name == "fast_rp") {
    TRY_ASSIGN(auto options, parse_fastrp_options(op.args, params));
    // An empty projection skips both the limit and the charge. An empty result from
    // fast_rp_working_bytes stands for a size beyond 64 bits and is refused like one above the
    // limit; a need of exactly kFastRpMaxWorkingBytes passes.
    if (n != 0) {
      const auto bytes = algo::fast_rp_working_bytes(n, options.dimension);
      if (!bytes || *bytes > kFastRpMaxWorkingBytes) {
        return fail(fill(algo_msg::kFastRpMemoryLimit,
                         {bytes ? dec(*bytes) : std::string("more than 2^64"), dec(n),
                          dec(options.dimension), dec(kFastRpMaxWorkingBytes)}));
      }
    }
    // The dereference relies on the block above having returned when the size was empty. The fixed
    // limit is tested first, so a call above it gets the message with the numbers instead of the
    // budget error.
    if (n != 0) TRY(held.charge(*algo::fast_rp_working_bytes(n, options.dimension)));
    TRY_ASSIGN(auto r, ran(algo::fast_rp(g, options)));
    std::vector<KeyedRow> keyed;
    // A result of dimension 0 gives no rows at all, not rows with empty vectors.
    if (r.dimension != 0) {
      keyed.resize(n);
      for (uint64_t i = 0; i < n; ++i) {
        // `values` holds the embeddings one after another: with dimension 128, node 2 owns
        // elements 256 to 383. The slice is copied into the row's own vector.
        const auto begin = r.values.begin() + static_cast<ptrdiff_t>(i * r.dimension);
        keyed[i] = KeyedRow{
            g.node(i),
            0.0,
            0,
            {node_id_value(g.node(i)), RuntimeValue::vector(std::vector<float>(
                                           begin, begin + static_cast<ptrdiff_t>(r.dimension)))}};
      }
    }
    rows = sorted_rows(std::move(keyed), Order::IdOnly);
  } else {
    return fail(fill(algo_msg::kUnknownProcedure, {name}));
  }
  // `rows` must have its values in the order of algorithm_columns(name); the requested yields are
  // applied to that pairing.
  return project_procedure_yield(full, algorithm_columns(name), std::move(rows), op.yields);
}

}  // namespace tavrin
