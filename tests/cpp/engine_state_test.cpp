/*
 * Tests that cached node counts, property maps and memtable property indexes are served only for
 * the cache version they hold for. The EngineStateTest cases warm a cache, move the version with
 * invalidate_caches or apply_commit, and read back through the engine or a CachePin. A pin taken
 * before the move goes on answering from the caches it was taken with, while a later pin sees what
 * was carried forward. The SessionEngineCaches cases do the same through a WriterSession, whose
 * node commits and manifest updates move the version. Counts must be warm before the commit under
 * test, since a commit only adjusts counts it already has.
 */
#include "storage/cache/engine_state.h"

#include <gtest/gtest.h>

#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "support/mem_property_index_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::contents;
using testing::nodes_under;
using testing::well_formed;

// The high half is fixed, so ids differ by i alone and node(1) is the same id wherever it is
// built.
NodeId node(uint64_t i) { return NodeId::from_halves(0x3000, i); }

std::shared_ptr<const PropertyMap> one_map(std::string key, uint64_t id) {
  auto m = std::make_shared<PropertyMap>();
  m->emplace(std::move(key), node(id));
  return m;
}

// A cold cache answers nullopt, meaning unknown. A warm one answers 0 for a label it does not
// list, because the inserted labels are taken to be complete.
TEST(NodeCountCacheTest, get_and_insert_keep_counts_within_the_total) {
  NodeCountCache c;
  EXPECT_FALSE(c.get("A").has_value());
  // A node may carry several labels, so the label counts may add up to more than the total, here 3
  // + 1 over 3 nodes. Each single count must still lie between 1 and the total.
  c.insert(3, {{"A", 3}, {"B", 1}});
  EXPECT_EQ(c.get(std::nullopt), 3u);
  EXPECT_EQ(c.get("A"), 3u);
  EXPECT_EQ(c.get("Missing"), 0u);
  struct Case {
    uint64_t total;
    std::unordered_map<std::string, uint64_t> labels;
  };
  for (const Case& bad : {Case{3, {{"A", 0}}}, Case{3, {{"A", 4}}}}) {
    // Valid counts go in first, so the nullopt below shows that a bad insert empties the cache
    // instead of being ignored.
    c.insert(3, {{"A", 1}});
    c.insert(bad.total, bad.labels);
    EXPECT_FALSE(c.get(std::nullopt).has_value());
  }
}

// An insert names the version its value was computed for. If the engine is at another version by
// then, the value may be stale and is not kept.
TEST(EngineStateTest, inserts_for_a_left_version_are_dropped) {
  auto e = EngineState::create(7);
  e->insert_counts_for_version(6, 1, {});
  // A version that is not current gives a null pointer. A current version without counts gives a
  // pointer whose get answers nullopt.
  EXPECT_EQ(e->current_counts(6), nullptr);
  e->insert_counts_for_version(7, 2, {{"A", 1}});
  ASSERT_NE(e->current_counts(7), nullptr);
  EXPECT_EQ(e->current_counts(7)->get("A"), 1u);

  e->insert_property_map("A", "p", one_map("k", 1), 7);
  EXPECT_NE(e->property_map("A", "p", 7), nullptr);
  e->invalidate_caches();
  EXPECT_EQ(e->cache_version(), 8u);
  // The map is gone under both numbers: 7 is no longer current, and 8 starts without property
  // maps.
  EXPECT_EQ(e->property_map("A", "p", 7), nullptr);
  EXPECT_EQ(e->property_map("A", "p", 8), nullptr);
  e->insert_property_map("A", "p", one_map("k", 1), 7);  // computed before the move
  EXPECT_EQ(e->property_map("A", "p", 8), nullptr);
  // The counts carry over to the new version unchanged.
  ASSERT_NE(e->current_counts(8), nullptr);
  EXPECT_EQ(e->current_counts(8)->get(std::nullopt), 2u);
}

TEST(EngineStateTest, pinned_snapshot_keeps_its_caches_across_invalidation) {
  auto e = EngineState::create();
  CachePin pin = e->pin_for_snapshot();
  // The insert also reaches the engine's shared counts, which is why the later pin can read 4 too.
  pin.insert_counts(4, {{"A", 4}});
  auto idx = std::make_shared<MemPropertyIndex>();
  idx->add("k", node(1));
  pin.insert_memtable_property_index({"A", "p"}, idx);
  e->invalidate_caches();
  EXPECT_EQ(pin.count_nodes("A"), 4u);
  EXPECT_NE(pin.memtable_property_index({"A", "p"}), nullptr);
  CachePin later = e->pin_for_snapshot();
  EXPECT_EQ(later.count_nodes("A"), 4u);                          // counts carried over
  EXPECT_EQ(later.memtable_property_index({"A", "p"}), nullptr);  // index emptied
}

TEST(EngineStateTest, apply_commit_carries_counts_and_tracked_indexes_forward) {
  auto e = EngineState::create();
  e->insert_counts_for_version(0, 3, {{"A", 2}, {"B", 1}});
  auto idx = std::make_shared<MemPropertyIndex>();
  idx->add("x", node(1));
  idx->add("x", node(2));
  // One index object stands behind all three pairs. A pair that is carried unchanged can then be
  // recognised by its pointer, and an edit made in place would show in idx.
  e->memtable_property_index()->insert({"A", "p"}, idx);
  e->memtable_property_index()->insert({"A", "q"}, idx);
  e->memtable_property_index()->insert({"B", "p"}, idx);

  // Each change holds the labels before and after, with nullopt where the node does not exist.
  // From A 2, B 1, total 3, the delete gives A 1, total 2; the create gives B 2, total 3; the
  // relabelling gives A 2, B 1. The final figures therefore equal the starting ones.
  std::vector<NodeLabelChange> labels = {
      {std::set<std::string>{"A"}, std::nullopt},                // node 1 deleted
      {std::nullopt, std::set<std::string>{"B"}},                // node 9 created
      {std::set<std::string>{"B"}, std::set<std::string>{"A"}},  // relabelled
  };
  PropertyDelta delta;
  // Only tracked pairs are carried forward. The delta says nothing about (B, p), so keeping it
  // could serve an index that lacks this commit's changes.
  delta.tracked = {{"A", "p"}, {"A", "q"}};  // (B, p) was added after the commit read
  // A change is the old key, the node and the new key: node 1 leaves x and node 9 arrives under y.
  // (A, q) is tracked without changes.
  delta.changes[{"A", "p"}] = {{std::string("x"), node(1), std::nullopt},
                               {std::nullopt, node(9), std::string("y")}};
  e->apply_commit(labels, delta);
  EXPECT_EQ(e->cache_version(), 1u);
  auto counts = e->current_counts(1);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->get(std::nullopt), 3u);
  EXPECT_EQ(counts->get("A"), 2u);
  EXPECT_EQ(counts->get("B"), 1u);
  auto set = e->memtable_property_index();
  ASSERT_NE(set->get({"A", "p"}), nullptr);
  EXPECT_EQ(nodes_under(*set->get({"A", "p"}), "x"), std::set<NodeId>{node(2)});
  EXPECT_EQ(nodes_under(*set->get({"A", "p"}), "y"), std::set<NodeId>{node(9)});
  EXPECT_EQ(set->get({"A", "q"}), idx);  // unchanged pair shared, not copied
  EXPECT_EQ(set->get({"B", "p"}), nullptr);
  EXPECT_EQ(nodes_under(*idx, "x").size(), 2u);  // the old index is untouched

  // A change that does not fit the counts abandons them; no delta empties
  // the index set.
  e->apply_commit(std::vector<NodeLabelChange>{{std::set<std::string>{"Z"}, std::nullopt}},
                  std::nullopt);
  // No node can be taken from Z, which has no count, so version 2 starts cold rather than with
  // wrong figures.
  EXPECT_FALSE(e->current_counts(2)->get(std::nullopt).has_value());
  EXPECT_TRUE(e->memtable_property_index()->empty());
}

using Labels = std::optional<std::set<std::string>>;

// The result is always engaged, so labels({}) is a node that exists without labels, not the
// nullopt of an absent node.
Labels labels(std::initializer_list<std::string> names) { return std::set<std::string>(names); }

struct CountCase {
  const char* name;
  // Labels come first, then the total: {{{"A", 3}}, 10} is three nodes of A among ten.
  NodeCounts before;
  // The third member of a change, where given, is how many nodes make the same move. Without it
  // the change counts for one node.
  std::vector<NodeLabelChange> changes;
  std::optional<NodeCounts> after;  // nullopt: the counts are abandoned
};

TEST(EngineStateTest, carried_counts_follow_label_changes_or_are_abandoned) {
  // A label that falls to 0 leaves the map, as C does. Counts are abandoned when one would fall
  // below 0, such as 2 - 3, or when a label would exceed the total, such as A at 2 of 1. In the
  // bulk create, A becomes 3 + 1000 = 1003 and the total 10 + 1000 + 5 = 1015, since the five
  // unlabelled nodes add to the total alone.
  const CountCase cases[] = {
      {"create with two labels",
       {{{"A", 3}}, 10},
       {{std::nullopt, labels({"A", "B"})}},
       NodeCounts{{{"A", 4}, {"B", 1}}, 11}},
      {"delete the only node of a label",
       {{{"A", 4}, {"C", 1}}, 5},
       {{labels({"C"}), std::nullopt}},
       NodeCounts{{{"A", 4}}, 4}},
      {"move between labels",
       {{{"A", 2}, {"B", 1}}, 3},
       {{labels({"A"}), labels({"B"})}},
       NodeCounts{{{"A", 1}, {"B", 2}}, 3}},
      {"property update",
       {{{"A", 2}}, 2},
       {{labels({"A"}), labels({"A"})}},
       NodeCounts{{{"A", 2}}, 2}},
      {"tombstone of an unknown node",
       {{{"A", 2}}, 2},
       {{std::nullopt, std::nullopt}},
       NodeCounts{{{"A", 2}}, 2}},
      {"leaving label without count",
       {{{"A", 2}}, 2},
       {{labels({"Z"}), std::nullopt}},
       std::nullopt},
      {"delete with total 0", {{}, 0}, {{labels({}), std::nullopt}}, std::nullopt},
      {"count above total", {{{"A", 1}}, 1}, {{labels({}), labels({"A"})}}, std::nullopt},
      {"many nodes created at once",
       {{{"A", 3}}, 10},
       {{std::nullopt, labels({"A"}), 1000}, {std::nullopt, labels({}), 5}},
       NodeCounts{{{"A", 1003}}, 1015}},
      {"many nodes moved at once",
       {{{"A", 7}, {"B", 1}}, 8},
       {{labels({"A"}), labels({"B"}), 7}},
       NodeCounts{{{"B", 8}}, 8}},
      {"more nodes leave a label than it counts",
       {{{"A", 2}}, 9},
       {{labels({"A"}), std::nullopt, 3}},
       std::nullopt},
      {"more deleted than the total", {{}, 2}, {{labels({}), std::nullopt, 3}}, std::nullopt},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = EngineState::create();
    e->insert_counts_for_version(0, c.before.total, c.before.labels);
    e->apply_commit(c.changes, std::nullopt);
    auto counts = e->current_counts(1);
    ASSERT_NE(counts, nullptr);
    // copy() gives nullopt for a cold cache, so one comparison covers both carried and abandoned
    // counts.
    EXPECT_EQ(counts->copy(), c.after);
  }
}

// One created node does not tell how many existed before, so the new version stays cold instead of
// claiming a total of 1.
TEST(EngineStateTest, label_changes_without_warm_counts_carry_nothing) {
  auto e = EngineState::create();
  e->apply_commit(std::vector<NodeLabelChange>{{std::nullopt, labels({"A"})}}, std::nullopt);
  ASSERT_NE(e->current_counts(1), nullptr);
  EXPECT_FALSE(e->current_counts(1)->get(std::nullopt).has_value());
}

TEST(EngineStateTest, index_changes_copy_only_what_they_touch) {
  auto e = EngineState::create();
  auto idx = std::make_shared<MemPropertyIndex>();
  idx->add("x", node(1));
  idx->add("x", node(2));
  idx->add("y", node(3));
  idx->add("z", node(4));
  e->memtable_property_index()->insert({"A", "p"}, idx);
  PropertyDelta delta;
  delta.tracked = {{"A", "p"}};
  // The removal and the addition of a change stand apart. Node 6 is not found under "gone" but is
  // still added to z, which ends as nodes 4 and 6; node 7 gets z2 while z keeps node 4.
  delta.changes[{"A", "p"}] = {
      {std::string("y"), node(3), std::nullopt},         // last node of y: the key goes
      {std::nullopt, node(5), std::string("w")},         // new key
      {std::string("gone"), node(6), std::string("z")},  // old key not held: ignored
      {std::string("z"), node(7), std::string("z2")},    // node not under z: z stays
  };
  e->apply_commit(std::nullopt, delta);
  auto next = e->memtable_property_index()->get({"A", "p"});
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(well_formed(*next));
  testing::IndexContents want = {
      {"w", {node(5)}}, {"x", {node(1), node(2)}}, {"z", {node(4), node(6)}}, {"z2", {node(7)}}};
  EXPECT_EQ(contents(*next), want);
  // The index is a new object, yet its set for x is the old one: only sets named by a change are
  // rebuilt.
  EXPECT_TRUE(next->find("x")->shares_root_with(*idx->find("x")));  // untouched set shared
  EXPECT_EQ(contents(*idx), (testing::IndexContents{
                                {"x", {node(1), node(2)}}, {"y", {node(3)}}, {"z", {node(4)}}}));
  EXPECT_EQ(idx->key_count, 3u);
}

TEST(EngineStateTest, commit_without_delta_or_with_empty_set_leaves_an_empty_set) {
  auto e = EngineState::create();
  PropertyDelta delta;
  delta.tracked = {{"A", "p"}};
  // A tracked pair without an index in the set must not make one appear, as nothing is known of
  // its earlier contents.
  e->apply_commit(std::nullopt, delta);  // the set was empty
  EXPECT_TRUE(e->memtable_property_index()->empty());
  // The set counts its pairs, so an index without keys still makes it non-empty.
  e->memtable_property_index()->insert({"A", "p"}, std::make_shared<MemPropertyIndex>());
  auto before = e->memtable_property_index();
  e->apply_commit(std::nullopt, std::nullopt);
  EXPECT_TRUE(e->memtable_property_index()->empty());
  EXPECT_FALSE(before->empty());  // a pinned set is never emptied
}

TEST(EngineStateTest, pin_taken_before_a_commit_keeps_its_index_set_and_counts) {
  auto e = EngineState::create();
  e->insert_counts_for_version(0, 1, {{"A", 1}});
  auto idx = std::make_shared<MemPropertyIndex>();
  idx->add("x", node(1));
  e->memtable_property_index()->insert({"A", "p"}, idx);
  CachePin old = e->pin_for_snapshot();
  PropertyDelta delta;
  delta.tracked = {{"A", "p"}};
  delta.changes[{"A", "p"}] = {{std::string("x"), node(1), std::nullopt}};
  e->apply_commit(std::vector<NodeLabelChange>{{labels({"A"}), std::nullopt}}, delta);
  EXPECT_EQ(old.count_nodes("A"), 1u);
  EXPECT_EQ(old.count_nodes(std::nullopt), 1u);
  EXPECT_EQ(old.memtable_property_index({"A", "p"}), idx);
  CachePin now = e->pin_for_snapshot();
  // The count falls from 1 to 0 and stays known; abandoned counts would read as nullopt.
  EXPECT_EQ(now.count_nodes("A"), 0u);
  EXPECT_EQ(now.count_nodes(std::nullopt), 0u);
  ASSERT_NE(now.memtable_property_index({"A", "p"}), nullptr);
  // Removing the last key leaves the pair in place with an empty index. That says no node has a
  // value, while a null index says nothing is cached.
  EXPECT_TRUE(now.memtable_property_index({"A", "p"})->keys.empty());
}

TEST(EngineStateTest, staged_pin_neither_reads_nor_fills_shared_caches) {
  auto e = EngineState::create();
  e->insert_counts_for_version(0, 1, {{"A", 1}});
  e->insert_property_map("A", "p", one_map("k", 1), 0);
  // The flag marks a snapshot that includes staged writes. Its values belong to no committed
  // version, so they must not mix with the shared caches in either direction.
  CachePin staged = e->pin_for_snapshot(true);
  EXPECT_TRUE(staged.includes_staged());
  EXPECT_FALSE(staged.count_nodes("A").has_value());
  EXPECT_EQ(staged.property_map("A", "p"), nullptr);
  staged.insert_counts(2, {{"A", 2}});
  staged.insert_property_map("A", "p", one_map("staged", 2));
  auto idx = std::make_shared<MemPropertyIndex>();
  staged.insert_memtable_property_index({"A", "p"}, idx);
  CachePin committed = e->pin_for_snapshot();
  EXPECT_EQ(committed.count_nodes("A"), 1u);
  // The map inserted for version 0 is still there and lacks the staged key, so the staged insert
  // did not replace it.
  EXPECT_EQ(committed.property_map("A", "p")->count("staged"), 0u);
  EXPECT_EQ(committed.memtable_property_index({"A", "p"}), nullptr);
}

// A fresh writer session over an in-memory store. loc and memory are initialised before the
// constructor body, which opens the session with them.
struct SessionFixture {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> s;
  SessionFixture() { s = std::move(*WriterSession::open(NamespaceHandle{loc, memory}, {})); }
  // Stages a node without properties; it takes effect with commit_batch. Putting the same id under
  // another label relabels it. A failed assertion returns from put alone, and the calling test
  // goes on.
  void put(uint64_t i, std::string_view label) {
    ASSERT_TRUE(s->upsert_node(label, node(i), {}, 1).has_value());
  }
};

TEST(SessionEngineCaches, node_commit_moves_the_version_and_carries_counts) {
  SessionFixture f;
  f.put(1, "A");
  ASSERT_TRUE(f.s->commit_batch().has_value());
  f.s->pin_caches(false).insert_counts(1, {{"A", 1}});
  uint64_t v = f.s->engine()->cache_version();
  f.put(2, "A");
  f.put(1, "B");
  // From A 1, total 1, node 2 adds one to both and node 1 moves from A to B, which gives A 1, B 1,
  // total 2. Both puts share one batch, so the version moves by one.
  ASSERT_TRUE(f.s->commit_batch().has_value());
  CachePin pin = f.s->pin_caches(false);
  EXPECT_EQ(pin.version(), v + 1);
  EXPECT_EQ(pin.count_nodes(std::nullopt), 2u);
  EXPECT_EQ(pin.count_nodes("A"), 1u);
  EXPECT_EQ(pin.count_nodes("B"), 1u);
  // Edge-only commits leave the version alone.
  ASSERT_TRUE(f.s->tombstone_edge("E", node(1), node(2)).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  EXPECT_EQ(f.s->engine()->cache_version(), v + 1);
}

TEST(SessionEngineCaches, counts_are_dropped_when_a_node_may_live_in_an_sst) {
  SessionFixture f;
  f.s->set_sst_node_reads(nullptr);  // a session opens with the snapshot reads installed
  // The manifest entry alone makes it possible that a node lives outside the memtable; the test
  // writes no file at that path.
  ASSERT_TRUE(f.s->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.path = "sst/n.parquet";
    next.ssts.push_back(d);
    return {};
  }));
  f.s->pin_caches(false).insert_counts(5, {{"A", 5}});
  f.put(1, "A");  // not in the memtable: it may be an SST row or a new node
  ASSERT_TRUE(f.s->commit_batch().has_value());
  // The total would be 5 if node 1 replaced an SST row and 6 if it were new. Without the node
  // reads the commit cannot tell, so it drops the counts.
  EXPECT_FALSE(f.s->pin_caches(false).count_nodes(std::nullopt).has_value());
}

TEST(SessionEngineCaches, staged_values_never_reach_the_shared_caches) {
  SessionFixture f;
  f.put(1, "A");
  ASSERT_TRUE(f.s->commit_batch().has_value());
  f.s->pin_caches(false).insert_counts(1, {{"A", 1}});
  f.put(2, "A");
  CachePin staged = f.s->pin_caches(true);
  ASSERT_TRUE(staged.includes_staged());
  EXPECT_FALSE(staged.count_nodes("A").has_value());  // the committed count would be wrong
  staged.insert_counts(2, {{"A", 2}});
  staged.insert_property_map("A", "p", one_map("k", 2));
  // Node 2 is discarded here, so the staged count of 2 would now be wrong had it reached the
  // shared caches.
  ASSERT_TRUE(f.s->rollback_staged().has_value());
  CachePin after = f.s->pin_caches(true);  // nothing staged: the committed pin
  EXPECT_FALSE(after.includes_staged());
  EXPECT_EQ(after.count_nodes("A"), 1u);
  EXPECT_EQ(after.property_map("A", "p"), nullptr);
}

TEST(SessionEngineCaches, schema_publication_invalidates_and_flush_resets_the_index) {
  SessionFixture f;
  // A total of 0 without labels is a warm cache, so the check for 0 below differs from finding
  // nothing.
  f.s->pin_caches(false).insert_counts(0, {});
  uint64_t v = f.s->engine()->cache_version();
  f.s->pin_caches(false).insert_property_map("A", "p", one_map("k", 1));
  auto idx = std::make_shared<MemPropertyIndex>();
  f.s->pin_caches(false).insert_memtable_property_index({"A", "p"}, idx);
  // The callback leaves the manifest as it is; publishing alone moves the version.
  ASSERT_TRUE(f.s->publish_manifest_update([](Manifest&) -> StorageResult<void> { return {}; }));
  CachePin pin = f.s->pin_caches(false);
  EXPECT_EQ(pin.version(), v + 1);
  EXPECT_EQ(pin.count_nodes(std::nullopt), 0u);  // kept
  EXPECT_EQ(pin.property_map("A", "p"), nullptr);
  EXPECT_EQ(pin.memtable_property_index({"A", "p"}), nullptr);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
