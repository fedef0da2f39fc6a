// The front end of the search procedures: arguments, options with their
// defaults, bounds and messages, the search each call runs, and the hybrid
// plan (dense leg, sparse leg, fusion, the cut to k with the post-filter).
#include "query/procedures/search.h"

#include <limits>

#include "core/ascii.h"
#include "core/text_format.h"
#include "query/exec/expr.h"
#include "query/procedures/dispatch.h"
#include "storage/read/snapshot.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;
using Values = std::vector<std::vector<RuntimeValue>>;

// Order matters: vector_rows, hit_values and search_hybrid build their value lists in this order,
// and project_procedure_yield receives both side by side.
constexpr std::string_view kColumns[] = {"node", "score"};
constexpr size_t kLookupChunk = 256;

// Returns the unexpected half alone, so the same call can end a function with any QueryResult
// type. Messages that carry placeholders go through fill and procedure_error instead.
Unexpected fail(std::string_view message) {
  return Unexpected(procedure_error(std::string(message)));
}

// The pointer leads into the map, so the map must outlive it and stay unchanged. Null means the
// key is absent; a key present with a null value still gives a pointer, and callers then treat it
// as a value of the wrong kind.
const RuntimeValue* option(const RuntimeMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Absent and not-a-string both give null, so a required option needs one check and one message.
// The result points into the map's own string.
const std::string* string_option(const RuntimeMap& map, std::string_view key) {
  const RuntimeValue* v = option(map, key);
  return v && v->is(RuntimeKind::String) ? &v->as_string() : nullptr;
}

// Only the Integer kind passes: 10 is accepted, while 10.0 and null are not. The sign test here is
// what makes the later casts to uint64_t keep the value.
bool non_negative(const RuntimeValue& v) {
  return v.is(RuntimeKind::Integer) && v.as_integer() >= 0;
}

// An absent option gives `fallback`; a present one must be an integer >= 0.
QueryResult<std::optional<uint64_t>> count_option(const RuntimeMap& map, std::string_view key,
                                                  std::optional<uint64_t> fallback,
                                                  std::string_view message) {
  // A key given with a null value is not absent: it skips the fallback and fails with `message`.
  // With a fallback that holds a number the result always holds one too, which is why callers may
  // dereference it unchecked.
  const RuntimeValue* v = option(map, key);
  if (!v) return fallback;
  if (!non_negative(*v)) return fail(message);
  return std::optional<uint64_t>(static_cast<uint64_t>(v->as_integer()));
}

// The compiled `filter` option with what the searches need beside it.
struct CompiledFilter {
  // Empty when the call has no filter. Text filters and vector requests keep a pointer to this
  // expression, so the struct must stay in place until the search has returned.
  std::optional<Expr> expr;
  std::vector<std::pair<std::string, std::vector<Value>>> equality_terms;
  std::vector<std::string> keys;  // the filter map's keys, ascending
};

// Parsing comes first and returns on failure, so the equality terms and keys are only taken from a
// filter that was accepted. An absent option leaves expr empty, and callers test that to choose
// the unfiltered path.
QueryResult<CompiledFilter> compile_filter(const RuntimeMap& map) {
  const RuntimeValue* v = option(map, "filter");
  CompiledFilter out;
  TRY_ASSIGN(out.expr, parse_filter_map(v));
  out.equality_terms = filter_equality_terms(v);
  if (v && v->is(RuntimeKind::Map))
    for (const auto& [key, value] : v->as_map()) out.keys.push_back(key);
  return out;
}

// The result borrows the expression and the parameters by pointer but copies the keys and equality
// terms. Both `f` and `params` must therefore outlive the search that uses it.
std::optional<TextFilter> text_filter(const CompiledFilter& f, const Params& params) {
  if (!f.expr) return std::nullopt;
  return TextFilter{&*f.expr, &params, f.keys, f.equality_terms};
}

// The request of one vector search from the procedures: columns "node" and
// "score", no error span.
VectorQueryRequest vector_request(std::string label, std::string property, std::vector<float> query,
                                  uint64_t k, std::optional<uint64_t> ef, VectorMetric metric,
                                  const CompiledFilter& filter) {
  VectorQueryRequest r;
  r.ef = ef;
  r.alias = "node";
  r.property = std::move(property);
  // The parameter `query` is moved from here, so nothing below may read it again.
  r.query = RuntimeValue::vector(std::move(query));
  r.score_alias = "score";
  r.label = std::move(label);
  r.k = k;
  if (filter.expr) {
    // Borrowed, not copied: the CompiledFilter passed in must live as long as the request.
    r.filter = &*filter.expr;
    std::vector<VectorFilter> terms;
    // Hands the equality terms over separately, as property and accepted values, in addition to
    // the whole expression above. They cover only the plain equality part, so the expression stays
    // the full condition. For example, a filter on kind = 'a' and year > 2000 can give a term for
    // kind alone, while the expression holds both.
    for (const auto& [property_name, values] : filter.equality_terms) {
      VectorFilter t{property_name, {}};
      for (const auto& value : values) t.values.push_back(RuntimeValue::from_property(value));
      terms.push_back(std::move(t));
    }
    r.filters = std::move(terms);
  }
  r.metric = metric;
  return r;
}

// Shared by search.vector and db.index.vector.queryNodes; `full_name` is passed on to the yield
// projection. The column lookups rely on the aliases "node" and "score" that vector_request sets,
// and a row lacking one of them gets null in its place so that every row keeps two values.
QueryResult<Rows> vector_rows(std::string_view full_name, const VectorQueryRequest& request,
                              SnapshotReads& reads, const Params& params,
                              const std::vector<YieldColumn>& yields) {
  TRY_ASSIGN(Rows rows, execute_vector_query(request, reads, params));
  Values values;
  values.reserve(rows.size());
  for (const auto& row : rows) {
    auto node = row.find("node");
    auto score = row.find("score");
    values.push_back({node == row.end() ? RuntimeValue::null() : node->second,
                      score == row.end() ? RuntimeValue::null() : score->second});
  }
  return project_procedure_yield(full_name, kColumns, std::move(values), yields);
}

QueryResult<Rows> search_vector(const ops::CallProcedure& op, SnapshotReads& reads,
                                const Params& params) {
  static const std::vector<std::string_view> kAllowed = {"label", "property", "query", "k",
                                                         "ef",    "metric",   "filter"};
  TRY_ASSIGN(RuntimeMap map, read_option_map("search.vector", kAllowed, op.args, params));
  // These pointers lead into `map`, which lives to the end of the function; vector_request is
  // given copies of the strings.
  const std::string* label = string_option(map, "label");
  if (!label) return fail(kVectorLabel);
  const std::string* property = string_option(map, "property");
  if (!property) return fail(kVectorProperty);
  const RuntimeValue* query_value = option(map, "query");
  // A missing `query` and one that cannot be read as a vector both end as nullopt and share one
  // message.
  auto query = query_value ? read_query_vector(*query_value) : std::nullopt;
  if (!query) return fail(kVectorQuery);
  // The default of 10 guarantees a value for the dereference below. `ef` has no default here and
  // is passed on empty when not given.
  TRY_ASSIGN(auto k, count_option(map, "k", 10, kVectorK));
  TRY_ASSIGN(auto ef, count_option(map, "ef", std::nullopt, kVectorEf));
  TRY_ASSIGN(VectorMetric metric, parse_vector_metric(option(map, "metric")));
  TRY_ASSIGN(CompiledFilter filter, compile_filter(map));
  auto request = vector_request(*label, *property, std::move(*query), *k, ef, metric, filter);
  return vector_rows("search.vector", request, reads, params, op.yields);
}

// Hits to rows, reading the nodes in chunks of 256 ids; missing nodes drop.
QueryResult<Values> hit_values(const std::vector<SearchHit>& hits, const std::string& label,
                               SnapshotReads& reads) {
  Values values;
  values.reserve(hits.size());
  // Each lookup_hit_nodes call begins with the interruption check, so the chunk size also bounds
  // how many nodes are read between two checks. With 600 hits the chunks are 0 to 255, 256 to 511
  // and 512 to 599.
  for (size_t start = 0; start < hits.size(); start += kLookupChunk) {
    const size_t end = std::min(hits.size(), start + kLookupChunk);
    TRY_ASSIGN(auto nodes,
               lookup_hit_nodes(reads, label, std::span(hits).subspan(start, end - start)));
    for (size_t i = start; i < end; ++i) {
      // `nodes` is indexed within the chunk and `hits` over the whole list: hit 300 belongs to the
      // chunk starting at 256 and is entry 44 there. A null view marks a hit without a node under
      // the label, so the result can be shorter than `hits`, with the order kept.
      const NodeViewPtr& view = nodes[i - start];
      if (!view) continue;
      values.push_back(
          {RuntimeValue::node(NodeValue::from_view(*view)), RuntimeValue::floating(hits[i].score)});
    }
  }
  return values;
}

QueryResult<Rows> search_bm25(const ops::CallProcedure& op, SnapshotReads& reads,
                              const Params& params) {
  // The argument is checked here rather than through read_option_map, because this procedure has
  // its own messages with an example call. Keys are not compared with a list of allowed ones.
  if (op.args.size() != 1) return fail(kBm25OneMap);
  TRY_ASSIGN(RuntimeValue arg, evaluate_argument(op.args[0], params));
  if (!arg.is(RuntimeKind::Map)) return fail(kBm25ExpectsMap);
  const RuntimeMap& map = arg.as_map();
  const std::string* label = string_option(map, "label");
  if (!label) return fail(kBm25Label);
  const std::string* query = string_option(map, "query");
  if (!query) return fail(kBm25Query);
  std::vector<std::string> properties;
  // `text_properties` takes precedence: when it is present, `text_property` is not looked at.
  if (const RuntimeValue* list = option(map, "text_properties")) {
    if (!list->is(RuntimeKind::List)) return fail(kBm25PropertiesList);
    for (const auto& item : list->as_list()) {
      if (!item.is(RuntimeKind::String)) return fail(kBm25PropertiesList);
      properties.push_back(item.as_string());
    }
    // An empty list passes the loop above without an error, so it has to be refused separately.
    if (properties.empty()) return fail(kBm25PropertiesEmpty);
  } else if (const RuntimeValue* one = option(map, "text_property")) {
    if (!one->is(RuntimeKind::String)) return fail(kBm25Property);
    properties.push_back(one->as_string());
  } else {
    return fail(kBm25NoProperty);
  }
  // Without `k` there is no default of 10 as in the vector search: the value stays empty, and that
  // decides between the two filtered paths below.
  TRY_ASSIGN(auto k, count_option(map, "k", std::nullopt, kBm25K));
  TRY_ASSIGN(CompiledFilter filter, compile_filter(map));

  std::vector<SearchHit> hits;
  // Three paths: without a filter the plain text search takes `k` as it is, given or not; with a
  // filter and a `k` the windowed search runs; with a filter but no `k` there is no size to grow
  // windows from, so the exact search returns the matches.
  if (!filter.expr) {
    TRY_ASSIGN(hits, execute_text_search(*label, *query, std::move(properties), k, reads));
  } else if (k) {
    TRY_ASSIGN(hits, execute_filtered_text_search(*text_filter(filter, params), *label,
                                                  std::move(properties), *query, *k, reads));
  } else {
    // ExactTextRequest expects its properties sorted and unique, and it is built directly here, so
    // sorted_unique must be applied first: ["title", "body", "title"] becomes ["body", "title"].
    ExactTextRequest request{*label, sorted_unique(std::move(properties)), parse_text_query(*query),
                             std::nullopt, text_filter(filter, params)};
    TRY_ASSIGN(hits, exact_full_text_search(request, reads));
  }
  TRY_ASSIGN(Values values, hit_values(hits, *label, reads));
  return project_procedure_yield("search.bm25", kColumns, std::move(values), op.yields);
}

// Same precedence as in search.bm25, with the hybrid messages: the list wins over the single name,
// and an empty list is an error. It is called only when the sparse leg runs, so a call with a
// dense leg alone needs no text property.
QueryResult<std::vector<std::string>> hybrid_text_properties(const RuntimeMap& map) {
  std::vector<std::string> out;
  if (const RuntimeValue* list = option(map, "text_properties")) {
    if (!list->is(RuntimeKind::List)) return fail(kHybridPropertiesList);
    for (const auto& item : list->as_list()) {
      if (!item.is(RuntimeKind::String)) return fail(kHybridPropertiesList);
      out.push_back(item.as_string());
    }
    if (out.empty()) return fail(kHybridPropertiesEmpty);
    return out;
  }
  const RuntimeValue* one = option(map, "text_property");
  if (!one) return fail(kHybridNoProperty);
  if (!one->is(RuntimeKind::String)) return fail(kHybridProperty);
  out.push_back(one->as_string());
  return out;
}

// Integers are widened to double, so `rrf_k: 60` and `rrf_k: 60.0` mean the same. Range checks are
// left to the caller.
QueryResult<double> number_option(const RuntimeMap& map, std::string_view key, double fallback) {
  const RuntimeValue* v = option(map, key);
  if (!v) return fallback;
  if (v->is(RuntimeKind::Integer)) return static_cast<double>(v->as_integer());
  if (v->is(RuntimeKind::Float)) return v->as_float();
  return Unexpected(procedure_error(fill(kHybridNumber, {key})));
}

QueryResult<Rows> search_hybrid(const ops::CallProcedure& op, SnapshotReads& reads,
                                const Params& params) {
  static const std::vector<std::string_view> kAllowed = {
      "label",           "query_text", "text_property", "text_properties", "query_vector",
      "vector_property", "k",          "k_dense",       "k_sparse",        "ef",
      "fusion",          "rrf_k",      "alpha",         "metric",          "filter"};
  TRY_ASSIGN(RuntimeMap map, read_option_map("search.hybrid", kAllowed, op.args, params));
  const std::string* label = string_option(map, "label");
  if (!label) return fail(kHybridLabel);
  TRY_ASSIGN(auto k_opt, count_option(map, "k", 10, kHybridK));
  const uint64_t k = *k_opt;
  TRY_ASSIGN(auto ef, count_option(map, "ef", std::nullopt, kHybridEf));
  TRY_ASSIGN(VectorMetric metric, parse_vector_metric(option(map, "metric")));
  TRY_ASSIGN(CompiledFilter filter, compile_filter(map));
  const std::string* fusion_text = string_option(map, "fusion");
  // Lower-cased so that "RRF" and "Linear" match the comparisons further down; an unknown word is
  // reported in lower case.
  const std::string fusion = ascii_lower(fusion_text ? *fusion_text : std::string("rrf"));
  // With the default of 60 the first hit of a list adds 1/61, about 0.0164, to its fused score,
  // and a node that is first in both lists gets about 0.0328.
  TRY_ASSIGN(double rrf_k, number_option(map, "rrf_k", 60.0));
  // NaN is refused too: it would make every fused score NaN.
  if (!(rrf_k > 0)) return fail(kHybridRrfK);
  TRY_ASSIGN(double alpha, number_option(map, "alpha", 0.5));
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(alpha >= 0 && alpha <= 1)) return fail(kHybridAlpha);
  // Each leg fetches eight times `k` by default, because fusion merges hits found by both legs and
  // the final cut can drop some: k = 10 gives 80. Where the product would not fit in 64 bits the
  // maximum is used, as wrapping round could make a huge `k` fetch very little.
  const uint64_t wide =
      k > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : k * 8;
  TRY_ASSIGN(auto k_dense, count_option(map, "k_dense", wide, fill(kHybridCount, {"k_dense"})));
  TRY_ASSIGN(auto k_sparse, count_option(map, "k_sparse", wide, fill(kHybridCount, {"k_sparse"})));

  // Presence of the key is what counts, not its value: `query_vector: null` still asks for the
  // dense leg and then fails when the vector is read.
  const bool has_vector = map.contains("query_vector");
  const bool has_property = map.contains("vector_property");
  // Past this check the two flags are equal, so half a dense leg is reported instead of being
  // dropped silently.
  if (has_vector != has_property) return fail(kHybridDenseBoth);
  const bool dense = has_vector && has_property;
  const bool sparse = map.contains("query_text");
  if (!dense && !sparse) return fail(kHybridNoLeg);

  // Stays empty when the leg is not requested; the fusion then ranks the other list's hits alone.
  std::vector<SearchHit> dense_hits;
  if (dense) {
    auto query = read_query_vector(*option(map, "query_vector"));
    if (!query) return fail(kHybridQueryVector);
    const std::string* property = string_option(map, "vector_property");
    if (!property) return fail(kHybridVectorProperty);
    auto request =
        vector_request(*label, *property, std::move(*query), *k_dense, ef, metric, filter);
    TRY_ASSIGN(Rows rows, execute_vector_query(request, reads, params));
    // Only ids and scores are kept for the fusion. The nodes in these rows are dropped and read
    // again in the final loop, which treats hits of both legs alike.
    dense_hits = scored_ids_from_rows(rows);
  }
  std::vector<SearchHit> sparse_hits;
  if (sparse) {
    const std::string* text = string_option(map, "query_text");
    if (!text) return fail(kHybridQueryText);
    TRY_ASSIGN(auto properties, hybrid_text_properties(map));
    // `k_sparse` has a default and is therefore always set, so the filtered case can use the
    // windowed search and needs no exact branch as search.bm25 does.
    if (filter.expr) {
      TRY_ASSIGN(sparse_hits,
                 execute_filtered_text_search(*text_filter(filter, params), *label,
                                              std::move(properties), *text, *k_sparse, reads));
    } else {
      TRY_ASSIGN(sparse_hits,
                 execute_text_search(*label, *text, std::move(properties), *k_sparse, reads));
    }
  }

  std::vector<SearchHit> fused;
  if (fusion == "linear") {
    fused = fuse_linear(dense_hits, sparse_hits, alpha);
  } else if (fusion == "rrf") {
    fused = fuse_rrf(dense_hits, sparse_hits, rrf_k);
  } else {
    return Unexpected(procedure_error(fill(kHybridUnknownFusion, {fusion})));
  }

  Values values;
  for (const auto& hit : fused) {
    // Counts the rows kept, not the hits visited, so a hit dropped below is replaced by the next
    // best one. With `k` = 0 the loop ends before it reads a node.
    if (values.size() >= k) break;
    // Every pass costs a node read and perhaps a filter evaluation, so a cancelled query or a
    // passed deadline is noticed between hits.
    TRY(query_interruption_check());
    auto view = reads.lookup_node(*label, hit.node);
    if (!view) return Unexpected(QueryError::from_storage(std::move(view).error()));
    // The lookup succeeded but found no node under the label: the hit is skipped and does not
    // count towards `k`.
    if (!*view) continue;
    RuntimeValue node = RuntimeValue::node(NodeValue::from_view(**view));
    RuntimeValue score = RuntimeValue::floating(hit.score);
    if (filter.expr) {
      // Both legs received the filter already; here it is evaluated once more on the node just
      // read. The filter reads the variable `node`, so the row must bind that name. The values are
      // copied into the row because they are still needed for the result.
      Row row;
      row.insert_or_assign("node", node);
      row.insert_or_assign("score", score);
      auto pass = evaluate(*filter.expr, row, params);
      if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
      // Only true keeps the hit. A comparison with a property the node lacks can give null, which
      // counts as a miss and not as an error.
      if (!pass->is(RuntimeKind::Bool) || !pass->as_bool()) continue;
    }
    values.push_back({std::move(node), std::move(score)});
  }
  return project_procedure_yield("search.hybrid", kColumns, std::move(values), op.yields);
}

}  // namespace

// The number and kind of the argument are checked before its keys, so each failure has its own
// message. Evaluation errors pass through unchanged. Key names are compared exactly, so `K` is not
// accepted for `k`.
QueryResult<RuntimeMap> read_option_map(std::string_view procedure,
                                        const std::vector<std::string_view>& allowed,
                                        const std::vector<Expr>& args, const Params& params) {
  if (args.size() != 1) return Unexpected(procedure_error(fill(kSearchOneMap, {procedure})));
  TRY_ASSIGN(RuntimeValue arg, evaluate_argument(args[0], params));
  if (!arg.is(RuntimeKind::Map))
    return Unexpected(procedure_error(fill(kSearchExpectsMap, {procedure})));
  for (const auto& [key, value] : arg.as_map()) {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    // The list of allowed options is built only on failure, in the order the caller declared them.
    std::string list;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i) list += ", ";
      list += allowed[i];
    }
    return Unexpected(procedure_error(fill(kSearchUnknownOption, {procedure, key, list})));
  }
  // `arg` is local and ends here, so its map is moved out instead of copied.
  return std::move(arg.as_map());
}

// Also fixes the default metric for search.vector and search.hybrid. A null pointer means the
// option is absent; an explicit null value is not a string and fails.
QueryResult<VectorMetric> parse_vector_metric(const RuntimeValue* value) {
  if (!value) return VectorMetric::Cosine;
  if (!value->is(RuntimeKind::String)) return fail(kSearchMetricNotString);
  const std::string name = ascii_lower(value->as_string());
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "dot" || name == "dot_product") return VectorMetric::Dot;
  if (name == "euclidean" || name == "l2") return VectorMetric::Euclidean;
  return Unexpected(procedure_error(fill(kSearchUnknownMetric, {name})));
}

// `op.name` is the part after "search.", as the error message adds that prefix itself. The match
// is exact, including case.
QueryResult<Rows> search_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                   const Params& params) {
  if (op.name == "vector") return search_vector(op, reads, params);
  if (op.name == "bm25") return search_bm25(op, reads, params);
  if (op.name == "hybrid") return search_hybrid(op, reads, params);
  return Unexpected(procedure_error(fill(kSearchUnknownProcedure, {op.name})));
}

// Label, property and metric come from the named index, so the caller gives only the index name,
// `k` and the vector. Arguments are evaluated and checked from left to right, and the first bad
// one decides the error.
QueryResult<Rows> vector_query_nodes_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                               const Params& params) {
  const std::string_view full = "db.index.vector.queryNodes";
  if (op.args.size() < 3 || op.args.size() > 4) return fail(kQueryNodesUsage);
  TRY_ASSIGN(RuntimeValue name, evaluate_argument(op.args[0], params));
  if (!name.is(RuntimeKind::String)) return fail(kQueryNodesName);
  TRY_ASSIGN(RuntimeValue k, evaluate_argument(op.args[1], params));
  if (!non_negative(k)) return fail(kQueryNodesK);
  TRY_ASSIGN(RuntimeValue query_value, evaluate_argument(op.args[2], params));
  auto query = read_query_vector(query_value);
  if (!query) return fail(kQueryNodesVector);
  // Stays empty for a call with three arguments, which makes `ef` absent and the filter empty
  // without a separate path.
  RuntimeMap options;
  if (op.args.size() == 4) {
    TRY_ASSIGN(RuntimeValue arg, evaluate_argument(op.args[3], params));
    if (!arg.is(RuntimeKind::Map)) return fail(kQueryNodesOptions);
    options = std::move(arg.as_map());
  }
  TRY_ASSIGN(auto ef, count_option(options, "ef", std::nullopt, kQueryNodesEf));
  TRY_ASSIGN(CompiledFilter filter, compile_filter(options));
  // The index list is read from the snapshot's manifest, so this needs a snapshot behind `reads`;
  // failure to get one is returned before the name is looked up.
  TRY_ASSIGN(const Snapshot* snapshot, procedure_snapshot(reads, full));
  const VectorIndexDescriptor* index = nullptr;
  for (const auto& d : snapshot->manifest().vector_indexes) {
    if (d.name == name.as_string()) {
      // Points into the manifest, so it is valid only while the snapshot is. The request built
      // below takes its own strings for label and property.
      index = &d;
      break;
    }
  }
  if (!index) return Unexpected(procedure_error(fill(kQueryNodesNoIndex, {name.as_string()})));
  // The cast keeps the value because non_negative accepted `k` above. `filter` must stay alive
  // until vector_rows returns, since the request points to its expression.
  auto request = vector_request(index->label, index->property, std::move(*query),
                                static_cast<uint64_t>(k.as_integer()), ef, index->metric, filter);
  return vector_rows(full, request, reads, params, op.yields);
}

}  // namespace tavrin
