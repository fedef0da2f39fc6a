/*
 * Checks that the v6 vector reader refuses damaged segments with the exact message for each kind
 * of damage. Whole-object tests build one good segment, alter its footer or raw bytes, and scan
 * the result; checksums and digests are recomputed where the damage must get past them to reach a
 * later check. Page and posting tests call the decoders directly on small hand-made inputs, with
 * directory values that match or contradict them. The last test covers exact distances and the
 * ordering of hits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/sst/vector/v6/reader.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }

// A segment of 9 live rows over three pages, one suppression and two filter
// properties: "a" one dense posting, "b" nine sparse ones.
V6Readback build_fixture(const VectorIndexDescriptor& index) {
  // Ten nodes are pushed and node 4 is suppressed, which leaves nine live rows with ordinals 0 to
  // 8, three per page.
  VectorV6BuildBudget budget = v6_budget();
  budget.page_rows = 3;
  auto b = VectorV6ExternalBuilder::create(v6_generation(), index, v6_context({"a", "b"}), budget,
                                           false, 0);
  EXPECT_TRUE(b.has_value());
  for (uint64_t i = 0; i < 10; ++i) {
    // "a" is true on every live row: nine one-byte varints would be longer than the 8-byte bitmap,
    // so it goes dense. Each "b" value sits on a single row and stays sparse.
    VectorV6Payload p{
        {float(i), 2.0f},
        {{"a", FilterValue::of_bool(true)}, {"b", FilterValue::of_i64(static_cast<int64_t>(i))}}};
    if (i == 4)
      EXPECT_TRUE(b->push(&p, nullptr, v6_node(i), 3 + i).has_value());
    else
      EXPECT_TRUE(b->push(nullptr, &p, v6_node(i), 3 + i).has_value());
  }
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value() && done->has_value());
  return v6_read_back(std::move(**done), index);
}

// `index` must be declared before `built`, because members are initialized in declaration order
// and `built` reads it.
struct Fixture {
  VectorIndexDescriptor index = v6_index(2);
  V6Readback built = build_fixture(index);
};

// The object with its footer replaced by `footer`, trailer rewritten.
std::string with_footer(const std::string& object, const VectorV6Footer& old,
                        const VectorV6Footer& footer) {
  // The old footer is encoded again only to learn its length, so `old` must be exactly the footer
  // stored in `object`.
  const std::string old_bytes = *encode_vector_v6_footer(old);
  // The 20 bytes are the trailer: an 8-byte end marker, an 8-byte footer length and a 4-byte CRC.
  // What remains is the magic, the version table and the payload blocks.
  const std::string body = object.substr(0, object.size() - 20 - old_bytes.size());
  const std::string bytes = *encode_vector_v6_footer(footer);
  std::string out = body + bytes;
  BinaryWriter w(out);
  w.bytes(ByteView(kVectorV6EndMarker));
  w.u64(bytes.size());
  w.u32(crc32(ByteView(bytes)));
  return out;
}

TEST(VectorV6Reader, every_structural_field_is_checked_with_its_message) {
  const Fixture fx;
  const std::string& object = fx.built.object;
  const VectorV6Footer& footer = fx.built.scan.footer;
  // The cases index into these pages, filters and values and rely on their encodings, so the
  // layout is asserted before any of them runs.
  ASSERT_EQ(footer.pages.size(), 3u);
  ASSERT_EQ(footer.filters.size(), 2u);
  ASSERT_EQ(footer.filters[0].values[0].encoding, FilterPostingEncoding::Dense);
  ASSERT_EQ(footer.filters[1].values[0].encoding, FilterPostingEncoding::Sparse);

  struct Case {
    std::string name;
    std::function<void(VectorV6Footer&)> mutate;
    std::string message;
    // Set for cases about the digest check itself. In the others a fresh digest gets the damaged
    // footer past that check, on to the one under test.
    bool keep_digest = false;  // leave the manifest's digest as built
  };
  // Blocks must follow one another without gaps up to the footer, so moving an offset by one or
  // dropping the last posting is refused. A sparse length of 11 fails for one member because a
  // 64-bit varint takes at most 10 bytes. A dense length of 16 fails because nine rows need only
  // one 8-byte word.
  const std::vector<Case> cases = {
      {"footer_version", [](auto& f) { f.footer_version = 2; },
       inv("vector v6 footer configuration is unsupported")},
      {"dimension", [](auto& f) { f.dimension = 3; },
       inv("vector v6 footer configuration is unsupported")},
      {"metric", [](auto& f) { f.metric = 0; },
       inv("vector v6 footer configuration is unsupported")},
      {"index_name", [](auto& f) { f.binding.index_name = "other"; },
       inv("search segment wire footer disagrees with manifest lineage")},
      {"table_offset", [](auto& f) { f.binding.version_table.offset = 9; },
       inv("vector v6 version table does not immediately follow magic")},
      {"live_delta", [](auto& f) { f.live_delta += 1; },
       inv("vector v6 footer disagrees with segment statistics/content"), true},
      {"content", [](auto& f) { f.pages[0].max_lsn += 1; },
       inv("vector v6 footer disagrees with segment statistics/content"), true},
      {"first_ordinal", [](auto& f) { f.pages[0].first_ordinal = 1; },
       inv("vector v6 page directory is inconsistent")},
      {"next_ordinal", [](auto& f) { f.pages[1].first_ordinal += 1; },
       inv("vector v6 page directory is inconsistent")},
      {"row_count", [](auto& f) { f.pages[0].row_count = 0; },
       inv("vector v6 page directory is inconsistent")},
      {"node_order", [](auto& f) { f.pages[0].first_node_id = v6_node(50); },
       inv("vector v6 page directory is inconsistent")},
      {"repeated_node", [](auto& f) { f.pages[1].first_node_id = f.pages[0].last_node_id; },
       inv("vector v6 page directory is inconsistent")},
      {"min_lsn", [](auto& f) { f.pages[0].min_lsn = 0; },
       inv("vector v6 page directory is inconsistent")},
      {"lsn_bounds", [](auto& f) { f.pages[0].max_lsn = f.pages[0].min_lsn - 1; },
       inv("vector v6 page directory is inconsistent")},
      {"live_count", [](auto& f) { f.pages.pop_back(); },
       inv("vector v6 page directory live count is inconsistent")},
      {"block_offset", [](auto& f) { f.pages[1].block.offset += 1; },
       inv("vector v6 block directory contains an invalid range")},
      {"block_overflow", [](auto& f) { f.pages[0].block.offset = UINT64_MAX - 1; },
       inv("vector v6 block range overflows")},
      {"stored_len", [](auto& f) { f.pages[0].block.stored_len = 0; },
       inv("vector v6 block directory contains invalid limits")},
      {"raw_len", [](auto& f) { f.pages[0].block.raw_len = 536870913; },
       inv("vector v6 block directory contains invalid limits")},
      {"raw_digest", [](auto& f) { f.pages[0].block.digest = 0; },
       inv("vector v6 block directory contains invalid limits")},
      {"filter_order",
       [](auto& f) {
         // Two equal names are enough to break the order, since it has to be strict.
         f.filters[1].property = f.filters[0].property;
         // The segment's own property list gets the same duplicate, so the two lists still agree
         // and the sort check is the one that fails.
         auto& names = f.binding.segment.complete_filter_properties;
         names[1] = names[0];
       },
       inv("vector v6 filter directory is not strictly sorted")},
      {"filter_rows", [](auto& f) { f.filters[0].row_count = 8; },
       inv("vector v6 filter directory is inconsistent")},
      {"value_order", [](auto& f) { std::swap(f.filters[1].values[0], f.filters[1].values[1]); },
       inv("vector v6 filter directory is inconsistent")},
      {"cardinality", [](auto& f) { f.filters[1].values[0].cardinality = 0; },
       inv("vector v6 filter cardinality is inconsistent")},
      {"dense_len", [](auto& f) { f.filters[0].values[0].block.raw_len = 16; },
       inv("vector v6 dense filter length is inconsistent")},
      {"sparse_len", [](auto& f) { f.filters[1].values[0].block.raw_len = 11; },
       inv("vector v6 sparse filter length is inconsistent")},
      {"posting_digest", [](auto& f) { f.filters[1].values[0].block.digest = 0; },
       inv("vector v6 block directory contains invalid limits")},
      {"posting_offset", [](auto& f) { f.filters[1].values[1].block.offset -= 1; },
       inv("vector v6 block directory contains an invalid range")},
      {"payload_end", [](auto& f) { f.filters[1].values.pop_back(); },
       inv("vector v6 payload blocks do not end at footer")},
  };
  for (const Case& c : cases) {
    // Works on a copy, so each case starts from the good footer.
    VectorV6Footer bad = footer;
    c.mutate(bad);
    if (!c.keep_digest) {
      // Computed after the mutation, over the altered pages, filters and live delta.
      auto d = vector_v6_content_digest(bad.binding.version_table, bad.dimension, bad.metric,
                                        bad.live_delta, bad.pages, bad.filters);
      ASSERT_TRUE(d.has_value());
      bad.binding.segment.content_xxh3 = *d;
    }
    // The manifest agrees with the damaged footer's own record.
    const SearchSegmentRef manifest = bad.binding.segment;
    const std::string damaged = with_footer(object, footer, bad);
    auto r = scan_vector_v6_object(ByteView(damaged), v6_generation(), manifest, fx.index);
    EXPECT_EQ(v6_fault(r), c.message) << c.name;
  }
}

TEST(VectorV6Reader, tail_and_footer_bytes_are_checked) {
  const Fixture fx;
  const std::string& object = fx.built.object;
  const SearchSegmentRef& segment = fx.built.segment.segment;
  // The manifest here is the one from the good build, since these cases damage bytes and leave the
  // footer's meaning alone.
  auto scan = [&](const std::string& bytes) {
    return v6_fault(scan_vector_v6_object(ByteView(bytes), v6_generation(), segment, fx.index));
  };
  std::string marker = object;
  // The trailer's first byte, 20 from the end, which is the start of the end marker.
  marker[marker.size() - 20] ^= 1;
  EXPECT_EQ(scan(marker), inv("vector v6 trailer magic/length mismatch"));
  std::string crc = object;
  // The last byte of the object belongs to the stored CRC, so the footer itself is intact and only
  // the comparison fails.
  crc[crc.size() - 1] ^= 1;
  EXPECT_EQ(scan(crc), inv("vector v6 footer checksum mismatch"));
  std::string len = object;
  const uint64_t huge = object.size();
  // The footer length starts 12 bytes from the end, ahead of the 4-byte CRC. A footer as long as
  // the whole object leaves no room for the trailer.
  std::memcpy(len.data() + len.size() - 12, &huge, 8);
  EXPECT_EQ(scan(len), inv("vector v6 footer starts before object"));
  // A trailer and nothing else: it claims a 1-byte footer where no bytes precede it. The literal
  // needs its explicit length of 12 because it contains zero bytes, and its CRC of zero is never
  // reached.
  std::string tiny =
      std::string(kVectorV6EndMarker) + std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12);
  EXPECT_EQ(scan(tiny), inv("vector v6 footer starts before object"));
  std::string zero = object;
  // A length of zero has its own message, separate from one that is too large.
  std::memset(zero.data() + zero.size() - 12, 0, 8);
  EXPECT_EQ(scan(zero), inv("vector v6 footer length is invalid"));
  // A flipped page byte fails the block's CRC.
  std::string page = object;
  // The flipped bit lies inside the first page's stored bytes. The footer and its CRC stay valid,
  // so the scan gets as far as the block before it fails.
  page[fx.built.scan.footer.pages[0].block.offset + 2] ^= 0x40;
  EXPECT_EQ(scan(page), inv("vector v6 vector page compressed checksum mismatch"));
  std::string variant = object;
  // variant_tag follows the 2-byte footer_version.
  uint64_t flen;
  std::memcpy(&flen, object.data() + object.size() - 12, 8);
  // The footer starts `flen` bytes before the trailer, and the tag comes 2 bytes into it.
  const size_t at = object.size() - 20 - flen + 2;
  variant[at] = 1;
  // The CRC is computed again over the altered footer; without that the scan would stop at the
  // checksum and never decode the tag.
  const uint32_t c = crc32(ByteView(variant).subview(object.size() - 20 - flen, flen));
  std::memcpy(variant.data() + variant.size() - 4, &c, 4);
  // `rfind` with position 0 tests for a prefix, so the decoder's own detail after the colon is
  // left open.
  EXPECT_EQ(scan(variant).rfind(inv("vector v6 footer decode failed: "), 0), 0u) << scan(variant);
}

// One raw page of rows 7, 8, 9 (dimension 2, LSNs 4, 2, 6) and its entry.
struct PageFixture {
  std::vector<VectorV6Row> rows = {{v6_node(7), 4, 11, 10, {1, 2}},
                                   {v6_node(8), 2, 12, 11, {3, 4}},
                                   {v6_node(9), 6, 13, 12, {5, 6}}};
  // First ordinal 10, three rows, nodes 7 to 9 and LSNs 2 to 6, all matching `rows`. The block
  // reference stays empty because the decoder is handed raw bytes.
  VectorPageRef ref{10, 3, v6_node(7), v6_node(9), 2, 6, {}};
  // Encodes the rows as they are at the time of the call, so edits made earlier reach the page
  // bytes.
  std::string raw() const { return encode_vector_v6_page(rows, 2); }
};

TEST(VectorV6Reader, pages_are_checked_against_their_directory_entry) {
  const PageFixture pf;
  auto ok = decode_vector_v6_page(ByteView(pf.raw()), pf.ref, 2);
  ASSERT_TRUE(ok.has_value()) << v6_fault(ok);
  EXPECT_EQ(*ok, pf.rows);
  // An 8-byte header holds the row count and the dimension. Each row then takes 32 bytes plus 4
  // per component, which is 40 at dimension 2.
  EXPECT_EQ(pf.raw().size(), 8u + 3 * 40);
  using RowEdit = std::function<void(std::vector<VectorV6Row>&, VectorPageRef&)>;
  using ByteEdit = std::function<void(std::string&, VectorPageRef&)>;
  struct Case {
    std::string name;
    RowEdit rows;    // before encoding
    ByteEdit bytes;  // after encoding
    std::string message;
  };
  const auto none_r = [](auto&, auto&) {};
  const auto none_b = [](auto&, auto&) {};
  // A case changes the rows, the directory entry or the encoded bytes, and leaves the rest
  // matching. Changing only the entry shows that a well-formed page is still refused when its
  // directory describes something else.
  const std::vector<Case> cases = {
      {"short", none_r, [](auto& raw, auto&) { raw.resize(7); },
       inv("vector v6 page header is inconsistent")},
      {"count", [](auto&, auto& ref) { ref.row_count = 2; }, none_b,
       inv("vector v6 page header is inconsistent")},
      {"dimension", none_r, [](auto& raw, auto&) { raw[4] = 3; },
       inv("vector v6 page header is inconsistent")},
      {"length", none_r, [](auto& raw, auto&) { raw.push_back(0); },
       inv("vector v6 page length is inconsistent")},
      {"zero_rows", none_r,
       [](auto& raw, auto& ref) {
         // Cut to the bare header with a count of zero on both sides, so the header and length
         // checks agree and the empty page is refused by a later one.
         raw.resize(8);
         raw[0] = 0;
         ref.row_count = 0;
       },
       inv("vector v6 page disagrees with its directory entry")},
      {"lsn_zero", [](auto& rows, auto&) { rows[1].lsn = 0; }, none_b,
       inv("vector v6 page contains LSN zero")},
      {"nan", [](auto& rows, auto&) { rows[2].vector[1] = NAN; }, none_b,
       inv("vector v6 page contains a non-finite component")},
      {"inf", [](auto& rows, auto&) { rows[0].vector[0] = -INFINITY; }, none_b,
       inv("vector v6 page contains a non-finite component")},
      {"first_node", [](auto&, auto& ref) { ref.first_node_id = v6_node(6); }, none_b,
       inv("vector v6 page disagrees with its directory entry")},
      {"last_node", [](auto&, auto& ref) { ref.last_node_id = v6_node(10); }, none_b,
       inv("vector v6 page disagrees with its directory entry")},
      {"order", [](auto& rows, auto&) { std::swap(rows[1].node_id, rows[0].node_id); }, none_b,
       inv("vector v6 page disagrees with its directory entry")},
      {"min_lsn", [](auto&, auto& ref) { ref.min_lsn = 1; }, none_b,
       inv("vector v6 page disagrees with its directory entry")},
      {"max_lsn", [](auto&, auto& ref) { ref.max_lsn = 7; }, none_b,
       inv("vector v6 page disagrees with its directory entry")},
  };
  for (const Case& c : cases) {
    // Each case gets its own fixture. Row edits must come before `raw()` to be encoded, and byte
    // edits after it to hit the finished page.
    PageFixture f;
    c.rows(f.rows, f.ref);
    std::string raw = f.raw();
    c.bytes(raw, f.ref);
    EXPECT_EQ(v6_fault(decode_vector_v6_page(ByteView(raw), f.ref, 2)), c.message) << c.name;
  }
}

TEST(VectorV6Reader, postings_are_checked_against_their_cardinality) {
  struct Case {
    std::string name;
    std::vector<uint8_t> raw;
    uint64_t cardinality;
    bool dense;
    uint64_t rows;
    std::string message;  // empty: accepted
  };
  std::vector<uint8_t> bit100(16, 0);
  // Ordinal 100 is byte 12, bit 4, since 12 x 8 + 4 = 100. With 100 rows the last valid ordinal is
  // 99, so this bit is just past the end although it fits in the 16-byte bitmap.
  bit100[12] = 0x10;  // ordinal 100
  std::vector<uint8_t> bit99(16, 0);
  bit99[12] = 0x08;  // ordinal 99
  // A sparse posting holds its first ordinal and then the gap to each next one, so {3, 1} means 3
  // and 4, and {3, 97} reaches 100, one too far. In the overflow case the ten-byte varint is 2^64
  // - 2, and adding 2 wraps to 0. Its row count is the maximum, so the range check does not refuse
  // the first ordinal.
  const std::vector<Case> cases = {
      {"dense_ok", bit99, 1, true, 100, ""},
      {"dense_past_rows", bit100, 1, true, 100,
       inv("vector v6 dense filter bitmap/cardinality is inconsistent")},
      {"dense_popcount", bit99, 2, true, 100,
       inv("vector v6 dense filter bitmap/cardinality is inconsistent")},
      {"dense_length", std::vector<uint8_t>(8, 0xff), 64, true, 100,
       inv("vector v6 dense filter bitmap length is inconsistent")},
      {"sparse_ok", {3, 1}, 2, false, 100, ""},
      {"sparse_duplicate",
       {3, 0},
       2,
       false,
       100,
       inv("vector v6 sparse filter ordinals are duplicated")},
      {"sparse_leaves_rows",
       {3, 97},
       2,
       false,
       100,
       inv("vector v6 sparse filter ordinal leaves vector rows")},
      {"sparse_trailing",
       {3, 1, 1},
       2,
       false,
       100,
       inv("vector v6 sparse filter posting has trailing bytes")},
      {"sparse_truncated", {3, 0x81}, 2, false, 100, inv("vector v6 sparse varint is truncated")},
      {"sparse_not_canonical",
       {0x80, 0x00},
       1,
       false,
       100,
       inv("vector v6 sparse varint is not canonical")},
      {"sparse_overflow",
       {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 2},
       2,
       false,
       UINT64_MAX,
       inv("vector v6 filter ordinal overflows")},
  };
  for (const Case& c : cases) {
    auto r = decode_vector_v6_filter_posting(ByteView(c.raw.data(), c.raw.size()), c.cardinality,
                                             c.dense, c.rows);
    if (c.message.empty())
      EXPECT_TRUE(r.has_value()) << c.name << ": " << v6_fault(r);
    else
      EXPECT_EQ(v6_fault(r), c.message) << c.name;
  }
  // The table only shows that {3, 1} is accepted; this checks the ordinals it decodes to.
  auto pair = decode_vector_v6_filter_posting(ByteView(std::string("\x03\x01", 2)), 2, false, 100);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, FilterOrdinals::sparse({3, 4}));
}

TEST(VectorV6Reader, exact_distances_and_hit_order) {
  // From {1, 2} to {4, 6} the differences are 3 and 4, so metric 2 gives a distance of 5. Metric 1
  // is the dot product, 4 + 12 = 16.
  const std::vector<float> a{1, 2}, b{4, 6}, zero{0, 0};
  EXPECT_EQ(exact_vector_distance(2, a, b), 5.0f);
  EXPECT_EQ(exact_vector_distance(1, a, b), 16.0f);
  // Metric 0 divides by the vectors' lengths, so a zero or empty vector needs a defined result,
  // which is 0 and not NaN. The parallel vector {2, 4} scores 1, compared with a tolerance because
  // of rounding.
  EXPECT_EQ(exact_vector_distance(0, a, zero), 0.0f);
  EXPECT_EQ(exact_vector_distance(0, a, {}), 0.0f);
  EXPECT_FLOAT_EQ(exact_vector_distance(0, a, std::vector<float>{2, 4}), 1.0f);
  // The sign bit is tested directly because -0.0 and 0.0 compare equal, so an equality check could
  // not tell them apart.
  EXPECT_TRUE(std::signbit(exact_vector_distance(1, {}, a)));
  EXPECT_TRUE(std::signbit(exact_vector_distance(2, a, {})));
  std::vector<ScoredVectorHit> hits{{v6_node(2), 0.5f}, {v6_node(1), 0.5f}, {v6_node(3), 0.9f}};
  // `true` puts the highest score first. The two hits at 0.5 come out by ascending node id,
  // although they went in as 2, 1.
  sort_hits_by_score(hits, true);
  EXPECT_EQ(hits[0].node_id, v6_node(3));
  EXPECT_EQ(hits[1].node_id, v6_node(1));
  // Reversing the score order does not reverse the tie: node 1 still comes before node 2, and 0.9
  // moves to the end.
  sort_hits_by_score(hits, false);
  EXPECT_EQ(hits[0].node_id, v6_node(1));
  EXPECT_EQ(hits[2].node_id, v6_node(3));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
