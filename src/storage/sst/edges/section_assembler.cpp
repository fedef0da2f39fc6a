/*
 * Builds one section at a time at the end of a body spool and works out its record: offset,
 * length, an xxh3 per checksum page and one over the whole. Bytes gather in a fixed buffer that
 * flush() hashes, shows to the observer and writes. Call begin(), then either the appends or one
 * adopt_written(), then end(), which flushes the tail and hands the section out.
 */
#include "storage/sst/edges/section_assembler.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/writer.h"

namespace tavrin {

namespace {

// Bytes buffered per write to the body: whole checksum pages, so that the
// body takes few large writes.
constexpr size_t kAssemblyPages = 16;

}  // namespace

SectionAssembler::SectionAssembler(EdgeSpool& body)
    : body_(body), buf_(kAssemblyPages * kEdgeChecksumPageSize) {}

// Skips the buffer, hashes and length, so it belongs outside begin() and end(): the open section's
// offset is already fixed.
StorageResult<void> SectionAssembler::append_raw(ByteView bytes) { return body_.write_all(bytes); }

void SectionAssembler::begin(SectionKind kind, uint8_t codec, std::string name, Observer observe) {
  open_ = AssembledSection{};
  open_.record.name = std::move(name);
  open_.record.offset = body_.length();
  open_.record.kind = static_cast<uint16_t>(kind);
  open_.record.codec = codec;
  whole_ = Xxh3Hasher();
  observe_ = std::move(observe);
  filled_ = 0;
}

StorageResult<void> SectionAssembler::append(ByteView bytes) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), buf_.size() - filled_);
    std::memcpy(buf_.data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes = ByteView(bytes.data() + n, bytes.size() - n);
    // The buffer holds whole pages, so flushing only when full keeps every page but the section's
    // last at full size.
    if (filled_ == buf_.size()) TRY(flush());
  }
  return {};
}

StorageResult<void> SectionAssembler::append_part(const SpoolPart& part) {
  if (part.in_memory()) return append(ByteView(part.bytes().data(), part.bytes().size()));
  for (uint64_t at = 0; at < part.length();) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(buf_.size() - filled_, part.length() - at));
    TRY(part.read_at(at, buf_.data() + filled_, n));
    filled_ += n;
    at += n;
    if (filled_ == buf_.size()) TRY(flush());
  }
  return {};
}

StorageResult<void> SectionAssembler::adopt_written(uint64_t offset) {
  // The loop below overwrites the buffer and takes everything from `offset` to the body's end, so
  // nothing may be pending or counted yet.
  if (filled_ != 0 || open_.record.length != 0 || offset > body_.length()) {
    return std::unexpected(StorageError::invariant(std::string(edge_text::kAsmInPlace)));
  }
  open_.record.offset = offset;
  for (uint64_t at = offset; at < body_.length();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf_.size(), body_.length() - at));
    TRY(body_.read_at(at, buf_.data(), n));
    filled_ = n;
    at += n;
    // Hash only: writing would append the bytes again, and the body's end would keep moving ahead
    // of `at`.
    TRY(flush(/*write=*/false));
  }
  return {};
}

StorageResult<void> SectionAssembler::flush(bool write) {
  const ByteView held(buf_.data(), filled_);
  // Two and a half pages held give three checksums, the last over the half page; an empty buffer
  // gives none.
  for (size_t at = 0; at < held.size(); at += kEdgeChecksumPageSize) {
    const ByteView page(held.data() + at,
                        std::min<size_t>(kEdgeChecksumPageSize, held.size() - at));
    open_.page_checksums.push_back(xxh3_64(page));
    whole_.update(page);
  }
  if (observe_ && !held.empty()) observe_(held);
  if (write) TRY(body_.write_all(held));
  open_.record.length += held.size();
  filled_ = 0;
  return {};
}

StorageResult<AssembledSection> SectionAssembler::end() {
  TRY(flush());
  if (open_.page_checksums.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(StorageError::invariant(std::string(edge_text::kWPageCount)));
  }
  open_.record.xxh3 = whole_.digest();
  observe_ = nullptr;
  return std::move(open_);
}

}  // namespace tavrin
