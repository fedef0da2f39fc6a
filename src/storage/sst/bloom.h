// Bloom side-car: a split-block bloom filter over an SST's 16-byte keys (node
// ids of node SSTs, key ids of edge SSTs), so that a point read can skip an
// SST that cannot hold the key. The filter is the split-block filter of the
// Parquet format (32-byte blocks of eight u32 words, eight salted bits per
// key), keyed by XXH3-64 with seed 0.
//
// Object layout (little-endian), exactly 36 + 32 * B bytes:
//
//   offset      size    field
//   0           8       magic "ZQBLOOM\0"
//   8           4       format: u32 1 (byte 8 is format_major and must be 1)
//   12          1       bits per key
//   13          3       zero
//   16          4       block count B
//   20          8       number of keys inserted (saturating)
//   28          32 * B  blocks, each eight u32 words in order
//   28 + 32*B   8       XXH3-64 (seed 0) of bytes [0, 28 + 32 * B)
//
// Bytes 9..15 are not checked on decode.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kBloomMagic = {'Z', 'Q', 'B', 'L', 'O', 'O', 'M', 0};
inline constexpr uint32_t kBloomFormat = 1;
inline constexpr size_t kBloomHeaderBytes = 28;
inline constexpr size_t kBloomTrailerBytes = 8;
inline constexpr size_t kBloomBlockBytes = 32;
// Filters are never sized beyond this many blocks (2 GiB); a larger key count
// only raises the false-positive rate, it never makes a probe wrong.
inline constexpr uint32_t kBloomMaxBlocks = 1u << 26;

// Messages of BloomFilter::decode, each the detail of a Corrupted error at the
// object's path.
inline constexpr std::string_view kBloomTooSmall = "bloom body too small ({} bytes)";
inline constexpr std::string_view kBloomMagicMismatch = "bloom magic mismatch";
inline constexpr std::string_view kBloomUnsupportedFormat = "unsupported bloom format_major={}";
inline constexpr std::string_view kBloomSizeMismatch = "bloom size mismatch: expected {}, got {}";
inline constexpr std::string_view kBloomTrailerMismatch = "bloom trailer xxhash mismatch";

class BloomFilter {
 public:
  // An empty filter for `expected_keys` at `bits_per_key` (0 counts as 1):
  // bits = keys * bits per key (saturating), at least 256; blocks = bits / 256
  // rounded up, at most kBloomMaxBlocks.
  static BloomFilter for_keys(uint64_t expected_keys, uint8_t bits_per_key);
  // The block count for_keys chooses.
  static uint32_t block_count_for(uint64_t expected_keys, uint8_t bits_per_key);

  // Sets the eight bits of `key` and counts it. Allocates nothing.
  void insert(ByteView key);
  // False when `key` was certainly not inserted. A filter without blocks (a
  // decodable but never written form) answers true.
  bool might_contain(ByteView key) const;

  // The side-car bytes.
  std::vector<uint8_t> encode() const;
  // Checks length, magic, format, size and trailer, in that order; each
  // failure is StorageError Corrupted at `path` with one of the kBloom texts.
  static StorageResult<BloomFilter> decode(ByteView bytes, std::string_view path);

  uint32_t block_count() const { return block_count_; }
  uint64_t key_count() const { return key_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }
  // Size of encode()'s result.
  uint64_t encoded_size() const { return 36 + uint64_t{kBloomBlockBytes} * block_count_; }
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  BloomFilter() = default;

  std::vector<uint32_t> words_;  // 8 per block
  uint32_t block_count_ = 0;
  uint64_t key_count_ = 0;
  uint8_t bits_per_key_ = 0;
};

// The trailer digest of an encoded side-car (its last 8 bytes), the value the
// manifest's bloom descriptor records. Precondition: encoded.size() >= 8.
uint64_t bloom_trailer_digest(ByteView encoded);

// "{uuid}-{kind}-{suffix}.bloom": flush names a node SST's side-car with kind
// "nodes" and an empty suffix (the name then ends "-.bloom").
std::string bloom_object_name(std::string_view sst_uuid_text, std::string_view kind,
                              std::string_view suffix);

}  // namespace tavrin
