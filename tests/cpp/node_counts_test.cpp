#include "storage/read/node_counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

NodeId id(uint64_t n) { return NodeId::from_halves(0, n); }

// A node SST of `scope` over ids [min, max] with exact statistics.
SstDescriptor node_sst(std::string scope, uint64_t rows, uint64_t tombstones, uint64_t min,
                       uint64_t max) {
  SstDescriptor s;
  s.kind = SstKind::Nodes;
  s.scope = std::move(scope);
  s.path = "sst/level0/" + std::to_string(min) + ".parquet";
  s.row_count = rows;
  s.min_key = id(min);
  s.max_key = id(max);
  s.kind_specific = NodesSstStats{tombstones};
  return s;
}

// A label index whose totals agree with `counts`.
LabelIndexDescriptor label_index(std::vector<std::pair<uint32_t, uint64_t>> counts) {
  LabelIndexDescriptor l;
  l.path = "sst/level0/x.labels";
  l.label_count = counts.size();
  for (const auto& [label, n] : counts) l.posting_count += n;
  l.per_label_counts = std::move(counts);
  return l;
}

SstDescriptor with_index(SstDescriptor s, LabelIndexDescriptor index) {
  s.label_index = std::move(index);
  return s;
}

// What a read view would hold: a manifest of the given SSTs, a label
// dictionary and an (initially empty) memtable and staged batch.
struct View {
  explicit View(std::vector<SstDescriptor> ssts,
                std::vector<std::string> dict = {"Person", "City", "Film"})
      : labels(LabelDict::from_names(std::move(dict))) {
    doc.ssts = std::move(ssts);
  }
  NodeMetadataSources sources() {
    manifest.emplace(ManifestPointer{doc.version, doc.epoch, "acme/manifest/v.json"}, std::nullopt,
                     std::nullopt, doc);
    return {*manifest, labels, memtable, &staged};
  }
  std::optional<uint64_t> count(std::optional<std::string_view> label = std::nullopt) {
    return count_nodes_from_metadata(sources(), label);
  }

  Manifest doc = testing::minimal_manifest();
  LabelDict labels;
  Memtable memtable;
  Memtable staged;
  std::optional<ManifestView> manifest;  // built from `doc` by sources()
};

WriteValue record() { return WriteValue::upsert(SharedBytes::copy_of("{}")); }

TEST(NodeCountsFromMetadata, one_scoped_sst_counts_its_live_rows_for_its_label_only) {
  View v({node_sst("Person", 10, 2, 1, 100)});
  EXPECT_EQ(v.count(), 8u);
  EXPECT_EQ(v.count("Person"), 8u);
  EXPECT_EQ(v.count("City"), 0u);
  EXPECT_EQ(v.count("NotInTheDictionary"), 0u);
  // Edges in memory do not shadow nodes.
  v.memtable.insert(MemKey::edge("KNOWS", id(1), id(2)), 7, record());
  EXPECT_EQ(v.count("Person"), 8u);
}

TEST(NodeCountsFromMetadata, a_node_write_in_memory_gives_no_answer) {
  // A write of a node outside every SST's range still decides: it may be a
  // new node or shadow nothing, and the statistics cannot tell which.
  for (bool staged : {false, true}) {
    View v({node_sst("Person", 10, 2, 1, 100)});
    (staged ? v.staged : v.memtable).insert(MemKey::node(id(500)), 9, WriteValue::tombstone());
    EXPECT_EQ(disjoint_node_ssts(v.sources()), std::nullopt) << staged;
    EXPECT_EQ(v.count(), std::nullopt) << staged;
    EXPECT_EQ(v.count("Person"), std::nullopt) << staged;
  }
}

struct LayoutCase {
  std::string name;
  std::vector<SstDescriptor> ssts;
  std::optional<std::vector<SstPosition>> list;
};

TEST(DisjointNodeSsts, lists_non_empty_ssts_by_min_key_only_when_no_ranges_meet) {
  const LayoutCase cases[] = {
      {"no node ssts", {}, std::vector<SstPosition>{}},
      {"sorted by min_key",
       {node_sst("A", 1, 0, 50, 60), node_sst("B", 1, 0, 10, 20), node_sst("C", 1, 0, 30, 40)},
       std::vector<SstPosition>{1, 2, 0}},
      {"touching ranges", {node_sst("A", 1, 0, 10, 20), node_sst("B", 1, 0, 20, 30)}, std::nullopt},
      {"equal min_key", {node_sst("A", 1, 0, 10, 20), node_sst("B", 1, 0, 10, 11)}, std::nullopt},
      {"nested ranges", {node_sst("A", 1, 0, 10, 90), node_sst("B", 1, 0, 20, 30)}, std::nullopt},
      {"empty ssts neither listed nor overlapping",
       {node_sst("A", 0, 0, 10, 90), node_sst("B", 3, 0, 20, 30), node_sst("C", 0, 0, 5, 5)},
       std::vector<SstPosition>{1}},
      {"inverted range", {node_sst("A", 1, 0, 30, 20)}, std::nullopt},
  };
  for (const auto& c : cases) {
    View v(c.ssts);
    EXPECT_EQ(disjoint_node_ssts(v.sources()), c.list) << c.name;
  }
}

TEST(NodeSstPositions, lists_node_ssts_of_every_scope_in_manifest_order) {
  View v({testing::edge_sst(1), node_sst("B", 1, 0, 50, 60), testing::vector_sst(2),
          node_sst("A", 1, 0, 10, 20)});
  EXPECT_EQ(node_sst_positions(v.sources().manifest), (std::vector<SstPosition>{1, 3}));
  // The edge SST's range overlaps nothing that matters: only nodes are listed.
  EXPECT_EQ(disjoint_node_ssts(v.sources()), (std::vector<SstPosition>{3, 1}));
}

TEST(NodeCountsFromMetadata, per_label_counts_split_the_live_rows_by_label) {
  // Ids: Person 0, City 1, Film 2. A node may carry several labels, so the
  // postings may exceed the rows.
  View v({with_index(node_sst("", 10, 1, 1, 100), label_index({{0, 9}, {2, 4}})),
          with_index(node_sst("", 5, 0, 200, 300), label_index({{1, 5}})),
          node_sst("Person", 3, 0, 400, 500)});
  EXPECT_EQ(v.count(), 17u);
  EXPECT_EQ(v.count("Person"), 12u);
  EXPECT_EQ(v.count("City"), 5u);
  EXPECT_EQ(v.count("Film"), 4u);
  EXPECT_EQ(v.count("Unknown"), 0u);
}

TEST(NodeCountsFromMetadata, sst_without_usable_label_split_answers_only_the_total) {
  const std::pair<std::string, SstDescriptor> cases[] = {
      {"label index without per-label counts",
       with_index(node_sst("Person", 10, 2, 1, 100), label_index({}))},
      {"no label index and no scope", node_sst("", 10, 2, 1, 100)},
  };
  for (const auto& [name, sst] : cases) {
    View v({sst});
    EXPECT_EQ(v.count(), 8u) << name;
    EXPECT_EQ(v.count("Person"), std::nullopt) << name;
    EXPECT_EQ(node_counts_from_metadata(v.sources()), std::nullopt) << name;
  }
}

// Statistics that contradict themselves or the dictionary answer nothing at
// all, for any label and for the total: the SST cannot be trusted.
TEST(NodeCountsFromMetadata, inconsistent_statistics_answer_nothing) {
  using Edit = std::function<void(SstDescriptor&)>;
  const std::pair<std::string, Edit> cases[] = {
      {"tombstones above rows",
       [](SstDescriptor& s) { s.kind_specific = NodesSstStats{s.row_count + 1}; }},
      {"edge statistics on a node sst",
       [](SstDescriptor& s) { s.kind_specific = EdgesSstStats{}; }},
      {"label_count differs", [](SstDescriptor& s) { s.label_index->label_count = 3; }},
      {"postings differ", [](SstDescriptor& s) { s.label_index->posting_count += 1; }},
      {"ids not increasing",
       [](SstDescriptor& s) {
         std::swap(s.label_index->per_label_counts[0], s.label_index->per_label_counts[1]);
       }},
      {"repeated id", [](SstDescriptor& s) { s.label_index->per_label_counts[1].first = 0; }},
      {"id beyond the dictionary",
       [](SstDescriptor& s) { s.label_index->per_label_counts[1].first = 3; }},
      {"count above live rows",
       [](SstDescriptor& s) {
         s.label_index->per_label_counts[0].second = 9;
         s.label_index->posting_count = 9 + 4;
       }},
      {"postings overflow",
       [](SstDescriptor& s) {
         s.row_count = kMaxU64;
         s.kind_specific = NodesSstStats{0};
         s.label_index->per_label_counts = {{0, kMaxU64}, {2, 1}};
         s.label_index->posting_count = 0;  // the wrapped sum
       }},
  };
  for (const auto& [name, edit] : cases) {
    SstDescriptor broken = with_index(node_sst("", 10, 2, 1, 100), label_index({{0, 8}, {2, 4}}));
    edit(broken);
    // A valid, disjoint neighbour does not rescue the count.
    View v({node_sst("City", 4, 0, 200, 300), broken});
    EXPECT_EQ(v.count(), std::nullopt) << name;
    EXPECT_EQ(v.count("City"), std::nullopt) << name;
    EXPECT_EQ(v.count("Person"), std::nullopt) << name;
  }
}

TEST(NodeCountsFromMetadata, sum_overflow_across_ssts_answers_nothing) {
  View v({node_sst("Person", kMaxU64, 0, 1, 100), node_sst("Person", 1, 0, 200, 300)});
  EXPECT_EQ(v.count(), std::nullopt);
  EXPECT_EQ(v.count("Person"), std::nullopt);
  EXPECT_EQ(v.count("City"), 0u);
}

// A dictionary may list a name twice; readers name a node's labels by id, so
// both ids are that label. Counts under one id are summed only when the other
// is absent: a node carrying both would otherwise be counted twice.
TEST(NodeCountsFromMetadata, label_listed_twice_in_the_dictionary_is_counted_by_name) {
  std::vector<std::string> dict = {"Person", "City", "Person"};
  View split({with_index(node_sst("", 10, 0, 1, 100), label_index({{0, 6}})),
              with_index(node_sst("", 10, 0, 200, 300), label_index({{2, 3}}))},
             dict);
  EXPECT_EQ(split.count("Person"), 9u);
  View both({with_index(node_sst("", 10, 0, 1, 100), label_index({{0, 6}, {2, 3}}))}, dict);
  EXPECT_EQ(both.count("Person"), std::nullopt);
  EXPECT_EQ(both.count(), 10u);
}

TEST(SortedLabelNames, unites_schema_dictionary_and_node_scopes_once_each) {
  View v({node_sst("Zebra", 1, 0, 1, 2), node_sst("", 1, 0, 3, 4), node_sst("City", 1, 0, 5, 6),
          testing::edge_sst(1)},
         {"Person", "City", "Person"});
  v.doc.schema.labels.emplace("Actor", LabelDef{"Actor", {}});
  v.doc.schema.labels.emplace("City", LabelDef{"City", {}});
  EXPECT_EQ(sorted_label_names(v.sources()),
            (std::vector<std::string>{"Actor", "City", "Person", "Zebra"}));
}

TEST(NodeCountsFromMetadata, whole_table_keeps_non_zero_labels_and_needs_every_label_proven) {
  View v({with_index(node_sst("", 10, 1, 1, 100), label_index({{0, 9}})),
          node_sst("Film", 2, 0, 200, 300)});
  auto table = node_counts_from_metadata(v.sources());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->total, 11u);
  EXPECT_EQ(table->labels, (std::unordered_map<std::string, uint64_t>{{"Person", 9}, {"Film", 2}}));

  // A scope-less SST without a label index proves the total but no label.
  View w({node_sst("Person", 3, 0, 1, 10), node_sst("", 2, 0, 20, 30)});
  EXPECT_EQ(w.count(), 5u);
  EXPECT_EQ(node_counts_from_metadata(w.sources()), std::nullopt);

  View empty({});
  table = node_counts_from_metadata(empty.sources());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->total, 0u);
  EXPECT_TRUE(table->labels.empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
