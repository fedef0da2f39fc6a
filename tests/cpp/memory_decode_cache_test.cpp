// The decoded memtable kept across reads: the column scan and the label
// table read a memtable version's records once, and answer with the kept
// form as they do without it (and as the node scan does) over every state
// a session goes through, while a writer commits beside the readers.
#include "storage/read/memory_decode_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/read/column_scan.h"
#include "storage/read/label_table.h"
#include "storage/read/scan_columns.h"
#include "support/graph_query_fixture.h"
#include "support/label_table_views.h"
#include "support/mixed_node_writes.h"
#include "support/rendered_scans.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::by_column_scan;
using testing::by_node_scan;
using testing::QueryGraph;
using testing::Rendered;
using testing::table_of_views;

// Turns the cache back on when a test ends.
struct CacheOn {
  ~CacheOn() { MemoryDecodeCache::set_enabled(true); }
};

// A node of simple kinds (so that the label table keeps it in columns):
// label A, B or none, and some of b (int), s (text), f (bool), v (int).
void write_simple(QueryGraph& g, uint64_t i) {
  auto& rng = g.rng;
  ValueMap p;
  if (rng() % 5 != 0) p.emplace("b", Value::i64(static_cast<int64_t>(rng() % 5)));
  if (rng() % 4 != 0) p.emplace("s", Value::str("s" + std::to_string(rng() % 6)));
  if (rng() % 3 != 0) p.emplace("f", Value::boolean(rng() % 2 == 0));
  p.emplace("v", Value::i64(static_cast<int64_t>(rng() % 1000)));
  const uint64_t pick = rng() % 5;
  const std::optional<std::string_view> label = pick < 3    ? std::optional<std::string_view>("A")
                                                : pick == 3 ? std::optional<std::string_view>("B")
                                                            : std::nullopt;
  auto r = g.session->upsert_node(label, testing::node(i), p, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// The label's table, or nullopt when the columnar read declines.
std::optional<LabelTableColumns> label_table(const Snapshot& snap, std::string_view label) {
  return scan_label_columns(snap, label);
}

// Equal values, names and types, whatever the chunks.
bool same_tables(const std::optional<LabelTableColumns>& got,
                 const std::optional<LabelTableColumns>& want) {
  if (got.has_value() != want.has_value()) return false;
  if (!got) return true;
  if (got->size() != want->size()) return false;
  for (size_t i = 0; i < got->size(); ++i)
    if ((*got)[i].first != (*want)[i].first || !(*got)[i].second->Equals(*(*want)[i].second))
      return false;
  return true;
}

void expect_same_tables(const std::optional<LabelTableColumns>& got,
                        const std::optional<LabelTableColumns>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].first, (*want)[i].first);
    EXPECT_TRUE((*got)[i].second->Equals(*(*want)[i].second)) << (*want)[i].first;
  }
}

// Every read of `snap` twice (the first may fill the cache, the second
// finds it filled) against the node scan, and the label tables against the
// uncached read.
void expect_reads_agree(const Snapshot& snap) {
  const std::vector<std::vector<std::string>> name_lists = {{}, {"b", "s"}, {"f", "missing", "v"}};
  const std::vector<std::vector<PropertyPredicate>> predicate_lists = {
      {}, {PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::int64(2))}};
  for (std::optional<std::string_view> label :
       {std::optional<std::string_view>("A"), std::optional<std::string_view>("B"),
        std::optional<std::string_view>()}) {
    for (const auto& names : name_lists) {
      for (const auto& preds : predicate_lists) {
        SCOPED_TRACE(std::string(label.value_or("(any)")) + " names " +
                     std::to_string(names.size()) + " predicates " + std::to_string(preds.size()));
        const Rendered want = by_node_scan(snap, label, preds, names);
        EXPECT_EQ(by_column_scan(snap, label, preds, names), want) << "first read";
        EXPECT_EQ(by_column_scan(snap, label, preds, names), want) << "second read";
      }
    }
  }
  for (std::string_view label : {"A", "B"}) {
    SCOPED_TRACE(std::string(label) + " table");
    MemoryDecodeCache::set_enabled(false);
    const auto uncached = label_table(snap, label);
    MemoryDecodeCache::set_enabled(true);
    const auto first = label_table(snap, label);
    const auto second = label_table(snap, label);
    expect_same_tables(first, uncached);
    expect_same_tables(second, uncached);
    if (second) EXPECT_TRUE(same_tables(second, table_of_views(snap, label)));
  }
}

TEST(MemoryDecodeCache, reads_answer_as_uncached_through_a_sessions_states) {
  CacheOn restore;
  QueryGraph g(71);
  constexpr uint64_t kPool = 3000;
  for (uint64_t i = 0; i < kPool; ++i) write_simple(g, i);
  g.commit();
  g.flush();
  // Overwrites, relabels and tombstones in memory over the SST.
  testing::write_batch(g, kPool, 900, write_simple);
  g.commit();
  const auto committed = g.session->snapshot();
  {
    SCOPED_TRACE("memtable over an SST");
    expect_reads_agree(*committed);
  }
  // The label table reads this state (its SSTs do not overlap), and the
  // reads left their decoded forms.
  ASSERT_TRUE(label_table(*committed, "A").has_value());
  EXPECT_GT(MemoryDecodeCache::held_entries(), 1u);
  EXPECT_GT(MemoryDecodeCache::held_bytes(), 0u);
  const std::vector<std::string> names = {"b", "s", "v"};
  const Rendered before = by_column_scan(*committed, "A", {}, names);
  // A commit of a few nodes: the next version's reads see them, while the
  // earlier version (still read) keeps its own answer.
  for (uint64_t i = 0; i < 6; ++i) {
    ValueMap p;
    p.emplace("v", Value::i64(5000 + static_cast<int64_t>(i)));
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i * 7), p, 1).has_value());
  }
  ASSERT_TRUE(g.session->tombstone_node(testing::node(1)).has_value());
  g.commit();
  const auto next = g.session->snapshot();
  {
    SCOPED_TRACE("a few nodes committed after");
    expect_reads_agree(*next);
  }
  EXPECT_NE(by_column_scan(*next, "A", {}, names), before);
  EXPECT_EQ(by_column_scan(*committed, "A", {}, names), before);
  // Staged writes over the memtable, then more of them over the same one.
  testing::write_batch(g, kPool, 200, write_simple);
  {
    SCOPED_TRACE("staged");
    expect_reads_agree(*g.session->snapshot_with_staged());
  }
  testing::write_batch(g, kPool, 40, write_simple);
  {
    SCOPED_TRACE("more staged over the same memtable");
    expect_reads_agree(*g.session->snapshot_with_staged());
  }
  ASSERT_TRUE(g.session->rollback_staged().has_value());
  {
    SCOPED_TRACE("staged batch rolled back");
    expect_reads_agree(*g.session->snapshot_with_staged());
  }
  g.flush();
  {
    SCOPED_TRACE("flushed: an empty memtable");
    expect_reads_agree(*g.session->snapshot());
  }
}

// Staged writes are read as they stand at each read, over the memtable's
// kept form: the committed reads, then reads after each of two stagings.
TEST(MemoryDecodeCache, staged_writes_are_read_fresh_over_a_kept_memtable) {
  CacheOn restore;
  QueryGraph g(75);
  for (uint64_t i = 0; i < 600; ++i) write_simple(g, i);
  g.commit();
  g.flush();
  testing::write_batch(g, 600, 300, write_simple);
  g.commit();
  const std::vector<std::string> names = {"b", "v"};
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    if (stage > 0) testing::write_batch(g, 600, 60, write_simple);
    const auto snap = g.session->snapshot_with_staged();
    EXPECT_EQ(by_column_scan(*snap, "A", {}, names), by_node_scan(*snap, "A", {}, names));
    const auto table = label_table(*snap, "A");
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(same_tables(table, table_of_views(*snap, "A")));
  }
}

// A scan reads the kept runs themselves: the cache dropping them while the
// scan merges (another reader's offer, a flush) frees nothing it reads.
// Under the address sanitizer a scan that kept views into dropped runs
// fails here.
TEST(MemoryDecodeCache, runs_dropped_while_a_scan_merges_them_stay_readable) {
  CacheOn restore;
  QueryGraph g(76);
  for (uint64_t i = 0; i < 5000; ++i) write_simple(g, i);
  g.commit();
  set_column_scan_memory_slice(256);
  set_column_scan_ranges(1);
  struct Restore {
    ~Restore() {
      set_column_scan_memory_slice(std::nullopt);
      set_column_scan_ranges(std::nullopt);
    }
  } restore_scan;
  const auto snap = g.session->snapshot();
  const std::vector<std::string> names = {"b", "s", "v"};
  const Rendered want = by_node_scan(*snap, std::nullopt, {}, names);
  // Fills the cache.
  ASSERT_EQ(by_column_scan(*snap, std::nullopt, {}, names), want);
  ASSERT_GE(MemoryDecodeCache::held_entries(), 1u);
  Rendered got;
  auto r = scan_label_columns(*snap, std::nullopt, {}, names,
                              [&](ColumnBatch& batch) -> StorageResult<bool> {
                                MemoryDecodeCache::clear();
                                // Memory the dropped runs' vectors gave back, written over.
                                std::vector<std::string> filler(4096, std::string(64, 'x'));
                                for (size_t i = 0; i < batch.size(); ++i) {
                                  std::vector<std::optional<Value>> values;
                                  for (auto& c : batch.columns) values.push_back(c.value(i));
                                  got.push_back(testing::render(batch.ids[i], names, values));
                                }
                                return true;
                              });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(got, want);
}

// The versions a flush left behind leave the cache once nothing reads them.
TEST(MemoryDecodeCache, a_version_nothing_reads_leaves) {
  CacheOn restore;
  QueryGraph g(72);
  for (uint64_t i = 0; i < 500; ++i) write_simple(g, i);
  g.commit();
  {
    const auto snap = g.session->snapshot();
    by_column_scan(*snap, "A", {}, {"b"});
    ASSERT_TRUE(label_table(*snap, "A").has_value());
    EXPECT_GE(MemoryDecodeCache::held_entries(), 2u);
  }
  g.flush();
  by_column_scan(*g.session->snapshot(), "A", {}, {"b"});
  EXPECT_EQ(MemoryDecodeCache::held_entries(), 0u);
  EXPECT_EQ(MemoryDecodeCache::held_bytes(), 0u);
}

// One memtable copy read by snapshots built over it by hand: with records
// the session does not write.
struct OneTable {
  QueryGraph g{73};
  std::shared_ptr<const Snapshot> base;
  Memtable table;

  OneTable() {
    for (uint64_t i = 0; i < 400; ++i) write_simple(g, i);
    g.commit();
    g.flush();
    testing::write_batch(g, 400, 120, write_simple);
    g.commit();
    base = g.session->snapshot();
    table = base->memtable();
  }
  void put(uint64_t i, std::string_view text) {
    table.insert(MemKey::node(testing::node(i)), uint64_t{1} << 40,
                 WriteValue::upsert(SharedBytes::copy_of(text)));
  }
  std::shared_ptr<Snapshot> snapshot(const ReadView& view, LabelDict dict) const {
    return Snapshot::create(
        SnapshotSources(base->ns(), base->manifest_view(), std::move(dict), view));
  }
};

// A label id the dictionary does not name names no label; a later
// dictionary naming it reads the same table's record as a node of that
// label.
TEST(MemoryDecodeCache, the_label_dictionary_is_part_of_what_was_decoded) {
  CacheOn restore;
  OneTable t;
  const LabelDict& known = t.base->label_dict();
  const uint32_t later = static_cast<uint32_t>(known.size());
  for (uint64_t i = 0; i < 30; ++i)
    t.put(1000 + i, *testing::node_record_json({later}, testing::one_property("b", Value::i64(3))));
  std::vector<std::string> names = known.names();
  names.push_back("A");  // the later id names A
  const ReadView view = std::make_shared<const Memtable>(t.table);
  const auto without = t.snapshot(view, known);
  const auto with = t.snapshot(view, LabelDict::from_names(names));
  const std::vector<std::string> read = {"b"};
  for (const auto& snap : {without, with, without}) {
    EXPECT_EQ(by_column_scan(*snap, "A", {}, read), by_node_scan(*snap, "A", {}, read));
    MemoryDecodeCache::set_enabled(false);
    const auto uncached = label_table(*snap, "A");
    MemoryDecodeCache::set_enabled(true);
    expect_same_tables(label_table(*snap, "A"), uncached);
  }
  EXPECT_NE(by_column_scan(*with, "A", {}, read), by_column_scan(*without, "A", {}, read));
}

// A record that fails to decode fails every read of its version with the
// node scan's error; nothing of the failed decode is kept.
TEST(MemoryDecodeCache, a_damaged_record_fails_every_read_of_its_version) {
  CacheOn restore;
  OneTable t;
  t.put(5, "{]");
  const ReadView view = std::make_shared<const Memtable>(t.table);
  const auto snap = t.snapshot(view, t.base->label_dict());
  const std::vector<std::string> names = {"b"};
  auto want = snap->scan_label("A", {}, names);
  ASSERT_FALSE(want.has_value());
  const size_t held = MemoryDecodeCache::held_entries();
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    auto got = scan_label_columns(*snap, "A", {}, names,
                                  [](ColumnBatch&) -> StorageResult<bool> { return true; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
    EXPECT_FALSE(label_table(*snap, "A").has_value());
  }
  EXPECT_EQ(MemoryDecodeCache::held_entries(), held);
}

// The label table's winners of a memtable of many nodes with many
// properties are kept in columns well inside the bound (as whole views
// they weighed more than it and were decoded at every read), and a read of
// the kept columns answers as the uncached read and the node scan.
TEST(MemoryDecodeCache, the_winners_of_a_large_memtable_are_kept) {
  CacheOn restore;
  OneTable t;
  const LabelDict& dict = t.base->label_dict();
  const auto a = dict.id_of("A");
  ASSERT_TRUE(a.has_value());
  constexpr uint64_t kNodes = 80000;
  for (uint64_t i = 0; i < kNodes; ++i) {
    ValueMap p;
    p.emplace("b", Value::i64(static_cast<int64_t>(i % 7)));
    p.emplace("s", Value::str("name-" + std::to_string(i)));
    p.emplace("f", Value::boolean(i % 2 == 0));
    p.emplace("v", Value::i64(static_cast<int64_t>(i)));
    p.emplace("score", Value::f64(static_cast<double>(i) / 3));
    p.emplace("city", Value::str("city-" + std::to_string(i % 500)));
    p.emplace("joined", Value::i64(static_cast<int64_t>(i * 13)));
    p.emplace("uid", Value::i64(static_cast<int64_t>(i + 1)));
    // Over the flushed nodes, then new ones past them.
    t.put(i < 300 ? i : 100000 + i, *testing::node_record_json({*a}, std::move(p)));
  }
  const ReadView view = std::make_shared<const Memtable>(t.table);
  const auto snap = t.snapshot(view, dict);
  MemoryDecodeCache::set_enabled(false);
  const auto uncached = label_table(*snap, "A");
  MemoryDecodeCache::set_enabled(true);
  ASSERT_TRUE(uncached.has_value());
  ASSERT_GE((*uncached)[0].second->length(), static_cast<int64_t>(kNodes));
  MemoryDecodeCache::clear();
  expect_same_tables(label_table(*snap, "A"), uncached);
  EXPECT_EQ(MemoryDecodeCache::held_entries(), 1u);
  EXPECT_LT(MemoryDecodeCache::held_bytes(), kMemoryDecodeCacheBytes / 4);
  expect_same_tables(label_table(*snap, "A"), uncached);
  EXPECT_TRUE(same_tables(uncached, table_of_views(*snap, "A")));
}

// Winners whose values of one property take several kinds (the typed
// column holds the first simple kind, the rest are kept whole), among the
// flushed rows and after them: each table answers, kept and uncached, as
// the node scan's views do (a kind the columns cannot hold declines both).
TEST(MemoryDecodeCache, winners_of_mixed_kinds_answer_as_their_views) {
  CacheOn restore;
  struct Case {
    std::string_view name;
    std::vector<std::optional<Value>> values;  // cycled over the winners; nullopt: absent
  };
  const std::vector<Case> cases = {
      {"ints then doubles", {Value::i64(3), Value::f64(2.5), std::nullopt, Value::i64(-7)}},
      {"doubles then ints", {Value::f64(0.5), Value::i64(4), Value::f64(-1)}},
      {"inexact ints beside doubles", {Value::i64((int64_t{1} << 60) + 1), Value::f64(1.5)}},
      {"explicit nulls among texts", {Value(), Value::str("x"), std::nullopt, Value::str("")}},
      {"texts then bytes", {Value::str("t"), Value::bytes({1, 2, 0, 3})}},
      {"bools then ints", {Value::boolean(true), Value::i64(1)}},
      {"only nulls", {Value(), std::nullopt}},
      {"vectors", {Value::vec({1.0f, 2.0f}), std::nullopt, Value::vec({})}},
      {"lists", {Value::list({Value::i64(1)}), Value::i64(2)}},
      {"texts with embedded NULs", {Value::str(std::string("a\0b", 3)), Value::str("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    OneTable t;
    const LabelDict& dict = t.base->label_dict();
    const auto a = dict.id_of("A");
    ASSERT_TRUE(a.has_value());
    for (uint64_t i = 0; i < 700; ++i) {
      ValueMap p;
      p.emplace("v", Value::i64(static_cast<int64_t>(i)));
      const auto& value = c.values[i % c.values.size()];
      // "b" is a flushed int property, "p" a new one.
      if (value) p.emplace(i % 3 == 0 ? "b" : "p", *value);
      const uint64_t id = i % 2 == 0 ? i / 2 : 5000 + i;
      t.put(id, *testing::node_record_json({*a}, std::move(p)));
    }
    const ReadView view = std::make_shared<const Memtable>(t.table);
    const auto snap = t.snapshot(view, dict);
    const auto want = table_of_views(*snap, "A");
    MemoryDecodeCache::set_enabled(false);
    const auto uncached = label_table(*snap, "A");
    MemoryDecodeCache::set_enabled(true);
    expect_same_tables(uncached, want);
    expect_same_tables(label_table(*snap, "A"), want);
    expect_same_tables(label_table(*snap, "A"), want);
  }
}

// A damaged memtable record that a newer staged write hides still fails
// the node scan (it decodes every write): the table declines with it, kept
// or not, rather than answer past the damage.
TEST(MemoryDecodeCache, a_damaged_record_a_staged_write_hides_declines_the_table) {
  CacheOn restore;
  OneTable t;
  const LabelDict& dict = t.base->label_dict();
  const auto a = dict.id_of("A");
  ASSERT_TRUE(a.has_value());
  t.put(5, "{]");
  auto staged = std::make_shared<Memtable>();
  staged->insert(MemKey::node(testing::node(5)), (uint64_t{1} << 40) + 1,
                 WriteValue::upsert(SharedBytes::from_string(
                     testing::node_record_json({*a}, testing::one_property("b", Value::i64(1))))));
  const auto snap = Snapshot::create(SnapshotSources(t.base->ns(), t.base->manifest_view(), dict,
                                                     std::make_shared<const Memtable>(t.table),
                                                     std::shared_ptr<const Memtable>(staged)));
  ASSERT_FALSE(snap->scan_label("A").has_value());
  for (bool cached : {false, true}) {
    MemoryDecodeCache::set_enabled(cached);
    EXPECT_FALSE(label_table(*snap, "A").has_value()) << cached;
  }
}

// The cache's own rules: an entry is found only for its own table copy,
// text and type; the newest copy of a lineage replaces the older; a value
// heavier than the bound is not kept; the least recently used leaves
// first.
TEST(MemoryDecodeCache, entries_belong_to_one_copy_text_and_type) {
  CacheOn restore;
  MemoryDecodeCache::clear();
  Memtable working;
  working.insert(MemKey::node(testing::node(1)), 1, WriteValue::tombstone());
  const ReadView v1 = publish(working);
  const ReadView same_rows = publish(working);  // another copy, equal rows
  MemoryDecodeCache::offer(v1, "k", std::make_shared<const int>(1), 100);
  ASSERT_NE(MemoryDecodeCache::find<int>(v1, "k"), nullptr);
  EXPECT_EQ(*MemoryDecodeCache::find<int>(v1, "k"), 1);
  EXPECT_EQ(MemoryDecodeCache::find<int>(same_rows, "k"), nullptr);
  EXPECT_EQ(MemoryDecodeCache::find<int>(v1, "k2"), nullptr);
  EXPECT_EQ(MemoryDecodeCache::find<long>(v1, "k"), nullptr);
  // A later copy of the lineage replaces the entry of the earlier.
  working.insert(MemKey::node(testing::node(2)), 2, WriteValue::tombstone());
  const ReadView v2 = publish(working);
  MemoryDecodeCache::offer(v2, "k", std::make_shared<const int>(2), 100);
  EXPECT_EQ(MemoryDecodeCache::find<int>(v1, "k"), nullptr);
  EXPECT_EQ(*MemoryDecodeCache::find<int>(v2, "k"), 2);
  EXPECT_EQ(MemoryDecodeCache::held_entries(), 1u);
  EXPECT_EQ(MemoryDecodeCache::held_bytes(), 100u);
  MemoryDecodeCache::offer(v2, "heavy", std::make_shared<const int>(3),
                           kMemoryDecodeCacheBytes + 1);
  EXPECT_EQ(MemoryDecodeCache::find<int>(v2, "heavy"), nullptr);
  // Past the entry bound the least recently used leaves ("k" was read last).
  for (size_t i = 0; i < kMemoryDecodeCacheEntries; ++i) {
    if (i == kMemoryDecodeCacheEntries / 2)
      ASSERT_NE(MemoryDecodeCache::find<int>(v2, "k"), nullptr);
    MemoryDecodeCache::offer(v2, "n" + std::to_string(i), std::make_shared<const int>(0), 10);
  }
  EXPECT_EQ(MemoryDecodeCache::held_entries(), kMemoryDecodeCacheEntries);
  EXPECT_NE(MemoryDecodeCache::find<int>(v2, "k"), nullptr);
  EXPECT_EQ(MemoryDecodeCache::find<int>(v2, "n0"), nullptr);
  // Past the byte bound too.
  MemoryDecodeCache::offer(v2, "big", std::make_shared<const int>(0), kMemoryDecodeCacheBytes);
  EXPECT_EQ(MemoryDecodeCache::held_entries(), 1u);
  EXPECT_EQ(MemoryDecodeCache::held_bytes(), kMemoryDecodeCacheBytes);
}

// Readers query one store while a writer commits: every read answers as
// the node scan of its own snapshot, never with another version's rows.
TEST(MemoryDecodeCache, readers_beside_a_committing_writer_see_their_own_version) {
  CacheOn restore;
  QueryGraph g(74);
  constexpr uint64_t kPool = 1500;
  for (uint64_t i = 0; i < kPool; ++i) write_simple(g, i);
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 600, write_simple);
  g.commit();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      const std::vector<std::string> names =
          t == 0 ? std::vector<std::string>{"v"} : std::vector<std::string>{"b", "v"};
      while (!done.load()) {
        const auto snap = g.session->snapshot();
        if (by_column_scan(*snap, "A", {}, names) != by_node_scan(*snap, "A", {}, names)) ++wrong;
        if (t == 2 && !same_tables(label_table(*snap, "A"), table_of_views(*snap, "A"))) ++wrong;
        ++reads;
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    testing::write_batch(g, kPool, 40, write_simple);
    g.commit();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (reads.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
