/*
 * Builds, probes and serializes a split-block bloom filter. One 64-bit hash serves both insert and
 * probe: its upper half picks a block and its lower half one bit in each of that block's eight
 * words. The block count is fixed before the first insert, because another count would send the
 * same key to a different block. Decoding fills a filter only after the size and digest checks
 * pass.
 */
#include "storage/sst/bloom.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// The salts of the Parquet split-block bloom filter, in the format's order.
constexpr uint32_t kSalts[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};

// Scales the hash's upper half by multiply and shift, so the index stays below the block count:
// upper half 0x80000000 with 10 blocks gives 5.
uint32_t block_of(uint64_t h, uint32_t blocks) {
  return static_cast<uint32_t>(((h >> 32) * uint64_t{blocks}) >> 32);
}

// The product wraps at 32 bits and its top five bits give a position from 0 to 31: key 1 in lane 0
// gives bit 8.
uint32_t lane_bit(uint32_t key, int lane) { return uint32_t{1} << ((key * kSalts[lane]) >> 27); }

}  // namespace

uint32_t BloomFilter::block_count_for(uint64_t expected_keys, uint8_t bits_per_key) {
  const uint64_t n = std::max<uint64_t>(expected_keys, 1);
  const uint8_t b = std::max<uint8_t>(bits_per_key, 1);
  uint64_t bits = n > UINT64_MAX / b ? UINT64_MAX : n * b;
  bits = std::max<uint64_t>(bits, 256);
  // Testing the remainder instead of adding 255 first keeps a saturated bit count from wrapping;
  // 100 keys at 10 bits need 1000 bits, hence 4 blocks.
  const uint64_t blocks = bits / 256 + (bits % 256 != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, kBloomMaxBlocks));
}

BloomFilter BloomFilter::for_keys(uint64_t expected_keys, uint8_t bits_per_key) {
  BloomFilter f;
  f.block_count_ = block_count_for(expected_keys, bits_per_key);
  f.words_.assign(size_t{f.block_count_} * 8, 0);
  f.bits_per_key_ = std::max<uint8_t>(bits_per_key, 1);
  return f;
}

void BloomFilter::insert(ByteView key) {
  if (block_count_ != 0) {
    const uint64_t h = xxh3_64(key);
    uint32_t* block = words_.data() + size_t{block_of(h, block_count_)} * 8;
    const auto k = static_cast<uint32_t>(h);
    for (int i = 0; i < 8; ++i) block[i] |= lane_bit(k, i);
  }
  // A repeated key counts again, since nothing checks whether its bits were already set.
  if (key_count_ != UINT64_MAX) ++key_count_;
}

bool BloomFilter::might_contain(ByteView key) const {
  if (block_count_ == 0) return true;
  const uint64_t h = xxh3_64(key);
  const uint32_t* block = words_.data() + size_t{block_of(h, block_count_)} * 8;
  const auto k = static_cast<uint32_t>(h);
  for (int i = 0; i < 8; ++i)
    if ((block[i] & lane_bit(k, i)) == 0) return false;
  return true;
}

std::vector<uint8_t> BloomFilter::encode() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_size());
  ByteVectorWriter w(out);
  w.bytes(kBloomMagic);
  w.u32(kBloomFormat);
  w.u8(bits_per_key_);
  w.u8(0);
  w.u16(0);
  w.u32(block_count_);
  w.u64(key_count_);
  for (uint32_t word : words_) w.u32(word);
  // Must come last: the digest covers everything written so far, header included.
  w.u64(xxh3_64(out));
  return out;
}

StorageResult<BloomFilter> BloomFilter::decode(ByteView bytes, std::string_view path) {
  auto fail = [&](std::string detail) {
    return std::unexpected(StorageError::corrupted(std::string(path), std::move(detail)));
  };
  // A filter with no blocks takes 36 bytes, so the fixed-offset reads below stay in bounds.
  if (bytes.size() <= 35) return fail(fill(kBloomTooSmall, {dec(uint64_t{bytes.size()})}));
  if (std::memcmp(bytes.data(), kBloomMagic.data(), kBloomMagic.size()) != 0)
    return fail(std::string(kBloomMagicMismatch));
  if (bytes[8] != 1) return fail(fill(kBloomUnsupportedFormat, {dec(uint32_t{bytes[8]})}));
  BinaryReader r(bytes);
  (void)r.skip(16);
  const uint32_t blocks = *r.u32();
  const uint64_t expected = 36 + uint64_t{kBloomBlockBytes} * blocks;
  // Matching the size first ties the later allocation and word reads to the bytes actually given.
  if (expected != bytes.size())
    return fail(fill(kBloomSizeMismatch, {dec(expected), dec(uint64_t{bytes.size()})}));
  const size_t body = bytes.size() - kBloomTrailerBytes;
  BinaryReader trailer(bytes.subview(body, kBloomTrailerBytes));
  if (*trailer.u64() != xxh3_64(bytes.subview(0, body)))
    return fail(std::string(kBloomTrailerMismatch));

  BloomFilter f;
  f.bits_per_key_ = bytes[12];
  f.block_count_ = blocks;
  (void)r.seek(20);
  f.key_count_ = *r.u64();
  f.words_.resize(size_t{blocks} * 8);
  for (uint32_t& word : f.words_) word = *r.u32();
  return f;
}

uint64_t bloom_trailer_digest(ByteView encoded) {
  BinaryReader r(encoded.subview(encoded.size() - 8, 8));
  return *r.u64();
}

std::string bloom_object_name(std::string_view sst_uuid_text, std::string_view kind,
                              std::string_view suffix) {
  return fill("{}-{}-{}.bloom", {sst_uuid_text, kind, suffix});
}

}  // namespace tavrin
