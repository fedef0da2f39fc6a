// A small property graph in a writer session, queried with Cypher through
// the planner and the operator executor, with a model of its nodes and live
// edges for brute-force reference answers. Flush and compaction move the
// data from the memtable into SSTs without changing the model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plan_test_util.h"
#include "query/exec/factor.h"
#include "query/exec/walker.h"
#include "query/plan/footprint.h"
#include "query/plan/optimize/pipeline.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/compaction/planning.h"
#include "storage/ingest/staging.h"
#include "storage/read/snapshot_query_reads.h"
#include "support/edge_session_fixture.h"
#include "support/node_tables.h"

namespace tavrin::testing {

struct ModelEdge {
  std::string type;
  uint64_t src;
  uint64_t dst;
  bool operator<(const ModelEdge& o) const {
    return std::tie(type, src, dst) < std::tie(o.type, o.src, o.dst);
  }
  bool operator==(const ModelEdge&) const = default;
};

struct QueryGraph : Graph {
  // Node index -> label ("" for none); every node has a "name" and an "n".
  std::map<uint64_t, std::string> nodes;
  std::set<ModelEdge> edges;

  explicit QueryGraph(uint64_t seed) : Graph(seed) {}

  void add_node(uint64_t i, const std::string& label, std::optional<std::string> name = {}) {
    ValueMap p;
    p.emplace("n", Value::i64(static_cast<int64_t>(i)));
    if (name) p.emplace("name", Value::str(*name));
    auto r = session->upsert_node(
        label.empty() ? std::nullopt : std::optional<std::string_view>(label), node(i), p, 1);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    nodes[i] = label;
  }
  // A node with several labels (upsert_node takes one); the model keeps
  // the first.
  void add_labelled_node(uint64_t i, const std::vector<std::string>& labels,
                         std::optional<std::string> name) {
    std::vector<uint32_t> ids;
    for (const auto& l : labels) ids.push_back(session->intern_label(l));
    ValueMap p;
    p.emplace("n", Value::i64(static_cast<int64_t>(i)));
    if (name) p.emplace("name", Value::str(*name));
    auto r = session->stage(node_upsert_entry(
        node(i), node_record_json(std::move(ids), std::move(p)), session->take_lsn()));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    nodes[i] = labels.front();
  }
  void add_edge(const std::string& type, uint64_t a, uint64_t b) {
    ASSERT_TRUE(session->upsert_edge(type, node(a), node(b), {}, 1).has_value());
    edges.insert(ModelEdge{type, a, b});
  }
  void remove_edge(const std::string& type, uint64_t a, uint64_t b) {
    ASSERT_TRUE(session->tombstone_edge(type, node(a), node(b)).has_value());
    edges.erase(ModelEdge{type, a, b});
  }
  // A random graph over `n` nodes labelled A, B or nothing, with `m` edge
  // writes of KNOWS and LIKES (self-loops and both directions included).
  void random(uint64_t n, int m) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t pick = rng() % 3;
      add_node(i, pick == 0 ? "A" : pick == 1 ? "B" : "");
    }
    for (int k = 0; k < m; ++k) {
      const char* type = rng() % 2 ? "KNOWS" : "LIKES";
      add_edge(type, rng() % n, rng() % n);
    }
  }

  uint64_t index_of(const NodeId& id) const {
    for (const auto& [i, l] : nodes)
      if (node(i) == id) return i;
    return UINT64_MAX;
  }

  // Passes until one finds nothing to do.
  void compact_all() {
    MapEnv env;
    env.set(std::string(kEnvCompactionBaseBytes), "3000");
    env.set(std::string(kEnvCompactionLevelRatio), "2");
    CompactionOptions options;
    options.edge_rewrite = make_edge_rewrite();
    for (int pass = 0; pass < 8; ++pass) {
      auto r = run_compaction_pass(*session, options, env);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (!r->applied) break;
    }
  }

  // The rows of `query`, each as its values' debug texts joined by "|"
  // (node ids as model indexes), sorted; or "ERR:" and the error.
  std::vector<std::string> rows(const std::string& query, const Params& params = {},
                                bool optimized = true, DelegatedOperators* delegated = nullptr) {
    LogicalPlan plan = plan_test::lowered(query);
    if (optimized) plan = optimize_plan(std::move(plan), PlannerStatistics{}, MapEnv{});
    SnapshotQueryReads reads(snapshot());
    return rows_over(reads, plan, params, false, delegated);
  }
  // The rows of an optimized `query` over `reads`, in result order.
  std::vector<std::string> ordered_rows(SnapshotReads& reads, const std::string& query,
                                        const Params& params = {}) {
    LogicalPlan plan = optimize_plan(plan_test::lowered(query), PlannerStatistics{}, MapEnv{});
    return rows_over(reads, plan, params, true, nullptr);
  }
  std::vector<std::string> rows_over(SnapshotReads& reads, const LogicalPlan& plan,
                                     const Params& params, bool ordered,
                                     DelegatedOperators* delegated) {
    const PlanFootprint footprint = collect_plan_footprint(plan);
    auto r = execute_operator(plan, reads, params, nullptr, footprint, delegated);
    if (!r) return {"ERR:" + r.error().to_string()};
    return texts(*r, ordered);
  }

  // The rows of `query` run by the factorized executor, the optimizer given
  // `env` (TAVRIN_WCOJ and TAVRIN_FACTORIZE on lets it plan MultiwayJoin).
  std::vector<std::string> factor_rows(const std::string& query, const Env& env,
                                       LogicalPlan* plan_out = nullptr) {
    LogicalPlan plan = optimize_plan(plan_test::lowered(query), PlannerStatistics{}, env);
    const PlanFootprint footprint = collect_plan_footprint(plan);
    SnapshotQueryReads reads(snapshot());
    auto r = execute(plan, reads, {}, nullptr, footprint);
    if (plan_out) *plan_out = std::move(plan);
    if (!r) return {"ERR:" + r.error().to_string()};
    return texts(factor::flatten(*r), false);
  }

  std::string text(const RuntimeValue& v) const {
    if (v.is(RuntimeKind::Node)) return "n" + std::to_string(index_of(v.as_node().id));
    if (v.is(RuntimeKind::Rel)) {
      const auto& r = v.as_rel();
      return r.edge_type + "(" + std::to_string(index_of(r.src)) + "," +
             std::to_string(index_of(r.dst)) + ")";
    }
    if (v.is(RuntimeKind::List) || v.is(RuntimeKind::Path)) {
      std::string out = v.is(RuntimeKind::List) ? "[" : "<";
      const auto& items = v.is(RuntimeKind::List) ? v.as_list() : v.as_path();
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + text(items[i]);
      return out + (v.is(RuntimeKind::List) ? "]" : ">");
    }
    if (v.is(RuntimeKind::String)) {
      auto id = NodeId::parse(v.as_string());
      if (id) return "n" + std::to_string(index_of(*id));
    }
    return v.debug_string();
  }
  // Rows as texts of their values in column order; sorted unless `ordered`.
  std::vector<std::string> texts(const Rows& rows, bool ordered) const {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      std::string line;
      for (const auto& [k, v] : row) {
        if (k.rfind("  ", 0) == 0 || k[0] == ' ') continue;  // generated names
        line += k + "=" + text(v) + " ";
      }
      out.push_back(line);
    }
    if (!ordered) std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace tavrin::testing
