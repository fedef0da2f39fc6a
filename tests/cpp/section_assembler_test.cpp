/*
 * Checks that consecutive sections can be put into one body spool and described correctly. Between
 * begin and end a section takes its bytes as pieces, as a spool part, or by adopting bytes that
 * already stand in the body; end then yields a record with offset, length and digest, plus a
 * digest per page. The tests build the expected body in a plain vector alongside and compare it
 * with what the finished spool reads back, so both the descriptions and the stored bytes are
 * covered.
 */
#include "storage/sst/edges/section_assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/xxh3.h"
#include "storage/settings.h"
#include "storage/sst/edges/page_checksums.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// i * 31 alone repeats after 256 bytes. The i >> 16 term moves the values by one at each 64 KiB:
// with seed 0, byte 0 is 0 and byte 65536 is 1, so stretches that far apart differ and a mix-up
// between them shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 16));
  return out;
}

// Sections of every size that meets a checksum page or the assembler's
// write buffer (16 pages) at, just before or just after a boundary, fed as
// odd-sized pieces, as an in-memory part or as a spool file: each lands
// after the one before, with the checksums of its own pages counted from
// its own start, and the observer sees exactly its bytes.
TEST(SectionAssembler, sections_checksum_their_own_pages_wherever_they_fall) {
  constexpr size_t P = kEdgeChecksumPageSize;
  enum class Feed { Pieces, MemoryPart, FilePart };
  struct Case {
    size_t length;
    Feed feed;
  };
  const Case cases[] = {
      {0, Feed::Pieces},          {1, Feed::MemoryPart},          {P - 1, Feed::FilePart},
      {P, Feed::Pieces},          {P + 1, Feed::FilePart},        {16 * P, Feed::FilePart},
      {16 * P - 3, Feed::Pieces}, {16 * P + 5, Feed::MemoryPart}, {33 * P + 7, Feed::FilePart},
      {33 * P + 7, Feed::Pieces},
  };
  EdgeSpool body;
  SectionAssembler assembler(body);
  const std::vector<uint8_t> head = pattern(5, 99);
  // Five loose bytes outside a section push the first section off a page boundary, which separates
  // pages counted from the section's start from pages counted from the body's start.
  ASSERT_TRUE(assembler.append_raw(head).has_value());
  std::vector<uint8_t> want_body = head;
  std::vector<AssembledSection> got;
  std::vector<std::vector<uint8_t>> seen(std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    const std::vector<uint8_t> bytes = pattern(c.length, static_cast<uint8_t>(k));
    assembler.begin(SectionKind::Partners, 3, "s" + std::to_string(k),
                    [&seen, k](ByteView v) { seen[k].insert(seen[k].end(), v.begin(), v.end()); });
    if (c.feed == Feed::Pieces) {
      for (size_t at = 0; at < bytes.size();) {
        // Pieces are 1 to 3 * P bytes long, cut to what remains; the first is 1 byte, so the
        // second starts off a page boundary. For the zero-length case the loop does not run, and
        // the section is begun and ended without an append.
        const size_t n = std::min<size_t>(bytes.size() - at, 1 + (at * 7919) % (3 * P));
        ASSERT_TRUE(assembler.append(ByteView(bytes.data() + at, n)).has_value());
        at += n;
      }
    } else {
      std::optional<SpoolPart> part;
      if (c.feed == Feed::MemoryPart) {
        part = SpoolPart::from_bytes(SharedBytes::from_vector(bytes));
      } else {
        auto file = SpoolFile::create_anonymous(spool_dir());
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all(bytes).has_value());
        part = SpoolPart::from_file(std::move(*file), bytes.size());
      }
      ASSERT_TRUE(assembler.append_part(*part).has_value());
    }
    auto section = assembler.end();
    ASSERT_TRUE(section.has_value()) << section.error().to_string();
    // want_body does not yet hold this section. After the 5 loose bytes, the empty section and the
    // 1-byte one both start at 5, and the third at 6.
    EXPECT_EQ(section->record.offset, want_body.size());
    EXPECT_EQ(section->record.length, c.length);
    EXPECT_EQ(section->record.name, "s" + std::to_string(k));
    EXPECT_EQ(section->record.kind, static_cast<uint16_t>(SectionKind::Partners));
    EXPECT_EQ(section->record.codec, 3);
    EXPECT_EQ(section->record.xxh3, xxh3_64(ByteView(bytes)));
    std::vector<uint64_t> pages;
    // The last page may be short: P + 1 bytes give a digest over P bytes and one over 1 byte, and
    // an empty section gives none.
    for (size_t at = 0; at < bytes.size(); at += P) {
      pages.push_back(xxh3_64(ByteView(bytes.data() + at, std::min(P, bytes.size() - at))));
    }
    EXPECT_EQ(section->page_checksums, pages);
    EXPECT_EQ(seen[k], bytes);
    want_body.insert(want_body.end(), bytes.begin(), bytes.end());
  }
  const std::vector<uint8_t> tail = pattern(3, 7);
  ASSERT_TRUE(assembler.append_raw(tail).has_value());
  want_body.insert(want_body.end(), tail.begin(), tail.end());
  auto whole = body.finish();
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->in_memory());
  EXPECT_EQ(*whole->read_all(), want_body);
}

// A section grown in the body itself is read back for its checksums and
// not written again; the sections after it follow it. Taking in place a
// section that already holds bytes, or bytes that are not there, is refused.
TEST(SectionAssembler, a_section_written_in_place_is_checksummed_not_copied) {
  constexpr size_t P = kEdgeChecksumPageSize;
  EdgeSpool body;
  const std::vector<uint8_t> head = pattern(64, 1);
  const std::vector<uint8_t> grown = pattern(17 * P + 9, 2);
  ASSERT_TRUE(body.write_all(head).has_value());
  ASSERT_TRUE(body.write_all(grown).has_value());
  SectionAssembler assembler(body);
  std::vector<uint8_t> seen;
  assembler.begin(SectionKind::KeyIds, 0, {},
                  [&seen](ByteView v) { seen.insert(seen.end(), v.begin(), v.end()); });
  // Adoption runs from the given offset to the body's present end, here from 64 to 64 + 17 * P +
  // 9, which makes 17 full pages and a 9-byte one.
  ASSERT_TRUE(assembler.adopt_written(head.size()).has_value());
  auto first = assembler.end();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->record.offset, head.size());
  EXPECT_EQ(first->record.length, grown.size());
  EXPECT_EQ(first->record.xxh3, xxh3_64(ByteView(grown)));
  ASSERT_EQ(first->page_checksums.size(), 18u);
  EXPECT_EQ(first->page_checksums[17], xxh3_64(ByteView(grown.data() + 17 * P, 9)));
  EXPECT_EQ(seen, grown);
  const std::vector<uint8_t> next = pattern(5, 3);
  assembler.begin(SectionKind::Offsets, 0, {});
  ASSERT_TRUE(assembler.append(next).has_value());
  auto second = assembler.end();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->record.offset, head.size() + grown.size());
  std::vector<uint8_t> want = head;
  want.insert(want.end(), grown.begin(), grown.end());
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(*body.finish()->read_all(), want);

  EdgeSpool other;
  ASSERT_TRUE(other.write_all(head).has_value());
  SectionAssembler refusing(other);
  refusing.begin(SectionKind::KeyIds, 0, {});
  auto past = refusing.adopt_written(head.size() + 1);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), edge_text::kAsmInPlace);
  // The refusal leaves the section open and usable. Once it holds 5 bytes, adopting is refused
  // even from offset 0, which lies within the body.
  ASSERT_TRUE(refusing.append(next).has_value());
  auto holding = refusing.adopt_written(0);
  ASSERT_FALSE(holding.has_value());
  EXPECT_EQ(holding.error().message(), edge_text::kAsmInPlace);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
