#include "storage/ingest/commit_deltas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/text_format.h"
#include "core/write_record.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/ingest/staging.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/memtable_property_index.h"
#include "support/fake_sst_node_reads.h"
#include "support/mem_property_index_util.h"
#include "support/node_tables.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::contents;
using testing::FakeSstNodeReads;
using testing::manifest_with_node_ssts;
using testing::node_record_json;
using testing::one_property;
using testing::well_formed;

NodeId node(uint64_t i) { return NodeId::from_halves(0x5000, i); }

using Labels = std::optional<std::set<std::string>>;
Labels labels(std::initializer_list<std::string> names) { return std::set<std::string>(names); }

NodeView sst_node(uint64_t i, std::vector<std::string> names) {
  NodeView n;
  n.id = node(i);
  n.labels = std::move(names);
  return n;
}

// The tables of one commit with the manifest it builds on.
struct Tables : testing::NodeTables {
  ManifestView manifest = manifest_with_node_ssts(false);

  StagedNodeWrites staged_nodes;

  CommitDeltaInputs inputs(SstNodeReads* sst = nullptr) {
    staged_nodes = staged_node_writes(staged);
    return CommitDeltaInputs{memtable, staged_nodes, dict, manifest, sst};
  }
};

std::shared_ptr<EngineState> engine_tracking(std::initializer_list<LabelProperty> pairs) {
  auto e = EngineState::create();
  for (const LabelProperty& p : pairs)
    e->memtable_property_index()->insert(p, std::make_shared<MemPropertyIndex>());
  return e;
}

std::shared_ptr<EngineState> engine_with_counts() {
  auto e = EngineState::create();
  e->insert_counts_for_version(0, 100, {});
  return e;
}

// ---- property_keys_of_record ----

TEST(PropertyKeysOfRecord, keys_only_tracked_properties_that_have_a_key) {
  LabelDict dict = LabelDict::from_names({"A", "B"});
  ValueMap p;
  p.emplace("name", Value::str("x"));
  p.emplace("age", Value::i64(3));
  p.emplace("gone", Value::null());
  p.emplace("tags", Value::list({Value::str("t")}));
  p.emplace("other", Value::str("o"));
  SharedBytes bytes = SharedBytes::from_string(node_record_json({1, 0}, p));
  auto r = property_keys_of_record(bytes.view(), node(1), dict, {"name", "age", "gone", "tags"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->keys,
            (std::map<std::string, std::string>{{"age", "n:c008000000000000"}, {"name", "x"}}));
  EXPECT_EQ(r->labels, (std::set<std::string>{"A", "B"}));

  auto none = property_keys_of_record(std::nullopt, node(1), dict, {"name"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->keys.empty() && none->labels.empty());
}

TEST(PropertyKeysOfRecord, unknown_label_id_and_bad_record_are_errors) {
  LabelDict dict = LabelDict::from_names({"A"});
  SharedBytes bytes = SharedBytes::from_string(node_record_json({7}, {}));
  auto r = property_keys_of_record(bytes.view(), node(1), dict, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(r.error().message(), fill(kDeltaUnknownLabel, {node(1).to_string(), "7"}));
  EXPECT_FALSE(property_keys_of_record(std::string_view("{"), node(1), dict, {}).has_value());
}

// ---- property delta ----

TEST(CommitPropertyDelta, lists_only_changed_keys_of_tracked_pairs) {
  Tables t;
  auto p = [](Value v) { return one_property("p", std::move(v)); };
  t.upsert(t.memtable, node(1), {0}, p(Value::str("same")));
  t.upsert(t.staged, node(1), {0}, p(Value::str("same")));  // restaged unchanged
  t.upsert(t.memtable, node(2), {0}, p(Value::i64(1)));
  t.tombstone(t.staged, node(2));                           // tombstone of a keyed node
  t.upsert(t.staged, node(3), {0, 1}, p(Value::f64(1.0)));  // new node
  t.upsert(t.memtable, node(4), {0}, p(Value::str("a")));
  t.upsert(t.staged, node(4), {1}, p(Value::str("a")));                  // moves from A to B
  t.upsert(t.staged, node(5), {0}, one_property("q", Value::str("q")));  // untracked property
  auto e = engine_tracking({{"A", "p"}, {"B", "p"}, {"", "p"}});
  auto d = commit_property_delta(t.inputs(), *e);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->tracked, (std::set<LabelProperty>{{"A", "p"}, {"B", "p"}, {"", "p"}}));
  const std::string one = "n:bff0000000000000";
  using Changes = std::vector<PropertyChange>;
  std::map<LabelProperty, Changes> want = {
      {{"A", "p"},
       Changes{{one, node(2), std::nullopt},
               {std::nullopt, node(3), one},
               {std::string("a"), node(4), std::nullopt}}},
      {{"B", "p"},
       Changes{{std::nullopt, node(3), one}, {std::nullopt, node(4), std::string("a")}}},
      {{"", "p"}, Changes{{one, node(2), std::nullopt}, {std::nullopt, node(3), one}}},
  };
  EXPECT_EQ(d->changes, want);
}

TEST(CommitPropertyDelta, absent_without_tracked_pairs_or_on_a_bad_record) {
  Tables t;
  t.upsert(t.staged, node(1), {0}, one_property("p", Value::str("x")));
  EXPECT_FALSE(commit_property_delta(t.inputs(), *EngineState::create()).has_value());

  auto e = engine_tracking({{"A", "p"}});
  // A label id beyond the dictionary.
  t.upsert(t.staged, node(2), {9}, one_property("p", Value::str("x")));
  EXPECT_FALSE(commit_property_delta(t.inputs(), *e).has_value());
  Tables bad_memtable;
  bad_memtable.memtable.insert(MemKey::node(node(1)), 1,
                               WriteValue::upsert(SharedBytes::copy_of(std::string_view("[1,"))));
  bad_memtable.upsert(bad_memtable.staged, node(1), {0});
  EXPECT_FALSE(commit_property_delta(bad_memtable.inputs(), *e).has_value());
}

// ---- label changes ----

TEST(CommitLabelChanges, old_labels_come_from_the_memtable_then_the_ssts) {
  Tables t;
  t.manifest = manifest_with_node_ssts(true);
  FakeSstNodeReads sst;
  sst.nodes = {{node(2), sst_node(2, {"B"})}, {node(3), sst_node(3, {"A"})}};
  t.upsert(t.memtable, node(3), {1});  // the memtable's newer write wins over the SST row
  t.tombstone(t.memtable, node(4));
  t.upsert(t.staged, node(1), {0});  // new
  t.upsert(t.staged, node(2), {0});  // SST-resident, B -> A
  t.tombstone(t.staged, node(3));    // memtable-resident B, deleted
  t.upsert(t.staged, node(4), {1});  // revived after a memtable tombstone
  auto e = engine_with_counts();
  auto changes = commit_label_changes(t.inputs(&sst), *e);
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 4u);
  EXPECT_EQ((*changes)[0].old_labels, std::nullopt);
  EXPECT_EQ((*changes)[0].new_labels, labels({"A"}));
  EXPECT_EQ((*changes)[1].old_labels, labels({"B"}));
  EXPECT_EQ((*changes)[1].new_labels, labels({"A"}));
  EXPECT_EQ((*changes)[2].old_labels, labels({"B"}));
  EXPECT_EQ((*changes)[2].new_labels, std::nullopt);
  EXPECT_EQ((*changes)[3].old_labels, std::nullopt);
  EXPECT_EQ((*changes)[3].new_labels, labels({"B"}));
  EXPECT_EQ(sst.lookups, 1);  // one batched lookup, for the ids the memtable lacks
}

// Values whose labels their writer stated (as staging states them) are
// counted per (before, after) pair instead of listed: new nodes per label,
// moves between labels, deletions; a rewrite within the same label is no
// change at all. Values without the hint are listed as before.
TEST(CommitLabelChanges, hinted_values_are_counted_per_change) {
  Tables t;
  auto hinted = [&](Memtable& table, uint64_t i, uint32_t hint) {
    t.upsert(table, node(i), hint == kNoLabels ? std::vector<uint32_t>{} : std::vector{hint});
    MemEntry e = *table.lookup(MemKey::node(node(i)));
    e.value.set_label_hint(hint);
    table.insert(MemKey::node(node(i)), e.lsn, e.value);
  };
  hinted(t.memtable, 1, 0);            // A, rewritten as A: nothing
  hinted(t.memtable, 2, 0);            // A, moved to B
  hinted(t.memtable, 3, 1);            // B, deleted
  t.upsert(t.memtable, node(4), {0});  // A without a hint, moved to B: listed
  hinted(t.staged, 1, 0);
  hinted(t.staged, 2, 1);
  t.tombstone(t.staged, node(3));
  hinted(t.staged, 4, 1);
  for (uint64_t i = 10; i < 15; ++i) hinted(t.staged, i, 0);  // new in A
  hinted(t.staged, 20, kNoLabels);                            // new without labels
  t.upsert(t.staged, node(21), {1});                          // new in B, no hint: listed

  auto changes = commit_label_changes(t.inputs(), *engine_with_counts());
  ASSERT_TRUE(changes.has_value());
  using Change = std::tuple<Labels, Labels, uint64_t>;
  std::vector<Change> got;
  for (const NodeLabelChange& c : *changes) got.emplace_back(c.old_labels, c.new_labels, c.nodes);
  const std::vector<Change> want = {
      {labels({"A"}), labels({"B"}), 1},  // node 4, listed in key order
      {std::nullopt, labels({"B"}), 1},   // node 21
      {labels({"A"}), labels({"B"}), 1},  // counted: node 2
      {labels({"B"}), std::nullopt, 1},   // counted: node 3
      {std::nullopt, labels({"A"}), 5},   // counted: new in A
      {std::nullopt, labels({}), 1},      // counted: new without labels
  };
  EXPECT_EQ(got, want);

  // A stated label id outside the dictionary makes the changes unknowable.
  Tables bad;
  t.upsert(bad.staged, node(1), {0});
  MemEntry e = *bad.staged.lookup(MemKey::node(node(1)));
  e.value.set_label_hint(9);
  bad.staged.insert(MemKey::node(node(1)), e.lsn, e.value);
  EXPECT_FALSE(commit_label_changes(bad.inputs(), *engine_with_counts()).has_value());
}

// The memtable entries of the staged nodes are found whether they lie next
// to each other or far apart in the table (stepped over or sought).
TEST(CommitLabelChanges, finds_memtable_entries_across_short_and_long_gaps) {
  Tables t;
  for (uint64_t i = 0; i < 200; i += 2) t.upsert(t.memtable, node(i), {0});
  const std::vector<uint64_t> staged = {0, 1, 2, 4, 40, 41, 42, 150, 198, 199, 500};
  for (uint64_t i : staged) t.upsert(t.staged, node(i), {1});
  auto changes = commit_label_changes(t.inputs(), *engine_with_counts());
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), staged.size());
  for (size_t k = 0; k < staged.size(); ++k) {
    SCOPED_TRACE(staged[k]);
    const bool held = staged[k] < 200 && staged[k] % 2 == 0;
    EXPECT_EQ((*changes)[k].old_labels, held ? labels({"A"}) : std::nullopt);
    EXPECT_EQ((*changes)[k].new_labels, labels({"B"}));
  }
}

// The memtable side read in runs gives the changes reading it whole gives:
// listed ones in key order across the runs' ends, counted ones summed, new
// nodes (some listed, some counted) merged in by position.
TEST(CommitLabelChanges, runs_of_the_memtable_side_join_in_key_order) {
  Tables t;
  auto hinted = [&](Memtable& table, uint64_t i, uint32_t hint) {
    t.upsert(table, node(i), {hint});
    MemEntry e = *table.lookup(MemKey::node(node(i)));
    e.value.set_label_hint(hint);
    table.insert(MemKey::node(node(i)), e.lsn, e.value);
  };
  for (uint64_t i = 0; i < 60; i += 2) {
    if (i % 3 == 0)
      t.upsert(t.memtable, node(i), {0});  // no hint: its change is listed
    else
      hinted(t.memtable, i, 0);
  }
  for (uint64_t i = 0; i < 70; ++i) {
    if (i % 5 == 1)
      t.upsert(t.staged, node(i), {1});  // no hint
    else if (i % 7 == 3)
      t.tombstone(t.staged, node(i));
    else
      hinted(t.staged, i, i % 2);
  }
  const auto e = engine_with_counts();
  using Change = std::tuple<Labels, Labels, uint64_t>;
  auto changes_of = [&](size_t piece) {
    auto changes = commit_label_changes(t.inputs(), *e, piece);
    std::vector<Change> got;
    if (changes)
      for (const NodeLabelChange& c : *changes)
        got.emplace_back(c.old_labels, c.new_labels, c.nodes);
    return got;
  };
  const std::vector<Change> whole = changes_of(1000);
  ASSERT_GT(whole.size(), 10u);
  for (size_t piece : {1, 2, 3, 7, 16}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(changes_of(piece), whole);
  }
  // One run naming an unknown label makes the whole absent.
  MemEntry bad = *t.staged.lookup(MemKey::node(node(4)));
  bad.value.set_label_hint(9);
  t.staged.insert(MemKey::node(node(4)), bad.lsn, bad.value);
  EXPECT_FALSE(commit_label_changes(t.inputs(), *e, 3).has_value());
}

// A batch cut into runs gives the changes a model of the committed state
// tells, whatever the cut: listed ones in key order across the runs' ends,
// counted ones summed once, with the memtable alone below the batch or with
// node SSTs under it too (looked up once for the whole batch, between the
// runs' two passes). A label id outside the dictionary in either pass makes
// the whole absent.
TEST(CommitLabelChanges, batch_cut_into_runs_gives_the_changes_of_the_committed_state) {
  using Change = std::tuple<Labels, Labels, uint64_t>;
  const std::vector<std::string> names = {"A", "B"};
  auto labels_of = [&](uint32_t hint) {
    std::set<std::string> out;
    if (hint != kNoLabels) out.insert(names.at(hint));
    return out;
  };
  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "node SSTs below" : "memtable alone");
    Tables t;
    t.manifest = manifest_with_node_ssts(below);
    FakeSstNodeReads sst;
    auto write = [&](Memtable& table, uint64_t i, uint32_t hint, bool hinted) {
      t.upsert(table, node(i), hint == kNoLabels ? std::vector<uint32_t>{} : std::vector{hint});
      if (!hinted) return;
      MemEntry e = *table.lookup(MemKey::node(node(i)));
      e.value.set_label_hint(hint);
      table.insert(MemKey::node(node(i)), e.lsn, e.value);
    };
    // The committed state, as the model sees it: a node's labels (nullopt:
    // deleted) and whether its value's hint tells them.
    struct Committed {
      Labels labels;
      bool told;
    };
    std::map<uint64_t, Committed> memtable, ssts;
    for (uint64_t i = 0; i < 60; i += 2) {
      write(t.memtable, i, 0, i % 3 != 0);
      memtable[i] = {labels({"A"}), i % 3 != 0};
    }
    for (uint64_t i : {62, 64}) {
      t.tombstone(t.memtable, node(i));
      memtable[i] = {std::nullopt, true};
    }
    if (below) {
      for (uint64_t i = 0; i < 90; ++i) {
        if (i % 4 > 1) continue;  // even ones under 60 are shadowed by the memtable
        std::vector<std::string> row =
            i % 4 == 1 ? std::vector<std::string>{"B"} : std::vector<std::string>{"A", "B"};
        sst.nodes[node(i)] = sst_node(i, row);
        ssts[i] = {std::set<std::string>(row.begin(), row.end()), false};
      }
    }
    std::vector<Change> listed;
    std::map<std::pair<Labels, Labels>, uint64_t> counted;
    for (uint64_t i = 0; i < 90; ++i) {
      Committed after;
      if (i % 5 == 1) {
        write(t.staged, i, 1, false);
        after = {labels({"B"}), false};
      } else if (i % 7 == 3) {
        t.tombstone(t.staged, node(i));
        after = {std::nullopt, true};
      } else {
        const uint32_t hint = i % 11 == 0 ? kNoLabels : static_cast<uint32_t>(i % 2);
        write(t.staged, i, hint, true);
        after = {labels_of(hint), true};
      }
      Committed before{std::nullopt, true};
      if (memtable.contains(i))
        before = memtable[i];
      else if (ssts.contains(i))
        before = ssts[i];
      if (!before.told || !after.told)
        listed.emplace_back(before.labels, after.labels, 1);
      else if (before.labels != after.labels)
        ++counted[{before.labels, after.labels}];
    }
    ASSERT_GT(listed.size(), 20u);
    ASSERT_GT(counted.size(), 4u);

    const auto e = engine_with_counts();
    for (size_t piece : {1, 2, 3, 7, 16, 1000}) {
      SCOPED_TRACE(piece);
      const int lookups = sst.lookups;
      auto changes = commit_label_changes(t.inputs(&sst), *e, piece);
      ASSERT_TRUE(changes.has_value());
      EXPECT_EQ(sst.lookups, lookups + (below ? 1 : 0));
      ASSERT_EQ(changes->size(), listed.size() + counted.size());
      std::vector<Change> got_listed;
      std::map<std::pair<Labels, Labels>, uint64_t> got_counted;
      for (size_t k = 0; k < changes->size(); ++k) {
        const NodeLabelChange& c = (*changes)[k];
        if (k < listed.size())
          got_listed.emplace_back(c.old_labels, c.new_labels, c.nodes);
        else
          got_counted[{c.old_labels, c.new_labels}] += c.nodes;
      }
      EXPECT_EQ(got_listed, listed);
      EXPECT_EQ(got_counted, counted);
    }

    // A stated label id outside the dictionary: on a node the memtable
    // holds (first pass), on one the SSTs hold or a new one (second pass
    // with SSTs below, else the first).
    for (uint64_t bad : {4, 65}) {
      SCOPED_TRACE(bad);
      Tables broken = t;
      MemEntry entry = *broken.staged.lookup(MemKey::node(node(bad)));
      entry.value.set_label_hint(9);
      broken.staged.insert(MemKey::node(node(bad)), entry.lsn, entry.value);
      EXPECT_FALSE(commit_label_changes(broken.inputs(&sst), *e, 3).has_value());
    }
  }
}

TEST(CommitLabelChanges, absent_when_they_cannot_be_known) {
  struct Case {
    const char* name;
    bool warm_counts;
    bool node_ssts;
    bool reader;
    bool reader_fails;
    bool unknown_label;
  };
  const Case cases[] = {
      {"cold counts", false, false, false, false, false},
      {"node SSTs without a reader", true, true, false, false, false},
      {"reader error", true, true, true, true, false},
      {"unknown staged label id", true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    t.manifest = manifest_with_node_ssts(c.node_ssts);
    FakeSstNodeReads sst;
    if (c.reader_fails) sst.fail = StorageError::invariant("read failed");
    t.upsert(t.staged, node(1), {c.unknown_label ? 5u : 0u});
    auto e = c.warm_counts ? engine_with_counts() : EngineState::create();
    EXPECT_FALSE(commit_label_changes(t.inputs(c.reader ? &sst : nullptr), *e).has_value());
  }
  // Without node SSTs no reader is needed.
  Tables t;
  t.upsert(t.staged, node(1), {0});
  EXPECT_TRUE(commit_label_changes(t.inputs(), *engine_with_counts()).has_value());
}

// ---- through the writer session ----

// Writes the memtable's nodes into a fake SST layer, the way a flush moves
// them out of the memtable.
class FakeSstFlusher final : public MemtableFlusher {
 public:
  explicit FakeSstFlusher(FakeSstNodeReads& sst) : sst_(sst) {}
  StorageResult<ManifestUpdate> write_ssts(const Memtable& table,
                                           const ManifestView& base) override {
    for (const auto& [key, entry] : table) {
      if (!key.is_node()) break;
      TRY_ASSIGN(std::optional<NodeView> view,
                 node_view_of_entry(key.node_id(), entry, base.manifest().label_dict));
      if (view)
        sst_.nodes.insert_or_assign(key.node_id(), std::move(*view));
      else
        sst_.nodes.erase(key.node_id());
    }
    return ManifestUpdate([](Manifest& next) -> StorageResult<void> {
      next.wal_segments.clear();
      if (next.ssts.empty()) next.ssts.push_back(manifest_with_node_ssts(true).manifest().ssts[0]);
      return {};
    });
  }

 private:
  FakeSstNodeReads& sst_;
};

struct SessionFixture {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> s;
  SessionFixture() { s = std::move(*WriterSession::open(NamespaceHandle{loc, memory}, {})); }

  void stage(uint64_t i, const std::vector<std::string>& names, ValueMap p = {}) {
    std::vector<uint32_t> ids;
    for (const auto& n : names) ids.push_back(s->intern_label(n));
    stage_record(i, node_record_json(ids, std::move(p)));
  }
  void stage_record(uint64_t i, std::shared_ptr<const std::string> record) {
    ASSERT_TRUE(s->stage(node_upsert_entry(node(i), std::move(record), s->take_lsn())).has_value());
  }
  void tombstone(uint64_t i) {
    ASSERT_TRUE(s->stage(node_tombstone_entry(node(i), s->take_lsn())).has_value());
  }
  void commit() {
    auto r = s->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Builds (and, through a committed pin, stores) the index of a pair.
  std::shared_ptr<const MemPropertyIndex> track(const std::string& label, const std::string& p) {
    auto r = memtable_nodes_by_property(*s->read_view(), nullptr, s->label_dict(),
                                        s->pin_caches(false), label, p);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : nullptr;
  }
  // The index of a pair built from the current memtable, stored nowhere.
  testing::IndexContents fresh(const std::string& label, const std::string& p) {
    auto r =
        memtable_nodes_by_property(*s->read_view(), nullptr, s->label_dict(), CachePin(), label, p);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? contents(**r) : testing::IndexContents();
  }
};

TEST(SessionCommitDeltas, unknown_label_id_drops_both_deltas_and_the_commit_succeeds) {
  SessionFixture f;
  f.s->pin_caches(false).insert_counts(0, {});
  f.track("A", "p");
  f.stage_record(1, node_record_json({42}, one_property("p", Value::str("x"))));
  f.commit();
  CachePin pin = f.s->pin_caches(false);
  EXPECT_FALSE(pin.count_nodes(std::nullopt).has_value());
  EXPECT_TRUE(f.s->engine()->memtable_property_index()->empty());
  EXPECT_EQ(f.s->read_view()->len(), 1u);
}

TEST(SessionCommitDeltas, sst_resident_nodes_keep_counts_exact_through_the_reader) {
  SessionFixture f;
  f.s->set_sst_node_reads(nullptr);  // a session opens with the snapshot reads installed
  auto sst = std::make_shared<FakeSstNodeReads>();
  FakeSstFlusher flusher(*sst);
  f.s->pin_caches(false).insert_counts(0, {});
  f.stage(1, {"A"});
  f.stage(2, {"A"});
  f.stage(3, {"B"});
  f.commit();
  ASSERT_TRUE(f.s->flush(flusher).has_value());
  ASSERT_EQ(sst->nodes.size(), 3u);

  // Without a reader the SST rows' labels are unknown: counts dropped.
  f.stage(1, {"B"});
  f.commit();
  EXPECT_FALSE(f.s->pin_caches(false).count_nodes(std::nullopt).has_value());

  f.s->set_sst_node_reads(sst);
  f.s->pin_caches(false).insert_counts(3, {{"A", 1}, {"B", 2}});  // a reader's recount
  f.stage(2, {"B"});                                              // SST row A -> B
  f.tombstone(3);                                                 // SST row B deleted
  f.stage(1, {"A"});                                              // memtable entry B -> A
  f.commit();
  CachePin pin = f.s->pin_caches(false);
  EXPECT_EQ(pin.count_nodes(std::nullopt), 2u);
  EXPECT_EQ(pin.count_nodes("A"), 1u);
  EXPECT_EQ(pin.count_nodes("B"), 1u);
}

TEST(SessionCommitDeltas, pin_taken_before_a_commit_keeps_its_index_and_counts) {
  SessionFixture f;
  f.s->pin_caches(false).insert_counts(0, {});
  f.stage(1, {"A"}, one_property("p", Value::str("x")));
  f.commit();
  f.track("A", "p");
  CachePin before = f.s->pin_caches(false);
  f.stage(1, {"A"}, one_property("p", Value::str("y")));
  f.stage(2, {"A"}, one_property("p", Value::str("x")));
  f.commit();
  EXPECT_EQ(contents(*before.memtable_property_index({"A", "p"})),
            (testing::IndexContents{{"x", {node(1)}}}));
  EXPECT_EQ(before.count_nodes("A"), 1u);
  CachePin after = f.s->pin_caches(false);
  EXPECT_EQ(contents(*after.memtable_property_index({"A", "p"})),
            (testing::IndexContents{{"x", {node(2)}}, {"y", {node(1)}}}));
  EXPECT_EQ(after.count_nodes("A"), 2u);
}

// The model of the committed nodes: labels per live node.
using Model = std::map<NodeId, std::set<std::string>>;

// Random batches of upserts (random labels and values), tombstones, edge
// writes and the odd flush into a fake SST layer, against a session whose
// memtable property index tracks several pairs: after every commit each
// carried-forward index equals a fresh build from the new memtable, the
// pairs not tracked stay absent, and the carried-forward counts equal a
// recount of the model.
TEST(SessionCommitDeltas, carried_forward_caches_match_a_rebuild_after_random_commits) {
  const std::vector<std::string> label_pool = {"A", "B", "C"};
  const std::vector<LabelProperty> pairs = {{"A", "p"}, {"B", "p"}, {"", "p"},
                                            {"A", "q"}, {"C", "q"}, {"", "q"}};
  const std::vector<Value> value_pool = {
      Value::str("x"), Value::str("y"),      Value::i64(1), Value::f64(1.0),
      Value::i64(3),   Value::boolean(true), Value::null(), Value::list({Value::i64(1)}),
      Value::str(""),  Value::bytes({0x01})};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    SessionFixture f;
    auto sst = std::make_shared<FakeSstNodeReads>();
    f.s->set_sst_node_reads(sst);
    FakeSstFlusher flusher(*sst);
    f.s->pin_caches(false).insert_counts(0, {});
    Model model;

    for (int round = 0; round < 120; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::set<LabelProperty> stored;
      for (const LabelProperty& pair : pairs) {
        if (pick(4) == 0) continue;  // some pairs stay out of the index set
        f.track(pair.label, pair.property);
        stored.insert(pair);
      }
      for (const LabelProperty& pair : pairs) {
        if (!stored.contains(pair) &&
            f.s->engine()->memtable_property_index()->get(pair) != nullptr)
          stored.insert(pair);  // carried from an earlier round
      }
      CachePin before = f.s->pin_caches(false);
      const LabelProperty watched = pairs[pick(pairs.size())];
      auto watched_before = before.memtable_property_index(watched);
      std::optional<testing::IndexContents> watched_contents;
      if (watched_before) watched_contents = contents(*watched_before);

      Model next = model;
      const size_t writes = 1 + pick(6);
      bool node_writes = false;
      for (size_t w = 0; w < writes; ++w) {
        uint64_t id = 1 + pick(14);
        switch (pick(8)) {
          case 0:
            f.tombstone(id);
            next.erase(node(id));
            node_writes = true;
            break;
          case 1:
            ASSERT_TRUE(f.s->upsert_edge("E", node(id), node(1 + pick(14)), {}, 1).has_value());
            break;
          default: {
            std::vector<std::string> names;
            for (const auto& l : label_pool)
              if (pick(3) == 0) names.push_back(l);
            ValueMap p;
            for (const char* name : {"p", "q"})
              if (pick(4) != 0) p.emplace(name, value_pool[pick(value_pool.size())]);
            f.stage(id, names, p);
            next[node(id)] = std::set<std::string>(names.begin(), names.end());
            node_writes = true;
          }
        }
      }
      const uint64_t version = f.s->engine()->cache_version();
      f.commit();
      model = std::move(next);
      EXPECT_EQ(f.s->engine()->cache_version(), version + (node_writes ? 1 : 0));

      auto set = f.s->engine()->memtable_property_index();
      for (const LabelProperty& pair : pairs) {
        SCOPED_TRACE(pair.label + "/" + pair.property);
        auto index = set->get(pair);
        if (!stored.contains(pair)) {
          EXPECT_EQ(index, nullptr);
          continue;
        }
        ASSERT_NE(index, nullptr);
        EXPECT_TRUE(well_formed(*index));
        EXPECT_EQ(contents(*index), f.fresh(pair.label, pair.property));
      }
      if (watched_contents) {  // the earlier pin still sees the state before
        EXPECT_EQ(contents(*before.memtable_property_index(watched)), *watched_contents);
      }

      CachePin pin = f.s->pin_caches(false);
      ASSERT_EQ(pin.count_nodes(std::nullopt), model.size());
      for (const auto& l : label_pool) {
        uint64_t n = std::count_if(model.begin(), model.end(),
                                   [&](const auto& e) { return e.second.contains(l); });
        EXPECT_EQ(pin.count_nodes(l), n) << l;
      }

      if (pick(15) == 0) {
        ASSERT_TRUE(f.s->flush(flusher).has_value());
        EXPECT_TRUE(f.s->engine()->memtable_property_index()->empty());
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
