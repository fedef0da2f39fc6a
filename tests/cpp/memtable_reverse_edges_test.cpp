#include "storage/read/memtable_reverse_edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId id(uint64_t i) { return NodeId::from_halves(i % 5, i * 31); }

WriteValue upsert() { return WriteValue::upsert(SharedBytes::copy_of(std::string_view("{}"))); }

using Found = std::vector<std::pair<NodeId, uint64_t>>;

// A destination's (source, LSN) pairs by the walk over the type.
Found walked_to(const Memtable& table, std::string_view type, const NodeId& dst) {
  Found out;
  for (auto it = table.seek_edge_type(type); it != table.end(); ++it) {
    if (!it.key().is_edge() || it.key().edge_type() != type) break;
    if (it.key().dst() == dst) out.emplace_back(it.key().src(), it.value().lsn);
  }
  return out;
}

Found found_to(const MemtableReverseEdges& view, const NodeId& dst) {
  Found out;
  view.for_each_to(dst,
                   [&](const MemKey& k, const MemEntry& e) { out.emplace_back(k.src(), e.lsn); });
  return out;
}

// The view answers for its own table as the walk does, for every node.
void expect_answers_as_walk(const MemtableReverseEdges& view, std::string_view type,
                            uint64_t nodes) {
  size_t of_type = 0;
  for (auto it = view.table()->seek_edge_type(type); it != view.table()->end(); ++it) {
    if (!it.key().is_edge() || it.key().edge_type() != type) break;
    ++of_type;
  }
  ASSERT_EQ(view.size(), of_type);
  for (uint64_t d = 0; d < nodes; ++d)
    ASSERT_EQ(found_to(view, id(d)), walked_to(*view.table(), type, id(d))) << d;
}

TEST(MemtableReverseEdges, answers_as_the_walk_over_the_type) {
  std::mt19937_64 rng(5);
  Memtable table;
  uint64_t lsn = 0;
  for (int i = 0; i < 3000; ++i) {
    const char* type = i % 7 == 0 ? "F" : "E";
    table.insert(MemKey::edge(type, id(rng() % 60), id(rng() % 60)), ++lsn,
                 rng() % 4 ? upsert() : WriteValue::tombstone());
  }
  table.insert(MemKey::node(id(1)), ++lsn, WriteValue::tombstone());
  expect_answers_as_walk(*MemtableReverseEdges::build(publish(table), "E"), "E", 61);
}

TEST(MemtableReverseEdges, built_on_the_second_lookup_and_derived_for_later_copies) {
  Memtable table;
  table.insert(MemKey::edge("T", id(1), id(2)), 1, WriteValue::tombstone());
  const ReadView a = publish(table);
  EXPECT_EQ(MemtableReverseEdges::for_table(a, "T"), nullptr);
  auto built = MemtableReverseEdges::for_table(a, "T");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(MemtableReverseEdges::for_table(a, "T"), built);
  EXPECT_EQ(found_to(*built, id(2)).size(), 1u);
  // A later copy of the same table is derived at its first lookup.
  table.insert(MemKey::edge("T", id(3), id(2)), 2, upsert());
  const ReadView b = publish(table);
  auto derived = MemtableReverseEdges::for_table(b, "T");
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(found_to(*derived, id(2)), (Found{{id(1), 1}, {id(3), 2}}));
  // Another type, or another table, starts afresh.
  EXPECT_EQ(MemtableReverseEdges::for_table(b, "U"), nullptr);
  Memtable other;
  other.insert(MemKey::edge("T", id(1), id(2)), 1, upsert());
  EXPECT_EQ(MemtableReverseEdges::for_table(publish(other), "T"), nullptr);
}

// Commits of every size (key by key, merged runs, deletes, rewrites of
// existing keys), flushes (clear) and other edge types: at every published
// copy the cached view answers as a build from scratch and as the walk, and
// a view a reader still holds keeps answering for its own copy after the
// table and the cache have moved on.
TEST(MemtableReverseEdges, derived_views_answer_as_a_rebuild_after_commits_and_flushes) {
  std::mt19937_64 rng(11);
  constexpr uint64_t kNodes = 400;
  Memtable working;
  uint64_t lsn = 0;
  std::vector<std::shared_ptr<const MemtableReverseEdges>> held;
  int derived = 0;
  for (int round = 0; round < 80; ++round) {
    const int shape = static_cast<int>(rng() % 6);
    if (round % 25 == 24) {
      working.clear();  // a flush
    } else if (shape <= 1) {
      // A merged run: sorted distinct keys over two types.
      std::vector<MemKey> keys;
      for (int i = 0; i < 3000; ++i) {
        const char* type = i % 3 == 0 ? "RA" : "RB";
        keys.push_back(MemKey::edge(type, id(rng() % kNodes), id(rng() % kNodes)));
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      const uint64_t base = lsn;
      lsn += keys.size();
      working.insert_sorted_run(
          keys.size(), [&](size_t i) -> const MemKey& { return keys[i]; },
          [&](size_t, size_t i) {
            return std::pair<MemKey, MemEntry>(keys[i], MemEntry{upsert(), base + i + 1});
          });
    } else {
      // A small commit: new edges, deletes and rewrites of existing keys.
      const int n = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        const char* type = rng() % 2 ? "RA" : "RB";
        working.insert(MemKey::edge(type, id(rng() % kNodes), id(rng() % kNodes)), ++lsn,
                       rng() % 3 ? upsert() : WriteValue::tombstone());
      }
      working.insert(MemKey::node(id(rng() % kNodes)), ++lsn, upsert());
    }
    const ReadView copy = publish(working);
    if (copy->empty()) continue;
    auto first = MemtableReverseEdges::for_table(copy, "RA");
    if (first) ++derived;
    auto view = first ? first : MemtableReverseEdges::for_table(copy, "RA");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->table(), copy);
    expect_answers_as_walk(*view, "RA", kNodes);
    auto rebuilt = MemtableReverseEdges::build(copy, "RA");
    for (uint64_t d = 0; d < kNodes; d += 7)
      ASSERT_EQ(found_to(*view, id(d)), found_to(*rebuilt, id(d)));
    if (round % 10 == 3) held.push_back(view);
  }
  EXPECT_GT(derived, 40);
  for (const auto& view : held) expect_answers_as_walk(*view, "RA", kNodes);
  // A reader of an older copy after the cache moved on: its view is derived
  // backwards (edges the later commits added are taken out again).
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    const ReadView table = (*it)->table();
    auto again = MemtableReverseEdges::for_table(table, "RA");
    if (!again) again = MemtableReverseEdges::for_table(table, "RA");
    ASSERT_NE(again, nullptr);
    expect_answers_as_walk(*again, "RA", kNodes);
  }
}

// A view holds its table; the cache lets it go once nothing else holds that
// table's lineage (the writer cleared it at a flush and no snapshot reads
// it), and keeps at most kReverseEdgesCacheEntries views.
TEST(MemtableReverseEdges, the_cache_releases_flushed_tables_and_is_bounded) {
  Memtable working;
  working.insert(MemKey::edge("Flushed", id(1), id(2)), 1, upsert());
  std::weak_ptr<const Memtable> old;
  {
    const ReadView copy = publish(working);
    old = copy;
    (void)MemtableReverseEdges::for_table(copy, "Flushed");
    ASSERT_NE(MemtableReverseEdges::for_table(copy, "Flushed"), nullptr);
  }
  // The writer still holds the lineage: the view (and its table) stay.
  Memtable unrelated;
  unrelated.insert(MemKey::edge("Other", id(1), id(2)), 1, upsert());
  (void)MemtableReverseEdges::for_table(publish(unrelated), "Other");
  EXPECT_FALSE(old.expired());
  working.clear();
  (void)MemtableReverseEdges::for_table(publish(unrelated), "Other");
  EXPECT_TRUE(old.expired());

  // More types than slots: the least recent view is dropped.
  Memtable many;
  for (size_t t = 0; t <= kReverseEdgesCacheEntries; ++t)
    many.insert(MemKey::edge("M" + std::to_string(t), id(1), id(2)), t + 1, upsert());
  const ReadView copy = publish(many);
  for (size_t t = 0; t <= kReverseEdgesCacheEntries; ++t) {
    (void)MemtableReverseEdges::for_table(copy, "M" + std::to_string(t));
    ASSERT_NE(MemtableReverseEdges::for_table(copy, "M" + std::to_string(t)), nullptr);
  }
  EXPECT_EQ(MemtableReverseEdges::for_table(copy, "M0"), nullptr);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
