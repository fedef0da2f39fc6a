/*
 * Builds manifests in memory from hand-written SST descriptors and schema entries, and checks the
 * record that collect_planner_statistics folds out of them. The small builders fill in the
 * counters, so the expected numbers can be worked out from the literals in a test. The tests go
 * from a schema without SSTs over node counts, property statistics and edge degrees to
 * StatisticsCache. The cache is held to the collector's own answer for the manifest, last from
 * several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "query/plan/optimize/cost/statistics.h"
#include "storage/sst/hll.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Sets no label index and no property statistics; a test that needs them adds them to the returned
// descriptor.
SstDescriptor node_sst(std::string scope, uint64_t rows, uint64_t tombstones = 0) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = rows;
  d.kind_specific = NodesSstStats{tombstones};
  return d;
}

// Callers pass the same number as rows and sum_degree, so both tell the same count of edges; keys
// is the divisor of the average degree.
SstDescriptor edge_sst(SstKind kind, std::string type, uint64_t rows, uint64_t keys,
                       uint64_t sum_degree, uint64_t max_degree) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(type);
  d.row_count = rows;
  EdgesSstStats e;
  e.key_count = keys;
  e.degree_histogram.sum_degree = sum_degree;
  e.degree_histogram.max_degree = max_degree;
  d.kind_specific = e;
  return d;
}

// Hashes the integers from first to first + count - 1, so the union of two sketches is known
// beforehand: (0, 40) and (20, 40) cover 0 to 59, which is 60 values.
std::vector<uint8_t> sketch_of(uint8_t precision, int first, int count) {
  HllSketch s(precision);
  for (int i = first; i < first + count; ++i) s.insert_hash(hll_hash_i64(i));
  return s.encode();
}

// An empty min or max stands for an SST that recorded no such extreme, and leaving out the last
// argument gives a column without a sketch.
PropertyColumnStats column(std::string name, uint64_t nulls, std::optional<StatScalar> min,
                           std::optional<StatScalar> max,
                           std::optional<std::vector<uint8_t>> sketch = std::nullopt) {
  return PropertyColumnStats{std::move(name), nulls, std::move(min), std::move(max),
                             std::move(sketch)};
}

TEST(PlannerStatistics, empty_namespace_and_declared_but_unflushed_labels) {
  Manifest m;
  // With neither schema nor SSTs the record must equal a default-built one.
  EXPECT_EQ(collect_planner_statistics(m), PlannerStatistics{});

  m.schema.labels["Person"] =
      LabelDef{"Person",
               {PropertyDef{"email", DataType::of(DataTypeKind::Utf8), false, true, false},
                PropertyDef{"age", DataType::of(DataTypeKind::Int64), true, false, true}}};
  m.schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {}};
  // This index names email too, yet the checks below want email not indexed: an index over several
  // properties is carried over in s.indexes and does not set the flag of its members.
  m.schema.indexes.push_back(IndexDef{"i", "Person", {"email", "age"}});
  PlannerStatistics s = collect_planner_statistics(m);
  ASSERT_EQ(s.labels.size(), 1u);
  const auto& p = s.labels.at("Person");
  EXPECT_EQ(p.node_count, 0u);
  EXPECT_TRUE(p.properties.at("email").unique);
  EXPECT_FALSE(p.properties.at("email").indexed);
  EXPECT_TRUE(p.properties.at("age").indexed);
  // Declared but without data: the entry exists with zero counts, so a lookup by label or property
  // still finds it.
  EXPECT_EQ(p.properties.at("age").non_null_count, 0u);
  EXPECT_EQ(s.edge_types.at("KNOWS").src_label, "Person");
  EXPECT_EQ(s.indexes, m.schema.indexes);
  EXPECT_EQ(s.total_nodes, 0u);
}

TEST(PlannerStatistics, node_counts_from_label_index_or_scope_with_live_rows) {
  Manifest m;
  // Ids follow the order of this list, A being 0 and B being 1, and the per-label counts below
  // refer to them.
  m.label_dict = LabelDict::from_names({"A", "B"});
  // The label counts of this SST add up to 11 for its 10 rows, as they can when a node has two
  // labels. The total must therefore come from the row count and not from a sum over labels.
  SstDescriptor multi = node_sst("", 10);
  multi.label_index = LabelIndexDescriptor{};
  multi.label_index->per_label_counts = {
      {0, 4}, {1, 7}, {9, 100}};  // id 9 is outside the dictionary
  m.ssts.push_back(multi);
  m.ssts.push_back(node_sst("A", 5, 2));
  m.ssts.push_back(node_sst("B", 3, 8));  // more tombstones than rows: live 0, no wrap
  PlannerStatistics s = collect_planner_statistics(m);
  // 4 from the label index, and 5 rows less 2 tombstones from the SST scoped to A.
  EXPECT_EQ(s.labels.at("A").node_count, 4u + 3u);
  EXPECT_EQ(s.labels.at("B").node_count, 7u);
  EXPECT_EQ(s.total_nodes, 10u + 3u);
  // The empty scope of the first SST makes no label here because that SST has a label index;
  // per_label_statistics_and_mixed_kinds shows an SST without one.
  EXPECT_EQ(s.labels.size(), 2u);
}

TEST(PlannerStatistics, property_statistics_merge_nulls_extremes_and_sketches) {
  Manifest m;
  m.label_dict = LabelDict::from_names({"A"});
  SstDescriptor one = node_sst("A", 100);
  one.property_stats.push_back(
      column("prop_age", 10, StatScalar::int64(5), StatScalar::int64(50), sketch_of(10, 0, 40)));
  one.property_stats.push_back(column("prop_", 0, std::nullopt, std::nullopt));
  one.property_stats.push_back(column("name", 1, StatScalar::utf8("b"), StatScalar::utf8("x")));
  SstDescriptor two = node_sst("A", 100);
  two.property_stats.push_back(
      column("prop_age", 20, StatScalar::int64(-3), StatScalar::int64(9), sketch_of(10, 20, 40)));
  two.property_stats.push_back(column("name", 1, StatScalar::utf8("a"), std::nullopt));
  m.ssts = {one, two};
  PlannerStatistics s = collect_planner_statistics(m);
  const auto& props = s.labels.at("A").properties;
  const auto& age = props.at("age");
  EXPECT_EQ(age.null_count, 30u);
  // The 200 rows of the two SSTs less the 30 nulls.
  EXPECT_EQ(age.non_null_count, 170u);
  EXPECT_EQ(age.min, PredicateScalar::int64(-3));
  EXPECT_EQ(age.max, PredicateScalar::int64(50));
  ASSERT_TRUE(age.distinct_count.has_value());
  // Adding up the two sketches' counts would give about 80, far outside the tolerance, so this
  // tells a union from a sum.
  EXPECT_NEAR(static_cast<double>(*age.distinct_count), 60.0, 4.0);  // register-wise union
  EXPECT_TRUE(props.count(""));      // "prop_" alone strips to the empty name
  EXPECT_TRUE(props.count("name"));  // four bytes or no prefix: kept whole
  EXPECT_FALSE(props.at("name").distinct_count.has_value());
  EXPECT_EQ(props.at("name").min, PredicateScalar::utf8("a"));
  // The second SST has no maximum for name, which must not erase the "x" of the first.
  EXPECT_EQ(props.at("name").max, PredicateScalar::utf8("x"));
}

TEST(PlannerStatistics, a_missing_or_mismatched_sketch_makes_the_distinct_count_unknown) {
  // The second SST has in turn no sketch, a sketch of precision 12 against the first one's 10, and
  // three bytes that do not decode to a matching sketch.
  for (auto second : {std::optional<std::vector<uint8_t>>(), std::optional(sketch_of(12, 0, 5)),
                      std::optional(std::vector<uint8_t>{1, 2, 3})}) {
    Manifest m;
    SstDescriptor a = node_sst("A", 10), b = node_sst("A", 10);
    a.property_stats.push_back(
        column("prop_x", 0, std::nullopt, std::nullopt, sketch_of(10, 0, 5)));
    b.property_stats.push_back(column("prop_x", 0, std::nullopt, std::nullopt, second));
    m.ssts = {a, b};
    // The first SST's own count must not be given instead: it would pass off a part of the rows as
    // the whole label.
    EXPECT_FALSE(collect_planner_statistics(m).labels.at("A").properties.at("x").distinct_count);
  }
}

TEST(PlannerStatistics, per_label_statistics_and_mixed_kinds) {
  Manifest m;
  m.label_dict = LabelDict::from_names({"A"});
  SstDescriptor d = node_sst("", 10);
  // The label is given by dictionary id here, and x is listed twice with different scalar kinds,
  // so the merge has to cope with extremes that have no common order.
  d.per_label_property_stats.push_back(
      PerLabelPropertyStat{0, "x", 2, StatScalar::int64(1), StatScalar::int64(3), std::nullopt});
  d.per_label_property_stats.push_back(
      PerLabelPropertyStat{0, "x", 0, StatScalar::utf8("z"), StatScalar::utf8("z"), std::nullopt});
  d.per_label_property_stats.push_back(
      PerLabelPropertyStat{7, "y", 0, std::nullopt, std::nullopt, std::nullopt});  // unknown id
  m.ssts = {d};
  PlannerStatistics s = collect_planner_statistics(m);
  const auto& x = s.labels.at("A").properties.at("x");
  EXPECT_EQ(x.null_count, 2u);
  // Differing kinds: the minimum takes the incoming value, the maximum keeps its own.
  EXPECT_EQ(x.min, PredicateScalar::utf8("z"));
  EXPECT_EQ(x.max, PredicateScalar::int64(3));
  EXPECT_EQ(s.labels.size(), 2u);  // A and the empty scope of the SST
}

TEST(PlannerStatistics, edge_counts_and_degrees) {
  Manifest m;
  m.schema.edge_types["T"] = EdgeTypeDef{"T", "A", "B", {}};
  m.ssts.push_back(edge_sst(SstKind::EdgesFwd, "T", 30, 10, 30, 7));
  m.ssts.push_back(edge_sst(SstKind::EdgesFwd, "T", 10, 10, 10, 2));
  m.ssts.push_back(edge_sst(SstKind::EdgesInv, "T", 40, 8, 40, 9));
  m.ssts.push_back(edge_sst(SstKind::EdgesInv, "U", 5, 0, 5, 1));  // inverse only
  PlannerStatistics s = collect_planner_statistics(m);
  const auto& t = s.edge_types.at("T");
  // Forward SSTs alone count edges, 30 + 10; adding the 40 inverse rows would count the same edges
  // twice.
  EXPECT_EQ(t.edge_count, 40u);
  // Sums are divided by sums: 40 edges over 20 source keys give 2.0, and the inverse side gives 40
  // / 8 = 5.0.
  EXPECT_DOUBLE_EQ(t.avg_out_degree, 2.0);
  EXPECT_DOUBLE_EQ(t.avg_in_degree, 5.0);
  EXPECT_EQ(t.max_out_degree, 7u);
  EXPECT_EQ(t.max_in_degree, 9u);
  EXPECT_EQ(t.src_label, "A");
  const auto& u = s.edge_types.at("U");
  EXPECT_EQ(u.edge_count, 0u);
  EXPECT_DOUBLE_EQ(u.avg_in_degree, 0.0);  // key count 0: average stays 0
  // U is known from its SST and not from the schema, so it has no endpoint labels.
  EXPECT_FALSE(u.src_label.has_value());
  EXPECT_EQ(s.total_edges, 40u);
}

TEST(PlannerStatistics, cache_reuses_the_record_of_one_manifest_version) {
  Manifest m;
  m.ssts.push_back(node_sst("A", 5));
  ManifestPointer p1{1, 1, "m/1"}, p2{2, 1, "m/2"};
  StatisticsCache cache;
  auto a = cache.get(p1, m);
  auto b = cache.get(p1, m);
  EXPECT_EQ(a.get(), b.get());
  // The changed manifest comes with another pointer, so the cache must collect again: 5 + 5 = 10
  // nodes, where the record of p1 says 5.
  m.ssts.push_back(node_sst("A", 5));
  auto c = cache.get(p2, m);
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(c->labels.at("A").node_count, 10u);
  EXPECT_EQ(*c, collect_planner_statistics(m));
}

TEST(PlannerStatistics, cache_answers_each_version_with_its_own_record_under_contention) {
  Manifest one, two;
  one.ssts.push_back(node_sst("A", 1));
  two.ssts.push_back(node_sst("A", 2));
  const ManifestPointer p1{1, 1, "m/1"}, p2{2, 1, "m/2"};
  StatisticsCache cache;
  std::vector<std::thread> threads;
  // The threads just count mismatches, and the one check runs after they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Even threads begin with p1 and odd ones with p2, and each alternates from there, so both
        // versions are asked for side by side.
        bool first = (i + t) % 2 == 0;
        auto s = first ? cache.get(p1, one) : cache.get(p2, two);
        // The node count, 1 or 2, tells which manifest a record was collected from.
        if (s->labels.at("A").node_count != (first ? 1u : 2u)) ++wrong;
      }
    });
  // The threads hold references to the locals of this test, so they must end before it returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
