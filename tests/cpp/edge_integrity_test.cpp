// Fence index, page checksum directory and identity binding.
#include <gtest/gtest.h>

#include <thread>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/identity_binding.h"
#include "storage/sst/edges/page_checksums.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
namespace t = edge_text;

// Entry i stands for key number i * stride, and its offset is that number times the 16 bytes of an
// id. With stride 4 the offsets are 0, 64 and 128.
FenceIndex fence_of(std::initializer_list<uint64_t> keys, uint32_t stride) {
  FenceIndex f;
  f.stride = stride;
  uint64_t i = 0;
  for (uint64_t k : keys) f.entries.push_back({id16(k), i++ * stride * 16});
  return f;
}

TEST(FenceIndex, round_trips_and_refuses_bad_sizes) {
  FenceIndex f = fence_of({10, 20, 30}, 4);
  std::vector<uint8_t> bytes;
  f.encode(bytes);
  // A head of 8 bytes, then 24 for each entry: the 16-byte key and an 8-byte offset.
  ASSERT_EQ(bytes.size(), 8u + 3 * 24);
  auto d = FenceIndex::decode(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->stride, 4u);
  EXPECT_EQ(d->entries[2].key, id16(30));
  EXPECT_EQ(d->entries[2].offset, 128u);
  bytes.pop_back();
  EXPECT_EQ(FenceIndex::decode(bytes).error().detail(), fill(t::kFenceSize, {"80", "79"}));
  // Seven bytes cannot hold the head, so this is reported as truncation and not as a size
  // mismatch.
  EXPECT_EQ(FenceIndex::decode(ByteView(bytes.data(), 7)).error().detail(),
            fill(t::kFenceTruncated, {"7"}));
}

TEST(FenceIndex, locate_windows) {
  FenceIndex f = fence_of({10, 20, 30}, 4);  // keys 0, 4, 8 of 10
  // A window is a half-open range of key numbers. locate is not given the stride, so the numbers
  // have to come from the entry offsets: 64 / 16 = 4 for key 20.
  auto w = FenceIndex::locate(f.entries, id16(5), 10);
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(w.end, 0u);  // below every entry: empty
  w = FenceIndex::locate(f.entries, id16(20), 10);
  EXPECT_EQ(w.start, 4u);
  EXPECT_EQ(w.end, 8u);
  // 25 lies between the entries 20 and 30, so it falls in the same window as 20 itself; whether
  // the key exists is left to the search within the window.
  w = FenceIndex::locate(f.entries, id16(25), 10);
  EXPECT_EQ(w.start, 4u);
  EXPECT_EQ(w.end, 8u);
  w = FenceIndex::locate(f.entries, id16(99), 10);
  EXPECT_EQ(w.start, 8u);
  // The last window stops at the key count 10, not at 8 + 4 = 12.
  EXPECT_EQ(w.end, 10u);
  // Without entries nothing can be ruled out, so the window is the whole key range, unlike the
  // empty window for a key below the first entry.
  w = FenceIndex::locate({}, id16(99), 10);
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(w.end, 10u);
}

// Kinds are numbered from 1 in the order of the spans. Keep to seven spans at most: an eighth
// would get kind 8, which the directory and the identity root leave out.
std::vector<SectionRecord> table_of(std::initializer_list<std::pair<uint64_t, uint64_t>> spans) {
  std::vector<SectionRecord> out;
  uint16_t kind = 1;
  for (auto [o, l] : spans) {
    SectionRecord r;
    r.kind = kind++;
    r.offset = o;
    r.length = l;
    out.push_back(r);
  }
  return out;
}

TEST(PageChecksumDirectory, page_counts_and_round_trip) {
  // The first section is one byte longer than a page, so it needs two checksums, the second over a
  // single byte.
  std::vector<uint8_t> object(64 + 4097 + 10, 0);
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 7);
  // The empty section shares offset 4161 with the one after it and gets an entry without
  // checksums.
  auto table = table_of({{64, 4097}, {4161, 0}, {4161, 10}});
  auto d = PageChecksumDirectory::compute(object, table, 4096);
  ASSERT_EQ(d.sections.size(), 3u);
  EXPECT_EQ(d.sections[0].checksums.size(), 2u);
  EXPECT_EQ(d.sections[1].checksums.size(), 0u);
  // The last page is hashed at its real length, without padding. Pages are counted from the
  // section's start, so this one begins at 64 + 4096.
  EXPECT_EQ(d.sections[0].checksums[1], xxh3_64(ByteView(object.data() + 64 + 4096, 1)));
  std::vector<uint8_t> bytes;
  d.encode(bytes);
  auto back = PageChecksumDirectory::decode(bytes, table);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->page_size, 4096u);
  EXPECT_EQ(back->sections[2].checksums, d.sections[2].checksums);
  // find must match offset and length together, since two sections here start at 4161.
  EXPECT_NE(back->find(4161, 10), nullptr);
  EXPECT_EQ(back->find(4161, 11), nullptr);
}

TEST(PageChecksumDirectory, refuses_mismatches_with_the_table) {
  std::vector<uint8_t> object(300, 1);
  auto table = table_of({{64, 100}, {164, 50}});
  auto d = PageChecksumDirectory::compute(object, table, 4096);
  auto encode = [](const PageChecksumDirectory& dir) {
    std::vector<uint8_t> b;
    dir.encode(b);
    return b;
  };
  auto detail = [&](const std::vector<uint8_t>& b, const std::vector<SectionRecord>& tb) {
    auto r = PageChecksumDirectory::decode(b, tb);
    EXPECT_FALSE(r.has_value());
    // Returns an empty text if decoding succeeded, so the test fails in the comparison and error()
    // is not called on a value.
    return r ? std::string() : r.error().detail();
  };
  {
    auto bad = d;
    // 3000 is under the lower bound of 4096, and 2097152 is twice the upper bound of 1048576.
    bad.page_size = 3000;
    EXPECT_EQ(detail(encode(bad), table), fill(t::kDirPageSize, {"3000", "4096", "1048576"}));
    bad.page_size = 2097152;
    EXPECT_EQ(detail(encode(bad), table), fill(t::kDirPageSize, {"2097152", "4096", "1048576"}));
  }
  {
    // One more section than the footer lists.
    auto more = table;
    more.push_back(table[1]);
    // Kind 5 is counted as an ordinary section, unlike kind 8 at the end of this test.
    more.back().kind = 5;
    EXPECT_EQ(detail(encode(d), more), fill(t::kDirSectionCount, {"2", "3"}));
  }
  {
    // The right number in another order.
    auto swapped = d;
    // The first directory entry now names 164 to 214, while the first table record, kind 0001,
    // spans 64 to 164. Matching goes by position, so the equal count does not help.
    std::swap(swapped.sections[0], swapped.sections[1]);
    EXPECT_EQ(detail(encode(swapped), table),
              fill(t::kDirTarget, {"164", "214", "0001", "64", "164"}));
  }
  {
    auto b = encode(d);
    b.push_back(0);
    EXPECT_EQ(detail(b, table), fill(t::kDirTrailing, {"1"}));
    // Drops the extra byte and the last 8-byte checksum.
    b.resize(b.size() - 9);
    EXPECT_EQ(detail(b, table), t::kDirValuesTruncated);
    // The bytes are still cut short here, so getting the magic error shows that the magic is
    // checked before the values.
    b[0] = 'X';
    EXPECT_EQ(detail(b, table), t::kDirMagic);
    EXPECT_EQ(detail(std::vector<uint8_t>(15, 0), table), t::kDirHeaderTruncated);
  }
  {
    auto wrong = d;
    // 100 bytes fill one page of 4096, so a second checksum is one too many.
    wrong.sections[0].checksums.push_back(0);
    EXPECT_EQ(detail(encode(wrong), table),
              fill(t::kDirPageCount, {"2", "0001", "100", "4096", "1"}));
  }
  // Records of kind 8 in the table are skipped when matching.
  auto with_dir = table;
  // The directory has two entries against three table records; decoding succeeds only if the
  // record of kind 8 is not counted.
  SectionRecord dir;
  dir.kind = 8;
  dir.offset = 214;
  dir.length = 40;
  with_dir.push_back(dir);
  EXPECT_TRUE(PageChecksumDirectory::decode(encode(d), with_dir).has_value());
}

TEST(PageChecksumSlot, second_install_fails_and_keeps_the_first) {
  PageChecksumSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  PageChecksumDirectory a;
  a.page_size = 4096;
  ASSERT_TRUE(install_page_checksum_directory(slot, a).has_value());
  PageChecksumDirectory b;
  b.page_size = 8192;
  auto e = install_page_checksum_directory(slot, b);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), t::kDirInstalledTwice);
  EXPECT_EQ(slot.get()->page_size, 4096u);
  // Concurrent installers: exactly one wins.
  PageChecksumSlot race;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Threads only count their successes, and the count is read after the joins. A slot that
      // tested and stored in two separate steps could let two installers through.
      if (race.install(PageChecksumDirectory{}).has_value()) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(IdentityBinding, verifies_header_table_and_path) {
  std::vector<uint8_t> header;
  EdgeSstHeader::make("T", "_", "_", 0).encode(header);
  auto table = table_of({{64, 10}, {74, 20}});
  SectionRecord dir;
  dir.kind = 8;
  dir.offset = 200;
  table.push_back(dir);
  // A fresh id on each run; a second now_v7 call below gives a different one to compare with.
  const Uuid id = Uuid::now_v7();
  auto b = IdentityBinding::compute(id, header, table);
  ASSERT_TRUE(b.has_value());
  std::vector<uint8_t> bytes;
  b->encode(bytes);
  ASSERT_EQ(bytes.size(), 40u);
  auto d = IdentityBinding::decode(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->uuid, id);
  // With nullopt the path's id is not compared, and only the header and the section table are
  // verified.
  EXPECT_TRUE(IdentityBinding::verify(*d, header, table, std::nullopt).has_value());
  EXPECT_TRUE(IdentityBinding::verify(*d, header, table, id).has_value());
  EXPECT_EQ(IdentityBinding::verify(*d, header, table, Uuid::now_v7()).error().detail(),
            t::kBindingPath);
  auto other_header = header;
  // One flipped bit is enough to change the header hash.
  other_header[20] ^= 1;
  EXPECT_EQ(IdentityBinding::verify(*d, other_header, table, std::nullopt).error().detail(),
            t::kBindingHeader);
  auto other_table = table;
  // The record's own checksum field enters the root, so the binding covers what the sections hold
  // as well as where they lie.
  other_table[1].xxh3 = 1;
  EXPECT_EQ(IdentityBinding::verify(*d, header, other_table, std::nullopt).error().detail(),
            t::kBindingRoot);
  // Records of kinds 8 and 9 do not enter the root, whatever they hold.
  auto more = table;
  more[2].offset = 999;
  EXPECT_TRUE(IdentityBinding::verify(*d, header, more, std::nullopt).has_value());
  // A root computed with the directory record included does not verify.
  IdentityBinding wrong = *d;
  // Hashes the encodings of all three records, including kind 8, so that this record is what
  // separates the result from the proper root.
  Xxh3Hasher h;
  for (const auto& r : table) {
    std::vector<uint8_t> enc;
    ASSERT_TRUE(r.encode(enc).has_value());
    h.update(enc);
  }
  wrong.section_root = h.digest();
  EXPECT_EQ(IdentityBinding::verify(wrong, header, table, std::nullopt).error().detail(),
            t::kBindingRoot);
  bytes.push_back(0);
  EXPECT_EQ(IdentityBinding::decode(bytes).error().detail(), fill(t::kBindingLength, {"41", "40"}));
  // Restores the length of 40 so that the damaged magic is what gets reported.
  bytes.pop_back();
  bytes[0] = 'X';
  EXPECT_EQ(IdentityBinding::decode(bytes).error().detail(), t::kBindingMagicMismatch);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
