/*
 * Exercises the memtable as an ordered map that reports its own byte size and publishes read views
 * that later writes leave alone. Random writes go to the table and to a std::map model side by
 * side, and the two must agree on contents, order, size and seeks; smaller tests pin single rules
 * such as replacement and tie-breaking. The last group compares MemKeyPrefix with full key order,
 * because the map searches by prefixes and one that ran the other way would lead a search past its
 * key.
 */
#include "storage/memtable/memtable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId id_of(uint32_t n) {
  NodeId::Bytes b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

WriteValue upsert(std::string_view json) { return WriteValue::upsert(SharedBytes::copy_of(json)); }

// Recomputes from the model what the table should report: key bytes, value bytes and 24 per entry.
// A node holding "{}" counts 16 + 2 + 24 = 42.
uint64_t model_bytes(const std::map<MemKey, MemEntry>& model) {
  uint64_t sum = 0;
  for (const auto& [k, e] : model) sum += k.approx_bytes() + e.value.approx_bytes() + 24;
  return sum;
}

using Entries = std::vector<std::pair<MemKey, MemEntry>>;

Entries contents(const Memtable& t) {
  Entries out;
  for (const auto& [k, e] : t) out.emplace_back(k, e);
  return out;
}

TEST(Memtable, matches_ordered_map_model_and_published_views_stay_put) {
  std::mt19937 rng(11);
  const std::vector<std::string> types = {"", "A", "AB", "B", "LIKES"};
  Memtable table;
  std::map<MemKey, MemEntry> model;
  std::vector<std::pair<ReadView, std::map<MemKey, MemEntry>>> views;
  // There are 3000 possible nodes and 5 * 40 * 40 = 8000 edges, so 30000 writes hit existing keys
  // often and both branches below get exercised.
  for (uint64_t lsn = 1; lsn <= 30000; ++lsn) {
    MemKey key =
        rng() % 2 ? MemKey::node(id_of(rng() % 3000))
                  : MemKey::edge(types[rng() % types.size()], id_of(rng() % 40), id_of(rng() % 40));
    WriteValue value =
        rng() % 4 == 0 ? WriteValue::tombstone() : upsert(std::string(rng() % 50, 'x'));
    auto replaced = table.insert(key, lsn, value);
    auto it = model.find(key);
    if (it == model.end()) {
      ASSERT_FALSE(replaced);
      model.emplace(key, MemEntry{value, lsn});
    } else {
      ASSERT_TRUE(replaced);
      ASSERT_EQ(*replaced, it->second);
      it->second = MemEntry{value, lsn};
    }
    ASSERT_EQ(table.len(), model.size());
    // Publishes 20 views over the run, each with a copy of the model. The byte total is checked
    // just here because the model walks all its entries to compute it.
    if (lsn % 1500 == 0) {
      views.emplace_back(publish(table), model);
      ASSERT_EQ(table.approx_bytes(), model_bytes(model));
    }
  }
  EXPECT_EQ(contents(table), Entries(model.begin(), model.end()));
  // Checked after all the writes, so a later insert that altered data shared with a view would
  // show up here.
  for (const auto& [view, held] : views) {
    ASSERT_EQ(view->len(), held.size());
    EXPECT_EQ(view->approx_bytes(), model_bytes(held));
    EXPECT_EQ(contents(*view), Entries(held.begin(), held.end()));
  }
  // Lookup and seeks agree with the model.
  for (const auto& [k, e] : model) ASSERT_EQ(*table.lookup(k), e);
  EXPECT_EQ(table.lookup(MemKey::node(id_of(999999))), nullptr);
  for (const std::string& t : types) {
    std::vector<MemKey> got;
    // The range ends where edge_type_end(t) would sit. For "A" it has to stop before "AB", whose
    // keys start with the same byte.
    for (auto it = table.seek_edge_type(t), end = table.seek(MemKey::edge_type_end(t)); it != end;
         ++it)
      got.push_back(it->first);
    std::vector<MemKey> want;
    for (const auto& [k, e] : model)
      if (k.is_edge() && k.edge_type() == t) want.push_back(k);
    EXPECT_EQ(got, want) << "type " << t;
  }
}

TEST(Memtable, same_key_twice_keeps_later_write_and_counts_it_once) {
  Memtable t;
  MemKey k = MemKey::node(id_of(1));
  t.insert(k, 1, upsert("{\"a\":1}"));
  auto replaced = t.insert(k, 2, upsert("{}"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->lsn, 1u);
  EXPECT_EQ(t.len(), 1u);
  // The first record had 7 bytes and this one has 2, so the total falls from 47 to 42, with key
  // and overhead counted once.
  EXPECT_EQ(t.approx_bytes(), 16u + 2 + 24);
  EXPECT_EQ(t.lookup(k)->lsn, 2u);
}

TEST(Memtable, replacement_is_unconditional_whatever_the_lsns) {
  Memtable t;
  MemKey k = MemKey::node(id_of(1));
  t.insert(k, 9, upsert("{}"));
  // LSN 3 replaces LSN 9: insert() lets the last call win, and choosing by LSN is left to
  // newer_entry().
  t.insert(k, 3, WriteValue::tombstone());
  EXPECT_EQ(t.lookup(k)->lsn, 3u);
  EXPECT_TRUE(t.lookup(k)->value.is_tombstone());
}

TEST(Memtable, tombstones_count_as_entries_and_swap_sizes) {
  Memtable t;
  MemKey edge = MemKey::edge("KNOWS", id_of(1), id_of(2));
  t.insert(edge, 1, WriteValue::tombstone());  // of a key never seen: still stored
  EXPECT_EQ(t.len(), 1u);
  // Two 16-byte ids, the 5 letters of KNOWS, no value bytes and 24 per entry make 61. The 11-byte
  // record below raises it to 72, and the final tombstone brings it back.
  EXPECT_EQ(t.approx_bytes(), 32u + 5 + 0 + 24);
  t.insert(edge, 2, upsert("{\"w\":12345}"));
  EXPECT_EQ(t.len(), 1u);
  EXPECT_EQ(t.approx_bytes(), 32u + 5 + 11 + 24);
  t.insert(edge, 3, WriteValue::tombstone());
  EXPECT_EQ(t.approx_bytes(), 32u + 5 + 24);
}

TEST(Memtable, view_published_before_a_change_keeps_the_old_state) {
  Memtable t;
  t.insert(MemKey::node(id_of(1)), 1, upsert("{}"));
  ReadView before = publish(t);
  t.insert(MemKey::node(id_of(1)), 2, WriteValue::tombstone());
  t.insert(MemKey::node(id_of(2)), 3, upsert("{}"));
  ReadView after = publish(t);
  EXPECT_EQ(before->len(), 1u);
  EXPECT_EQ(before->lookup(MemKey::node(id_of(1)))->lsn, 1u);
  EXPECT_EQ(before->lookup(MemKey::node(id_of(2))), nullptr);
  EXPECT_EQ(after->len(), 2u);
  EXPECT_TRUE(after->lookup(MemKey::node(id_of(1)))->value.is_tombstone());
}

TEST(Memtable, record_bytes_are_shared_not_copied) {
  Memtable t;
  SharedBytes rec = SharedBytes::copy_of(std::string_view("{\"x\":1}"));
  t.insert(MemKey::node(id_of(1)), 1, WriteValue::upsert(rec));
  ReadView v = publish(t);
  // Equal addresses, not just equal bytes: the view refers to the same buffer as `rec`.
  EXPECT_EQ(v->lookup(MemKey::node(id_of(1)))->value.record().data(), rec.data());
}

TEST(Memtable, edge_types_lists_each_type_once_in_byte_order) {
  Memtable t;
  EXPECT_TRUE(t.edge_types().empty());
  uint64_t lsn = 0;
  for (int i = 0; i < 50; ++i) t.insert(MemKey::node(id_of(i)), ++lsn, upsert("{}"));
  // Listed in the order the result must have. The explicit length keeps the zero byte in the third
  // type, and the last one sorts after "B" only if bytes compare as unsigned.
  std::vector<std::string> types = {"", "A", std::string("A\0", 2), "AB", "B", "\xc3\xa9"};
  for (const std::string& ty : types)
    for (int s = 0; s < 30; ++s)
      t.insert(MemKey::edge(ty, id_of(s), id_of(255 - s)), ++lsn, WriteValue::tombstone());
  EXPECT_EQ(t.edge_types(), types);
}

TEST(Memtable, newer_entry_prefers_larger_lsn_and_staged_on_ties) {
  MemEntry staged{WriteValue::tombstone(), 5};
  MemEntry older{upsert("{}"), 4};
  MemEntry same{upsert("{}"), 5};
  MemEntry newer{upsert("{}"), 6};
  // Results are compared by address, which shows the argument that was chosen. At equal LSNs the
  // first argument wins, so swapping the arguments would change the outcome of a tie.
  EXPECT_EQ(newer_entry(&staged, &older), &staged);
  EXPECT_EQ(newer_entry(&staged, &same), &staged);
  EXPECT_EQ(newer_entry(&staged, &newer), &newer);
  EXPECT_EQ(newer_entry(nullptr, &older), &older);
  EXPECT_EQ(newer_entry(&staged, nullptr), &staged);
  EXPECT_EQ(newer_entry(nullptr, nullptr), nullptr);
}

TEST(Memtable, key_prefix_never_contradicts_key_order) {
  // Keys in ascending order, with ties of the prefix (same first 8 type
  // bytes, same id high half) next to each other.
  auto id = [](uint64_t hi, uint64_t lo) { return NodeId::from_halves(hi, lo); };
  std::vector<MemKey> keys = {
      MemKey::node(id(0, 0)),
      MemKey::node(id(0, 1)),
      MemKey::node(id(1, 0)),
      MemKey::node(id(0x8000000000000000ull, 0)),
      MemKey::node(id(~0ull, ~0ull)),
      MemKey::edge("", id(~0ull, 0), id(0, 0)),
      MemKey::edge("A", id(0, 0), id(0, 0)),
      MemKey::edge(std::string("A\0", 2), id(0, 0), id(0, 0)),
      MemKey::edge("ABCDEFGH", id(0, 0), id(0, 0)),
      MemKey::edge("ABCDEFGHI", id(0, 0), id(0, 0)),
      MemKey::edge("ABCDEFGHJ", id(0, 0), id(0, 0)),
      MemKey::edge("B", id(0, 0), id(0, 0)),
      MemKey::edge("\xff\xff\xff\xff\xff\xff\xff\xff\xff", id(0, 0), id(0, 0)),
  };
  MemKeyPrefix prefix;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    ASSERT_LT(keys[i], keys[i + 1]) << i;
    // Prefixes may tie where keys differ, hence <= here but < for the keys. ABCDEFGHI and
    // ABCDEFGHJ, for instance, first differ in their ninth byte.
    EXPECT_LE(prefix(keys[i]), prefix(keys[i + 1])) << keys[i].debug_string();
  }
  EXPECT_LT(prefix(keys[4]), prefix(keys[5]));  // every node before every edge
}

TEST(Memtable, key_prefix_agrees_with_key_order_for_any_type_bytes) {
  // Types of bytes at the edges of the prefix's code ranges, of lengths
  // around where the codes run out of bits; source and destination ids
  // sharing their high halves often. Adjacent keys in key order must never
  // have prefixes the other way round, and the map searches by them.
  const std::string bytes("\0/09:@AZ[_`az{\xff-", 16);
  std::mt19937_64 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The high halves lie on both sides of the top bit, where a signed comparison would go wrong.
  // With three possible low halves, ids often differ in the low half alone.
  const uint64_t highs[] = {0, 1, 0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull};
  auto some_id = [&] { return NodeId::from_halves(highs[pick(5)], rng() % 3); };
  // The set puts the keys in full key order and drops duplicates. Its elements don't move, so the
  // pointer in `previous` stays valid.
  std::set<MemKey> keys;
  for (int i = 0; i < 4000; ++i) {
    std::string type;
    const size_t len = pick(13);
    for (size_t j = 0; j < len; ++j) type += bytes[pick(bytes.size())];
    keys.insert(MemKey::edge(type, some_id(), some_id()));
    if (i % 8 == 0) keys.insert(MemKey::node(some_id()));
  }
  MemKeyPrefix prefix;
  MemMap map;
  const MemKey* previous = nullptr;
  for (const MemKey& k : keys) {
    if (previous) ASSERT_LE(prefix(*previous), prefix(k)) << k.debug_string();
    previous = &k;
    map.insert(k, MemEntry{});
  }
  ASSERT_TRUE(map.check_invariants());
  for (const MemKey& k : keys) {
    // Among keys with equal prefixes the search must still land on this one, so a tie has to be
    // settled by the whole key.
    auto it = map.lower_bound(k);
    ASSERT_TRUE(it != map.end() && it.key() == k) << k.debug_string();
  }
}

TEST(Memtable, key_prefix_tells_sources_of_one_short_type_apart) {
  // Within one type of a conventional name the prefix holds source bits,
  // so a seek to one source settles on prefixes, not whole keys.
  const NodeId low = NodeId::from_halves(0x0100000000000000ull, 7);
  // The top bytes, 0xfe against 0x01, decide the order, so a few source bits in the prefix are
  // enough. The low halves run the other way, 0 against 7, and must not matter.
  const NodeId high = NodeId::from_halves(0xfe00000000000000ull, 0);
  const NodeId dst = NodeId::from_halves(0, 0);
  MemKeyPrefix prefix;
  // These names have at most 7 bytes. The comparison is strict, so a prefix built from the type
  // alone would tie and fail.
  for (const char* type : {"E", "KNOWS", "FOLLOWS", "has_tag", "Rated9"}) {
    EXPECT_LT(prefix(MemKey::edge(type, low, dst)), prefix(MemKey::edge(type, high, dst))) << type;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
