/*
 * Checks that a memtable can be encoded as one binary snapshot, read back entry for entry, and
 * accepted only with the WAL segments it was bound to. The path is encode, decode, compare with
 * the manifest, then restore into an empty table; the object tests put a store in between. An
 * encoding is a 20-byte header, the entries, then magic, binding length, binding and checksum. The
 * helpers rebuild that tail with a valid checksum, so a test can damage one spot and pin the error
 * it gives.
 */
#include "storage/recovery/memtable_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The number fills the last two bytes, high byte first: 300 becomes 1, 44. Values above 65535
// would lose their upper bits and collide.
NodeId id_of(uint32_t n) {
  NodeId::Bytes b{};
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

WriteValue upsert(std::string_view json) { return WriteValue::upsert(SharedBytes::copy_of(json)); }

std::string fault(SnapshotFault f, std::initializer_list<std::string_view> args = {}) {
  return fill(kSnapshotFaultTexts[static_cast<size_t>(f)], args);
}

std::string hex_0x(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// One segment has an xxh3 and the other doesn't, so both forms pass through the codec. The highest
// last_lsn, 5, equals the highest LSN in sample_table(); tests that pair the two expect a snapshot
// LSN of 5.
std::vector<BoundWalSegment> two_segments() {
  return {{1, "tenants/ns/wal/0000000000000001.wal", 3, 0x1234},
          {2, "tenants/ns/wal/0000000000000002.wal", 5, std::nullopt}};
}

// The inserts run out of key order, so a snapshot that kept insertion order would fail the round
// trip.
Memtable sample_table() {
  Memtable t;
  t.insert(MemKey::edge("KNOWS", id_of(1), id_of(2)), 4, upsert("{\"properties\":{}}"));
  t.insert(MemKey::node(id_of(2)), 2, WriteValue::tombstone());
  t.insert(MemKey::node(id_of(1)), 5, upsert("{\"properties\":{\"a\":1}}"));
  t.insert(MemKey::edge("", id_of(3), id_of(3)), 1, WriteValue::tombstone());
  return t;
}

std::vector<uint8_t> bytes_of(const SharedBytes& b) { return b.to_vector(); }

Result<MemtableSnapshot, std::string> decode(const std::vector<uint8_t>& b) {
  return decode_memtable_snapshot(SharedBytes::copy_of(std::span<const uint8_t>(b)));
}

std::string decode_error(const std::vector<uint8_t>& b) {
  auto r = decode(b);
  return r ? std::string("decoded") : r.error();
}

// Payload bytes + appendix around `binding` with binding length `declared_b`
// and a correct checksum.
std::vector<uint8_t> with_appendix(std::vector<uint8_t> payload,
                                   const std::vector<uint8_t>& binding, uint64_t declared_b) {
  // The writer appends to `payload` in place, turning it into a full encoding. `declared_b` is
  // written as given and not compared with the size of `binding`, which lets tests declare lengths
  // that don't fit.
  ByteVectorWriter w(payload);
  w.bytes(kMemtableSnapshotMagic);
  w.u64(declared_b);
  w.bytes(ByteView(binding));
  // The argument is evaluated before the write, so the sum covers payload, magic, length and
  // binding but not its own 8 bytes.
  w.u64(xxh3_64(ByteView(payload)));
  return payload;
}

// Payload part of an encoding (everything before the magic).
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& encoded, size_t binding_bytes) {
  // 24 is 8 bytes of magic, 8 of binding length and 8 of checksum. `binding_bytes` must be the
  // encoded size of the binding, 1 for an absent one, or the cut lands in the wrong place.
  return {encoded.begin(), encoded.end() - static_cast<long>(24 + binding_bytes)};
}

TEST(MemtableSnapshot, round_trip_keeps_entries_in_key_order_and_binding) {
  Memtable t = sample_table();
  auto encoded = encode_memtable_snapshot(t, two_segments());
  ASSERT_TRUE(encoded);
  for (RecordBytes hold : {RecordBytes::Share, RecordBytes::Copy}) {
    auto snap = decode_memtable_snapshot(*encoded, hold);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->payload_version, 2u);
    EXPECT_EQ(snap->snapshot_lsn, 5u);
    EXPECT_EQ(snap->binding, two_segments());
    ASSERT_EQ(snap->entries.size(), 4u);
    size_t i = 0;
    for (const auto& [k, e] : t) {
      EXPECT_EQ(snap->entries[i].key, k);
      EXPECT_EQ(snap->entries[i].lsn, e.lsn);
      EXPECT_EQ(snap->entries[i].value, e.value);
      ++i;
    }
    // Matching has to come before the restore, which takes the snapshot by move and may leave
    // `*snap` without its entries.
    EXPECT_TRUE(memtable_snapshot_matches(*snap, two_segments()));
    Memtable restored;
    restore_memtable_snapshot(std::move(*snap), restored);
    EXPECT_EQ(restored.len(), t.len());
    EXPECT_EQ(restored.approx_bytes(), t.approx_bytes());
    for (const auto& [k, e] : t) EXPECT_EQ(*restored.lookup(k), e);
  }
}

TEST(MemtableSnapshot, first_commit_of_a_new_namespace) {
  Memtable t;
  t.insert(MemKey::node(id_of(7)), 1, upsert("{}"));
  t.insert(MemKey::node(id_of(8)), 2, upsert("{}"));
  std::vector<BoundWalSegment> wal = {{1, "ns/wal/0000000000000001.wal", 2, 99}};
  auto snap = decode_memtable_snapshot(*encode_memtable_snapshot(t, wal));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->payload_version, 2u);
  EXPECT_EQ(snap->snapshot_lsn, 2u);
  EXPECT_EQ(snap->entries.size(), 2u);
  ASSERT_TRUE(snap->binding);
  ASSERT_EQ(snap->binding->size(), 1u);
  EXPECT_EQ((*snap->binding)[0].seq, 1u);
  EXPECT_EQ((*snap->binding)[0].last_lsn, 2u);
}

TEST(MemtableSnapshot, empty_snapshot_layout_byte_for_byte) {
  // An absent binding still takes one byte, a 0 tag, which is why the length below is 1 and not 0.
  auto encoded = encode_memtable_snapshot(Memtable(), 0, std::nullopt);
  ASSERT_TRUE(encoded);
  std::vector<uint8_t> want = {2, 0, 0, 0};  // version
  want.resize(20, 0);                        // snapshot LSN 0, count 0
  for (char c : kMemtableSnapshotMagic) want.push_back(static_cast<uint8_t>(c));
  want.push_back(1);  // binding length 1
  want.resize(want.size() + 7, 0);
  want.push_back(0);  // binding absent
  // At this point the sum covers 37 bytes: 20 of header, 8 of magic, 8 of length and 1 of binding.
  // The checksum follows lowest byte first, for 45 bytes in all.
  uint64_t sum = xxh3_64(ByteView(want));
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  EXPECT_EQ(bytes_of(*encoded), want);
  auto snap = decode_memtable_snapshot(*encoded);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->binding);
  EXPECT_FALSE(memtable_snapshot_matches(*snap, {}));  // an absent binding never matches
}

// The steps follow the decoder's checks: payload, version, appendix size, magic, binding end,
// total length, checksum, binding. Some inputs are wrong in more than one way, so reordering the
// checks would change the message they give.
TEST(MemtableSnapshot, decode_rejects_damage_in_the_order_of_its_checks) {
  Memtable t = sample_table();
  std::vector<uint8_t> good = bytes_of(*encode_memtable_snapshot(t, two_segments()));
  std::vector<uint8_t> empty_binding = {0};  // absent
  // LSN 5 keeps this payload the same as the one inside `good`; the truncation loop relies on that
  // when it starts cutting at payload.size().
  std::vector<uint8_t> payload =
      payload_of(bytes_of(*encode_memtable_snapshot(t, 5, std::nullopt)), empty_binding.size());
  ASSERT_EQ(decode_error(with_appendix(payload, empty_binding, 1)), "decoded");

  // Step 1: too short for the header, or cut inside the entries.
  EXPECT_EQ(decode_error(std::vector<uint8_t>(good.begin(), good.begin() + 19)),
            fault(SnapshotFault::kPayload, {"input ends inside the payload header"}));
  // The input ends ten bytes into the entries. The detail isn't pinned: an empty argument leaves
  // the fixed start of the message, and rfind(..., 0) == 0 tests for that prefix.
  EXPECT_EQ(decode_error(std::vector<uint8_t>(good.begin(), good.begin() + 30))
                .rfind(fault(SnapshotFault::kPayload, {""}), 0),
            0u);
  std::vector<uint8_t> bad_tag = payload;
  bad_tag[20] = 9;  // first key tag
  EXPECT_EQ(decode_error(with_appendix(bad_tag, empty_binding, 1)),
            fault(SnapshotFault::kPayload, {"invalid key tag 9"}));
  // A count far beyond the bytes fails without reserving for it.
  std::vector<uint8_t> huge_count = payload;
  // Offset 19 is the top byte of the little-endian count, which becomes 0x7f00000000000004 while
  // the bytes still hold four entries.
  huge_count[19] = 0x7f;
  EXPECT_EQ(decode_error(with_appendix(huge_count, empty_binding, 1))
                .rfind(fault(SnapshotFault::kPayload, {""}), 0),
            0u);

  // Step 2: version 1, otherwise well formed.
  std::vector<uint8_t> v1 = payload;
  v1[0] = 1;
  EXPECT_EQ(decode_error(with_appendix(v1, empty_binding, 1)),
            fault(SnapshotFault::kVersion, {"1", "2"}));

  // Steps 3 and 6: cut anywhere in the appendix.
  for (size_t n = payload.size(); n < good.size(); ++n) {
    // The cut starts right after the entries, so the payload still parses. Which of the two
    // messages appears depends on how much of the appendix is left.
    std::string e = decode_error(std::vector<uint8_t>(good.begin(), good.begin() + n));
    EXPECT_TRUE(e == fault(SnapshotFault::kShortAppendix) ||
                e.rfind("snapshot wire length mismatch", 0) == 0)
        << n << ": " << e;
  }
  // Step 6: one byte appended.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(decode_error(longer),
            fault(SnapshotFault::kWireLength,
                  {dec(uint64_t{good.size()}), dec(uint64_t{longer.size()})}));

  // Step 4: magic.
  std::vector<uint8_t> bad_magic = with_appendix(payload, empty_binding, 1);
  // This is the last magic byte. The checksum no longer fits either, yet the magic fault is
  // reported because that check comes first.
  bad_magic[payload.size() + 7] = '3';
  EXPECT_EQ(decode_error(bad_magic), fault(SnapshotFault::kMagic));

  // Step 5: a binding length whose end overflows.
  EXPECT_EQ(decode_error(with_appendix(payload, empty_binding, UINT64_MAX)),
            fault(SnapshotFault::kBindingEndOverflow));
  // The binding starts at payload.size() + 16, after magic and length. Its end still fits in 64
  // bits, but adding the 8 checksum bytes wraps to 4, so the total overflows where the binding end
  // doesn't.
  uint64_t b_to_edge = UINT64_MAX - (payload.size() + 16) - 3;  // end = 2^64 - 4
  EXPECT_EQ(decode_error(with_appendix(payload, empty_binding, b_to_edge)),
            fault(SnapshotFault::kWireLengthOverflow));

  // Step 7: one flipped byte anywhere before the checksum.
  std::vector<uint8_t> flipped = good;
  flipped[good.size() - 12] ^= 0x40;  // inside the binding
  uint64_t declared = 0;
  for (int i = 0; i < 8; ++i) declared |= uint64_t{good[good.size() - 8 + i]} << (8 * i);
  uint64_t actual = xxh3_64(ByteView(flipped.data(), flipped.size() - 8));
  EXPECT_EQ(decode_error(flipped),
            fault(SnapshotFault::kChecksum, {hex_0x(declared), hex_0x(actual)}));

  // Step 8: a binding that does not decode, with a correct checksum.
  EXPECT_EQ(decode_error(with_appendix(payload, {2}, 1)),
            fault(SnapshotFault::kBinding, {"invalid binding presence tag 2"}));
  EXPECT_EQ(decode_error(with_appendix(payload, {1, 5, 0}, 3)),
            fault(SnapshotFault::kBinding, {"input ends inside the segment count"}));
  // 0xff can't occur in UTF-8. The other fields are complete, with nine zero bytes for the last
  // LSN and an absent xxh3, so the path is what gets rejected.
  std::vector<uint8_t> bad_path = {1, 1, 0, 0, 0, 0, 0, 0, 0,     // one segment
                                   7, 0, 0, 0, 0, 0, 0, 0,        // seq
                                   1, 0, 0, 0, 0, 0, 0, 0, 0xff,  // path "\xff"
                                   0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_error(with_appendix(payload, bad_path, bad_path.size())),
            fault(SnapshotFault::kBinding, {"segment path is not valid UTF-8"}));
}

TEST(MemtableSnapshot, bytes_after_the_binding_list_inside_its_length_are_ignored) {
  Memtable t;
  std::vector<uint8_t> payload =
      payload_of(bytes_of(*encode_memtable_snapshot(t, 0, std::nullopt)), 1);
  // The declared length is 11: presence tag, 8-byte count of zero and two extra bytes. The
  // checksum covers the extra bytes too, so length and checksum both hold.
  std::vector<uint8_t> binding = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0xde, 0xad};  // empty list + junk
  auto snap = decode(with_appendix(payload, binding, binding.size()));
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_TRUE(snap->binding);
  EXPECT_TRUE(snap->binding->empty());
  EXPECT_TRUE(memtable_snapshot_matches(*snap, {}));
}

TEST(MemtableSnapshot, matches_only_the_manifest_it_was_written_for) {
  MemtableSnapshot base;
  base.payload_version = 2;
  base.snapshot_lsn = 5;
  base.binding = two_segments();
  base.entries.push_back({MemKey::node(id_of(1)), 5, upsert("{}")});
  ASSERT_TRUE(memtable_snapshot_matches(base, two_segments()));

  struct Case {
    const char* name;
    std::function<void(MemtableSnapshot&, std::vector<BoundWalSegment>&)> change;
  };
  std::vector<Case> cases = {
      {"binding absent", [](auto& s, auto&) { s.binding.reset(); }},
      {"one segment more in the manifest",
       [](auto&, auto& m) {
         // Ending at LSN 5 keeps the highest last_lsn equal to the snapshot LSN, so the extra
         // segment is the sole difference.
         m.push_back({3, "tenants/ns/wal/3.wal", 5, 1});
       }},
      {"other seq", [](auto&, auto& m) { m[0].seq = 9; }},
      {"other path", [](auto&, auto& m) { m[1].path += "x"; }},
      {"other last_lsn", [](auto&, auto& m) { m[0].last_lsn = 4; }},
      {"xxh3 present vs absent", [](auto&, auto& m) { m[1].xxh3 = 7; }},
      {"xxh3 differs", [](auto&, auto& m) { m[0].xxh3 = 0x1235; }},
      {"segments in another order", [](auto&, auto& m) { std::swap(m[0], m[1]); }},
      {"payload version 3", [](auto& s, auto&) { s.payload_version = 3; }},
      {"snapshot LSN not the highest last_lsn", [](auto& s, auto&) { s.snapshot_lsn = 4; }},
      {"entry above the snapshot LSN",
       [](auto& s, auto&) {
         s.entries.push_back({MemKey::node(id_of(2)), 6, upsert("{}")});
       }},
      {"entries without segments",
       [](auto& s, auto& m) {
         // emplace() gives a list that is present but empty. With both LSNs at 0 and an empty
         // manifest everything else agrees, and the remaining entry is what no segment accounts
         // for.
         s.binding.emplace();
         s.snapshot_lsn = 0;
         s.entries[0].lsn = 0;
         m.clear();
       }},
  };
  for (const Case& c : cases) {
    MemtableSnapshot s = base;
    std::vector<BoundWalSegment> manifest = two_segments();
    c.change(s, manifest);
    EXPECT_FALSE(memtable_snapshot_matches(s, manifest)) << c.name;
  }
}

TEST(MemtableSnapshot, encoder_refuses_what_could_not_be_read_back) {
  // The decoder rejects a path that isn't UTF-8, so the encoder must report an error instead of
  // producing such bytes.
  std::vector<BoundWalSegment> bad = {{1, "wal/\xff", 1, std::nullopt}};
  auto r = encode_memtable_snapshot(Memtable(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
}

TEST(MemtableSnapshot, object_write_replace_and_read) {
  auto store = std::make_shared<InMemoryObjectStore>();
  NamespaceLocation loc{"tenants", "ns"};
  EXPECT_EQ(memtable_snapshot_path(loc).str(), "tenants/ns/memtable_snapshot.bin");

  auto missing = read_memtable_snapshot(*store, loc);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("object store error"), std::string::npos) << missing.error();

  Memtable t = sample_table();
  ASSERT_TRUE(write_memtable_snapshot(*store, loc, *encode_memtable_snapshot(t, two_segments())));
  // The new entry and the new segment go together at LSN 6; the entry alone would lie above the
  // highest last_lsn.
  t.insert(MemKey::node(id_of(40)), 6, upsert("{}"));
  auto wal = two_segments();
  wal.push_back({3, "tenants/ns/wal/0000000000000003.wal", 6, 5});
  ASSERT_TRUE(write_memtable_snapshot(*store, loc, *encode_memtable_snapshot(t, wal)));
  auto back = read_memtable_snapshot(*store, loc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entries.size(), 5u);
  EXPECT_TRUE(memtable_snapshot_matches(*back, wal));
  EXPECT_FALSE(memtable_snapshot_matches(*back, two_segments()));

  // A damaged object reads as a decoding failure, not as a snapshot.
  auto raw = store->get(memtable_snapshot_path(loc));
  std::vector<uint8_t> damaged = raw->bytes.to_vector();
  // Offset 25 is five bytes past the first key tag, inside the entries. The test doesn't pin which
  // check reports the damage.
  damaged[25] ^= 1;
  ASSERT_TRUE(store->put(memtable_snapshot_path(loc), SharedBytes::from_vector(damaged)));
  auto bad = read_memtable_snapshot(*store, loc);
  ASSERT_FALSE(bad);
}

TEST(MemtableSnapshot, failed_store_calls_are_reported) {
  auto faults =
      std::make_shared<testing::FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
  NamespaceLocation loc{"", "ns"};
  // The fault hits the next Put and is then spent, so the same write succeeds when repeated. The
  // Get fault below works the same way.
  faults->fail_nth(testing::StoreOp::Put, 1);
  auto w = write_memtable_snapshot(*faults, loc, *encode_memtable_snapshot(Memtable(), {}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), StorageErrorKind::ObjectStore);
  ASSERT_TRUE(write_memtable_snapshot(*faults, loc, *encode_memtable_snapshot(Memtable(), {})));
  faults->fail_nth(testing::StoreOp::Get, 1);
  EXPECT_FALSE(read_memtable_snapshot(*faults, loc));
  EXPECT_TRUE(read_memtable_snapshot(*faults, loc));
}

TEST(MemtableSnapshot, random_memtables_round_trip) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    Memtable t;
    int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // Small id ranges make keys repeat, so the table can end up with fewer than `n` entries; the
      // size check uses t.len() for that reason.
      MemKey k = rng() % 2 ? MemKey::node(id_of(rng() % 500))
                           : MemKey::edge(std::string(rng() % 4, 'a' + rng() % 3), id_of(rng() % 9),
                                          id_of(rng() % 9));
      // Entry LSNs stay below 100, the snapshot LSN given to the encoder. Records are runs of
      // braces, not valid JSON, so the codec has to carry them without parsing.
      t.insert(k, rng() % 100, rng() % 3 ? upsert(std::string(rng() % 20, '{')) : WriteValue());
    }
    auto snap =
        decode_memtable_snapshot(*encode_memtable_snapshot(t, 100, std::vector<BoundWalSegment>{}));
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->entries.size(), t.len());
    Memtable back;
    restore_memtable_snapshot(std::move(*snap), back);
    for (const auto& [k, e] : t) ASSERT_EQ(*back.lookup(k), e);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
