// Running Cypher end to end in the planner tests: a small in-memory graph
// (the executor-test snapshot plus a list of relationships, expanded one hop
// at a time by a test expander), and a query run through lowering, the
// optimizer (with any of its passes switched off, or not at all) and the
// walker. Rows come back as sorted text so that plans can be compared.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_snapshot.h"
#include "query/exec/expand.h"
#include "query/exec/factor.h"
#include "query/exec/walker.h"
#include "query/parser/parser.h"
#include "query/plan/footprint.h"
#include "query/plan/lower.h"
#include "query/plan/optimize/pipeline.h"

namespace tavrin::plan_exec {

struct TestEdge {
  NodeId src;
  NodeId dst;
  std::string type;
  RuntimeMap properties;
};

inline NodeId test_node_id(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

// Single-hop expansion over `edges`, without relationship uniqueness across
// hops (every plan of a query sees the same expander, which is what the
// comparisons need); longer or shortest-path expansions are not available
// (queries that need them are not compared).
class TestExpander : public DelegatedOperators {
 public:
  TestExpander(const exec_test::FakeSnapshot& nodes, const std::vector<TestEdge>& edges)
      : nodes_(nodes), edges_(edges) {}

  bool engine_expand() const override { return false; }
  QueryResult<Rows> expand(const ops::Expand& op, Rows input, const walker::ExpandArgs& args,
                           SnapshotReads&, const Params&) override {
    const auto& length = args.length;
    if ((length && (length->min != 1 || length->max != 1)) ||
        op.shortest != ShortestPathMode::None) {
      return std::unexpected(QueryError::runtime("test expander: one hop only"));
    }
    Rows out;
    for (auto& row : input) {
      size_t before = out.size();
      auto src = row.find(op.source);
      if (src != row.end() && src->second.is(RuntimeKind::Node)) {
        const NodeId from = src->second.as_node().id;
        for (const auto& e : edges_) {
          if (op.edge_types && std::find(op.edge_types->begin(), op.edge_types->end(), e.type) ==
                                   op.edge_types->end()) {
            continue;
          }
          std::vector<NodeId> ends;
          if (op.direction != Direction::Incoming && e.src == from) ends.push_back(e.dst);
          if (op.direction != Direction::Outgoing && e.dst == from &&
              !(op.direction == Direction::Both && e.src == from)) {
            ends.push_back(e.src);
          }
          for (const NodeId& to : ends) {
            const NodeView* target = node(to);
            if (target == nullptr) continue;
            bool labelled = true;
            for (const auto& l : op.target_labels) {
              labelled = labelled && std::find(target->labels.begin(), target->labels.end(), l) !=
                                         target->labels.end();
            }
            if (!labelled) continue;
            if (op.target_bound) {
              auto bound = row.find(op.target);
              if (bound == row.end() || !bound->second.is(RuntimeKind::Node) ||
                  !(bound->second.as_node().id == to)) {
                continue;
              }
            }
            Row r = row;
            if (!op.target_bound) {
              r.insert_or_assign(op.target, RuntimeValue::node(NodeValue::from_view(*target)));
            }
            if (op.rel) {
              r.insert_or_assign(*op.rel,
                                 RuntimeValue::rel(RelValue{e.type, e.src, e.dst, e.properties}));
            }
            out.push_back(std::move(r));
          }
        }
      }
      if (op.degree) {
        // The row's matches as one count.
        const size_t matches = out.size() - before;
        out.resize(before);
        if (matches == 0) continue;
        row.insert_or_assign(*op.degree, RuntimeValue::integer(static_cast<int64_t>(matches)));
        out.push_back(std::move(row));
        continue;
      }
      if (op.optional && out.size() == before) {
        if (!op.target_bound) row.insert_or_assign(op.target, RuntimeValue::null());
        if (op.rel) row.insert_or_assign(*op.rel, RuntimeValue::null());
        out.push_back(std::move(row));
      }
    }
    return out;
  }

 private:
  const NodeView* node(const NodeId& id) const {
    for (const auto& n : nodes_.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  const exec_test::FakeSnapshot& nodes_;
  const std::vector<TestEdge>& edges_;
};

// The executor-test snapshot, with property and tuple seeks that match
// numbers by value as the stored indexes do (1 finds 1.0, NaN finds
// nothing), so that a seek and the filter it replaces agree.
class TestSnapshot : public exec_test::FakeSnapshot {
 public:
  StorageResult<std::optional<NodeView>> lookup_node_by_property(std::string_view label,
                                                                 std::string_view property,
                                                                 const Value& value) override {
    auto all = numeric(value) ? by_number(label, property, value)
                              : FakeSnapshot::lookup_nodes_by_property(label, property, value);
    if (!all || all->empty()) return std::optional<NodeView>();
    return std::optional<NodeView>(all->front());
  }
  StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                std::string_view property,
                                                                const Value& value) override {
    if (numeric(value)) return by_number(label, property, value);
    return FakeSnapshot::lookup_nodes_by_property(label, property, value);
  }

  StorageResult<std::vector<NodeView>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties,
      std::span<const Value> values) override {
    ++reads;
    std::vector<NodeView> out;
    for (const auto& n : nodes) {
      if (std::find(n.labels.begin(), n.labels.end(), label) == n.labels.end()) continue;
      bool all = true;
      for (size_t i = 0; i < properties.size(); ++i) {
        auto it = n.properties.find(properties[i]);
        all = all && it != n.properties.end() && same_value(it->second, values[i]);
      }
      if (all) out.push_back(n);
    }
    return out;
  }

 private:
  static bool numeric(const Value& v) {
    return v.kind() == ValueKind::I64 || v.kind() == ValueKind::F64;
  }
  static double number(const Value& v) {
    return v.kind() == ValueKind::I64 ? static_cast<double>(v.as_i64()) : v.as_f64();
  }
  static bool same_value(const Value& stored, const Value& probe) {
    if (!numeric(stored) || !numeric(probe)) return stored.debug_string() == probe.debug_string();
    if (stored.kind() == ValueKind::I64 && probe.kind() == ValueKind::I64) {
      return stored.as_i64() == probe.as_i64();
    }
    return number(stored) == number(probe);
  }
  StorageResult<std::vector<NodeView>> by_number(std::string_view label, std::string_view property,
                                                 const Value& value) {
    ++reads;
    single_lookups.push_back(value);
    std::vector<NodeView> out;
    for (const auto& n : nodes) {
      if (!label.empty() && std::find(n.labels.begin(), n.labels.end(), label) == n.labels.end()) {
        continue;
      }
      auto it = n.properties.find(property);
      if (it != n.properties.end() && numeric(it->second) && same_value(it->second, value)) {
        out.push_back(n);
      }
    }
    return out;
  }
};

struct TestGraph {
  TestSnapshot snapshot;
  std::vector<TestEdge> edges;

  void node(uint8_t n, std::vector<std::string> labels, ValueMap props = {}) {
    snapshot.add(n, std::move(labels), std::move(props));
  }
  void edge(uint8_t src, uint8_t dst, std::string type, RuntimeMap props = {}) {
    ++snapshot.edge_counts[type];
    edges.push_back(
        TestEdge{test_node_id(src), test_node_id(dst), std::move(type), std::move(props)});
  }
};

// How a run plans its query: lowered only, or optimized with the passes of
// `passes` switched on.
struct Planning {
  std::optional<OptimizerPasses> passes;  // nullopt: not optimized
  PlannerStatistics statistics;
  // Run by the factorized executor, whose expansions read the snapshot (so
  // only queries without relationship patterns run there).
  bool factorized = false;
};

// A value as short text: nodes by the last byte of their id ("#3"),
// strings quoted, integers in decimal, lists in brackets, everything else by
// its debug text.
inline std::string value_text(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Node:
      return "#" + std::to_string(static_cast<int>(v.as_node().id.bytes()[15]));
    case RuntimeKind::String:
      return "\"" + v.as_string() + "\"";
    case RuntimeKind::Integer:
      return std::to_string(v.as_integer());
    case RuntimeKind::List: {
      std::string out = "[";
      for (const auto& e : v.as_list()) out += (out.size() > 1 ? ", " : "") + value_text(e);
      return out + "]";
    }
    default:
      return v.debug_string();
  }
}

// One row as text: "name=value" per binding in name order.
inline std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [k, v] : row) {
    if (!out.empty()) out += ", ";
    out += k + "=" + value_text(v);
  }
  return out;
}

struct RunResult {
  std::string error;              // empty when the query ran
  std::vector<std::string> rows;  // in output order
  LogicalPlan plan;

  // The rows sorted, for comparing multisets.
  std::vector<std::string> sorted() const {
    std::vector<std::string> s = rows;
    std::sort(s.begin(), s.end());
    return s;
  }
};

inline RunResult run_query(TestGraph& graph, std::string_view query, const Planning& planning,
                           const Params& params = {}) {
  RunResult out;
  auto st = parse_query(query);
  if (!st) {
    out.error = "parse: " + st.error().message;
    return out;
  }
  auto lowered = lower_statement(*st, true);
  if (!lowered) {
    out.error = "lower: " + lowered.error().to_string();
    return out;
  }
  out.plan = std::move(*lowered);
  if (planning.passes) {
    out.plan = optimize_plan(std::move(out.plan), planning.statistics, MapEnv{}, *planning.passes);
  }
  PlanFootprint footprint = collect_plan_footprint(out.plan);
  TestExpander expander(graph.snapshot, graph.edges);
  QueryResult<Rows> rows = [&]() -> QueryResult<Rows> {
    if (!planning.factorized) {
      return execute_operator(out.plan, graph.snapshot, params, nullptr, footprint, &expander);
    }
    auto result = execute(out.plan, graph.snapshot, params, nullptr, footprint, &expander);
    if (!result) return std::unexpected(std::move(result).error());
    return factor::flatten(*result);
  }();
  if (!rows) {
    out.error = rows.error().to_string();
    return out;
  }
  for (const auto& r : *rows) out.rows.push_back(row_text(r));
  return out;
}

}  // namespace tavrin::plan_exec
