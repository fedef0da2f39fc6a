#include "storage/sst/search_delta/zstd_block.h"

#include <zstd.h>

#include <memory>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

StorageError block_fault(const ZstdBlockLimits& limits, std::string_view label,
                         std::string_view rest) {
  std::string m(limits.format);
  m += ' ';
  m += label;
  m += ' ';
  m += rest;
  return StorageError::invariant(m);
}

StorageError length_mismatch(const ZstdBlockLimits& limits, std::string_view label, uint64_t got,
                             uint64_t expected) {
  return block_fault(limits, label,
                     fill("range returned {} bytes, expected {}", {dec(got), dec(expected)}));
}

}  // namespace

StorageResult<SearchBlockRef> write_zstd_block(ScratchFile& out, ByteView raw, int level,
                                               std::string_view label,
                                               const ZstdBlockLimits& limits) {
  if (raw.size() == 0 || raw.size() > limits.max_raw_len) {
    return std::unexpected(block_fault(limits, label, "raw length is invalid"));
  }
  std::vector<uint8_t> stored(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) {
    return std::unexpected(
        block_fault(limits, label, fill("compression failed: {}", {ZSTD_getErrorName(n)})));
  }
  if (n == 0 || n > limits.max_stored_len) {
    return std::unexpected(block_fault(limits, label, "compressed length is invalid"));
  }
  stored.resize(n);
  SearchBlockRef ref;
  ref.offset = out.length();
  TRY(out.append(ByteView(stored.data(), stored.size())));
  ref.stored_len = static_cast<uint32_t>(n);
  ref.raw_len = static_cast<uint32_t>(raw.size());
  ref.crc32 = crc32(ByteView(stored.data(), stored.size()));
  ref.digest = xxh3_nonzero(raw);
  return ref;
}

StorageResult<std::vector<uint8_t>> read_checked_zstd_block(ByteView stored,
                                                            const SearchBlockRef& ref,
                                                            std::string_view label,
                                                            const ZstdBlockLimits& limits) {
  if (stored.size() != ref.stored_len) {
    return std::unexpected(length_mismatch(limits, label, stored.size(), ref.stored_len));
  }
  if (crc32(stored) != ref.crc32) {
    return std::unexpected(block_fault(limits, label, "compressed checksum mismatch"));
  }
  if (ref.raw_len == 0 || ref.raw_len > limits.max_raw_len) {
    return std::unexpected(block_fault(limits, label, "raw length is invalid"));
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) {
    return std::unexpected(block_fault(limits, label, "decoder failed: out of memory"));
  }
  // One byte of room past the expected length, so longer content shows.
  std::vector<uint8_t> raw(static_cast<size_t>(ref.raw_len) + 1);
  const size_t n =
      ZSTD_decompressDCtx(dctx.get(), raw.data(), raw.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) {
    return std::unexpected(
        block_fault(limits, label, fill("decode failed: {}", {ZSTD_getErrorName(n)})));
  }
  if (n != ref.raw_len) return std::unexpected(length_mismatch(limits, label, n, ref.raw_len));
  raw.resize(n);
  if (xxh3_nonzero(ByteView(raw.data(), raw.size())) != ref.digest) {
    return std::unexpected(block_fault(limits, label, "raw checksum mismatch"));
  }
  return raw;
}

}  // namespace tavrin
