// Partner blocks: the sorted, unique partners of one key in the partners
// section of an edge SST, with the varint they use, the decode cap, the
// membership search that allocates nothing and a cursor that walks a block of
// any size one partner at a time.
//
// Partner block:
//   size        field
//   varint      degree d (unsigned LEB128, 1..10 bytes)
//   1           tag: 1 = split, 16 = dense; anything else refused
//   ...         payload, the d partners in ascending order:
//     dense:    d x 16 raw id bytes
//     split:    d x (varint, 8 bytes): the varint is hi(j) - hi(j-1) mod 2^64
//               with hi(j) the id's first 8 bytes read little-endian and
//               hi(-1) = 0; the 8 bytes are the id's last 8 bytes as stored
//
// A writer chooses split when d <= the split degree limit (1024) and the
// split payload is strictly smaller than 16 x d; dense otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/env.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint8_t kSplitBlockTag = 1;
inline constexpr uint8_t kDenseBlockTag = 16;
inline constexpr uint64_t kDefaultMaxSplitDegree = 1024;
inline constexpr uint64_t kDefaultEdgeDecodeMaxBytes = 67108864;
inline constexpr uint64_t kMinEdgeDecodeMaxBytes = 16;
inline constexpr std::string_view kEnvEdgeDecodeMaxBytes = "TAVRIN_EDGE_DECODE_MAX_BYTES";
// The longest degree varint and the tag byte.
inline constexpr size_t kMaxPartnerBlockHead = 11;

struct Varint {
  uint64_t value = 0;
  size_t length = 0;
};

// Reads an unsigned LEB128 value at `pos`; over-long forms of small values
// are accepted. Invariant on truncation or a value past 64 bits.
StorageResult<Varint> read_varint(ByteView bytes, size_t pos);
// Shortest encoding: 1..10 bytes.
size_t varint_length(uint64_t v);
// Writes the shortest encoding at `out` (room for 10 bytes); returns its length.
size_t write_varint(uint8_t* out, uint64_t v);
void append_varint(std::vector<uint8_t>& out, uint64_t v);

// The first 8 bytes of an id as a little-endian u64 (the split "hi" half).
uint64_t split_hi(const uint8_t* id);

// Appends the block of `partners` (ascending, unique), split or dense as a
// writer chooses with `max_split_degree`. For in-memory builds and tests.
void encode_partner_block(std::span<const Id16> partners, uint64_t max_split_degree,
                          std::vector<uint8_t>& out);

struct DecodedPartnerBlock {
  std::vector<Id16> partners;
  // varint bytes + 1 + payload bytes, from the block offset.
  uint64_t consumed = 0;
};

// Decodes the block at `block_offset` of `section`. The degree must equal
// `expected_degree` when given; d x 16 bytes must not exceed `cap`.
// Invariant for truncation, overflow and the cap; Corrupted at "<edges>" for
// an unknown tag.
StorageResult<DecodedPartnerBlock> decode_partner_block(ByteView section, uint64_t block_offset,
                                                        std::optional<uint64_t> expected_degree,
                                                        uint64_t cap);
// The same, appending the partners to `out`; returns the bytes consumed.
// Nothing is appended on error.
StorageResult<uint64_t> decode_partner_block_into(ByteView section, uint64_t block_offset,
                                                  std::optional<uint64_t> expected_degree,
                                                  uint64_t cap, std::vector<Id16>& out);
// decode_partner_block with the cap of edge_decode_max_bytes().
StorageResult<DecodedPartnerBlock> decode_partner_block_capped(ByteView section,
                                                               uint64_t block_offset,
                                                               uint64_t expected_degree);

// TAVRIN_EDGE_DECODE_MAX_BYTES, read at every call: unset gives 64 MiB; set,
// it is trimmed, may begin with "+", and must be a decimal u64 of at least
// 16. Invariant quoting the variable otherwise.
StorageResult<uint64_t> edge_decode_max_bytes(const Env& env = process_env());
// The parse rule alone, for the raw value (nullopt = unset).
StorageResult<uint64_t> parse_edge_decode_max_bytes(const std::optional<std::string>& raw);

// Index of `partner` within the block that starts at `block[0]`, or nullopt.
// Allocates nothing: binary search in a dense block, a walk with early exit
// in a split block.
StorageResult<std::optional<uint64_t>> find_partner_in_block(ByteView block, const Id16& partner);

// Binary search of `id` over consecutive 16-byte ids in ascending order.
// Invariant when the length is not a multiple of 16.
StorageResult<std::optional<uint64_t>> search_key_ids(ByteView ids, const Id16& id);

// Walks one block in place, one partner at a time, without the decode cap:
// what it yields is bounded by the bytes of the block (every partner takes at
// least 9 of them), so merges and builds can stream keys of any degree. The
// viewed bytes must outlive the cursor.
class PartnerBlockCursor {
 public:
  // Reads the degree and tag at `block_offset`; checks `expected_degree` when
  // given and that the payload's minimum size is present. Errors as
  // decode_partner_block.
  static StorageResult<PartnerBlockCursor> open(ByteView section, uint64_t block_offset,
                                                std::optional<uint64_t> expected_degree);

  uint64_t degree() const { return degree_; }
  uint64_t remaining() const { return degree_ - produced_; }
  bool done() const { return produced_ == degree_; }
  // Bytes consumed from the block offset so far (the whole block when done).
  uint64_t consumed() const { return pos_ - block_offset_; }
  // The next partner. Precondition: !done().
  StorageResult<void> next(Id16& out);

 private:
  PartnerBlockCursor() = default;

  ByteView section_;
  uint64_t block_offset_ = 0;
  uint64_t pos_ = 0;
  uint64_t degree_ = 0;
  uint64_t produced_ = 0;
  uint64_t hi_ = 0;
  bool split_ = false;
};

namespace edge_text {
inline constexpr std::string_view kVarintTruncated = "varint truncated: read past end of buffer";
inline constexpr std::string_view kVarintTopByte =
    "varint overflows u64: top byte sets bits beyond bit 63";
inline constexpr std::string_view kVarintOverflow = "varint overflows u64";
inline constexpr std::string_view kBlockCursorOverflow = "partner block cursor overflows usize";
inline constexpr std::string_view kBlockMissingTag = "partner block truncated: missing tag";
inline constexpr std::string_view kBlockDegreeMismatch =
    "partner block degree {} disagrees with expected ordinal delta {}";
inline constexpr std::string_view kBlockSizeOverflow = "decoded partner block size overflows usize";
inline constexpr std::string_view kBlockAboveCap =
    "decoded partner block requires {} bytes, above {}={}; use paged expansion";
inline constexpr std::string_view kSplitTooShort =
    "split block degree {} requires at least {} payload bytes, have {}";
inline constexpr std::string_view kSplitTruncatedFirst = "split block truncated: bot64[0]";
inline constexpr std::string_view kSplitTruncatedLater = "split block truncated: bot64[j]";
inline constexpr std::string_view kSplitTruncatedAt = "split block truncated: bot64[{}]";
inline constexpr std::string_view kSplitCursorOverflow = "split partner cursor overflows usize";
inline constexpr std::string_view kSplitBotOverflow = "split partner bot64 end overflows usize";
inline constexpr std::string_view kDenseTruncated = "dense block truncated: need {} bytes, have {}";
inline constexpr std::string_view kDenseEndOverflow = "dense partner block end overflows usize";
inline constexpr std::string_view kDenseSizeOverflow = "dense partner block size overflows usize";
inline constexpr std::string_view kUnknownBlockTag = "unknown partner block tag 0x{}";
inline constexpr std::string_view kFixed16Length =
    "fixed-16 sequence length {} is not divisible by 16";
inline constexpr std::string_view kEnvNotUtf8 = "{} is not valid UTF-8";
inline constexpr std::string_view kEnvNotByteCount = "{} must be an exact positive byte count: {}";
inline constexpr std::string_view kEnvBelowMin = "{} must be at least 16";
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
}  // namespace edge_text

}  // namespace tavrin
