/*
 * Compresses blocks onto the end of a scratch file and turns stored bytes back into checked raw
 * ones. Writing goes from start through write to finish, all feeding pump, which appends each
 * compressed chunk and keeps the CRC and stored length in step with it; write_zstd_block wraps
 * that path with length limits. Reading checks the stored bytes first, then decompresses into a
 * bounded buffer, then checks the raw bytes. Both directions build their error texts from the same
 * prefix and label.
 */
#include "storage/sst/search_delta/zstd_block.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// Joins prefix, label and rest with single spaces, as in "vector v6 vector page raw length is
// invalid".
StorageError block_fault(const ZstdBlockLimits& limits, std::string_view label,
                         std::string_view rest) {
  std::string m(limits.format);
  m += ' ';
  m += label;
  m += ' ';
  m += rest;
  return StorageError::invariant(m);
}

// Serves both lengths of a block: the stored bytes handed in and the raw bytes that came out.
StorageError length_mismatch(const ZstdBlockLimits& limits, std::string_view label, uint64_t got,
                             uint64_t expected) {
  return block_fault(limits, label,
                     fill("range returned {} bytes, expected {}", {dec(got), dec(expected)}));
}

// The most content the frames of `stored` can produce, from their headers
// and block headers alone: a raw or RLE block its stated size, a compressed
// block at most its frame's block size limit, a frame at most its declared
// content size. 0 for bytes that are not a sequence of whole frames (they
// fail to decompress anyway).
uint64_t frames_content_bound(ByteView stored) {
  const uint8_t* p = stored.data();
  const size_t size = stored.size();
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < size) {
    ZSTD_frameHeader h;
    // Zero is the only success: other results are an error or the number of bytes a complete
    // header would need.
    if (ZSTD_getFrameHeader(&h, p + pos, size - pos) != 0) return 0;
    if (h.frameType == ZSTD_skippableFrame) {
      if (h.frameContentSize > size - pos - h.headerSize) return 0;
      pos += h.headerSize + h.frameContentSize;
      continue;
    }
    pos += h.headerSize;
    uint64_t frame = 0;
    for (bool last = false; !last;) {
      if (size - pos < 3) return 0;
      // Three little-endian bytes: bit 0 marks the last block, bits 1 and 2 give the type, the
      // other 21 bits the size. Bytes 23 00 00 in hex are 35, so last is 1, type is 1 (RLE) and
      // block is 4: one stored byte that expands to four.
      const uint32_t header = p[pos] | (p[pos + 1] << 8) | (uint32_t{p[pos + 2]} << 16);
      pos += 3;
      last = header & 1;
      const uint32_t type = (header >> 1) & 3;
      const uint32_t block = header >> 3;
      const uint64_t stored_len = type == 1 ? 1 : block;
      // Type 3 is reserved in the format. Checking the length before advancing keeps pos within
      // size, so the subtractions size - pos cannot wrap.
      if (type == 3 || stored_len > size - pos) return 0;
      pos += stored_len;
      // A compressed block's header gives only its stored size, so its output is counted at the
      // largest a block may reach.
      frame += type == 2 ? std::min<uint64_t>(h.blockSizeMax, ZSTD_BLOCKSIZE_MAX) : block;
    }
    // The optional content checksum follows the last block and produces no output, but must be
    // stepped over to reach the next frame.
    if (h.checksumFlag) {
      if (size - pos < 4) return 0;
      pos += 4;
    }
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      frame = std::min<uint64_t>(frame, h.frameContentSize);
    }
    total += frame;  // at most 2^17 per 3 stored bytes: no overflow
  }
  return total;
}

}  // namespace

Result<std::vector<uint8_t>, ZstdDecodeFailure> zstd_decompress_bounded(ByteView stored,
                                                                        uint64_t raw_len) {
  // One decoder per thread: making one costs more than decoding a small block,
  // and each call starts a fresh frame on it.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(nullptr, ZSTD_freeDCtx);
  if (!dctx) dctx.reset(ZSTD_createDCtx());
  // True marks a decoder that could not be made, which read_checked_zstd_block words differently
  // from a bad frame.
  if (!dctx) return std::unexpected(ZstdDecodeFailure{true, "out of memory"});
  // Sized by what the frames can actually produce, not by the length the
  // block's reference declares: a forged length costs nothing.
  std::vector<uint8_t> raw(static_cast<size_t>(std::min(raw_len, frames_content_bound(stored))) +
                           1);
  const size_t n =
      ZSTD_decompressDCtx(dctx.get(), raw.data(), raw.size(), stored.data(), stored.size());
  // n is either a byte count or an encoded error, so it must be tested before it is used as a
  // size.
  if (ZSTD_isError(n)) return std::unexpected(ZstdDecodeFailure{false, ZSTD_getErrorName(n)});
  raw.resize(n);
  return raw;
}

// Kept behind a pointer, so moving a stream leaves the encoder, buffer and running checksums where
// they are, and the public header needs no zstd types.
struct ZstdBlockStream::State {
  ScratchFile* out = nullptr;
  std::string label;
  ZstdBlockLimits limits;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx{nullptr, ZSTD_freeCCtx};
  std::vector<uint8_t> buffer;  // one output chunk
  Block block;
  Crc32 crc;
  Xxh3Hasher raw_hash;
};

ZstdBlockStream::ZstdBlockStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
ZstdBlockStream::ZstdBlockStream(ZstdBlockStream&&) noexcept = default;
ZstdBlockStream& ZstdBlockStream::operator=(ZstdBlockStream&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
ZstdBlockStream::~ZstdBlockStream() = default;

StorageResult<ZstdBlockStream> ZstdBlockStream::start(ScratchFile& out, int level,
                                                      std::string_view label,
                                                      const ZstdBlockLimits& limits,
                                                      std::optional<uint64_t> raw_len) {
  auto s = std::make_unique<State>();
  s->out = &out;
  s->label = std::string(label);
  s->limits = limits;
  s->cctx.reset(ZSTD_createCCtx());
  auto failed = [&](std::string_view why) {
    return std::unexpected(block_fault(limits, label, fill("compression failed: {}", {why})));
  };
  if (!s->cctx) return failed("out of memory");
  size_t rc = ZSTD_CCtx_setParameter(s->cctx.get(), ZSTD_c_compressionLevel, level);
  // With a pledged size the encoder itself reports an error if the bytes fed by the end of the
  // frame differ from it.
  if (!ZSTD_isError(rc) && raw_len) rc = ZSTD_CCtx_setPledgedSrcSize(s->cctx.get(), *raw_len);
  if (ZSTD_isError(rc)) return failed(ZSTD_getErrorName(rc));
  s->buffer.resize(32 * 1024);
  // Taken before any output is appended, so it is the position of the block's first stored byte.
  s->block.offset = out.length();
  return ZstdBlockStream(std::move(s));
}

// Runs the encoder until this call's work is done, emptying the buffer into the file after each
// round. Without end, that means all input was taken; the encoder may still hold output back, so
// stored_len and the CRC are final only after the closing call. With end, it means the encoder
// reports nothing left to flush: 80,000 bytes still to come leave as 32,768, 32,768 and 14,464.
StorageResult<void> ZstdBlockStream::pump(ByteView raw, bool end) {
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{s_->buffer.data(), s_->buffer.size(), 0};
    const size_t left =
        ZSTD_compressStream2(s_->cctx.get(), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) {
      return std::unexpected(block_fault(
          s_->limits, s_->label, fill("compression failed: {}", {ZSTD_getErrorName(left)})));
    }
    if (o.pos > 0) {
      const ByteView chunk(s_->buffer.data(), o.pos);
      TRY(s_->out->append(chunk));
      s_->crc.update(chunk);
      s_->block.stored_len += o.pos;
    }
    // The two modes need different tests: at the end the input is empty, so in.pos == in.size
    // would hold at once and cut the frame short.
    const bool done = end ? left == 0 : in.pos == in.size;
    if (done) return {};
  }
}

StorageResult<void> ZstdBlockStream::write(ByteView raw) {
  if (raw.size() == 0) return {};
  s_->block.raw_len += raw.size();
  if (s_->limits.raw_digest) s_->raw_hash.update(raw);
  return pump(raw, false);
}

StorageResult<ZstdBlockStream::Block> ZstdBlockStream::finish() {
  // Must come before the CRC is read, since closing the frame appends more stored bytes.
  TRY(pump(ByteView(), true));
  s_->block.crc32 = s_->crc.value();
  // A computed digest is never zero, which leaves 0 free to mean that the format carries none.
  s_->block.digest = s_->limits.raw_digest ? s_->raw_hash.nonzero_digest() : 0;
  return s_->block;
}

StorageResult<SearchBlockRef> write_zstd_block(ScratchFile& out, ByteView raw, int level,
                                               std::string_view label,
                                               const ZstdBlockLimits& limits) {
  // Checked before the stream starts, so a refused buffer leaves the file untouched.
  if (raw.size() == 0 || raw.size() > limits.max_raw_len) {
    return std::unexpected(block_fault(limits, label, "raw length is invalid"));
  }
  TRY_ASSIGN(auto stream, ZstdBlockStream::start(out, level, label, limits, raw.size()));
  TRY(stream.write(raw));
  TRY_ASSIGN(const auto block, stream.finish());
  // The stored length is known only once the frame is closed, so a block refused here has already
  // been appended to the file.
  if (block.stored_len == 0 || block.stored_len > limits.max_stored_len) {
    return std::unexpected(block_fault(limits, label, "compressed length is invalid"));
  }
  SearchBlockRef ref;
  ref.offset = block.offset;
  // These casts rely on limits that fit 32 bits, as the 512 MiB of vector v6 does.
  ref.stored_len = static_cast<uint32_t>(block.stored_len);
  ref.raw_len = static_cast<uint32_t>(block.raw_len);
  ref.crc32 = block.crc32;
  ref.digest = block.digest;
  return ref;
}

StorageResult<std::vector<uint8_t>> read_checked_zstd_block(ByteView stored,
                                                            const SearchBlockRef& ref,
                                                            std::string_view label,
                                                            const ZstdBlockLimits& limits) {
  // The order matters: length and CRC are settled before the decoder sees the bytes, and raw_len
  // is held to its limit before it helps size a buffer.
  if (stored.size() != ref.stored_len) {
    return std::unexpected(length_mismatch(limits, label, stored.size(), ref.stored_len));
  }
  if (crc32(stored) != ref.crc32) {
    return std::unexpected(block_fault(limits, label, "compressed checksum mismatch"));
  }
  if (ref.raw_len == 0 || ref.raw_len > limits.max_raw_len) {
    return std::unexpected(block_fault(limits, label, "raw length is invalid"));
  }
  auto raw = zstd_decompress_bounded(stored, ref.raw_len);
  if (!raw) {
    const auto& e = raw.error();
    return std::unexpected(block_fault(
        limits, label, fill(e.no_decoder ? "decoder failed: {}" : "decode failed: {}", {e.text})));
  }
  const uint64_t n = raw->size();
  // The spare byte in the decode buffer shows here: for a raw_len of 100, a frame yielding 101
  // bytes comes back as 101 and is refused instead of passing as a full block.
  if (n != ref.raw_len) return std::unexpected(length_mismatch(limits, label, n, ref.raw_len));
  if (limits.raw_digest && xxh3_nonzero(ByteView(raw->data(), raw->size())) != ref.digest) {
    return std::unexpected(block_fault(limits, label, "raw checksum mismatch"));
  }
  return std::move(*raw);
}

}  // namespace tavrin
