// One zstd-compressed block of a search segment, written to an output file
// and read back from the bytes of its range, checked by CRC-32 of the stored
// bytes and the nonzero XXH3-64 digest of the raw ones. One routine serves
// every segment family; each passes its message prefix and length limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/storage_error.h"

namespace tavrin {

struct ZstdBlockLimits {
  std::string_view format;  // message prefix: "vector v6", "text v4"
  uint64_t max_raw_len;
  uint64_t max_stored_len;
  bool raw_digest = true;  // false: the reference carries no digest (0), none is checked
};

inline constexpr ZstdBlockLimits kVectorV6BlockLimits = {"vector v6", uint64_t{512} << 20,
                                                         uint64_t{512} << 20};
inline constexpr ZstdBlockLimits kTextV3BlockLimits = {"text v3", uint64_t{256} << 20,
                                                       uint64_t{64} << 20, false};

// One block compressed onto the end of `out` as its raw bytes are fed, so a
// block never has to be whole in memory; write_zstd_block is this fed in one
// piece. `out` must outlive the stream, and nothing else may append to it
// before finish(). Encoder failures: "{format} {label} compression failed:
// {}". The lengths are not held against the limits here: the caller checks
// them, with the messages of its format.
class ZstdBlockStream {
 public:
  struct Block {
    uint64_t offset = 0;
    uint64_t stored_len = 0;
    uint64_t raw_len = 0;
    uint32_t crc32 = 0;   // of the stored bytes
    uint64_t digest = 0;  // xxh3_nonzero of the raw bytes; 0 without limits.raw_digest
  };

  // `raw_len`, when known, is written into the frame header and must then be
  // exactly the number of bytes fed.
  static StorageResult<ZstdBlockStream> start(ScratchFile& out, int level, std::string_view label,
                                              const ZstdBlockLimits& limits,
                                              std::optional<uint64_t> raw_len);
  StorageResult<void> write(ByteView raw);
  StorageResult<Block> finish();

  ZstdBlockStream(ZstdBlockStream&&) noexcept;
  ZstdBlockStream& operator=(ZstdBlockStream&&) noexcept;
  ~ZstdBlockStream();

 private:
  struct State;
  explicit ZstdBlockStream(std::unique_ptr<State> state);
  StorageResult<void> pump(ByteView raw, bool end);
  std::unique_ptr<State> s_;
};

// Appends one block at the end of `out`; `label` names the block kind in
// messages ("vector page"). An empty buffer is refused and nothing written.
StorageResult<SearchBlockRef> write_zstd_block(ScratchFile& out, ByteView raw, int level,
                                               std::string_view label,
                                               const ZstdBlockLimits& limits);

// Why a bounded decompression failed: no decoder could be made, or the
// decoder's text for a bad frame.
struct ZstdDecodeFailure {
  bool no_decoder = false;
  std::string text;
};

// Decompresses the zstd frame `stored` into a buffer of `raw_len` + 1 bytes
// at most, so that content longer than declared shows as a result of that
// size; never larger than the frames' own headers say they can produce (a
// forged `raw_len` sizes nothing).
// Every block reader decompresses through it and checks the size itself.
Result<std::vector<uint8_t>, ZstdDecodeFailure> zstd_decompress_bounded(ByteView stored,
                                                                        uint64_t raw_len);

// The raw bytes of the block `ref`, from the `stored` bytes fetched for it.
StorageResult<std::vector<uint8_t>> read_checked_zstd_block(ByteView stored,
                                                            const SearchBlockRef& ref,
                                                            std::string_view label,
                                                            const ZstdBlockLimits& limits);

}  // namespace tavrin
