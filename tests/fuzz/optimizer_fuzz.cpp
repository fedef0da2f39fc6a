// Fuzz target for the optimizer: an accepted read query that lowers is run
// over a tiny fixed graph twice, as lowered and as optimized, and the two
// must give the same rows (as multisets) whenever both finish. Plans whose
// rows may legitimately depend on row order are only run, not compared:
// slicing (SKIP, LIMIT), order-sensitive aggregates and pattern lists; so
// are queries that may read the clock (date(), datetime(), timestamp()).
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../cpp/plan_exec_util.h"
#include "core/ascii.h"
#include "query/parser/parser.h"
#include "storage/query_limits.h"

using namespace tavrin;

namespace {

plan_exec::TestGraph& graph() {
  static plan_exec::TestGraph g = [] {
    plan_exec::TestGraph t;
    const double nan = std::nan("");
    t.node(1, {"Person"},
           {{"name", Value::str("ann")},
            {"email", Value::str("e1")},
            {"x", Value::i64(1)},
            {"age", Value::i64(30)}});
    t.node(2, {"Person"},
           {{"name", Value::str("bob")},
            {"email", Value::str("e2")},
            {"x", Value::f64(1.0)},
            {"age", Value::i64(40)}});
    t.node(3, {"Dog"}, {{"name", Value::str("rex")}, {"x", Value::f64(nan)}, {"y", Value::i64(1)}});
    t.node(4, {}, {{"name", Value::str("n4")}, {"y", Value::str("a")}});
    t.edge(1, 2, "KNOWS");
    t.edge(2, 3, "OWNS");
    t.edge(3, 1, "KNOWS");
    t.edge(4, 4, "OWNS");
    t.edge(3, 4, "OWNS");
    return t;
  }();
  return g;
}

PlannerStatistics statistics() {
  PlannerStatistics s;
  PropertyStatistics unique, indexed;
  unique.unique = true;
  indexed.indexed = true;
  s.labels["Person"] = LabelStatistics{"Person", 2, {{"email", unique}, {"age", indexed}}};
  s.labels["Dog"] = LabelStatistics{"Dog", 1, {{"name", unique}}};
  s.indexes.push_back(IndexDef{"pa", "Person", {"email", "age"}});
  return s;
}

bool order_sensitive(const LogicalPlan& plan) {
  if (plan.is<ops::TopN>()) {
    const auto& t = plan.as<ops::TopN>();
    if (!t.skip.is_literal(0) || !t.limit.is_literal(kAllRows)) return true;
  }
  if (plan.is<ops::PatternList>()) return true;
  if (plan.is<ops::Aggregate>()) {
    for (const auto& a : plan.as<ops::Aggregate>().aggregates) {
      if (a.function.kind != AggregateKind::Count) return true;
    }
  }
  for (const LogicalPlan* c : plan.children()) {
    if (order_sensitive(*c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_query(text);
  if (!parsed) return 0;
  auto lowered = lower_statement(*parsed, true);
  if (!lowered || lowered->is_write_plan()) return 0;
  const std::string lower = ascii_lower(text);
  const bool clock =
      lower.find("date") != std::string::npos || lower.find("timestamp") != std::string::npos;
  const bool compare = !clock && !order_sensitive(*lowered);
  Params params{{"p", RuntimeValue::integer(1)}, {"e", RuntimeValue::string("e1")}};
  QueryLimits limits;
  limits.row_cap = 2000;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  plan_exec::Planning lowered_only{std::nullopt, statistics()};
  plan_exec::Planning optimized{OptimizerPasses{}, statistics()};
  auto base = run_with_query_limits(
      limits, [&] { return plan_exec::run_query(graph(), text, lowered_only, params); });
  auto opt = run_with_query_limits(
      limits, [&] { return plan_exec::run_query(graph(), text, optimized, params); });
  if (compare && base.error.empty() && opt.error.empty() && base.sorted() != opt.sorted()) {
    std::abort();
  }
  return 0;
}
