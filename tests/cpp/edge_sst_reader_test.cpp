// Whole-object decode: round trips against the written edges, the version
// rules and a corruption matrix over every section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/text_format.h"
#include "storage/sst/edges/edge_errors.h"
#include "storage/sst/edges/reader.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::assemble;
using testing::config_for;
using testing::edge;
using testing::find_raw;
using testing::footer_of;
using testing::id16;
using testing::RawSection;
using testing::sections_of;
using testing::to_shared;
using testing::write_sst;
namespace t = edge_text;

// The expected edges of each key, from the records.
std::map<Id16, std::vector<const EdgeSstRecord*>> by_key(const std::vector<EdgeSstRecord>& recs) {
  std::map<Id16, std::vector<const EdgeSstRecord*>> out;
  // The map points into recs, so recs must outlive it and not grow meanwhile. Keys come out in
  // ascending order and each key's edges in record order, which the ordinal sums below rely on.
  for (const auto& r : recs) out[r.key].push_back(&r);
  return out;
}

TEST(EdgeSstDecode, random_edge_sets_round_trip) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    testing::EdgeSetSpec spec;
    spec.seed = seed;
    // The seeds vary the shape: 80 keys at seed 1 up to 230 at seed 6, a hub on odd seeds, narrow
    // ids at seeds 3 and 6. Seed 3 thus combines a hub with narrow ids.
    spec.keys = 50 + seed * 30;
    spec.hub_degree = seed % 2 ? 3000 : 0;
    spec.narrow_ids = seed % 3 == 0;
    spec.with_properties = true;
    auto recs = testing::random_edges(spec);
    auto sst = EdgeSst::decode(to_shared(write_sst(recs, config_for("T", {"p"})).bytes));
    ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
    auto all = sst->all_edges();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), recs.size());
    // Edges of the keys already visited. A key's first_ordinal has to equal it: degrees 2 and 1
    // would start at ordinals 0 and 2.
    uint64_t ordinal = 0;
    for (const auto& [key, edges] : by_key(recs)) {
      auto got = sst->edges_for_key(key);
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->first_ordinal, ordinal);
      ASSERT_EQ((*got)->partners.size(), edges.size());
      for (size_t j = 0; j < edges.size(); ++j) {
        EXPECT_EQ((*got)->partners[j], edges[j]->partner);
        EXPECT_EQ((*got)->lsns[j], edges[j]->lsn);
        EXPECT_EQ((*got)->tombstones[j], edges[j]->tombstone ? 1 : 0);
      }
      ordinal += edges.size();
    }
    // Absent keys: below, between and above the stored ones.
    for (const Id16& k : {id16(0, 0), id16(~0ull, ~0ull), id16(recs[0].key[0] + 0ull, 1)}) {
      // A random set could hold one of these keys by chance. Absence itself is a successful result
      // holding nullopt, not an error.
      if (by_key(recs).count(k)) continue;
      EXPECT_EQ(*sst->edges_for_key(k), std::nullopt);
    }
    // The streaming cursor agrees with all_edges.
    EdgeSst::Cursor cursor(*sst);
    EdgeRecord rec;
    size_t n = 0;
    while (true) {
      auto more = cursor.next(rec);
      ASSERT_TRUE(more.has_value()) << more.error().to_string();
      if (!*more) break;
      ASSERT_EQ(rec, (*all)[n]);
      ++n;
    }
    EXPECT_EQ(n, all->size());
    // Property rows in edge order.
    auto rows = sst->property_stream("p");
    ASSERT_TRUE(rows.has_value());
    if (rows->has_value()) {
      for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ((**rows)[i], recs[i].property_values[0]);
    }
  }
}

TEST(EdgeSstDecode, decode_cap_fails_materialising_reads_but_not_the_cursor) {
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 100; ++j) recs.push_back(edge(id16(1), id16(j, j), j));
  auto sst = EdgeSst::decode(to_shared(write_sst(recs).bytes));
  ASSERT_TRUE(sst.has_value());
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "1024", 1);
  // One key holds all 100 edges, and 100 partner ids of 16 bytes give the 1600 in the message. The
  // variable is set after the decode, so the reads have to look it up when they run.
  const std::string cap = fill(t::kBlockAboveCap, {"1600", "TAVRIN_EDGE_DECODE_MAX_BYTES", "1024"});
  EXPECT_EQ(sst->all_edges().error().message(), cap);
  EXPECT_EQ(sst->edges_for_key(id16(1)).error().message(), cap);
  EdgeSst::Cursor cursor(*sst);
  EdgeRecord rec;
  size_t n = 0;
  while (*cursor.next(rec)) ++n;
  EXPECT_EQ(n, 100u);
  ::unsetenv("TAVRIN_EDGE_DECODE_MAX_BYTES");
}

// A small valid object's raw parts, for rebuilding with changes.
struct Parts {
  std::vector<uint8_t> header;
  std::vector<RawSection> sections;
  EdgeSstFooter footer;
};
Parts parts_of(const std::vector<uint8_t>& object) {
  Parts p;
  p.header.assign(object.begin(), object.begin() + 64);
  p.sections = sections_of(object);
  p.footer = footer_of(object);
  return p;
}
// Counts, offset width and key range come from the footer copy as they stand, not from the
// sections, so a test can make the two disagree. Checksums are made anew, so the decode gets as
// far as the structural checks.
std::vector<uint8_t> rebuild(const Parts& p, testing::AssembleOptions opt = {}) {
  return assemble(p.header, p.sections, p.footer.key_count, p.footer.edge_count,
                  p.footer.offsets_bits, p.footer.min_key_id, p.footer.max_key_id, opt);
}

// Two keys of degree 2 and 1, with one tombstone and one overflow object, so the written object
// has a tombstone section and a property stream. Lengths and counts in the tests below depend on
// these numbers.
std::vector<EdgeSstRecord> small_edges() {
  return {edge(id16(1), id16(7), 3), edge(id16(1), id16(8), 4, true),
          edge(id16(2), id16(7), 5, false, "{\"x\":1}")};
}

// A successful decode gives a marker text that matches no expected message, so the comparison
// fails plainly instead of reading an absent error.
std::string decode_error(const std::vector<uint8_t>& object) {
  auto r = EdgeSst::decode(to_shared(object));
  if (r) return "<decoded>";
  return r.error().kind() == StorageErrorKind::Corrupted ? r.error().detail() : r.error().message();
}

TEST(EdgeSstDecode, version_rules) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  // Minor 1 without ordinals and directory decodes.
  auto old = p;
  // Header byte 9 carries the minor version, which decides whether ordinals and directory are
  // mandatory.
  old.header[9] = 1;
  old.sections.erase(old.sections.begin() + 2);  // the ordinals
  testing::AssembleOptions no_dir;
  no_dir.directory = false;
  auto object = rebuild(old, no_dir);
  auto sst = EdgeSst::decode(to_shared(object));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  EXPECT_FALSE(sst->page_checksums().has_value());
  EXPECT_EQ(sst->all_edges()->size(), 3u);
  // The same marked minor 2 fails on the ordinals first.
  old.header[9] = 2;
  EXPECT_EQ(decode_error(rebuild(old, no_dir)), t::kMissingOrdinals);
  // With ordinals but no directory.
  auto no_directory = p;
  EXPECT_EQ(decode_error(rebuild(no_directory, no_dir)), t::kMissingDirectory);
}

// Flag and section must agree both ways: a section without its flag and a flag without its section
// give the same message.
TEST(EdgeSstDecode, tombstone_flag_must_match_the_section) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  auto a = p;
  a.header[12] &= ~kHasTombstones;
  EXPECT_EQ(decode_error(rebuild(a)), t::kTombstoneFlag);
  auto b = p;
  // Erasing by index relies on the stored order: key ids, offsets, ordinals, partners, lsns,
  // tombstones.
  b.sections.erase(b.sections.begin() + 5);  // the tombstone bits
  EXPECT_EQ(decode_error(rebuild(b)), t::kTombstoneFlag);
}

TEST(EdgeSstDecode, ordinal_values_are_not_trusted_but_degrees_are) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  auto a = p;
  // Ordinals are eight bytes each, here 0, 2 and 3, so byte 8 begins the second key's count. The
  // lookup below still gives 2, because it is worked out from the degrees in the partner blocks.
  find_raw(a.sections, 7)->bytes[8] = 9;  // a wrong running count, right length
  auto sst = EdgeSst::decode(to_shared(rebuild(a)));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  EXPECT_EQ((*sst->edges_for_key(id16(2)))->first_ordinal, 2u);
  // Degrees that do not sum to edge_count fail the decode.
  auto b = p;
  // A block opens with its degree. The degrees now add up to 1 + 1 = 2, while the footer says 3
  // edges.
  find_raw(b.sections, 3)->bytes[0] = 1;  // first key's degree 2 -> 1
  EXPECT_EQ(decode_error(rebuild(b)), fill(t::kCumulativeMismatch, {"2", "3"}));
}

TEST(EdgeSstDecode, short_block_fails_every_read_of_it) {
  // Key 1's block is followed by a spare byte inside its offsets range.
  auto p = parts_of(write_sst(small_edges()).bytes);
  auto& partners = find_raw(p.sections, 3)->bytes;
  auto& offsets = find_raw(p.sections, 2)->bytes;
  // Offsets are three-byte little-endian numbers, one per key plus an end mark. The second one is
  // both the end of key 1's block and the start of key 2's.
  const uint64_t second = load_le_width(offsets.data() + 3, 3);
  partners.insert(partners.begin() + second, 0xEE);
  // The second and third offsets move up by one to follow the inserted byte. Key 2's block is
  // still found whole, while key 1's range is one byte longer than its content.
  for (int i = 3; i < 9; i += 3) {
    uint64_t v = load_le_width(offsets.data() + i, 3) + 1;
    for (int b = 0; b < 3; ++b) offsets[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  auto sst = EdgeSst::decode(to_shared(rebuild(p)));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  const std::string msg = fill(t::kBlockConsumed, {"0", dec(second), dec(second + 1)});
  EXPECT_EQ(sst->edges_for_key(id16(1)).error().detail(), msg);
  EXPECT_EQ(sst->all_edges().error().detail(), msg);
  EdgeSst::Cursor cursor(*sst);
  EdgeRecord r;
  // Starts as true so that the loop makes its first call. The loop leaves on an error or at the
  // end, and the assertion after it tells the two apart.
  StorageResult<bool> more = true;
  while (more && *more) more = cursor.next(r);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().detail(), msg);
  // The other key still reads.
  EXPECT_TRUE(sst->edges_for_key(id16(2))->has_value());
}

// Corruption matrix: a fault in each region of the object is reported with
// its message, never a crash.
TEST(EdgeSstDecode, corruption_matrix) {
  const auto good = write_sst(small_edges()).bytes;
  const auto f = footer_of(good);
  // An absent kind gives a default record, not a failure, so the kinds asked for must exist in the
  // good object.
  auto at = [&](uint16_t kind) {
    for (const auto& r : f.sections)
      if (r.kind == kind) return r;
    return SectionRecord{};
  };
  struct Case {
    std::string what;
    size_t offset;
    std::string message;
  };
  // Each case damages one byte. Section messages take the stream name, empty for unnamed sections,
  // and the kind in four hex digits. Header byte 20 lies past the magic, and its damage is
  // reported through the binding.
  std::vector<Case> cases = {
      {"header magic", 0, std::string(t::kHeaderMagic)},
      {"header digest", 20, std::string(t::kBindingHeader)},
      {"key_ids", at(1).offset, fill(t::kSectionXxhash, {"", "0001"})},
      {"offsets", at(2).offset, fill(t::kSectionXxhash, {"", "0002"})},
      {"ordinals", at(7).offset, fill(t::kSectionXxhash, {"", "0007"})},
      {"partners", at(3).offset, fill(t::kSectionXxhash, {"", "0003"})},
      {"lsns", at(4).offset, fill(t::kSectionXxhash, {"", "0004"})},
      {"tombstones", at(5).offset, fill(t::kSectionXxhash, {"", "0005"})},
      {"binding", at(9).offset + 10, fill(t::kSectionXxhash, {"", "0009"})},
      {"checksum directory", at(8).offset + 20, fill(t::kSectionXxhash, {"", "0008"})},
      {"section table", f.footer_start + 3, std::string(t::kFooterChecksum)},
      {"fixed tail", good.size() - 40, std::string(t::kFooterChecksum)},
      {"trailer magic", good.size() - 1, std::string(t::kFooterMagic)},
  };
  for (const auto& c : cases) {
    auto bad = good;
    // A non-zero mask always changes the byte, and the fresh copy keeps faults from adding up.
    bad[c.offset] ^= 0x40;
    EXPECT_EQ(decode_error(bad), c.message) << c.what;
  }
  // A damaged property stream passes the decode and fails when it is read.
  auto bad = good;
  bad[at(0x100).offset + 40] ^= 1;
  auto sst = EdgeSst::decode(to_shared(bad));
  ASSERT_TRUE(sst.has_value());
  EXPECT_EQ(sst->property_stream("__overflow_json").error().detail(),
            fill(t::kSectionXxhash, {"__overflow_json", "0100"}));
  // Truncations at every length never crash.
  for (size_t n = 0; n < good.size(); ++n) {
    auto cut = std::vector<uint8_t>(good.begin(), good.begin() + n);
    EXPECT_FALSE(EdgeSst::decode(to_shared(cut)).has_value());
  }
}

TEST(EdgeSstDecode, structural_faults_behind_valid_checksums) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  {
    auto a = p;
    // Two keys need 2 x 16 = 32 bytes of ids.
    find_raw(a.sections, 1)->bytes.resize(16);
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kKeyIdsLength, {"16", "32"}));
  }
  {
    auto a = p;
    // Two keys take three offsets of three bytes, 9 in all.
    find_raw(a.sections, 2)->bytes.push_back(0);
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kOffsetsLength, {"10", "3", "9"}));
  }
  {
    auto a = p;
    // Three edges need 3 x 8 = 24 bytes of lsns.
    find_raw(a.sections, 4)->bytes.resize(16);
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kLsnLength, {"16", "24"}));
  }
  {
    auto a = p;
    find_raw(a.sections, 3)->codec = 1;
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kTopologyCodec, {"0003"}));
  }
  {
    auto a = p;
    a.sections.push_back(*find_raw(a.sections, 1));
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kDuplicateSection, {"0001"}));
  }
  {
    auto a = p;
    a.sections.erase(a.sections.begin() + 3);  // partners
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kMissingMandatory, {"0003"}));
  }
  {
    auto a = p;
    a.footer.key_count = 4;
    a.footer.edge_count = 3;
    // Four keys need 4 x 16 = 64 bytes of ids, 5 x 3 = 15 of offsets and 5 x 8 = 40 of ordinals.
    // With the lengths matching the new count, the answer is the rule that keys cannot outnumber
    // edges.
    find_raw(a.sections, 1)->bytes.resize(64);
    find_raw(a.sections, 2)->bytes.resize(15);
    find_raw(a.sections, 7)->bytes.resize(40);
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kKeyCountExceeds, {"4", "3"}));
  }
  {
    // A fence that is present but malformed.
    auto a = p;
    a.sections.push_back({6, std::vector<uint8_t>(9, 0), "", 0});
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kFenceSize, {"8", "9"}));
  }
  {
    // Two bindings.
    auto a = p;
    std::vector<uint8_t> binding(40, 0);
    a.sections.push_back({9, binding, "", 0});
    EXPECT_EQ(decode_error(rebuild(a)), t::kDuplicateBinding);
  }
  {
    auto a = p;
    a.footer.offsets_bits = 16;
    EXPECT_EQ(decode_error(rebuild(a)), fill(t::kOffsetsBits, {"16"}));
  }
  {
    // A key whose block holds an unknown tag.
    auto a = p;
    // Degree 2 takes one varint byte, so byte 1 is the tag. The decode reads degrees but not tags,
    // so the fault shows only when the key is read.
    find_raw(a.sections, 3)->bytes[1] = 2;
    auto sst = EdgeSst::decode(to_shared(rebuild(a)));
    ASSERT_TRUE(sst.has_value());
    EXPECT_EQ(sst->edges_for_key(id16(1)).error().detail(), "unknown partner block tag 0x02");
  }
}

TEST(EdgeSstDecode, keys_outside_the_range_are_absent) {
  auto sst = EdgeSst::decode(to_shared(write_sst(small_edges()).bytes));
  ASSERT_TRUE(sst.has_value());
  EXPECT_EQ(*sst->find_key(id16(0)), std::nullopt);
  EXPECT_EQ(*sst->find_key(id16(3)), std::nullopt);
  // The result is the key's position, not its id: the second stored key gives 1.
  EXPECT_EQ(*sst->find_key(id16(2)), std::optional<uint64_t>(1));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
