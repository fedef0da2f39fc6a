#include "storage/ingest/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId id_of(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

std::shared_ptr<const std::string> json(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::string precondition_text(StagingFault f, std::initializer_list<std::string_view> args = {}) {
  return fill(kStorageErrorTexts[static_cast<size_t>(StorageErrorKind::Precondition)],
              {fill(kStagingFaultTexts[static_cast<size_t>(f)], args)});
}

TEST(LsnCounter, saturates_at_the_largest_lsn) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  LsnCounter c(kMax - 1);
  EXPECT_EQ(c.take(), kMax - 1);
  EXPECT_EQ(c.take(), kMax);
  EXPECT_EQ(c.take(), kMax);
  EXPECT_EQ(c.next(), kMax);
  LsnCounter fresh;
  EXPECT_EQ(fresh.take(), 1u);
  EXPECT_EQ(fresh.take(), 2u);
}

TEST(StagedBatch, same_key_twice_gives_two_records_and_one_overlay_entry) {
  StagedBatch b;
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json("{\"a\":1}"), 10)));
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json("{\"a\":2}"), 11)));
  ASSERT_EQ(b.pending_wal().size(), 2u);
  ASSERT_EQ(b.staged_ops().size(), 2u);
  EXPECT_EQ(b.pending_wal()[0].lsn, 10u);
  EXPECT_EQ(b.pending_wal()[1].lsn, 11u);
  EXPECT_EQ(b.overlay().len(), 1u);
  EXPECT_EQ(b.overlay().lookup(MemKey::node(id_of(1)))->lsn, 11u);
  EXPECT_EQ(b.last_lsn(), 11u);
}

TEST(StagedBatch, records_encode_the_entry_and_share_record_bytes_with_the_overlay) {
  StagedBatch b;
  WalEntry e = edge_upsert_entry("KNOWS", id_of(1), id_of(2), json("{\"w\":1}"), 4);
  const uint8_t* record = e.value.record().data();
  ASSERT_TRUE(b.stage(e));
  auto decoded = WalEntry::decode(b.pending_wal()[0].payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, e);
  EXPECT_NE(b.pending_wal()[0].payload.data(), record);  // the record holds its own copy
  EXPECT_EQ(b.staged_ops()[0].value.record().data(), record);
  EXPECT_EQ(b.overlay().lookup(e.key)->value.record().data(), record);
  EXPECT_FALSE(b.has_node_writes());
  ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(3), 5)));
  EXPECT_TRUE(b.has_node_writes());
}

TEST(StagedBatch, refuses_what_a_wal_segment_cannot_frame_and_stages_nothing) {
  StagedBatch b(StagingLimits{.max_entry_bytes = 100, .max_writes = 2});
  // 48 + 53 = 101 bytes: one over.
  auto r = b.stage(node_upsert_entry(id_of(1), json(std::string(53, ' ')), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), precondition_text(StagingFault::kEntryTooLarge, {"101", "100"}));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.overlay().len(), 0u);
  EXPECT_FALSE(b.has_node_writes());
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json(std::string(52, ' ')), 2)));  // exactly 100
  ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(2), 3)));
  r = b.stage(node_tombstone_entry(id_of(3), 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), precondition_text(StagingFault::kBatchFull, {"2"}));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.overlay().len(), 2u);
}

// A reservation keeps the staged writes where they are while the batch
// fills up to it; a size from untrusted metadata is capped, never thrown on.
TEST(StagedBatch, reserve_holds_writes_in_place_and_caps_what_it_is_asked) {
  StagedBatch b;
  b.reserve(1000);
  ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(0), 1)));
  const StagedOp* first = b.staged_ops().data();
  for (uint64_t i = 1; i < 1000; ++i) ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(i), i + 1)));
  EXPECT_EQ(b.staged_ops().data(), first);
  EXPECT_EQ(b.pending_wal().size(), 1000u);

  StagedBatch limited(StagingLimits{.max_entry_bytes = 1000, .max_writes = 4});
  limited.reserve(std::numeric_limits<uint64_t>::max());
  for (uint64_t i = 0; i < 4; ++i)
    ASSERT_TRUE(limited.stage(node_tombstone_entry(id_of(i), i + 1)));
  EXPECT_FALSE(limited.stage(node_tombstone_entry(id_of(9), 9)));
}

TEST(StagedBatch, refuses_edge_type_that_could_not_be_read_back) {
  StagedBatch b;
  auto r = b.stage(edge_tombstone_entry("bad\xff", id_of(1), id_of(2), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), precondition_text(StagingFault::kEdgeTypeNotUtf8));
  EXPECT_TRUE(b.empty());
}

// An entry encoded ahead of staging must leave exactly the state the plain
// entry leaves, and be refused by the same checks.
TEST(StagedBatch, encoded_entry_stages_and_is_refused_exactly_like_the_plain_entry) {
  const WalEntry entries[] = {
      node_upsert_entry(id_of(1), json("{\"a\":1}"), 1),
      edge_upsert_entry("KNOWS", id_of(1), id_of(2), json("{\"w\":1}"), 2),
      edge_tombstone_entry("bad\xff", id_of(1), id_of(2), 3),      // not UTF-8
      node_upsert_entry(id_of(2), json(std::string(60, ' ')), 4),  // too large
      edge_tombstone_entry("", id_of(3), id_of(4), 5),
      node_tombstone_entry(id_of(1), 6),
      node_tombstone_entry(id_of(5), 7),  // batch full
  };
  const StagingLimits limits{.max_entry_bytes = 100, .max_writes = 4};
  StagedBatch plain(limits);
  StagedBatch encoded(limits);
  for (const WalEntry& e : entries) {
    SCOPED_TRACE(e.key.debug_string());
    auto want = plain.stage(e);
    auto got = encoded.stage(EncodedEntry::of(e));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
    }
  }
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_TRUE(std::ranges::equal(encoded.pending_wal(), plain.pending_wal()));
  EXPECT_TRUE(std::ranges::equal(encoded.staged_ops(), plain.staged_ops()));
  EXPECT_EQ(encoded.has_node_writes(), plain.has_node_writes());
  ASSERT_EQ(encoded.overlay().len(), plain.overlay().len());
  for (const StagedOp& op : plain.staged_ops())
    EXPECT_EQ(*encoded.overlay().lookup(op.key), *plain.overlay().lookup(op.key));
}

TEST(EncodedEntry, upsert_keeps_its_record_inside_the_payload_it_encodes) {
  const WalEntry entries[] = {
      node_upsert_entry(id_of(1), json("{\"a\":1}"), 7),
      edge_upsert_entry("KNOWS", id_of(1), id_of(2), json("{\"w\":[1,2]}"), 8),
      edge_upsert_entry("", id_of(3), id_of(4), json(""), 9),
  };
  for (const WalEntry& e : entries) {
    SCOPED_TRACE(e.key.debug_string());
    EncodedEntry plain = EncodedEntry::of(e);
    EncodedEntry one_buffer = EncodedEntry::upsert(e.key, e.value.record().view(), e.lsn);
    EXPECT_EQ(one_buffer.entry, plain.entry);
    EXPECT_EQ(one_buffer.payload, plain.payload);
    const uint8_t* record = one_buffer.entry.value.record().data();
    EXPECT_EQ(record + e.value.record().size() + 8,
              one_buffer.payload.data() + one_buffer.payload.size());
  }
}

TEST(StagedBatch, apply_moves_ops_into_memtable_in_order_and_empties_batch) {
  StagedBatch b;
  Memtable memtable;
  memtable.insert(MemKey::node(id_of(9)), 1, WriteValue::tombstone());
  ReadView before = publish(memtable);
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json("{}"), 5)));
  ASSERT_TRUE(b.stage(edge_upsert_entry("E", id_of(1), id_of(2), json("{}"), 6)));
  ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(1), 7)));
  const uint8_t* edge_record = b.staged_ops()[1].value.record().data();
  ReadView staged_view = publish(b.overlay());
  EXPECT_TRUE(b.apply_to(memtable));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.pending_wal().empty());
  EXPECT_EQ(b.overlay().len(), 0u);
  EXPECT_FALSE(b.has_node_writes());
  EXPECT_EQ(memtable.len(), 3u);
  EXPECT_EQ(memtable.lookup(MemKey::node(id_of(1)))->lsn, 7u);
  EXPECT_TRUE(memtable.lookup(MemKey::node(id_of(1)))->value.is_tombstone());
  EXPECT_EQ(memtable.lookup(MemKey::edge("E", id_of(1), id_of(2)))->value.record().data(),
            edge_record);
  EXPECT_EQ(before->len(), 1u);       // the earlier view is untouched
  EXPECT_EQ(staged_view->len(), 2u);  // so is a view of the overlay

  ASSERT_TRUE(b.stage(edge_tombstone_entry("E", id_of(1), id_of(2), 8)));
  EXPECT_FALSE(b.apply_to(memtable));  // edges only
}

TEST(StagedBatch, clear_drops_everything_but_published_overlay_views) {
  StagedBatch b;
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json("{}"), 1)));
  ReadView view = publish(b.overlay());
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.pending_wal().empty());
  EXPECT_TRUE(b.staged_ops().empty());
  EXPECT_EQ(b.overlay().len(), 0u);
  EXPECT_EQ(b.overlay().approx_bytes(), 0u);
  EXPECT_FALSE(b.has_node_writes());
  EXPECT_EQ(b.last_lsn(), 0u);
  EXPECT_EQ(view->len(), 1u);
  b.clear();  // nothing staged: still fine
  EXPECT_TRUE(b.empty());
}

TEST(StagedBatch, key_ordered_insert_equals_inserting_one_by_one) {
  // The last two share their first 8 bytes, so only the full keys tell them apart.
  const std::string kTypes[] = {"", "a", "aa", "knows_since_a", "knows_since_b"};
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    Memtable base;
    for (int i = 0; i < 50; ++i)
      base.insert(MemKey::node(id_of(static_cast<uint8_t>(rng() % 64))), i,
                  WriteValue::tombstone());
    std::vector<StagedOp> ops;
    for (int i = 0; i < 300; ++i) {
      MemKey k = rng() % 3 ? MemKey::node(id_of(static_cast<uint8_t>(rng() % 64)))
                           : MemKey::edge(kTypes[rng() % 5], id_of(rng() % 4), id_of(rng() % 4));
      // LSNs out of order on purpose: the later op wins regardless.
      ops.push_back(
          StagedOp{k, rng() % 1000,
                   rng() % 2 ? WriteValue::upsert(SharedBytes::copy_of(std::string(rng() % 9, 'x')))
                             : WriteValue::tombstone()});
    }
    Memtable sequential = base;
    for (const StagedOp& op : ops) sequential.insert(op.key, op.lsn, op.value);
    Memtable sorted = base;
    copy_in_key_order(ops, sorted);
    Memtable moved = base;
    std::vector<StagedOp> scratch = ops;
    move_in_key_order(scratch, moved);
    for (const Memtable* t : {&sorted, &moved}) {
      ASSERT_EQ(t->len(), sequential.len());
      ASSERT_EQ(t->approx_bytes(), sequential.approx_bytes());
      auto a = t->begin();
      for (auto b = sequential.begin(); b != sequential.end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first);
        ASSERT_EQ(a->second, b->second);
      }
    }
  }
}

TEST(StagedBatch, overlay_follows_staging_between_reads) {
  StagedBatch b;
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(1), json("{}"), 1)));
  ASSERT_TRUE(b.stage(node_upsert_entry(id_of(2), json("{}"), 2)));
  ReadView first = publish(b.overlay());
  ASSERT_TRUE(b.stage(node_tombstone_entry(id_of(1), 3)));
  ASSERT_TRUE(b.stage(edge_tombstone_entry("E", id_of(1), id_of(2), 4)));
  const Memtable& now = b.overlay();
  EXPECT_EQ(now.len(), 3u);
  EXPECT_EQ(now.lookup(MemKey::node(id_of(1)))->lsn, 3u);
  EXPECT_EQ(first->len(), 2u);
  EXPECT_EQ(first->lookup(MemKey::node(id_of(1)))->lsn, 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A staged batch whose keys collide often: node ids from a small space
// (high and low halves both vary) and edges of types that are prefixes of
// each other, share their first 8 bytes, differ only in the last bit of the
// 8th byte, or hold a NUL.
// LSNs first, first + step, ...
std::vector<WalEntry> colliding_writes(std::mt19937& rng, size_t n, uint64_t first = 1,
                                       uint64_t step = 1) {
  static const std::string kTypes[] = {
      "",         "a",       std::string("a\0", 2), "aa", "knows_since_a", "knows_since_b",
      "abcdefgh", "abcdefgi"};
  auto id = [&] { return NodeId::from_halves(rng() % 3 * 0x8000000000000001ull, rng() % 40); };
  std::vector<WalEntry> out;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t lsn = first + i * step;
    if (rng() % 3) {
      out.push_back(rng() % 4
                        ? node_upsert_entry(id(), json("{\"n\":" + std::to_string(i) + "}"), lsn)
                        : node_tombstone_entry(id(), lsn));
    } else {
      std::string type = kTypes[rng() % 8];
      out.push_back(rng() % 4 ? edge_upsert_entry(type, id(), id(), json("{}"), lsn)
                              : edge_tombstone_entry(type, id(), id(), lsn));
    }
  }
  return out;
}

// A run's entries are encode_upsert's, byte for byte, with the same label
// hints and checksums, and each keeps its record inside its payload.
TEST(EncodedRun, entries_equal_single_encodings_and_share_one_buffer) {
  auto node_record = [](std::vector<uint32_t> labels, std::string text) {
    NodeWriteRecord r;
    r.schema_version = 1;
    r.labels = std::move(labels);
    r.properties.emplace("s", Value::str(std::move(text)));
    return r;
  };
  EdgeWriteRecord edge;
  edge.schema_version = 1;
  edge.properties.emplace("w", Value::f64(0.5));
  const NodeWriteRecord nodes[] = {node_record({3}, "one"), node_record({}, std::string(300, 'x')),
                                   node_record({1, 2}, ""), node_record({kNoLabels}, "big id")};
  EncodedRun run;
  std::vector<EncodedEntry> expected;
  uint64_t lsn = 40;
  for (const NodeWriteRecord& r : nodes) {
    run.add(MemKey::node(id_of(static_cast<uint8_t>(lsn))), r, lsn);
    expected.push_back(encode_upsert(MemKey::node(id_of(static_cast<uint8_t>(lsn))), r, lsn));
    ++lsn;
  }
  run.add(MemKey::edge("KNOWS", id_of(1), id_of(2)), edge, lsn);
  expected.push_back(encode_upsert(MemKey::edge("KNOWS", id_of(1), id_of(2)), edge, lsn));
  ASSERT_EQ(run.size(), expected.size());

  std::vector<EncodedEntry> got(expected.size() + 1);
  run.finish(got);
  EXPECT_EQ(run.size(), 0u);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const EncodedEntry& g = got[i];
    const EncodedEntry& e = expected[i];
    EXPECT_EQ(g.entry.key, e.entry.key);
    EXPECT_EQ(g.entry.lsn, e.entry.lsn);
    EXPECT_EQ(g.payload.view(), e.payload.view());
    EXPECT_EQ(g.record_crc, e.record_crc);
    EXPECT_EQ(g.entry.value, e.entry.value);
    EXPECT_EQ(g.entry.value.label_hint(), e.entry.value.label_hint());
    const SharedBytes& record = g.entry.value.record();
    EXPECT_TRUE(record.data() >= g.payload.data() &&
                record.data() + record.size() + 8 == g.payload.data() + g.payload.size());
    if (i > 0) EXPECT_EQ(g.payload.data(), got[i - 1].payload.data() + got[i - 1].payload.size());
  }
  // The run starts afresh.
  run.add(MemKey::node(id_of(9)), nodes[0], 99);
  std::vector<EncodedEntry> next(1);
  run.finish(next);
  EXPECT_EQ(next[0].payload.view(),
            encode_upsert(MemKey::node(id_of(9)), nodes[0], 99).payload.view());
}

// Applying a batch gives what inserting its writes one by one gives, into
// an empty table and into a table already holding many of its keys; batches
// large enough to be sorted in pieces on the pool, small beside the table
// (key by key) and large beside it (merged) all included; batches framed in
// place too, applied to the table or built ahead beside it (which leaves
// table and batch as they were, so the batch still applies afterwards). A
// framed batch's LSNs are told by position when they follow each other and
// read back where they lie when they do not.
TEST(StagedBatchApply, equals_inserting_one_by_one) {
  struct Case {
    const char* name;
    size_t base;
    size_t batch;
    bool framed = false;  // announced: framed into its segment while staged
    bool ahead = false;   // built beside the table first (applied_to)
    uint64_t first_lsn = 1;
    uint64_t lsn_step = 1;
  };
  const Case cases[] = {
      {"into an empty table", 0, 5000},
      {"sorted in pieces", 2000, 200000},
      {"small beside the table", 20000, 40},
      {"merged into a full table", 20000, 3000},
      {"framed, into an empty table", 0, 5000, true},
      {"framed, merged into a full table", 20000, 5000, true},
      {"framed, built ahead beside a full table", 20000, 5000, true, true},
      {"framed, built ahead in pieces", 2000, 200000, true, true},
      {"framed, LSNs from 77", 20000, 5000, true, true, 77},
      {"framed, LSNs with gaps", 2000, 200000, true, false, 5000, 3},
  };
  std::mt19937 rng(9);
  auto same = [](const Memtable& got, const Memtable& want) {
    ASSERT_TRUE(got.map().check_invariants());
    ASSERT_EQ(got.len(), want.len());
    ASSERT_EQ(got.approx_bytes(), want.approx_bytes());
    auto a = got.begin();
    for (auto b = want.begin(); b != want.end(); ++a, ++b) {
      ASSERT_EQ(a->first, b->first);
      ASSERT_EQ(a->second, b->second);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable table;
    for (const WalEntry& e : colliding_writes(rng, c.base)) table.insert(e.key, e.lsn, e.value);
    const ReadView before = publish(table);
    const uint64_t before_len = table.len();
    Memtable expected = table;
    StagedBatch batch;
    if (c.framed) batch.expect_writes(c.batch);
    for (WalEntry& e : colliding_writes(rng, c.batch, c.first_lsn, c.lsn_step)) {
      expected.insert(e.key, e.lsn, e.value);
      ASSERT_TRUE(batch.stage(std::move(e)));
    }
    ASSERT_EQ(batch.applies_ahead(), c.framed);
    ASSERT_EQ(batch.staged_ops().empty(), c.framed);  // framed writes are not held one by one
    // key_order names the last write of each key, in key order.
    std::span<const uint32_t> order = batch.key_order();
    Memtable last_per_key;
    for (size_t i = 0; i < batch.size(); ++i) {
      const StagedOp op = batch.staged_op(i);
      last_per_key.insert(op.key, op.lsn, op.value);
    }
    ASSERT_EQ(order.size(), last_per_key.len());
    auto want = last_per_key.begin();
    for (size_t i = 0; i < order.size(); ++i, ++want) {
      const StagedOp op = batch.staged_op(order[i]);
      ASSERT_EQ(op.key, want->first);
      ASSERT_EQ(op.lsn, want->second.lsn);
    }

    if (c.ahead) {
      const Memtable built = batch.applied_to(table);
      same(built, expected);
      same(table, *before);  // the base is untouched
      EXPECT_EQ(batch.size(), c.batch);
      EXPECT_EQ(batch.key_order().size(), order.size());
    }
    batch.apply_to(table);
    same(table, expected);
    EXPECT_EQ(before->len(), before_len);  // a published view keeps its entries
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(batch.key_order().empty());
  }
}

// A batch large enough that the apply lets go of its sorted keys as it
// passes them: building it again, ahead or in place, sorts them again and
// gives the same table (nodes only, and nodes with edges: the two kinds of
// sort item).
TEST(StagedBatchApply, a_batch_built_ahead_twice_sorts_its_keys_again) {
  for (const bool with_edges : {false, true}) {
    SCOPED_TRACE(with_edges ? "nodes and edges" : "nodes");
    std::mt19937_64 rng(5);
    std::vector<WalEntry> writes;
    for (uint64_t i = 0; i < 300000; ++i) {
      const NodeId id = NodeId::from_halves(rng(), rng());
      writes.push_back(with_edges && i % 5 == 4
                           ? edge_upsert_entry("knows", id, id_of(7), json("{}"), i + 1)
                           : node_upsert_entry(id, json("{\"i\":1}"), i + 1));
    }
    Memtable expected;
    for (const WalEntry& e : writes) expected.insert(e.key, e.lsn, e.value);
    StagedBatch batch;
    batch.expect_writes(writes.size());
    for (const WalEntry& e : writes) ASSERT_TRUE(batch.stage(e));
    ASSERT_TRUE(batch.applies_ahead());
    auto same = [&](const Memtable& got) {
      ASSERT_EQ(got.len(), expected.len());
      auto a = got.begin();
      for (auto b = expected.begin(); b != expected.end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first);
        ASSERT_EQ(a->second, b->second);
      }
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(batch.key_order().size(), writes.size());
      same(batch.applied_to(Memtable()));
    }
    (void)batch.key_order();
    Memtable table;
    batch.apply_to(table);
    same(table);
  }
}

// A batch announced as large is framed into its segment while it is
// staged: the segment is the encoder's segment of its pending records, and
// the records the ops, the overlay and the memtable hold lie inside it (one
// copy of each write). A write staged after the segment was taken (a commit
// that failed and is retried with more) makes the batch encode afresh.
TEST(StagedBatchSegment, announced_batch_is_framed_in_place_and_shares_it) {
  std::mt19937 rng(4);
  StagedBatch batch;
  batch.expect_writes(kBuildSegmentMin);
  std::vector<WalEntry> writes = colliding_writes(rng, kBuildSegmentMin);
  for (size_t i = 0; i < writes.size(); ++i) {
    WalEntry e = writes[i];
    if (i % 2) {
      ASSERT_TRUE(batch.stage(std::move(e)));
    } else {
      ASSERT_TRUE(batch.stage(EncodedEntry::of(std::move(e))));
    }
  }
  auto encoded = [&] {
    auto bytes = WalSegment::encode(batch.pending_wal());
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
  };
  auto segment = batch.segment();
  ASSERT_TRUE(segment.has_value());
  ASSERT_EQ(segment->view(), encoded());
  auto inside = [&](const SharedBytes& b) {
    return b.data() >= segment->data() && b.data() + b.size() <= segment->data() + segment->size();
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    ASSERT_TRUE(inside(batch.pending_wal()[i].payload)) << i;
    const StagedOp op = batch.staged_op(i);
    ASSERT_EQ(op.value, writes[i].value);
    if (op.value.is_upsert()) ASSERT_TRUE(inside(op.value.record())) << i;
  }
  for (auto it = batch.overlay().begin(); it != batch.overlay().end(); ++it) {
    if (it->second.value.is_upsert()) ASSERT_TRUE(inside(it->second.value.record()));
  }
  // Asked again: the same segment.
  EXPECT_EQ(batch.segment()->data(), segment->data());

  ASSERT_TRUE(batch.stage(node_upsert_entry(id_of(9), json("{\"late\":1}"), 99999)));
  auto again = batch.segment();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->data(), segment->data());
  EXPECT_EQ(again->view(), encoded());

  Memtable table;
  batch.apply_to(table);
  size_t in_segment = 0;
  for (auto it = table.begin(); it != table.end(); ++it)
    in_segment += it->second.value.is_upsert() && inside(it->second.value.record());
  EXPECT_GT(in_segment, 0u);
}

// A bulk load announces one run per record batch: the later runs go on
// into the same segment while its next pages are faulted in on the pool,
// and once the segment is taken later writes go the usual way.
TEST(StagedBatchSegment, runs_announced_one_after_another_share_the_segment) {
  StagedBatch batch;
  uint64_t lsn = 1;
  auto stage_run = [&](size_t n) {
    batch.expect_writes(n);
    for (size_t i = 0; i < n; ++i, ++lsn) {
      std::string record =
          "{\"n\":" + std::to_string(lsn) + ",\"pad\":\"" + std::string(lsn % 97, 'x') + "\"}";
      ASSERT_TRUE(batch.stage(EncodedEntry::of(
          node_upsert_entry(id_of(static_cast<uint8_t>(lsn)), json(record), lsn))));
    }
  };
  auto encoded = [&] {
    auto bytes = WalSegment::encode(batch.pending_wal());
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
  };
  for (int run = 0; run < 6; ++run) stage_run(kBuildSegmentMin);
  auto segment = batch.segment();
  ASSERT_TRUE(segment.has_value());
  ASSERT_EQ(segment->view(), encoded());
  // pending_wal() gives its records by value: hold them while a payload is used.
  const std::vector<PendingWalRecord> records = batch.pending_wal();
  const SharedBytes& last = records.back().payload;
  EXPECT_TRUE(last.data() > segment->data() &&
              last.data() + last.size() <= segment->data() + segment->size());

  stage_run(kBuildSegmentMin);
  auto again = batch.segment();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->view(), encoded());

  // Emptied, the batch builds a new segment for the next announced run.
  batch.clear();
  stage_run(kBuildSegmentMin);
  stage_run(kBuildSegmentMin);
  auto fresh = batch.segment();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->view(), encoded());
  EXPECT_EQ(batch.pending_wal().front().payload.data() - fresh->data(),
            static_cast<ptrdiff_t>(kWalHeaderBytes + kWalRecordHeaderBytes));
}

TEST(StagedBatchSegment, only_a_large_run_into_an_empty_batch_is_framed_in_place) {
  struct Case {
    const char* name;
    size_t before;     // writes staged before the announcement
    size_t announced;  // the run announced
  };
  const Case cases[] = {
      {"a small run", 0, kBuildSegmentMin - 1},
      {"a large run after other writes", 1, kBuildSegmentMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedBatch batch;
    uint64_t lsn = 1;
    for (size_t i = 0; i < c.before; ++i, ++lsn)
      ASSERT_TRUE(batch.stage(node_upsert_entry(id_of(1), json("{}"), lsn)));
    batch.expect_writes(c.announced);
    std::vector<SharedBytes> own;
    for (size_t i = 0; i < c.announced; ++i, ++lsn) {
      EncodedEntry e = EncodedEntry::of(node_upsert_entry(id_of(2), json("{}"), lsn));
      own.push_back(e.payload);
      ASSERT_TRUE(batch.stage(std::move(e)));
    }
    // Each write keeps the buffer it was encoded in.
    for (size_t i = 0; i < c.announced; ++i)
      ASSERT_EQ(batch.pending_wal()[c.before + i].payload.data(), own[i].data());
    auto segment = batch.segment();
    ASSERT_TRUE(segment.has_value());
    auto bytes = WalSegment::encode(batch.pending_wal());
    EXPECT_EQ(segment->view(),
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
}

// A bulk load lets its encoded entries go on the pool: staging in place
// leaves a write framed into the segment whole (its bytes were copied), and
// takes a write it keeps. Seen from the payload's owner once the batch is
// gone: the entry holds it still, or nobody does.
TEST(StagedBatchSegment, staging_in_place_takes_only_what_the_batch_keeps) {
  const struct {
    const char* name;
    size_t announced;
    bool left_whole;
  } cases[] = {{"framed into the segment", kBuildSegmentMin, true},
               {"kept as a pending record", kBuildSegmentMin - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedEntry plain = EncodedEntry::of(node_upsert_entry(id_of(3), json("{\"a\":1}"), 1));
    auto owner = std::make_shared<const std::vector<uint8_t>>(plain.payload.span().begin(),
                                                              plain.payload.span().end());
    EncodedEntry e{plain.entry, SharedBytes::from_owner(owner, owner->data(), owner->size()),
                   plain.record_crc};
    {
      StagedBatch batch;
      batch.expect_writes(c.announced);
      ASSERT_TRUE(batch.stage_in_place(e));
      EXPECT_EQ(batch.pending_wal()[0].payload.view(), plain.payload.view());
      EXPECT_EQ(batch.staged_op(0).key, MemKey::node(id_of(3)));
    }
    EXPECT_EQ(owner.use_count(), c.left_whole ? 2 : 1);
  }
}

TEST(StagedBatchSegment, node_label_hints_survive_the_move_into_the_segment) {
  StagedBatch batch;
  batch.expect_writes(kBuildSegmentMin);
  NodeWriteRecord one{{}, 1, {7}};
  ASSERT_TRUE(batch.stage(encode_upsert(MemKey::node(id_of(1)), one, 1)));
  EXPECT_EQ(batch.staged_op(0).value.label_hint(), 7u);
}

// While a commit builds its table ahead, a framed batch lets its list in
// staging order go; asked for again (the commit failed), it comes back from
// the segment as it was, with the labels of every key's last write.
TEST(StagedBatchSegment, released_staging_order_comes_back_from_the_segment) {
  std::mt19937 rng(12);
  StagedBatch batch;
  batch.expect_writes(kBuildSegmentMin);
  std::vector<WalEntry> writes = colliding_writes(rng, kBuildSegmentMin);
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].key.is_node() && writes[i].value.is_upsert())
      writes[i].value.set_label_hint(static_cast<uint32_t>(i % 5));
    ASSERT_TRUE(batch.stage(EncodedEntry::of(writes[i])));
  }
  const std::vector<PendingWalRecord> pending = batch.pending_wal();
  const std::vector<uint32_t> order(batch.key_order().begin(), batch.key_order().end());
  batch.release_staging_order();
  ASSERT_EQ(batch.size(), writes.size());
  EXPECT_TRUE(std::ranges::equal(batch.key_order(), order));
  batch.release_staging_order();
  EXPECT_TRUE(std::ranges::equal(batch.pending_wal(), pending));
  for (size_t i = 0; i < writes.size(); ++i) ASSERT_EQ(batch.staged_op(i).key, writes[i].key) << i;
  for (uint32_t at : order) {
    ASSERT_EQ(batch.staged_op(at).value.label_hint(), writes[at].value.label_hint()) << at;
    ASSERT_EQ(batch.overlay().lookup(writes[at].key)->value.label_hint(),
              writes[at].value.label_hint());
  }
  // Released again, then one more write: the batch is held write by write.
  batch.release_staging_order();
  ASSERT_TRUE(batch.stage(node_upsert_entry(id_of(9), json("{}"), writes.size() + 1)));
  auto segment = batch.segment();
  ASSERT_TRUE(segment.has_value());
  auto bytes = WalSegment::encode(batch.pending_wal());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(segment->view(),
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

TEST(StagedBatchApply, node_upserts_encoded_by_staging_carry_their_labels) {
  NodeWriteRecord one{{}, 1, {7}};
  NodeWriteRecord none{{}, 1, {}};
  NodeWriteRecord two{{}, 1, {1, 2}};
  EXPECT_EQ(encode_upsert(MemKey::node(id_of(1)), one, 1).entry.value.label_hint(), 7u);
  EXPECT_EQ(encode_upsert(MemKey::node(id_of(1)), none, 1).entry.value.label_hint(), kNoLabels);
  EXPECT_EQ(encode_upsert(MemKey::node(id_of(1)), two, 1).entry.value.label_hint(), kLabelsUnread);
  EXPECT_EQ(node_upsert_entry(id_of(1), json("{}"), 1).value.label_hint(), kLabelsUnread);
  // The hint rides along into the memtable, and the WAL bytes do not change.
  EncodedEntry e = encode_upsert(MemKey::node(id_of(1)), one, 1);
  EXPECT_EQ(e.payload, e.entry.encode());
  StagedBatch b;
  ASSERT_TRUE(b.stage(std::move(e)));
  Memtable table;
  b.apply_to(table);
  EXPECT_EQ(table.lookup(MemKey::node(id_of(1)))->value.label_hint(), 7u);
}

// key_order() names the last staged write of each key, in key order, however
// the sort cuts the batch into pieces and buckets: runs of equal keys (and of
// keys equal in their first half) straddle every cut of a small shape.
// node_writes(): the node writes among `want` (positions in `writes`, in key
// order), each with its id, tombstone flag and record bytes.
void expect_node_writes_follow_key_order(const StagedBatch& batch,
                                         const std::vector<WalEntry>& writes,
                                         const std::vector<uint32_t>& want) {
  const StagedNodeWrites got = batch.node_writes();
  size_t nodes = 0;
  while (nodes < want.size() && writes[want[nodes]].key.is_node()) ++nodes;
  ASSERT_EQ(got.size(), nodes);
  for (size_t i = 0; i < nodes; ++i) {
    const WalEntry& e = writes[want[i]];
    ASSERT_EQ(got[i].id, e.key.node_id()) << i;
    ASSERT_EQ(got[i].tombstone, e.value.is_tombstone()) << i;
    if (!e.value.is_tombstone()) ASSERT_EQ(got[i].record, e.value.record().view()) << i;
  }
}

TEST(StagedBatchKeyOrder, last_staged_write_of_each_key_wins_wherever_the_sort_cuts) {
  using Writes = std::vector<WalEntry> (*)(size_t);
  struct Case {
    const char* name;
    Writes writes;
  };
  const Case cases[] = {
      {"nodes, three keys written over and over",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i < n; ++i)
           out.push_back(node_upsert_entry(id_of(static_cast<uint8_t>(i % 3)), json("{}"), i + 1));
         return out;
       }},
      {"nodes sharing their high half",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i < n; ++i) {
           const NodeId id = NodeId::from_halves(7, (i * 7919) % 61);
           out.push_back(i % 5 ? node_upsert_entry(id, json("{}"), i + 1)
                               : node_tombstone_entry(id, i + 1));
         }
         return out;
       }},
      {"edges of one source and nodes",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i < n; ++i) {
           if (i % 4 == 0)
             out.push_back(
                 node_upsert_entry(id_of(static_cast<uint8_t>(i % 9)), json("{}"), i + 1));
           else
             out.push_back(edge_upsert_entry(i % 3 ? "knows" : "a", id_of(1),
                                             id_of(static_cast<uint8_t>(i % 37)), json("{}"),
                                             i + 1));
         }
         return out;
       }},
      {"mixed types and prefixes",
       [](size_t n) {
         std::mt19937 rng(5);
         return colliding_writes(rng, n);
       }},
      // Mostly one high half, so buckets part on the low halves; the few
      // outside it lie where the sample the bucket bounds come from does not
      // look (it takes evenly spaced writes from the first, in buckets of
      // 64), and go before or after all the others.
      {"nodes sharing their high half but a few",
       [](size_t n) {
         std::vector<WalEntry> out;
         std::mt19937_64 rng(9);
         for (size_t i = 0; i < n; ++i) {
           const uint64_t high = i == 1 || i == n - 2 ? 9 : i == 2 || i == n - 1 ? 3 : 7;
           const NodeId id = NodeId::from_halves(high, rng() % 2000);
           out.push_back(node_upsert_entry(id, json("{}"), i + 1));
         }
         return out;
       }},
      {"edges of one type and source to spread destinations, types met out of order",
       [](size_t n) {
         std::vector<WalEntry> out;
         std::mt19937_64 rng(3);
         for (size_t i = 0; i < n; ++i) {
           const NodeId dst = NodeId::from_halves(rng() % 3000, rng() % 2);
           out.push_back(edge_upsert_entry(i < n / 2 ? "zeta"
                                           : i % 2   ? "alpha"
                                                     : "zeta",
                                           id_of(1), dst, json("{}"), i + 1));
         }
         return out;
       }},
      // One node outside the shared high half: a bucket of one item.
      {"nodes sharing their high half but one",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i < n; ++i) {
           const NodeId id = NodeId::from_halves(i == n / 3 ? 2 : 7, (i * 7919) % 3001);
           out.push_back(node_upsert_entry(id, json("{}"), i + 1));
         }
         return out;
       }},
      // Staged in key order, each key written twice in a row: the sort is
      // skipped, and the second write of each key is kept.
      {"edges staged in key order, each written twice",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i < n; ++i) {
           const uint64_t k = i / 2;
           out.push_back(edge_upsert_entry("knows", NodeId::from_halves(k / 100, 5),
                                           NodeId::from_halves(9, k % 100), json("{}"), i + 1));
         }
         return out;
       }},
      // In key order but for one write, wherever a piece ends: sorted in full.
      {"nodes in key order but the last",
       [](size_t n) {
         std::vector<WalEntry> out;
         for (size_t i = 0; i + 1 < n; ++i)
           out.push_back(node_upsert_entry(NodeId::from_halves(i >> 6, i), json("{}"), i + 1));
         out.push_back(node_upsert_entry(NodeId::from_halves(0, 3), json("{}"), n));
         return out;
       }},
      {"nodes in key order but the first",
       [](size_t n) {
         std::vector<WalEntry> out{node_upsert_entry(id_of(200), json("{}"), 1)};
         for (size_t i = 1; i < n; ++i)
           out.push_back(node_upsert_entry(NodeId::from_halves(0, i), json("{}"), i + 1));
         return out;
       }},
      // Keys equal in every word but the last, spread over a wide range and
      // bunched at both ends: cells within cells.
      {"edges equal in every word but the last, bunched",
       [](size_t n) {
         std::vector<WalEntry> out;
         std::mt19937_64 rng(21);
         for (size_t i = 0; i < n; ++i) {
           const uint64_t low = i % 3 == 0   ? rng() % 50
                                : i % 3 == 1 ? ~uint64_t{0} - rng() % 50
                                             : rng();
           out.push_back(
               edge_upsert_entry("a", id_of(3), NodeId::from_halves(4, low), json("{}"), i + 1));
         }
         return out;
       }},
  };
  const KeySortShape shapes[] = {{2, 1}, {8, 7}, {64, 1000}, {2, 500, 4}, {16, 333, 64}, {}};
  for (const Case& c : cases) {
    for (const bool framed : {false, true}) {
      for (const KeySortShape& shape : shapes) {
        SCOPED_TRACE(std::string(c.name) + (framed ? ", framed" : "") + ", pieces of " +
                     std::to_string(shape.fill_piece));
        const std::vector<WalEntry> writes = c.writes(kBuildSegmentMin + 900);
        std::map<MemKey, uint32_t> last;
        for (size_t i = 0; i < writes.size(); ++i) last[writes[i].key] = static_cast<uint32_t>(i);
        std::vector<uint32_t> want;
        for (const auto& [key, pos] : last) want.push_back(pos);

        StagedBatch batch;
        batch.set_sort_shape(shape);
        if (framed) batch.expect_writes(writes.size());
        for (const WalEntry& e : writes) ASSERT_TRUE(batch.stage(e));
        ASSERT_EQ(batch.applies_ahead(), framed);
        std::span<const uint32_t> order = batch.key_order();
        EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.end()), want);
        if (!framed) {
          std::vector<StagedOp> ops;
          for (size_t i = 0; i < batch.size(); ++i) ops.push_back(batch.staged_op(i));
          EXPECT_EQ(sort_key_order(ops, shape), want);
        }
        expect_node_writes_follow_key_order(batch, writes, want);
      }
    }
  }
}

// Node writes of a framed batch large enough to be read back in several
// pieces: every one, in key order, then the edges left out.
TEST(StagedBatchKeyOrder, node_writes_of_a_large_framed_batch_are_read_back_whole) {
  std::vector<WalEntry> writes;
  for (size_t i = 0; i < 40000; ++i) {
    const NodeId id = NodeId::from_halves(i % 13, i * 2654435761u);
    if (i % 7 == 3)
      writes.push_back(edge_upsert_entry("knows", id, id_of(2), json("{}"), i + 1));
    else if (i % 11 == 5)
      writes.push_back(node_tombstone_entry(id, i + 1));
    else
      writes.push_back(node_upsert_entry(id, json("{\"i\":" + std::to_string(i) + "}"), i + 1));
  }
  std::map<MemKey, uint32_t> last;
  for (size_t i = 0; i < writes.size(); ++i) last[writes[i].key] = static_cast<uint32_t>(i);
  std::vector<uint32_t> want;
  for (const auto& [key, pos] : last) want.push_back(pos);
  StagedBatch batch;
  batch.expect_writes(writes.size());
  for (const WalEntry& e : writes) ASSERT_TRUE(batch.stage(e));
  ASSERT_TRUE(batch.applies_ahead());
  expect_node_writes_follow_key_order(batch, writes, want);
}

// The sort items are made as writes are staged and taken by the sort; a
// batch staged on after a sort, after a rollback, or past a refused write
// still comes out in key order, last write of each key kept.
TEST(StagedBatchKeyOrder, follows_staging_across_sorts_rollbacks_and_refusals) {
  auto node = [](uint64_t id, uint64_t lsn) {
    return node_upsert_entry(NodeId::from_halves(id % 5, id), json("{}"), lsn);
  };
  auto edge = [](std::string type, uint64_t dst, uint64_t lsn) {
    return edge_upsert_entry(std::move(type), id_of(2), NodeId::from_halves(0, dst), json("{}"),
                             lsn);
  };
  enum Step { kStage, kSort, kClear, kRefused };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, std::vector<WalEntry>>> steps;
  };
  std::vector<WalEntry> nodes, more_nodes, edges;
  // Each run long enough to be framed in place when announced.
  for (uint64_t i = 0; i < kBuildSegmentMin + 100; ++i)
    nodes.push_back(node(i * 7919 % 1000, i + 1));
  for (uint64_t i = 0; i < kBuildSegmentMin + 50; ++i)
    more_nodes.push_back(node(i * 31 % 1500, 10000 + i));
  for (uint64_t i = 0; i < kBuildSegmentMin + 70; ++i)
    edges.push_back(edge(i % 3 == 0 ? "m" : i % 3 == 1 ? "z" : "a", i * 13 % 700, 20000 + i));
  const std::vector<WalEntry> too_large = {node(4, 30000)};
  const Case cases[] = {
      {"nodes, then edges of types met out of byte order", {{kStage, nodes}, {kStage, edges}}},
      {"staged on after a sort", {{kStage, nodes}, {kSort, {}}, {kStage, more_nodes}}},
      {"edges staged on after a sort", {{kStage, nodes}, {kSort, {}}, {kStage, edges}}},
      {"rolled back, then staged again", {{kStage, edges}, {kClear, {}}, {kStage, more_nodes}}},
      {"sorted, rolled back, staged again",
       {{kStage, nodes}, {kSort, {}}, {kClear, {}}, {kStage, edges}}},
      {"a refused write between", {{kStage, nodes}, {kRefused, too_large}, {kStage, edges}}},
  };
  for (const bool framed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (framed ? ", framed" : ""));
      StagedBatch batch(StagingLimits{1000, std::numeric_limits<uint32_t>::max()});
      batch.set_sort_shape({2, 300, 16});
      std::vector<WalEntry> staged;
      for (const auto& [step, writes] : c.steps) {
        if (step == kClear) {
          batch.clear();
          staged.clear();
        } else if (step == kSort) {
          (void)batch.key_order();
        } else if (step == kRefused) {
          WalEntry big = writes[0];
          big.value = WriteValue::upsert(SharedBytes::from_string(
              std::make_shared<const std::string>(std::string(2000, 'x'))));
          ASSERT_FALSE(batch.stage(big));
        } else {
          if (framed) batch.expect_writes(writes.size());
          for (const WalEntry& e : writes) ASSERT_TRUE(batch.stage(e));
          staged.insert(staged.end(), writes.begin(), writes.end());
        }
      }
      std::map<MemKey, uint32_t> last;
      for (size_t i = 0; i < staged.size(); ++i) last[staged[i].key] = static_cast<uint32_t>(i);
      std::vector<uint32_t> want;
      for (const auto& [key, pos] : last) want.push_back(pos);
      std::span<const uint32_t> order = batch.key_order();
      EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.end()), want);
      expect_node_writes_follow_key_order(batch, staged, want);
    }
  }
}

// More edge types than the bucketing word has room to tell apart: the
// later ones share one leading word and still sort by their rank.
TEST(StagedBatchKeyOrder, many_edge_types_sort_by_type_then_ids) {
  std::vector<WalEntry> writes;
  std::mt19937_64 rng(17);
  for (uint64_t i = 0; i < 70000; ++i) {
    const uint64_t t = 69999 - (i * 7919 % 70000);  // every type once, out of order
    writes.push_back(edge_upsert_entry("t" + std::to_string(100000 + t), id_of(1),
                                       NodeId::from_halves(rng() % 3, 0), json("{}"), i + 1));
  }
  std::map<MemKey, uint32_t> last;
  for (size_t i = 0; i < writes.size(); ++i) last[writes[i].key] = static_cast<uint32_t>(i);
  std::vector<uint32_t> want;
  for (const auto& [key, pos] : last) want.push_back(pos);
  StagedBatch batch;
  batch.set_sort_shape({2, 4096, 64});
  for (const WalEntry& e : writes) ASSERT_TRUE(batch.stage(e));
  std::span<const uint32_t> order = batch.key_order();
  EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.end()), want);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
