/*
 * Pins the bytes of a WAL entry (key, value, LSN) and the order and text sharing of the keys
 * inside it. The encoding tests build an entry, encode it and compare sizes, exact bytes or the
 * decoded result; the rejection tests damage encoded bytes and match the whole error text.
 * OwnEntryView is held to the same bytes from a second side, since it reads a payload in place.
 * The MemKey tests then check comparison against a hand-sorted list, the bounds around one edge
 * type, and the lifetime of type text shared between keys and threads.
 */
#include "storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Sets bytes 0 and 15 and leaves the 14 between them zero, so a test can tell the first byte of an
// id from the last in a layout or an ordering.
NodeId id_of(uint8_t first, uint8_t last = 0) {
  NodeId::Bytes b{};
  b[0] = first;
  b[15] = last;
  return NodeId(b);
}

// The id whose byte `at` is `v`, every other byte zero.
NodeId id_with_byte(size_t at, uint8_t v) {
  NodeId::Bytes b{};
  b[at] = v;
  return NodeId(b);
}

SharedBytes bytes_of(std::string_view text) { return SharedBytes::copy_of(text); }

// Returns the word "decoded" on success, so tests can compare one string for both outcomes. On
// failure it also checks that the error is of the Invariant kind.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = WalEntry::decode(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  return r.error().to_string();
}

// Builds the expected message from the inside out: the fault's own text with `args`, then the
// entry decode text around it, then the Invariant text around that. The enum values index the text
// tables, so each table must keep the order of its enum.
std::string fault_text(MemKeyFault f, std::initializer_list<std::string_view> args = {}) {
  return fill(
      kStorageErrorTexts[static_cast<size_t>(StorageErrorKind::Invariant)],
      {fill(kWalEntryDecodeFailed, {fill(kMemKeyFaultTexts[static_cast<size_t>(f)], args)})});
}

TEST(WalEntry, encoded_sizes_and_round_trip_of_every_shape) {
  struct Case {
    WalEntry entry;
    uint64_t size;
  };
  std::string record = R"({"properties":{},"schema_version":0,"labels":[]})";
  const uint64_t m = record.size();
  // A node tombstone is tag 4 + id length 8 + id 16 + value tag 4 + LSN 8 = 40, and an upsert adds
  // a record length of 8 and the record. An edge has a type length 8, the type, and two ids with
  // their lengths (24 each), so "KNOWS" as a tombstone is 4 + 8 + 5 + 48 + 4 + 8 = 77.
  std::vector<Case> cases = {
      {{MemKey::node(id_of(1)), WriteValue::upsert(bytes_of(record)), 7}, 48 + m},
      {{MemKey::node(id_of(1)), WriteValue::tombstone(), 8}, 40},
      {{MemKey::edge("KNOWS", id_of(1), id_of(2)), WriteValue::upsert(bytes_of(record)), 9},
       80 + 5 + m},
      {{MemKey::edge("KNOWS", id_of(1), id_of(2)), WriteValue::tombstone(), UINT64_MAX}, 72 + 5},
      {{MemKey::edge("", id_of(3), id_of(4)), WriteValue::tombstone(), 1}, 72},
      {{MemKey::node(id_of(9)), WriteValue::upsert(bytes_of("")), 2}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.key.debug_string());
    SharedBytes encoded = c.entry.encode();
    EXPECT_EQ(encoded.size(), c.size);
    EXPECT_EQ(c.entry.encoded_size(), c.size);
    auto decoded = WalEntry::decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.entry);
  }
}

// What a view of an own payload tells by sizes alone (the key's and the
// payload's) is what it reads from the bytes, for every shape above.
TEST(OwnEntryView, sizes_tell_what_the_bytes_say) {
  const std::string record = R"({"a":1})";
  const WalEntry entries[] = {
      {MemKey::node(id_of(1)), WriteValue::upsert(bytes_of(record)), 7},
      {MemKey::node(id_of(1)), WriteValue::tombstone(), 8},
      {MemKey::node(id_of(9)), WriteValue::upsert(bytes_of("")), 2},
      {MemKey::edge("KNOWS", id_of(1), id_of(2)), WriteValue::upsert(bytes_of(record)), 9},
      {MemKey::edge("KNOWS", id_of(1), id_of(2)), WriteValue::tombstone(), UINT64_MAX},
      {MemKey::edge("", id_of(3), id_of(4)), WriteValue::tombstone(), 1},
      {MemKey::edge("", id_of(3), id_of(4)), WriteValue::upsert(bytes_of("")), 1},
      {MemKey::edge(std::string(300, 't'), id_of(3), id_of(4)),
       WriteValue::upsert(bytes_of(record)), 3},
  };
  for (const WalEntry& e : entries) {
    SCOPED_TRACE(e.key.debug_string() + (e.value.is_tombstone() ? " tombstone" : " upsert"));
    const SharedBytes payload = e.encode();
    const OwnEntryView v(payload.data(), payload.size());
    const size_t key_bytes =
        OwnEntryView::key_bytes(e.key.is_node(), e.key.is_node() ? 0 : e.key.edge_type().size());
    // Size alone can decide because an upsert writes its 8-byte record length even when the record
    // is empty: for one node key, 48 bytes against 40 for the tombstone.
    EXPECT_EQ(OwnEntryView::sized_as_tombstone(payload.size(), key_bytes), v.is_tombstone());
    if (v.is_tombstone()) continue;
    const std::string_view by_size =
        OwnEntryView::record_by_size(payload.data(), payload.size(), key_bytes);
    // The pointers are compared as well as the text, so the view by size must find the record at
    // the same place in the payload, even when it is empty.
    EXPECT_EQ(by_size.data(), v.record().data());
    EXPECT_EQ(by_size, e.value.record().view());
  }
}

TEST(WalEntry, node_upsert_layout_byte_for_byte) {
  // The LSN has eight different bytes, so the expected tail 8, 7, ... 1 shows that it is written
  // lowest byte first.
  WalEntry e{MemKey::node(id_of(0xab, 0xcd)), WriteValue::upsert(bytes_of("{}")),
             0x0102030405060708};
  SharedBytes b = e.encode();
  // Node tag 0 in four bytes, id length 16 in eight, then the first id byte; the 14 zeros and 0xcd
  // that follow complete the id.
  std::vector<uint8_t> expect = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0xab};
  expect.resize(expect.size() + 14, 0);
  expect.push_back(0xcd);
  for (int x : {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, int('{'), int('}'), 8, 7, 6, 5, 4, 3, 2, 1})
    expect.push_back(static_cast<uint8_t>(x));
  EXPECT_EQ(b.to_vector(), expect);
}

TEST(WalEntry, empty_edge_type_is_length_zero_then_source_length) {
  WalEntry e{MemKey::edge("", id_of(1), id_of(2)), WriteValue::tombstone(), 3};
  // The first 20 bytes are tag 4, type length 8 and source length 8; an empty type leaves no byte
  // between the two lengths.
  std::vector<uint8_t> b = e.encode().to_vector();
  // tag 1, type length 0, then the source id length 16.
  std::vector<uint8_t> head(b.begin(), b.begin() + 20);
  std::vector<uint8_t> expect = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(head, expect);
}

TEST(WalEntry, decode_rejects_bad_tags_lengths_and_text) {
  std::vector<uint8_t> node =
      WalEntry{MemKey::node(id_of(1)), WriteValue::upsert(bytes_of("{}")), 5}.encode().to_vector();
  std::vector<uint8_t> edge =
      WalEntry{MemKey::edge("T", id_of(1), id_of(2)), WriteValue::tombstone(), 5}
          .encode()
          .to_vector();

  // Takes the bytes by value, so each case damages its own copy and `node` and `edge` stay whole
  // for the next one.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  EXPECT_EQ(decode_error(with(node, 0, 2)), fault_text(MemKeyFault::kKeyTag, {"2"}));
  EXPECT_EQ(decode_error(with(node, 4, 15)), fault_text(MemKeyFault::kIdLength, {"node id", "15"}));
  // The value tag follows the node key: 4 + 8 + 16 = 28.
  EXPECT_EQ(decode_error(with(node, 28, 2)), fault_text(MemKeyFault::kValueTag, {"2"}));
  // Edge layout: tag 4, type length 8, "T" 1, source length at 13.
  EXPECT_EQ(decode_error(with(edge, 12, 0xff)), fault_text(MemKeyFault::kEdgeTypeUtf8));
  EXPECT_EQ(decode_error(with(edge, 13, 17)),
            fault_text(MemKeyFault::kIdLength, {"source id", "17"}));
  // The source id starts at 13 + 8 = 21 and takes 16 bytes, which puts the destination length at
  // 37.
  EXPECT_EQ(decode_error(with(edge, 37, 0)),
            fault_text(MemKeyFault::kIdLength, {"destination id", "0"}));
  // A length that runs past the end is a truncation, not an allocation.
  std::vector<uint8_t> huge = with(edge, 11, 0x7f);
  // Byte 11 is the highest byte of the type length, so the declared length becomes
  // 0x7f00000000000001. The bounds check must hold up against a value this large without
  // overflowing.
  EXPECT_EQ(decode_error(huge), fault_text(MemKeyFault::kTruncated, {"edge type"}));
}

TEST(WalEntry, decode_rejects_every_truncation_and_ignores_trailing_bytes) {
  for (const WalEntry& e :
       {WalEntry{MemKey::node(id_of(1)), WriteValue::upsert(bytes_of("{\"a\":1}")), 5},
        WalEntry{MemKey::edge("REL", id_of(1), id_of(2)), WriteValue::upsert(bytes_of("{}")), 6}}) {
    std::vector<uint8_t> full = e.encode().to_vector();
    // Runs from the empty prefix to one byte short of the whole entry, so a cut inside each field,
    // the closing LSN included, has to fail.
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + n);
      EXPECT_NE(decode_error(cut), "decoded") << "prefix of " << n << " bytes";
    }
    std::vector<uint8_t> longer = full;
    longer.push_back(0xee);
    auto decoded = WalEntry::decode(SharedBytes::from_vector(longer));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, e);
  }
}

TEST(WalEntry, decoded_record_shares_or_copies_the_payload) {
  SharedBytes payload =
      WalEntry{MemKey::node(id_of(1)), WriteValue::upsert(bytes_of("{}")), 5}.encode();
  auto shared = WalEntry::decode(payload, RecordBytes::Share);
  auto copied = WalEntry::decode(payload, RecordBytes::Copy);
  ASSERT_TRUE(shared && copied);
  const uint8_t* rec = shared->value.record().data();
  // A shared record points into the payload's own buffer, while the copied one below must lie
  // outside it; the two values still compare equal because equality goes by content.
  EXPECT_TRUE(rec >= payload.data() && rec < payload.data() + payload.size());
  const uint8_t* own = copied->value.record().data();
  EXPECT_FALSE(own >= payload.data() && own < payload.data() + payload.size());
  EXPECT_EQ(shared->value, copied->value);
}

TEST(MemKey, total_order_nodes_then_edges_by_type_source_destination) {
  // In ascending order.
  std::vector<MemKey> keys = {
      MemKey::node(id_of(0x00)),
      MemKey::node(id_of(0x00, 0x01)),
      MemKey::node(id_with_byte(8, 0x01)),  // an earlier byte outweighs a later one
      MemKey::node(id_with_byte(7, 0x01)),
      MemKey::node(id_of(0x01)),
      MemKey::node(id_of(0x80)),  // unsigned: 0x80 after 0x01
      MemKey::node(id_of(0xff, 0xff)),
      MemKey::edge("", id_of(0xff), id_of(0xff)),
      MemKey::edge("A", id_of(0x00), id_of(0x00)),
      MemKey::edge("A", id_of(0x00), id_with_byte(14, 0x01)),
      MemKey::edge("A", id_of(0x00), id_of(0x05)),
      MemKey::edge("A", id_of(0x01), id_of(0x00)),
      MemKey::edge("A", id_of(0xff), id_of(0xff)),
      MemKey::edge(std::string("A\0", 2), id_of(0x00), id_of(0x00)),
      MemKey::edge("AB", id_of(0x00), id_of(0x00)),
      MemKey::edge("B", id_of(0x00), id_of(0x00)),
      MemKey::edge("a", id_of(0x00), id_of(0x00)),
      MemKey::edge("\xc3\xa9", id_of(0x00), id_of(0x00)),  // byte 0xc3 after 'a'
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      // The list is in ascending order without duplicates, so comparing the indexes gives the
      // expected result for each pair in both directions, and equality only where i == j.
      EXPECT_EQ(keys[i] <=> keys[j], i <=> j)
          << keys[i].debug_string() << " vs " << keys[j].debug_string();
      EXPECT_EQ(keys[i] == keys[j], i == j);
      // The same order against the fields of a key, without the key.
      const MemKey& k = keys[j];
      EXPECT_EQ(keys[i].compare_fields(k.is_edge(), k.edge_type(), k.src(), k.dst()), i <=> j)
          << keys[i].debug_string() << " vs the fields of " << k.debug_string();
    }
  }
  std::vector<MemKey> shuffled = keys;
  // The fixed seed repeats the same shuffle on each run, and since no two keys are equal, sorting
  // has just one correct result.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, keys);
}

TEST(MemKey, edge_type_bounds_enclose_exactly_the_type) {
  MemKey start = MemKey::edge_type_start("A");
  MemKey end = MemKey::edge_type_end("A");
  // The bounds form a half-open range, start included and end excluded. Equality is allowed here
  // because the edge with two zero ids may itself be the start.
  EXPECT_LE(start, MemKey::edge("A", id_of(0), id_of(0)));
  EXPECT_LT(MemKey::edge("A", id_of(0xff, 0xff), id_of(0xff, 0xff)), end);
  EXPECT_LT(MemKey::edge("", id_of(0xff), id_of(0xff)), start);
  // The explicit length keeps the zero byte in the text. "A\0" is the first type after "A", so the
  // end bound may equal its lowest key but must not pass it.
  EXPECT_LE(end, MemKey::edge(std::string("A\0", 2), id_of(0), id_of(0)));
  EXPECT_LT(end, MemKey::edge("AB", id_of(0), id_of(0)));
  EXPECT_LT(MemKey::node(id_of(0xff, 0xff)), MemKey::first_edge());
}

// Keys share their edge type's text rather than holding a copy each; keys
// whose texts were made apart still compare, hash and order by the text.
TEST(MemKey, keys_share_their_type_text_and_compare_by_it_whoever_made_it) {
  const MemKey first = MemKey::edge("knows", id_of(1), id_of(2));
  const MemKey next = MemKey::edge(std::string("knows"), id_of(3), id_of(4));
  EXPECT_EQ(&first.edge_type(), &next.edge_type());  // made one after another
  // Enough other types that this thread no longer holds "knows".
  for (const char* other : {"a", "b", "c", "d", "e"}) (void)MemKey::edge(other, id_of(0), id_of(0));
  MemKey apart = MemKey::edge("knows", id_of(1), id_of(2));
  MemKey made_elsewhere;
  // The join comes before the first read of `made_elsewhere`, so the key needs no lock.
  std::thread([&] { made_elsewhere = MemKey::edge("knows", id_of(1), id_of(2)); }).join();
  for (const MemKey* k : {&apart, &made_elsewhere}) {
    // Different addresses prove that these texts were made apart; the checks below then fail if
    // equality, order or hash were to rely on the pointer instead of the text.
    EXPECT_NE(&k->edge_type(), &first.edge_type());
    EXPECT_EQ(*k, first);
    EXPECT_EQ(*k <=> first, std::strong_ordering::equal);
    EXPECT_EQ(std::hash<MemKey>()(*k), std::hash<MemKey>()(first));
    EXPECT_LT(*k, MemKey::edge("knowt", id_of(0), id_of(0)));
  }
  EXPECT_NE(MemKey::edge("knows", id_of(1), id_of(3)), first);
  // Same ids and an empty type on both sides: only the kind of key tells them apart.
  EXPECT_NE(MemKey::edge("", id_of(0), id_of(0)), MemKey::node(id_of(0)));
  // Copies and moves keep the text alive after the key they came from goes.
  std::optional<MemKey> gone = MemKey::edge("short lived", id_of(5), id_of(6));
  MemKey copy = *gone;
  MemKey like = MemKey::edge_like(*gone, id_of(7), id_of(8));
  MemKey moved = std::move(*gone);
  // From here the text of the original key must be kept alive by `copy`, `like` and `moved`; the
  // other types made next push it out of what this thread holds.
  gone.reset();
  for (const char* other : {"f", "g", "h", "i", "j"}) (void)MemKey::edge(other, id_of(0), id_of(0));
  copy = copy;  // self-assignment keeps the key
  EXPECT_EQ(copy.edge_type(), "short lived");
  EXPECT_EQ(moved.edge_type(), "short lived");
  EXPECT_EQ(copy, moved);
  // A key made like another shares its text without looking the type up.
  EXPECT_EQ(&like.edge_type(), &copy.edge_type());
  EXPECT_EQ(like, MemKey::edge("short lived", id_of(7), id_of(8)));
  EXPECT_TRUE(MemKey::node(id_of(7)).edge_type().empty());
  // Two 16-byte ids take 32 of the 40 bytes, which leaves eight for everything else; a type text
  // held inside each key would not fit.
  EXPECT_EQ(sizeof(MemKey), 40u);
}

// The shared text is counted across threads: keys copied and dropped on
// many threads at once (as merge pieces and readers do) leave it intact and
// free it once, after the last key (run under the sanitizers).
TEST(MemKey, copies_made_and_dropped_on_many_threads_share_one_count) {
  std::optional<MemKey> original = MemKey::edge("shared across threads", id_of(1), id_of(2));
  const std::string* text = &original->edge_type();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<MemKey> kept(8);
  for (size_t t = 0; t < kept.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        MemKey copy = *original;
        // The moved-from key is destroyed in each round too, so a move that left it still counted
        // as a holder would drop the count twice and free the text early.
        MemKey moved = std::move(copy);
        if (i == 0) kept[t] = moved;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Must come after the joins, since the threads copy from `original`. The eight kept keys are
  // then what holds the text, and its address must not have changed.
  original.reset();
  for (const MemKey& k : kept) {
    EXPECT_EQ(&k.edge_type(), text);
    EXPECT_EQ(k.edge_type(), "shared across threads");
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
