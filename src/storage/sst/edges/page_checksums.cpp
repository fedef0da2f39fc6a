/*
 * Builds, parses and looks up the directory of XXH3-64 page checksums that lets part of a section
 * be verified on its own. A writer either hashes an in-memory object or supplies ready entries,
 * and both end in one streaming encoder. A reader decodes the bytes against the footer's section
 * table and then installs the result in a slot. Decoding checks sizes before it allocates or reads
 * by them, so the directory it returns agrees with the table in order, ranges and page counts.
 */
#include "storage/sst/edges/page_checksums.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

namespace {

// Serves the error texts of decode(): an end past the 64-bit range is shown as the maximum instead
// of wrapping to a small number.
uint64_t saturating_end(uint64_t offset, uint64_t length) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return length > max - offset ? max : offset + length;
}

// Testing the remainder avoids the wrap that a + b - 1 could have; b must not be zero.
// ceil_div(10, 4) is 2 + 1 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

StorageResult<PageChecksumDirectory> PageChecksumDirectory::decode(
    ByteView bytes, const std::vector<SectionRecord>& table) {
  using namespace edge_text;
  auto bad = [](std::string m) { return std::unexpected(edge_corrupted(std::move(m))); };
  if (bytes.size() > kPageChecksumDirectoryMaxBytes) {
    return bad(
        fill(kDirLength, {dec(uint64_t{bytes.size()}), dec(kPageChecksumDirectoryMaxBytes)}));
  }
  // The header is 8 + 4 + 4 = 16 bytes, so past this check the magic comparison and the two u32
  // reads cannot run short.
  if (bytes.size() <= 15) return bad(std::string(kDirHeaderTruncated));
  if (std::memcmp(bytes.data(), kPageChecksumMagic.data(), 8) != 0) {
    return bad(std::string(kDirMagic));
  }
  BinaryReader r(bytes.subview(8, bytes.size() - 8));
  PageChecksumDirectory d;
  d.page_size = *r.u32();
  const uint32_t m = *r.u32();
  // Has to pass before ceil_div divides by the page size: zero has no single set bit and is
  // rejected here.
  if (!std::has_single_bit(d.page_size) || d.page_size < kMinChecksumPageSize ||
      d.page_size > kMaxChecksumPageSize) {
    return bad(fill(kDirPageSize,
                    {dec(d.page_size), dec(kMinChecksumPageSize), dec(kMaxChecksumPageSize)}));
  }
  uint64_t covered = 0;
  for (const auto& s : table) {
    if (s.kind != static_cast<uint16_t>(SectionKind::PageChecksums)) ++covered;
  }
  if (m != covered) return bad(fill(kDirSectionCount, {dec(m), dec(covered)}));
  // A record takes at least 20 bytes, so this bounds m by the bytes present before reserve()
  // allocates. The product is 64-bit and cannot wrap for a 32-bit m.
  if (bytes.size() < 16 + uint64_t{20} * m) return bad(std::string(kDirCannotContain));
  d.sections.reserve(m);
  for (const auto& s : table) {
    if (s.kind == static_cast<uint16_t>(SectionKind::PageChecksums)) continue;
    if (r.remaining() < 20) return bad(std::string(kDirRecordTruncated));
    PageChecksumSection e;
    e.offset = *r.u64();
    e.length = *r.u64();
    const uint32_t c = *r.u32();
    e.kind = s.kind;
    if (e.offset != s.offset || e.length != s.length) {
      return bad(fill(kDirTarget, {dec(e.offset), dec(saturating_end(e.offset, e.length)),
                                   hex_digits(s.kind, 4), dec(s.offset),
                                   dec(saturating_end(s.offset, s.length))}));
    }
    const uint64_t expected = ceil_div(s.length, d.page_size);
    if (c != expected) {
      return bad(fill(kDirPageCount, {dec(c), hex_digits(s.kind, 4), dec(s.length),
                                      dec(d.page_size), dec(expected)}));
    }
    // Checked before resize(), so a long section in the table cannot cause an allocation larger
    // than the input that backs it.
    if (r.remaining() < uint64_t{8} * c) return bad(std::string(kDirValuesTruncated));
    e.checksums.resize(c);
    for (auto& x : e.checksums) x = *r.u64();
    d.sections.push_back(std::move(e));
  }
  if (r.remaining() != 0) return bad(fill(kDirTrailing, {dec(uint64_t{r.remaining()})}));
  return d;
}

PageChecksumDirectory PageChecksumDirectory::compute(ByteView object,
                                                     const std::vector<SectionRecord>& table,
                                                     uint32_t page_size) {
  PageChecksumDirectory d;
  d.page_size = page_size;
  for (const auto& s : table) {
    if (s.kind == static_cast<uint16_t>(SectionKind::PageChecksums)) continue;
    PageChecksumSection e{s.offset, s.length, s.kind, {}};
    for (uint64_t p = 0; p < s.length; p += page_size) {
      // The last page may be short: 10000 bytes in 4096-byte pages hash as 4096, 4096 and 1808.
      const uint64_t n = std::min<uint64_t>(page_size, s.length - p);
      e.checksums.push_back(xxh3_64(object.subview(s.offset + p, n)));
    }
    d.sections.push_back(std::move(e));
  }
  return d;
}

// Must mirror the layout written by encode_page_checksum_directory. Two sections with 3 and 1
// checksums take 16 + 44 + 28 = 88 bytes. A sum past 64 bits stays at the maximum, so a limit
// check still sees it as too long.
uint64_t page_checksum_directory_length(std::span<const PageChecksumSection> sections) {
  uint64_t length = 16;
  for (const auto& s : sections) {
    const uint64_t entry = 20 + 8 * uint64_t{s.checksums.size()};
    length = entry > UINT64_MAX - length ? UINT64_MAX : length + entry;
  }
  return length;
}

StorageResult<void> encode_page_checksum_directory(
    uint32_t page_size, std::span<const PageChecksumSection> sections,
    const std::function<StorageResult<void>(ByteView)>& sink) {
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> buf;
  ByteVectorWriter w(buf);
  w.bytes(kPageChecksumMagic);
  w.u32(page_size);
  w.u32(static_cast<uint32_t>(sections.size()));
  for (const auto& s : sections) {
    w.u64(s.offset);
    w.u64(s.length);
    w.u32(static_cast<uint32_t>(s.checksums.size()));
    for (uint64_t c : s.checksums) w.u64(c);
    if (buf.size() >= kChunk) {
      // The view points into `buf`, which is cleared next, so the sink must finish with the bytes
      // before it returns. A sink error ends the encoding with a partial directory already handed
      // over.
      TRY(sink(ByteView(buf)));
      buf.clear();
    }
  }
  if (!buf.empty()) TRY(sink(ByteView(buf)));
  return {};
}

void PageChecksumDirectory::encode(std::vector<uint8_t>& out) const {
  // Appending to memory cannot fail.
  (void)encode_page_checksum_directory(
      page_size, sections, [&out](ByteView chunk) -> StorageResult<void> {
        out.insert(out.end(), chunk.data(), chunk.data() + chunk.size());
        return {};
      });
}

const PageChecksumSection* PageChecksumDirectory::find(uint64_t offset, uint64_t length) const {
  for (const auto& s : sections) {
    if (s.offset == offset && s.length == length) return &s;
  }
  return nullptr;
}

uint64_t PageChecksumDirectory::retained_bytes() const {
  uint64_t n = sizeof(*this) + sections.capacity() * sizeof(PageChecksumSection);
  for (const auto& s : sections) n += s.checksums.capacity() * 8;
  return n;
}

StorageResult<void> PageChecksumSlot::install(PageChecksumDirectory directory) {
  std::lock_guard lock(mutex_);
  if (owned_) return std::unexpected(StorageError::invariant(edge_text::kDirInstalledTwice));
  owned_ = std::make_unique<PageChecksumDirectory>(std::move(directory));
  // Published after `owned_` is filled; the release pairs with the acquire in get(), so a reader
  // that sees the pointer also sees the complete directory.
  ptr_.store(owned_.get(), std::memory_order_release);
  return {};
}

}  // namespace tavrin
