/*
 * Builds label membership indexes in memory and reads them back, whole or damaged. Pairs of label
 * and node go through the external sorter, whose cursor build_label_index turns into an object: a
 * 64-byte header, 4096-byte pages with the leaves first, and a 72-byte footer. Reader tests open
 * it with the label counts and SST id given separately, then look up ids or walk a label's leaves.
 * Opening reads the header and footer alone, so page damage shows up in a later walk. Tests that
 * must get past the page seal edit a page, then reseal it.
 */
#include "storage/sst/nodes/label_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/text_format.h"
#include "sst_test_util.h"
#include "storage/cancel.h"
#include "storage/sst/paged_index_builder.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
using testing::MemoryRangeSource;

const Uuid kSst = *Uuid::parse("0190c8e2-1111-7000-8000-0000000000aa");
const Uuid kOtherSst = *Uuid::parse("0190c8e2-1111-7000-8000-0000000000bb");

NodeId node(uint64_t i) { return NodeId(id16(i)); }

// bytes is the finished object as stored, and info is what the builder reported about it. Tests
// compare the two and hand info.per_label_counts to the reader, which takes the counts as an
// argument.
struct Built {
  std::vector<uint8_t> bytes;
  LabelIndexBuild info;
};

// Builds from (label, node) pairs pushed through the external sort.
std::optional<Built> build(const std::vector<std::pair<uint32_t, uint64_t>>& memberships) {
  ExternalPairSorter sorter(1 << 20);
  for (const auto& [label, n] : memberships)
    EXPECT_TRUE(sorter.push(label, {}, node(n)).has_value());
  auto cursor = std::move(sorter).finish();
  EXPECT_TRUE(cursor.has_value());
  auto r = build_label_index(*cursor, 0, kSst);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  // EXPECT_TRUE does not stop the function, so this check keeps a failed or empty build from being
  // dereferenced. Empty input is a success that holds no object.
  if (!r || !*r) return std::nullopt;
  // Braced initializers run left to right, so the object is read before the build info is moved
  // from. With the order swapped, read_all would work on a moved-from build.
  Built b{testing::read_all((*r)->object), std::move(**r)};
  return b;
}

std::vector<std::pair<uint32_t, uint64_t>> members(uint32_t label, uint64_t n, uint64_t step = 1) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(label, i * step);
  return out;
}

TEST(LabelIndexBuild, no_memberships_build_no_object) {
  ExternalPairSorter sorter(1 << 20);
  auto cursor = std::move(sorter).finish();
  auto r = build_label_index(*cursor, 0, kSst);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// One entry still takes a full page: 64 header bytes + 4096 page bytes + 72 footer bytes = 4232.
// The single leaf is also the root, hence root page 0, and the footer starts at 64 + 4096 = 4160.
TEST(LabelIndexBuild, one_member_is_a_4232_byte_object) {
  auto b = build({{7, 1}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.size(), 4232u);
  EXPECT_EQ(b->info.size, 4232u);
  EXPECT_EQ(b->info.label_count, 1u);
  EXPECT_EQ(b->info.posting_count, 1u);
  EXPECT_EQ(b->info.per_label_counts, (std::vector<LabelCount>{{7, 1}}));
  EXPECT_EQ(b->info.name, "0190c8e2-1111-7000-8000-0000000000aa-nodes.labelidx.pidx");
  EXPECT_EQ(b->info.relative_key, "sst/level0/" + b->info.name);
  auto h = PagedIndexHeader::decode(b->bytes, PagedIndexKind::LabelMembership);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->root_page, 0u);
  EXPECT_EQ(h->entry_count, 1u);
  auto f = LabelIndexFooter::decode(ByteView(b->bytes.data() + 4160, 72));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->page_region_end, 4160u);
  EXPECT_EQ(f->entry_count, 1u);
  EXPECT_EQ(f->label_count, 1u);
  EXPECT_EQ(f->header_crc, h->stored_crc);
  EXPECT_EQ(f->counts_crc, label_counts_checksum(b->info.per_label_counts));
  EXPECT_EQ(f->binding_id, kSst);
  EXPECT_EQ(std::string(b->bytes.begin() + 4160, b->bytes.begin() + 4168), "TAVRLF02");
  // The ordinary page checksum no longer holds; the sealed one does.
  ByteView page(b->bytes.data() + 64, 4096);
  EXPECT_FALSE(verify_paged_index_page(page, true).has_value());
  EXPECT_TRUE(verify_label_index_page(page, 0, *f).has_value());
  // The same bytes checked as page 1 fail, because the page number is part of the seal.
  EXPECT_FALSE(verify_label_index_page(page, 1, *f).has_value());
}

TEST(LabelIndexBuild, counts_labels_in_big_endian_key_order) {
  auto b = build({{300, 5}, {2, 9}, {300, 1}, {2, 3}, {2, 4}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->info.per_label_counts, (std::vector<LabelCount>{{2, 3}, {300, 2}}));
  auto entries = decode_paged_index_entries(ByteView(b->bytes.data() + 64, 4096),
                                            PagedIndexKind::LabelMembership, true);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 5u);
  // The length 4 is required: without it the string would end at the first zero byte. In
  // big-endian order 300 is 1 * 256 + 44, so its bytes are 00 00 01 2c.
  EXPECT_EQ((*entries)[0].key.subview(0, 4).to_string(), std::string("\0\0\0\x02", 4));
  EXPECT_EQ((*entries)[3].key.subview(0, 4).to_string(), std::string("\0\0\x01\x2c", 4));
}

TEST(LabelIndexBuild, one_hundred_seventy_one_members_take_two_leaves_and_a_root) {
  // A leaf holds at most 170 of these entries, so the 171st opens a second leaf, and two leaves
  // need a root above them. The leaves are pages 0 and 1, and the root follows as page 2.
  auto b = build(members(1, 171));
  ASSERT_TRUE(b);
  auto h = PagedIndexHeader::decode(b->bytes, PagedIndexKind::LabelMembership);
  EXPECT_EQ(h->leaf_count, 2u);
  EXPECT_EQ(h->page_count, 3u);
  EXPECT_EQ(h->root_page, 2u);
}

TEST(LabelIndexBuild, refuses_duplicates_and_property_keys) {
  ExternalPairSorter dup(1 << 20);
  ASSERT_TRUE(dup.push(1, {}, node(1)).has_value());
  ASSERT_TRUE(dup.push(1, {}, node(1)).has_value());
  auto c = std::move(dup).finish();
  auto r = build_label_index(*c, 0, kSst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "paged-index input keys must be strictly ascending");

  ExternalPairSorter keyed(1 << 20);
  ASSERT_TRUE(keyed.push(1, "email", node(1)).has_value());
  auto k = std::move(keyed).finish();
  auto q = build_label_index(*k, 0, kSst);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), label_msg::kRecordHasKey);
}

struct Fixture {
  std::vector<uint8_t> bytes;
  std::vector<LabelCount> counts;
};

// Labels 1 (1200 members, ids 0, 2, 4, ...), 5 (513 members) and 9 (1).
Fixture standard() {
  // The three labels make 1714 entries. At no more than 170 per leaf, label 1 alone covers at
  // least eight leaves, so edits to pages 0 and 1 hit its chain.
  auto m = members(1, 1200, 2);
  auto five = members(5, 513, 3);
  m.insert(m.end(), five.begin(), five.end());
  m.emplace_back(9, 77);
  auto b = build(m);
  return Fixture{b->bytes, b->info.per_label_counts};
}

TEST(LabelIndexReader, open_corruption_matrix) {
  const Fixture f = standard();
  struct Case {
    std::string name;
    // Size is separate from the bytes so that a case can claim a length the object does not have.
    std::function<void(std::vector<uint8_t>&, std::vector<LabelCount>&, Uuid&, uint64_t&)> edit;
    std::string message;
  };
  const size_t footer = f.bytes.size() - 72;
  // The manifest edits aim at two checks. With counts {1, 1200}, {5, 513}, {9, 1}, a zero or a
  // swap breaks the ordering rule. Turning 1200 into 1201 or label 9 into 10 keeps the list
  // ascending and nonzero, so it passes that rule and fails against the checksum held in the
  // footer.
  const std::vector<Case> cases = {
      {"object below 72 bytes",
       [](auto& b, auto&, auto&, auto& size) {
         b.resize(71);
         size = 71;
       },
       std::string(label_msg::kObjectTooShort)},
      {"size beyond the object", [](auto&, auto&, auto&, auto& size) { size += 10; },
       ""},  // the source refuses the range
      {"wrong magic", [&](auto& b, auto&, auto&, auto&) { b[0] = 'X'; },
       std::string(paged_msg::kInvalidHeader)},
      {"v1 header", [&](auto& b, auto&, auto&, auto&) { b[7] = '1'; },
       std::string(paged_msg::kV1Fallback)},
      {"footer magic", [&](auto& b, auto&, auto&, auto&) { b[footer + 3] = 'x'; },
       std::string(label_msg::kInvalidFooter)},
      {"footer checksum", [&](auto& b, auto&, auto&, auto&) { b[footer + 30] ^= 1; },
       std::string(label_msg::kFooterChecksum)},
      {"manifest count zero", [](auto&, auto& c, auto&, auto&) { c[1].second = 0; },
       std::string(label_msg::kCountsNotOrdered)},
      {"manifest labels out of order", [](auto&, auto& c, auto&, auto&) { std::swap(c[0], c[1]); },
       std::string(label_msg::kCountsNotOrdered)},
      {"manifest count changed", [](auto&, auto& c, auto&, auto&) { c[0].second += 1; },
       std::string(label_msg::kBindingMismatch)},
      {"manifest label changed", [](auto&, auto& c, auto&, auto&) { c[2].first = 10; },
       std::string(label_msg::kBindingMismatch)},
      {"another SST's id", [](auto&, auto&, auto& id, auto&) { id = kOtherSst; },
       std::string(label_msg::kBindingMismatch)},
      {"trailing bytes",
       [](auto& b, auto&, auto&, auto& size) {
         // After this push the last 72 bytes of the object begin one byte into the real footer, so
         // they no longer start with its magic.
         b.push_back(0);
         size += 1;
       },
       std::string(label_msg::kInvalidFooter)},
  };
  for (const auto& c : cases) {
    auto bytes = f.bytes;
    auto counts = f.counts;
    Uuid id = kSst;
    uint64_t size = bytes.size();
    c.edit(bytes, counts, id, size);
    MemoryRangeSource src(bytes);
    auto r = LabelIndexReader::open(src, size, counts, id);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  MemoryRangeSource src(f.bytes);
  auto ok = LabelIndexReader::open(src, f.bytes.size(), f.counts, kSst);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->stats.bytes_read, 136u);
}

TEST(LabelIndexReader, a_footer_repeating_another_headers_checksum_does_not_open) {
  const Fixture a = standard();
  auto other = build(members(1, 10));
  // Graft the other object's header onto this one: its own CRC is intact.
  auto bytes = a.bytes;
  // Only the first 64 bytes change. The grafted header decodes, but its checksum is not the one
  // the footer recorded, which is reported as a binding mismatch.
  std::copy(other->bytes.begin(), other->bytes.begin() + 64, bytes.begin());
  MemoryRangeSource src(bytes);
  auto r = LabelIndexReader::open(src, bytes.size(), a.counts, kSst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), label_msg::kBindingMismatch);
}

TEST(LabelIndexReader, batch_contains_answers_per_id_in_input_order) {
  const Fixture f = standard();
  MemoryRangeSource src(f.bytes);
  std::vector<NodeId> ids;
  // Label 1 holds the even ids up to 2398, so the even ids from 2400 to 2598 must still miss.
  for (uint64_t i = 0; i < 2600; ++i) ids.push_back(node(i));
  ids.push_back(node(4));  // duplicate
  auto r = LabelIndexReader::batch_contains(src, f.bytes.size(), f.counts, kSst, 1, ids);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->first.size(), ids.size());
  for (uint64_t i = 0; i < 2600; ++i) EXPECT_EQ(r->first[i], (i % 2 == 0 && i < 2400) ? 1 : 0) << i;
  EXPECT_EQ(r->first.back(), 1);
  auto none = LabelIndexReader::batch_contains(src, f.bytes.size(), f.counts, kSst, 1, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second.bytes_read, 136u);
  auto other_label = LabelIndexReader::batch_contains(src, f.bytes.size(), f.counts, kSst, 9,
                                                      std::vector<NodeId>{node(77), node(76)});
  ASSERT_TRUE(other_label.has_value());
  EXPECT_EQ(other_label->first, (std::vector<uint8_t>{1, 0}));
}

// Repeats scan_leaf_chain, handing each returned cursor back, until a call returns none. If
// batches is given, it gets the size of each batch, including an empty one.
std::vector<NodeId> walk_all(MemoryRangeSource& src, const Fixture& f, uint32_t label,
                             std::vector<size_t>* batches = nullptr) {
  auto open = LabelIndexReader::open(src, f.bytes.size(), f.counts, kSst);
  EXPECT_TRUE(open.has_value());
  std::vector<NodeId> out;
  std::optional<NodeId> cursor;
  while (true) {
    auto w = LabelIndexReader::scan_leaf_chain(src, *open, label, cursor);
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    if (!w) break;
    if (batches) batches->push_back(w->ids.size());
    out.insert(out.end(), w->ids.begin(), w->ids.end());
    if (!w->cursor) break;
    cursor = w->cursor;
  }
  return out;
}

TEST(LabelIndexReader, walks_a_label_in_batches_of_512_across_leaves) {
  const Fixture f = standard();
  MemoryRangeSource src(f.bytes);
  std::vector<size_t> batches;
  // A leaf holds at most 170 entries, so a batch of 512 draws on at least four leaves.
  auto five = walk_all(src, f, 5, &batches);
  EXPECT_EQ(batches, (std::vector<size_t>{512, 1}));
  ASSERT_EQ(five.size(), 513u);
  for (uint64_t i = 0; i < 513; ++i) EXPECT_EQ(five[i], node(3 * i));
  batches.clear();
  auto one = walk_all(src, f, 1, &batches);
  EXPECT_EQ(batches, (std::vector<size_t>{512, 512, 176}));
  EXPECT_EQ(one.size(), 1200u);
  EXPECT_EQ(walk_all(src, f, 9), std::vector<NodeId>{node(77)});
  EXPECT_TRUE(walk_all(src, f, 4).empty());
  EXPECT_TRUE(walk_all(src, f, 100).empty());

  auto exact = build(members(2, 512));
  MemoryRangeSource exact_src(exact->bytes);
  batches.clear();
  EXPECT_EQ(
      walk_all(exact_src, Fixture{exact->bytes, exact->info.per_label_counts}, 2, &batches).size(),
      512u);
  // A full last batch comes back with no cursor; otherwise a further empty batch would make this
  // {512, 0}.
  EXPECT_EQ(batches, std::vector<size_t>{512});
}

TEST(LabelIndexReader, a_walk_after_the_last_member_is_empty) {
  const Fixture f = standard();
  MemoryRangeSource src(f.bytes);
  auto open = LabelIndexReader::open(src, f.bytes.size(), f.counts, kSst);
  // The cursor is exclusive. 3 * 512 = 1536 is label 5's last member, so nothing follows it, and
  // the walk must not run on into label 9.
  auto w = LabelIndexReader::scan_leaf_chain(src, *open, 5, node(3 * 512));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->ids.empty());
  EXPECT_FALSE(w->cursor.has_value());
}

TEST(LabelIndexReader, sealed_pages_catch_edits_swaps_and_foreign_footers) {
  const Fixture f = standard();
  auto h = *PagedIndexHeader::decode(f.bytes, PagedIndexKind::LabelMembership);
  ASSERT_GE(h.leaf_count, 3u);
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const size_t footer = f.bytes.size() - 72;
  // Swapped leaves are undamaged inside, but the seal covers the page number, so leaf 1's bytes do
  // not verify as page 0. Offset 64 + 8 is the next link of page 0.
  const std::vector<Case> cases = {
      {"flipped leaf byte", [](auto& b) { b[64 + 300] ^= 1; }},
      {"flipped next link", [](auto& b) { b[64 + 8] ^= 1; }},
      {"swapped leaves",
       [](auto& b) {
         std::swap_ranges(b.begin() + 64, b.begin() + 64 + 4096, b.begin() + 64 + 4096);
       }},
  };
  for (const auto& c : cases) {
    auto bytes = f.bytes;
    c.edit(bytes);
    MemoryRangeSource src(bytes);
    auto open = LabelIndexReader::open(src, bytes.size(), f.counts, kSst);
    ASSERT_TRUE(open.has_value()) << c.name;
    auto w = LabelIndexReader::scan_leaf_chain(src, *open, 1, std::nullopt);
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error().message(), label_msg::kSealMismatch) << c.name;
  }
  // A footer re-sealed with another binding id opens for that id, but no page verifies.
  auto bytes = f.bytes;
  auto ft = *LabelIndexFooter::decode(ByteView(bytes.data() + footer, 72));
  ft.binding_id = kOtherSst;
  const auto enc = ft.encode();
  std::copy(enc.begin(), enc.end(), bytes.begin() + footer);
  MemoryRangeSource src(bytes);
  auto open = LabelIndexReader::open(src, bytes.size(), f.counts, kOtherSst);
  ASSERT_TRUE(open.has_value());
  auto w = LabelIndexReader::scan_leaf_chain(src, *open, 1, std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), label_msg::kSealMismatch);
}

// Re-seals page `p` of a label index after an edit, as the builder would.
void reseal(std::vector<uint8_t>& bytes, uint32_t p) {
  // The object must already end in a valid footer, because the seal depends on the footer as well
  // as on the page number. The result goes into bytes 12 to 15 of the page.
  const size_t footer = bytes.size() - 72;
  auto ft = *LabelIndexFooter::decode(ByteView(bytes.data() + footer, 72));
  uint8_t* page = bytes.data() + 64 + size_t{4096} * p;
  const uint32_t sealed = label_index_sealed_checksum(ByteView(page, 4096), ft, p);
  std::memcpy(page + 12, &sealed, 4);
}

TEST(LabelIndexReader, leaf_chain_faults) {
  const Fixture f = standard();
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string message;
  };
  // The next link sits at byte 8 of a page. Resealing after the change lets the page verify, so
  // the walk gets as far as the chain rules instead of stopping at a seal mismatch.
  auto set_link = [](std::vector<uint8_t>& b, uint32_t p, uint32_t link) {
    std::memcpy(b.data() + 64 + size_t{4096} * p + 8, &link, 4);
    reseal(b, p);
  };
  // Leaf p must link to p + 1 until the chain ends. Leaf 0 linking to 2 and leaf 1 linking to 0
  // both break that, while ending at leaf 0 leaves most of label 1's 1200 members unreached.
  const std::vector<Case> cases = {
      {"link skips a leaf", [&](auto& b) { set_link(b, 0, 2); },
       std::string(label_msg::kChainNotContiguous)},
      {"chain ends early", [&](auto& b) { set_link(b, 0, kPagedIndexNoPage); },
       std::string(label_msg::kChainEndsEarly)},
      {"link loops back", [&](auto& b) { set_link(b, 1, 0); },
       std::string(label_msg::kChainNotContiguous)},
  };
  for (const auto& c : cases) {
    auto bytes = f.bytes;
    c.edit(bytes);
    MemoryRangeSource src(bytes);
    auto open = LabelIndexReader::open(src, bytes.size(), f.counts, kSst);
    ASSERT_TRUE(open.has_value());
    // A batch wants 512 ids and two leaves hold at most 340, so the walk must follow leaf 1's
    // link, where the loop case is planted.
    auto w = LabelIndexReader::scan_leaf_chain(src, *open, 1, node(0));
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error().message(), c.message) << c.name;
  }
}

TEST(LabelIndexReader, membership_entries_must_be_20_byte_keys_with_empty_values) {
  // A hand-made membership index: one 19-byte key, sealed like a real one.
  SpooledPagedIndexBuilder b(PagedIndexKind::LabelMembership);
  std::string key("\0\0\0\x01", 4);
  key += std::string(15, 'n');
  ASSERT_TRUE(*b.push_inline(ByteView(key), ByteView()));
  auto built = std::move(b).finish();
  auto bytes = testing::read_all(built->pages);
  const auto header = *PagedIndexHeader::decode(bytes, PagedIndexKind::LabelMembership);
  LabelIndexFooter ft;
  // These fields agree with the object, 4160 being 64 + 4096, so open() succeeds and the key width
  // is the first thing to fail.
  ft.page_region_end = 4160;
  ft.entry_count = 1;
  ft.label_count = 1;
  ft.header_crc = header.stored_crc;
  const std::vector<LabelCount> counts = {{1, 1}};
  ft.counts_crc = label_counts_checksum(counts);
  ft.binding_id = kSst;
  ft.page_region_crc = 1234;
  const auto enc = ft.encode();
  bytes.insert(bytes.end(), enc.begin(), enc.end());
  // Resealing has to come after the footer is appended, since reseal() reads it from the last 72
  // bytes.
  reseal(bytes, 0);
  MemoryRangeSource src(bytes);
  auto open = LabelIndexReader::open(src, bytes.size(), counts, kSst);
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  auto w = LabelIndexReader::scan_leaf_chain(src, *open, 1, std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), label_msg::kKeyWidth);
}

TEST(LabelIndexReader, a_descent_that_loops_is_refused) {
  const Fixture f = standard();
  auto bytes = f.bytes;
  auto h = *PagedIndexHeader::decode(bytes, PagedIndexKind::LabelMembership);
  // Point the root's first child at the root itself.
  uint8_t* root = bytes.data() + 64 + size_t{4096} * h.root_page;
  // Skips the 16-byte page header, 2 bytes ahead of the key and the 20-byte key, reaching the
  // first entry's child page number at byte 38.
  std::memcpy(root + 16 + 2 + 20, &h.root_page, 4);
  reseal(bytes, h.root_page);
  MemoryRangeSource src(bytes);
  // Without the descent guards the walks would loop until this deadline and
  // fail with Timeout instead of hanging the test.
  QueryContextScope limit(
      QueryContext{nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(5)});
  auto open = LabelIndexReader::open(src, bytes.size(), f.counts, kSst);
  auto w = LabelIndexReader::scan_leaf_chain(src, *open, 1, std::nullopt);
  ASSERT_FALSE(w.has_value());
  // Checking the kind tells a refused loop from a Timeout, which would also be a failed result.
  EXPECT_EQ(w.error().kind(), StorageErrorKind::Corrupted) << w.error().to_string();
  auto m = LabelIndexReader::batch_contains(src, bytes.size(), f.counts, kSst, 1,
                                            std::vector<NodeId>{node(0)});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), StorageErrorKind::Corrupted) << m.error().to_string();
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
