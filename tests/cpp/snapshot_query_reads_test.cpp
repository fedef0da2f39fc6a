// The executor's reads over a real snapshot: every call of the adapter
// answers what the snapshot read it maps answers (committed and staged views
// of a flushed world with memtable overrides), errors included, and a query
// plan run through the executor counts what a model of the writes counts.
#include "storage/read/snapshot_query_reads.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "query/exec/walker.h"
#include "query/parser/parser.h"
#include "storage/cancel.h"
#include "storage/read/composite_lookup.h"
#include "storage/read/edge_type_scan.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

constexpr const char* kEdgeTypes[] = {"KNOWS", "LIKES", "NONE"};

template <class T>
std::string shown(const StorageResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Node answers as text (values compare by their debug form): id, labels,
// LSN, schema version and every property.
std::string text(const NodeView& n) {
  std::string out = n.id.to_string() + " [";
  for (const auto& l : n.labels) out += l + ",";
  out += "] @" + std::to_string(n.lsn) + "/" + std::to_string(n.schema_version) + " {";
  for (const auto& [k, v] : n.properties) out += k + ": " + v.debug_string() + ", ";
  return out + "}";
}
std::string text(const std::optional<NodeView>& n) { return n ? text(*n) : "none"; }
std::string text(const NodeViewPtr& n) { return n ? text(*n) : "none"; }
std::string text(uint64_t n) { return std::to_string(n); }
template <class T>
std::string text(const std::vector<T>& list) {
  std::string out = "(";
  for (const auto& e : list) out += text(e) + "; ";
  return out + ")";
}
// The answer of a read that must have succeeded.
template <class T>
std::string text(const StorageResult<T>& r) {
  return r ? text(*r) : "error: " + r.error().to_string();
}

// A flushed property world with edges in the SSTs and in the memtable.
void build_graph(PropertyWorld& w) {
  for (uint64_t i = 0; i < 12; ++i)
    PropertyWorld::check(w.s->upsert_edge("KNOWS", world_id(i), world_id(i + 1), {}, 1));
  w.build_layers();
  for (uint64_t i = 0; i < 5; ++i)
    PropertyWorld::check(w.s->upsert_edge("LIKES", world_id(i), world_id(2 * i), {}, 1));
  PropertyWorld::check(w.s->tombstone_edge("KNOWS", world_id(3), world_id(4)));
  w.commit();
}

void expect_reads_equal(const SnapshotPtr& snap, const std::string& where) {
  SnapshotQueryReads reads(snap);
  const std::optional<std::string_view> labels[] = {std::nullopt, "Person", "City", "Nope"};
  const std::vector<PropertyPredicate> predicate_sets[] = {
      {},
      {PropertyPredicate::is_not_null("age")},
      {PropertyPredicate::compare("name", PredicateKind::Eq, PredicateScalar::utf8("a"))}};
  const std::optional<std::vector<std::string>> projections[] = {std::nullopt,
                                                                 std::vector<std::string>{"name"}};
  uint64_t scanned = 0;
  for (const auto& label : labels) {
    const std::string at = where + " label " + std::string(label.value_or("<all>"));
    auto counted = reads.count_nodes(label);
    ASSERT_TRUE(counted.has_value()) << at << ": " << shown(counted);
    EXPECT_EQ(*counted, *snap->count_nodes(label)) << at;
    for (const auto& preds : predicate_sets) {
      for (const auto& proj : projections) {
        auto got = reads.scan_label(label, preds, proj);
        ASSERT_TRUE(got.has_value()) << at << ": " << shown(got);
        EXPECT_EQ(text(*got), text(snap->scan_label(label, preds, proj))) << at;
        scanned += got->size();
      }
    }
  }
  EXPECT_GT(scanned, 0u) << where << ": the world is empty";

  std::vector<NodeId> ids;
  for (uint64_t i = 0; i < 45; ++i) ids.push_back(world_id(i));
  ids.push_back(world_id(7));  // a repeated id keeps its place
  for (std::string_view label : {"Person", "City", ""}) {
    const std::string at = where + " label '" + std::string(label) + "'";
    for (const auto& id : ids) {
      EXPECT_EQ(text(reads.lookup_node(label, id)), text(snap->lookup_node(label, id))) << at;
    }
    auto batch = reads.batch_lookup_nodes(label, ids);
    ASSERT_TRUE(batch.has_value()) << at << ": " << shown(batch);
    EXPECT_EQ(text(*batch), text(snap->batch_lookup_nodes(label, ids))) << at;
  }
  for (const auto& id : ids)
    EXPECT_EQ(text(reads.lookup_node_by_id(id)), text(snap->lookup_node_by_id(id))) << where;

  std::vector<std::string> strings = world_names();
  strings.push_back("absent");
  strings.push_back(strings.front());
  std::vector<Value> values;
  for (const auto& s : strings) values.push_back(Value::str(s));
  for (const Value& v : {Value::i64(1), Value::f64(1.0), Value::boolean(true), Value::null()})
    values.push_back(v);
  for (std::string_view label : {"Person", "City", ""}) {
    for (std::string_view property : {"name", "plain", "age"}) {
      const std::string at = where + " " + std::string(label) + "." + std::string(property);
      for (const auto& v : values) {
        auto one = reads.lookup_node_by_property(label, property, v);
        ASSERT_TRUE(one.has_value()) << at << " " << v.debug_string() << ": " << shown(one);
        EXPECT_EQ(text(*one), text(snap->lookup_node_by_property(label, property, v))) << at;
        auto all = reads.lookup_nodes_by_property(label, property, v);
        ASSERT_TRUE(all.has_value()) << at << ": " << shown(all);
        EXPECT_EQ(text(*all), text(snap->lookup_nodes_by_property(label, property, v))) << at;
      }
      auto batch = reads.batch_lookup_nodes_by_property(label, property, strings);
      ASSERT_TRUE(batch.has_value()) << at << ": " << shown(batch);
      EXPECT_EQ(text(*batch), text(snap->batch_lookup_nodes_by_property(label, property, strings)))
          << at;

      // The multi forms answer every string, an empty list where nothing
      // matches.
      auto multi = label.empty()
                       ? reads.batch_lookup_nodes_by_property_any_label(property, strings)
                       : reads.batch_lookup_nodes_by_property_multi(label, property, strings);
      ASSERT_TRUE(multi.has_value()) << at << ": " << shown(multi);
      auto direct = label.empty()
                        ? snap->batch_lookup_nodes_by_property_any_label(property, strings)
                        : snap->batch_lookup_nodes_by_property_multi(label, property, strings);
      ASSERT_TRUE(direct.has_value()) << at << ": " << shown(direct);
      const auto& want = *direct;
      ASSERT_EQ(multi->size(), strings.size()) << at;
      for (size_t i = 0; i < strings.size(); ++i) {
        ASSERT_TRUE((*multi)[i].has_value()) << at << " string " << i << " left unanswered";
        EXPECT_EQ(text(*(*multi)[i]), text(want[i])) << at << " string " << i;
      }
    }
  }

  const std::vector<std::string> tuple_props = {"name", "age"};
  for (std::string_view label : {"Person", ""}) {
    for (const auto& name : world_names()) {
      for (const Value& age : {Value::i64(1), Value::f64(1.0), Value::i64(0), Value::null()}) {
        const std::vector<Value> tuple = {Value::str(name), age};
        auto got = reads.indexed_node_ids_by_property_tuple(label, tuple_props, tuple);
        ASSERT_TRUE(got.has_value()) << where << ": " << shown(got);
        EXPECT_EQ(text(*got), text(find_nodes_by_property_tuple(*snap, label, tuple_props, tuple)))
            << where << " tuple " << name << ", " << age.debug_string();
      }
    }
  }

  for (const char* type : kEdgeTypes) {
    auto got = reads.count_edges_of_type(type);
    ASSERT_TRUE(got.has_value()) << where << " " << type << ": " << shown(got);
    EXPECT_EQ(*got, *count_edges_of_type(*snap, type)) << where << " " << type;
  }
  EXPECT_EQ(*reads.count_edges_of_type("KNOWS"), 11u) << where << ": 12 written, one deleted";
  EXPECT_EQ(*reads.count_edges_of_type("LIKES"), 5u) << where;
}

TEST(SnapshotQueryReads, every_read_answers_as_the_snapshot_read_it_maps) {
  for (uint64_t seed = 301; seed <= 302; ++seed) {
    PropertyWorld w(seed);
    build_graph(w);
    expect_reads_equal(w.snapshot(), "seed " + std::to_string(seed));
    w.stage_random(10);
    expect_reads_equal(w.staged_snapshot(), "staged seed " + std::to_string(seed));
  }
}

// Each call through the adapter and directly, as text (errors included).
struct Answer {
  std::string name;
  std::string through_adapter;
  std::string direct;
};

std::vector<Answer> failing_reads(const SnapshotPtr& snap) {
  SnapshotQueryReads reads(snap);
  const std::vector<std::string> strings = {"a", "b", "zz"};
  const std::vector<std::string> props = {"name", "age"};
  const std::vector<Value> tuple = {Value::str("a"), Value::i64(1)};
  const std::vector<PropertyPredicate> preds = {PropertyPredicate::is_not_null("age")};
  auto multi_text = [](const auto& r) {
    if (!r) return "error: " + r.error().to_string();
    std::string out = "(";
    for (const auto& e : *r) out += (e ? text(*e) : "unanswered") + "; ";
    return out + ")";
  };
  std::vector<Answer> out;
  out.push_back({"scan", text(reads.scan_label("Person", preds, std::nullopt)),
                 text(snap->scan_label("Person", preds))});
  out.push_back(
      {"count", text(reads.count_nodes(std::nullopt)), text(snap->count_nodes(std::nullopt))});
  out.push_back({"by id", text(reads.lookup_node_by_id(world_id(5))),
                 text(snap->lookup_node_by_id(world_id(5)))});
  out.push_back({"by property",
                 text(reads.lookup_nodes_by_property("Person", "plain", Value::str("a"))),
                 text(snap->lookup_nodes_by_property("Person", "plain", Value::str("a")))});
  out.push_back({"multi",
                 multi_text(reads.batch_lookup_nodes_by_property_multi("Person", "plain", strings)),
                 text(snap->batch_lookup_nodes_by_property_multi("Person", "plain", strings))});
  out.push_back({"any label",
                 multi_text(reads.batch_lookup_nodes_by_property_any_label("plain", strings)),
                 text(snap->batch_lookup_nodes_by_property_any_label("plain", strings))});
  out.push_back({"tuple", text(reads.indexed_node_ids_by_property_tuple("Person", props, tuple)),
                 text(find_nodes_by_property_tuple(*snap, "Person", props, tuple))});
  out.push_back({"edges", text(reads.count_edges_of_type("KNOWS")),
                 text(count_edges_of_type(*snap, "KNOWS"))});
  return out;
}

TEST(SnapshotQueryReads, storage_errors_pass_through_unchanged) {
  // Two ways reads fail: the query was cancelled, or the SST objects are gone.
  PropertyWorld w(311);
  build_graph(w);
  w.flush();  // nothing left in memory: every read goes to the objects
  auto cancel = make_cancel_flag();
  cancel->store(true);
  std::vector<Answer> cancelled;
  {
    QueryContextScope scope(QueryContext{cancel, std::nullopt});
    cancelled = failing_reads(w.snapshot());
  }
  for (const auto& sst : w.s->manifest().manifest().ssts) w.remove(sst.path);
  std::vector<Answer> missing = failing_reads(w.snapshot());

  std::set<std::string> failed;
  for (const auto* answers : {&cancelled, &missing}) {
    for (const auto& a : *answers) {
      // The multi forms render an unanswered entry apart; the direct form
      // has none, so equal text also proves every value was answered.
      EXPECT_EQ(a.through_adapter, a.direct) << a.name;
      if (a.direct.starts_with("error: ")) failed.insert(a.name);
    }
  }
  // Counts may come from statistics alone; every other read must have failed.
  const std::set<std::string> must_fail = {"scan",      "by id", "by property", "multi",
                                           "any label", "tuple", "edges"};
  for (const auto& name : must_fail) EXPECT_TRUE(failed.contains(name)) << name << " never failed";
}

TEST(SnapshotQueryReads, without_a_snapshot_every_call_fails_cleanly) {
  SnapshotQueryReads reads(nullptr);
  const std::vector<std::string> strings = {"a"};
  const std::vector<NodeId> ids = {world_id(1)};
  const std::vector<std::string> props = {"name", "age"};
  const std::vector<Value> tuple = {Value::str("a"), Value::i64(1)};
  const std::vector<std::string> errors = {
      shown(reads.scan_label(std::nullopt, {}, std::nullopt)),
      shown(reads.lookup_node("Person", world_id(1))),
      shown(reads.lookup_node_by_id(world_id(1))),
      shown(reads.batch_lookup_nodes("Person", ids)),
      shown(reads.count_nodes(std::nullopt)),
      shown(reads.lookup_node_by_property("Person", "name", Value::str("a"))),
      shown(reads.lookup_nodes_by_property("Person", "name", Value::str("a"))),
      shown(reads.batch_lookup_nodes_by_property("Person", "name", strings)),
      shown(reads.batch_lookup_nodes_by_property_multi("Person", "name", strings)),
      shown(reads.batch_lookup_nodes_by_property_any_label("name", strings)),
      shown(reads.indexed_node_ids_by_property_tuple("Person", props, tuple)),
      shown(reads.count_edges_of_type("KNOWS")),
  };
  const std::string want = StorageError::invariant(kQueryReadsNoSnapshot).to_string();
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], want) << "call " << i;
}

// count(*) over a label scan, optionally filtered.
LogicalPlan count_of(std::vector<PropertyPredicate> predicates) {
  AggregateFunction fn;
  fn.kind = AggregateKind::Count;
  std::vector<AggregateItem> items;
  items.push_back(AggregateItem{"c", std::move(fn)});
  LogicalPlan scan = ops::NodeScan{"n", "Person", std::move(predicates), std::nullopt};
  return ops::Aggregate{{}, std::move(items), plan_box(std::move(scan))};
}

TEST(SnapshotQueryReads, filtered_label_count_runs_end_to_end) {
  PropertyWorld w(321);
  // The model: each node's label and age after the last write.
  std::map<NodeId, std::pair<std::string, int64_t>> model;
  auto put = [&](uint64_t i, const char* label, int64_t age) {
    PropertyWorld::check(w.s->upsert_node(label, world_id(i), {{"age", Value::i64(age)}}, 1));
    model[world_id(i)] = {label, age};
  };
  for (uint64_t i = 0; i < 30; ++i) put(i, "Person", static_cast<int64_t>(i % 7));
  w.commit();
  w.flush();
  for (uint64_t i = 0; i < 10; i += 3) {
    PropertyWorld::check(w.s->tombstone_node(world_id(i)));
    model.erase(world_id(i));
  }
  for (uint64_t i = 10; i < 14; ++i) put(i, "City", 5);
  for (uint64_t i = 14; i < 18; ++i) put(i, "Person", 100);
  put(40, "Person", 3);
  w.commit();

  auto model_count = [&](int64_t min_age) {
    int64_t n = 0;
    for (const auto& [id, node] : model) n += node.first == "Person" && node.second >= min_age;
    return n;
  };
  struct Case {
    const char* name;
    std::vector<PropertyPredicate> predicates;
    int64_t expected;
  };
  const Case cases[] = {
      {"age >= 3",
       {PropertyPredicate::compare("age", PredicateKind::Ge, PredicateScalar::int64(3))},
       model_count(3)},
      {"no predicate", {}, model_count(INT64_MIN)},
  };
  SnapshotQueryReads reads(w.snapshot());
  static const PlanFootprint footprint;
  for (const auto& c : cases) {
    auto rows = execute_operator(count_of(c.predicates), reads, {}, nullptr, footprint);
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ(rows->front().at("c").debug_string(),
              RuntimeValue::integer(c.expected).debug_string())
        << c.name;
  }
  EXPECT_GT(model_count(3), 0);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
