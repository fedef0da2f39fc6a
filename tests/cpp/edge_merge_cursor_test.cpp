/*
 * Exercises the cursor that walks the edges of one SST in stored order and hands out one record
 * per pop. Its sources are either real SSTs, written and decoded through the fixture, or a
 * RawInput, which lays out the key, offset, partner and LSN sections by hand so that single parts
 * can be damaged. open_and_drain opens a cursor and pops it to the end, so a fault surfaces
 * whether opening, a pop or the check at exhaustion finds it. The tests then compare the error's
 * kind and text, not just the failure.
 */
#include "storage/compaction/edges/edge_merge_cursor.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/text_format.h"
#include "support/edge_sst_fixture.h"
#include "support/ipc_stream_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::edge;
using testing::id16;
using testing::ipc_stream;
namespace mt = edge_merge_text;

// A source built by hand from keys and their partners, with 24-bit offsets
// (K + 1 entries), one LSN per edge (its ordinal + 1) and no tombstones.
struct RawInput {
  // Keys must be given in ascending order for a valid source; nothing here sorts them.
  std::vector<std::pair<Id16, std::vector<Id16>>> keys;
  // Shared, because the source's owner also holds it: the section bytes then outlive this struct.
  std::shared_ptr<std::vector<std::vector<uint8_t>>> store =
      std::make_shared<std::vector<std::vector<uint8_t>>>();

  // Stores the bytes and returns a view of them. Damage cases use it to replace a section by a
  // changed copy.
  ByteView keep(std::vector<uint8_t> bytes) {
    store->push_back(std::move(bytes));
    return ByteView(store->back());
  }

  // Makes one pass over the keys, appending ids, block offsets, partner blocks and LSNs in
  // parallel, and then stores each section. Tombstones and property streams stay unset, which
  // means no edge is deleted and no cell exists.
  EdgeMergeSource source() {
    // Four sections are stored here and the tests add at most two more, so 16 places are enough to
    // avoid a reallocation.
    store->reserve(16);  // views stay valid
    std::vector<uint8_t> ids, offsets, partners, lsns;
    uint64_t edges = 0;
    auto put_offset = [&](uint64_t v) {
      // Writes the three low bytes, lowest first. A value of 2^24 or more would lose its upper
      // part, so inputs have to stay small.
      for (int b = 0; b < 3; ++b) offsets.push_back(static_cast<uint8_t>(v >> (8 * b)));
    };
    for (const auto& [key, ps] : keys) {
      ids.insert(ids.end(), key.begin(), key.end());
      // Must come before the block is encoded, while partners.size() is still the block's start.
      put_offset(partners.size());
      encode_partner_block(ps, 1024, partners);
      for (size_t j = 0; j < ps.size(); ++j) {
        uint8_t le[8];
        // The increment comes first, so the first edge gets LSN 1, and edges ends up as the total
        // count.
        store_le<uint64_t>(le, ++edges);
        lsns.insert(lsns.end(), le, le + 8);
      }
    }
    // The closing entry, the end of the last block, makes K + 1 entries in all.
    put_offset(partners.size());
    EdgeMergeSource s;
    s.key_count = keys.size();
    s.edge_count = edges;
    s.offsets_bits = 24;
    s.key_ids = keep(std::move(ids));
    s.offsets = keep(std::move(offsets));
    s.partners = keep(std::move(partners));
    s.lsns = keep(std::move(lsns));
    s.owner = SharedBytes::from_owner(store, nullptr, 0);
    return s;
  }
};

// Four edges under three keys, with 2, 1 and 1 partners. The sections that follow from this are 48
// bytes of ids, 12 of offsets and 32 of LSNs; the damage cases below rely on these sizes.
RawInput three_keys() {
  RawInput in;
  in.keys = {{id16(1), {id16(10), id16(11)}}, {id16(2), {id16(12)}}, {id16(3), {id16(13)}}};
  return in;
}

// The first failing pop ends the walk with its error, and the records collected so far are
// dropped. With cells false the pops skip the property values.
StorageResult<std::vector<MergedEdgeRecord>> drain(EdgeMergeCursor& c, bool cells = true) {
  std::vector<MergedEdgeRecord> out;
  while (c.has_current()) {
    TRY_ASSIGN(MergedEdgeRecord r, c.pop(cells));
    out.push_back(std::move(r));
  }
  return out;
}

StorageResult<std::vector<MergedEdgeRecord>> open_and_drain(
    EdgeMergeSource s, std::vector<std::string> declared = {}) {
  TRY_ASSIGN(EdgeMergeCursor c, EdgeMergeCursor::open(std::move(s), declared));
  return drain(c);
}

// Walking a written SST yields its edges, LSNs, tombstones and cells in
// stored order; a declared property the SST has no stream for reads as
// "no stream" on every edge, losing pops skip cells but keep streams aligned.
TEST(EdgeMergeCursor, walks_a_written_sst_with_its_cells) {
  // Properties together with a tombstone rate of 0.3 give a mix of live and deleted edges, so both
  // kinds are compared with the records written.
  testing::EdgeSetSpec spec;
  spec.keys = 40;
  spec.with_properties = true;
  spec.tombstone_rate = 0.3;
  auto records = testing::random_edges(spec);
  auto sst = testing::write_sst(records, testing::config_for("KNOWS", {"w"}));
  auto decoded = EdgeSst::decode(testing::to_shared(sst.bytes));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  auto source = edge_merge_source(*decoded);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // The properties of a record follow this list, not the SST: index 0 is "w", index 1 the one
  // without a stream.
  const std::vector<std::string> declared = {"w", "absent"};
  auto cursor = EdgeMergeCursor::open(*source, declared);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().to_string();
  size_t n = 0;
  while (cursor->has_current()) {
    // Edges 0, 3, 6 and so on are popped without cells. If a skipping pop failed to step over its
    // cells, the next full pop would return the values of an earlier edge.
    const bool want = n % 3 != 0;
    auto r = cursor->pop(want);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const EdgeSstRecord& e = records[n];
    EXPECT_EQ(r->key, e.key);
    EXPECT_EQ(r->partner, e.partner);
    EXPECT_EQ(r->lsn, e.lsn);
    EXPECT_EQ(r->tombstone, e.tombstone);
    ASSERT_EQ(r->properties.size(), 2u);
    // has_stream tells a property the SST lacks from one whose cell is null or was skipped; in
    // both cases value is empty.
    EXPECT_FALSE(r->properties[1].has_stream);
    EXPECT_TRUE(r->properties[0].has_stream);
    if (want) {
      EXPECT_EQ(r->overflow.value, e.overflow_json) << n;
      EXPECT_EQ(r->properties[0].value, e.property_values[0]) << n;
    } else {
      EXPECT_FALSE(r->overflow.value.has_value());
      EXPECT_FALSE(r->properties[0].value.has_value());
    }
    ++n;
  }
  EXPECT_EQ(n, records.size());
  // Popping an exhausted cursor is an error of the caller, so it returns Invariant and not
  // Corrupted.
  auto past = cursor->pop(true);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(past.error().to_string().find(mt::kPoppedPastEnd) != std::string::npos, true);
}

TEST(EdgeMergeCursor, reads_24_bit_offsets_and_no_tombstone_section) {
  RawInput in = three_keys();
  auto s = in.source();
  // Three keys and the closing entry, at 3 bytes each.
  ASSERT_EQ(s.offsets.size(), 12u);
  // Entries at bytes 0, 3 and 6 locate the three blocks.
  auto rows = open_and_drain(s);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 4u);
  const Id16 want_keys[] = {id16(1), id16(1), id16(2), id16(3)};
  const Id16 want_partners[] = {id16(10), id16(11), id16(12), id16(13)};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*rows)[i].key, want_keys[i]);
    EXPECT_EQ((*rows)[i].partner, want_partners[i]);
    // source() numbers the edges from 1 across all keys, so the LSN does not restart at a new key.
    EXPECT_EQ((*rows)[i].lsn, i + 1);
    EXPECT_FALSE((*rows)[i].tombstone);
    EXPECT_FALSE((*rows)[i].overflow.has_stream);
  }
}

// An offsets section of 8 bytes for three 24-bit entries: key 2's entry at
// byte 6 needs 3 bytes and only 2 are there.
TEST(EdgeMergeCursor, offset_entry_beyond_its_section_is_refused) {
  RawInput in = three_keys();
  auto s = in.source();
  s.offsets = s.offsets.subview(0, 8);
  auto c = EdgeMergeCursor::open(s, {});
  // Opening succeeds: the short section is noticed only when an entry is read, here at 6 + 3 = 9
  // against a size of 8.
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto r = c->load_key(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(
      r.error().to_string(),
      StorageError::invariant(fill(edge_text::kOffsetReadBounds, {"6", "3", "8"})).to_string());
}

// Damaged topology: each case changes one thing of a valid source and must
// fail with its own error, never read outside a section.
TEST(EdgeMergeCursor, corrupt_topology_fails_with_its_error) {
  struct Case {
    const char* name;
    // Gets the input as well as the source, so that a changed section can be handed to keep and
    // stay alive.
    std::function<void(RawInput&, EdgeMergeSource&)> damage;
    StorageErrorKind kind;
    std::string detail;  // substring of the error text
  };
  const std::vector<Case> cases = {
      {"extra partners beyond edge_count",
       [](RawInput&, EdgeMergeSource& s) {
         s.edge_count = 3;
         // Cut to 3 * 8 bytes to agree with the new edge count; otherwise the LSN size check would
         // answer before the surplus partner is met.
         s.lsns = s.lsns.subview(0, 24);
       },
       StorageErrorKind::Corrupted, fill(mt::kMorePartners, {"3"})},
      {"fewer partners than edge_count",
       [](RawInput& in, EdgeMergeSource& s) {
         std::vector<uint8_t> l(s.lsns.data(), s.lsns.data() + s.lsns.size());
         // The reverse: 5 * 8 bytes of LSNs for a claimed fifth edge that no partner block
         // supplies.
         l.resize(40, 0);
         s.lsns = in.keep(std::move(l));
         s.edge_count = 5;
       },
       StorageErrorKind::Corrupted, fill(mt::kFewerPartners, {"4", "5"})},
      {"key_ids size", [](RawInput&, EdgeMergeSource& s) { s.key_ids = s.key_ids.subview(0, 40); },
       StorageErrorKind::Corrupted, fill(mt::kKeyIdsSize, {"40", "3"})},
      {"per_edge_lsn size", [](RawInput&, EdgeMergeSource& s) { s.lsns = s.lsns.subview(0, 31); },
       StorageErrorKind::Corrupted, fill(mt::kLsnSize, {"31", "4"})},
      {"tombstone bitmap short",
       [](RawInput& in, EdgeMergeSource& s) {
         s.edge_count = 9;
         // 9 * 8 bytes, so the LSN size is right and the bitmap is what fails: nine edges need two
         // bytes, and it has one.
         std::vector<uint8_t> l(72, 0);
         s.lsns = in.keep(std::move(l));
         s.tombstones = in.keep(std::vector<uint8_t>(1, 0));
       },
       StorageErrorKind::Corrupted, fill(mt::kTombstoneSize, {"1", "9"})},
      {"56-bit offsets", [](RawInput&, EdgeMergeSource& s) { s.offsets_bits = 56; },
       StorageErrorKind::Invariant, fill(edge_text::kOffsetsBits, {"56"})},
      {"keys out of order",
       [](RawInput& in, EdgeMergeSource& s) {
         std::vector<uint8_t> ids(s.key_ids.data(), s.key_ids.data() + s.key_ids.size());
         // Swaps the second and third ids, so the keys read 1, 3, 2. Edges 0 to 2 are still in
         // order, and edge 3 is the first to go backwards.
         std::swap_ranges(ids.begin() + 16, ids.begin() + 32, ids.begin() + 32);
         s.key_ids = in.keep(std::move(ids));
       },
       StorageErrorKind::Corrupted, fill(mt::kOutOfOrder, {"3"})},
      {"block offset beyond partners",
       [](RawInput& in, EdgeMergeSource& s) {
         std::vector<uint8_t> off(s.offsets.data(), s.offsets.data() + s.offsets.size());
         // Byte 3 is the low byte of the second 3-byte entry.
         off[3] = 0xff;  // key 1's block starts far past the section
         s.offsets = in.keep(std::move(off));
       },
       StorageErrorKind::Corrupted, "partner block bounds"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no damage carries over into the next one.
    RawInput in = three_keys();
    auto s = in.source();
    c.damage(in, s);
    auto r = open_and_drain(s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.detail), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
}

std::vector<uint8_t> zstd(const std::vector<uint8_t>& in) {
  // The buffer starts at zstd's worst-case size and is then cut to the length that was really
  // written.
  std::vector<uint8_t> z(ZSTD_compressBound(in.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), in.data(), in.size(), 3));
  return z;
}

// The Arrow IPC forms are read batch by batch, plain and zstd; their cells
// follow the edges, nulls included.
TEST(EdgeMergeCursor, reads_ipc_property_streams) {
  // Four cells for the four edges, two in the first batch and two in the third. The empty batch
  // between them must be stepped over and not taken for the end of the stream.
  const std::vector<std::vector<std::optional<std::string>>> batches = {
      {"{\"a\":1}", std::nullopt}, {}, {"\"x\"", std::nullopt}};
  // Codec 0 holds the plain IPC bytes and codec 1 the same bytes compressed with zstd, so both
  // must give the same cells.
  for (uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    RawInput in = three_keys();
    auto s = in.source();
    auto bytes = ipc_stream(batches);
    s.streams.push_back({"w", in.keep(codec == 0 ? bytes : zstd(bytes)), codec});
    auto rows = open_and_drain(s, {"w"});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].properties[0].value, std::optional<std::string>("{\"a\":1}"));
    EXPECT_FALSE((*rows)[1].properties[0].value.has_value());
    // A null cell still counts as having a stream; only its value is missing.
    EXPECT_TRUE((*rows)[1].properties[0].has_stream);
    EXPECT_EQ((*rows)[2].properties[0].value, std::optional<std::string>("\"x\""));
  }
}

// Property stream faults: one cell too many is found when the cursor is
// exhausted, one too few at the last edge; bad codecs, columns and frames
// fail with their texts.
TEST(EdgeMergeCursor, property_stream_faults_fail_with_their_texts) {
  // Split as 3 + 2, so the fourth edge takes its cell from the second batch and one cell is left
  // over at the end.
  auto five = ipc_stream({{"1", "2", "3"}, {"4", "5"}});
  auto three = ipc_stream({{"1", "2", "3"}});
  auto cut = zstd(five);
  // Without its last four bytes the frame is incomplete, though what comes before is valid.
  cut.resize(cut.size() - 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t codec;
    std::string detail;
  };
  // The column that is not UTF-8 has the right four cells, so its type is the only fault. Where
  // the text goes on with a message from Arrow or zstd, only the prefix up to the colon is
  // compared.
  const std::vector<Case> cases = {
      {"ipc one extra cell", five, 0, fill(mt::kStreamExtraRows, {"w", "4"})},
      {"zstd ipc one extra cell", zstd(five), 1, fill(mt::kStreamExtraRows, {"w", "4"})},
      {"ipc one cell short", three, 0, fill(mt::kStreamRowCount, {"w", "3", "4"})},
      {"unknown codec", three, 7, fill(mt::kUnknownCodec, {"7", "w"})},
      {"not utf8", ipc_stream({{"1", "2", "3", "4"}}, false), 0, fill(mt::kIpcNotUtf8, {"w"})},
      {"ipc garbage", std::vector<uint8_t>(20, 0x41), 0, "property IPC reader (w): "},
      {"zstd garbage", std::vector<uint8_t>(20, 0x41), 1, "zstd decode (property stream w): "},
      {"truncated zstd", cut, 1, "zstd decode (property stream w): "},
  };
  for (const auto& c : cases) {
    RawInput in = three_keys();
    auto s = in.source();
    s.streams.push_back({"w", in.keep(c.bytes), c.codec});
    auto r = open_and_drain(s, {"w"});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted) << c.name;
    EXPECT_NE(r.error().to_string().find(c.detail), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
}

// A paged stream whose directory covers a different row count than the
// SST's edges is refused when it is opened.
TEST(EdgeMergeCursor, paged_stream_row_count_must_match_edges) {
  // The second edge has no overflow value but still takes up a row, so the stream covers 2 rows.
  auto sst = testing::write_sst({edge(id16(1), id16(2), 5, false, "{\"a\":1}"),
                                 edge(id16(1), id16(3), 6, false, std::nullopt)});
  auto decoded = EdgeSst::decode(testing::to_shared(sst.bytes));
  ASSERT_TRUE(decoded.has_value());
  auto s = edge_merge_source(*decoded);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  ASSERT_EQ(s->streams.size(), 1u);
  s->edge_count = 1;
  // The LSNs shrink along with the edge count, so the only disagreement left is the one with the
  // stream.
  s->lsns = s->lsns.subview(0, 8);
  // No property is declared, yet the overflow stream is opened and checked all the same.
  auto c = EdgeMergeCursor::open(*s, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().detail(), fill(mt::kStreamRowCount, {"__overflow_json", "2", "1"}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
