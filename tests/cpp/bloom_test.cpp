/*
 * Checks a split-block Bloom filter from sizing through bit placement to its encoded side-car
 * form. Filters are filled with generated 16-byte keys, encoded, and decoded again either intact
 * or after an edit of the raw bytes. The last eight bytes hold a digest of what precedes them, so
 * a test that edits bytes and still wants them accepted must seal them again afterwards.
 */
#include "storage/sst/bloom.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Writes i big-endian into bytes 8 to 15 behind a fixed first byte, so different numbers give
// different keys. For 258, byte 14 is 1 and byte 15 is 2.
std::array<uint8_t, 16> key_of(uint64_t i) {
  std::array<uint8_t, 16> k{};
  for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  k[0] = 0xA5;
  return k;
}

TEST(Bloom, sizes_by_expected_keys_and_bits_per_key) {
  struct Case {
    uint64_t keys;
    uint8_t bits;
    uint32_t blocks;
  };
  // A block has 256 bits: 25 keys at 10 bits need 250 and fit in one, 26 need 260 and take two.
  // Zero bits per key counts as one, so 1000 keys need 1000 bits, or 4 blocks. The largest key
  // count must end at the cap and not wrap round to a small size.
  const Case cases[] = {
      {0, 10, 1},
      {1, 10, 1},
      {25, 10, 1},
      {26, 10, 2},
      {1000, 10, 40},
      {1000, 0, 4},
      {UINT64_MAX, 10, kBloomMaxBlocks},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BloomFilter::block_count_for(c.keys, c.bits), c.blocks)
        << c.keys << " keys at " << int(c.bits);
  }
  auto f = BloomFilter::for_keys(1000, 0);
  EXPECT_EQ(f.bits_per_key(), 1);
  EXPECT_EQ(f.block_count(), 4u);
  EXPECT_EQ(f.words().size(), 32u);
}

TEST(Bloom, thousand_keys_encode_to_1316_bytes_and_round_trip) {
  auto f = BloomFilter::for_keys(1000, 10);
  for (uint64_t i = 0; i < 1000; ++i) f.insert(key_of(i));
  auto bytes = f.encode();
  // The size is 28 header bytes, 40 blocks of 32 bytes and an 8-byte trailer: 28 + 1280 + 8 =
  // 1316. The digest covers the first 1308.
  ASSERT_EQ(bytes.size(), 1316u);
  EXPECT_EQ(f.encoded_size(), 1316u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("ZQBLOOM\0", 8));
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[12], 10);
  EXPECT_EQ(bloom_trailer_digest(bytes), xxh3_64(ByteView(bytes.data(), 1308)));

  auto back = BloomFilter::decode(bytes, "sst/level0/x.bloom");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->block_count(), 40u);
  EXPECT_EQ(back->key_count(), 1000u);
  EXPECT_EQ(back->bits_per_key(), 10);
  EXPECT_EQ(back->words(), f.words());
  for (uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(back->might_contain(key_of(i))) << i;
  int false_positives = 0;
  for (uint64_t i = 1000; i < 11000; ++i) false_positives += back->might_contain(key_of(i));
  // One percent of the 10000 absent keys is 100, so the limit leaves threefold slack. The keys are
  // fixed, so the count does not vary between runs.
  EXPECT_LT(false_positives, 300);  // about 1% expected at 10 bits per key
}

TEST(Bloom, fresh_filter_contains_nothing) {
  auto f = BloomFilter::for_keys(0, 10);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_FALSE(f.might_contain(key_of(i)));
  f.insert(key_of(7));
  EXPECT_TRUE(f.might_contain(key_of(7)));
}

// The worked layout: bit positions follow the Parquet split-block rule.
TEST(Bloom, sets_the_salted_bits_of_the_hashed_block) {
  auto f = BloomFilter::for_keys(1000, 10);
  const auto key = key_of(42);
  f.insert(key);
  const uint64_t h = xxh3_64(key);
  // Scales the upper half of the hash to the range 0 to 39 by multiplying and shifting, with no
  // modulo.
  const uint32_t block = static_cast<uint32_t>(((h >> 32) * 40u) >> 32);
  const uint32_t salts[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                             0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};
  for (int i = 0; i < 8; ++i) {
    // The top five bits of the 32-bit product choose a bit from 0 to 31. With one key inserted,
    // each word of the block must hold exactly that bit.
    const uint32_t bit = (static_cast<uint32_t>(h) * salts[i]) >> 27;
    EXPECT_EQ(f.words()[block * 8 + i], 1u << bit) << i;
  }
}

TEST(Bloom, key_count_saturates) {
  auto f = BloomFilter::for_keys(1, 10);
  auto bytes = f.encode();
  // Patch the key count to its maximum and re-seal the trailer.
  ByteVectorWriter w(bytes);
  // The count sits at offset 20, after the 8-byte magic and three 32-bit fields. The digest covers
  // it, so the trailer has to be patched second.
  w.patch_u64(20, UINT64_MAX);
  w.patch_u64(bytes.size() - 8, xxh3_64(ByteView(bytes.data(), bytes.size() - 8)));
  auto g = BloomFilter::decode(bytes, "p");
  ASSERT_TRUE(g.has_value());
  g->insert(key_of(1));
  EXPECT_EQ(g->key_count(), UINT64_MAX);
}

TEST(Bloom, zero_block_side_car_decodes_and_answers_maybe) {
  std::vector<uint8_t> bytes;
  ByteVectorWriter w(bytes);
  w.bytes(kBloomMagic);
  w.u32(1);
  w.u32(10);
  w.u32(0);
  w.u64(0);
  // The digest is computed over the 28 bytes written so far, before the trailer is appended, which
  // brings the total to 36.
  w.u64(xxh3_64(bytes));
  ASSERT_EQ(bytes.size(), 36u);
  auto f = BloomFilter::decode(bytes, "p");
  ASSERT_TRUE(f.has_value());
  // Without blocks there is nothing to test a key against. A "no" could hide a stored key, so
  // "maybe" is the answer that keeps the filter's promise.
  EXPECT_TRUE(f->might_contain(key_of(1)));
  f->insert(key_of(1));  // must not fault
}

TEST(Bloom, corruption_matrix_reports_the_decode_check) {
  auto f = BloomFilter::for_keys(1000, 10);
  for (uint64_t i = 0; i < 10; ++i) f.insert(key_of(i));
  const auto good = f.encode();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  // The edits leave the old trailer in place, so the expected texts also fix the order of checks:
  // magic, format and size are reported ahead of the digest. Raising the block count from 40 to 41
  // asks for 28 + 41 * 32 + 8 = 1348 bytes.
  const Case cases[] = {
      {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35),
       fill(kBloomTooSmall, {"35"})},
      {"empty", {}, fill(kBloomTooSmall, {"0"})},
      {"wrong magic", with([](auto& b) { b[3] = 'X'; }), std::string(kBloomMagicMismatch)},
      {"format 2", with([](auto& b) { b[8] = 2; }), fill(kBloomUnsupportedFormat, {"2"})},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1),
       fill(kBloomSizeMismatch, {"1316", "1315"})},
      {"trailing byte", with([](auto& b) { b.push_back(0); }),
       fill(kBloomSizeMismatch, {"1316", "1317"})},
      {"block count", with([](auto& b) { b[16] = 41; }),
       fill(kBloomSizeMismatch, {"1348", "1316"})},
      {"flipped block bit", with([](auto& b) { b[100] ^= 0x10; }),
       std::string(kBloomTrailerMismatch)},
      {"flipped trailer", with([](auto& b) { b.back() ^= 1; }), std::string(kBloomTrailerMismatch)},
  };
  for (const auto& c : cases) {
    auto r = BloomFilter::decode(c.bytes, "ns/sst/level0/a-nodes-.bloom");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted) << c.name;
    EXPECT_EQ(r.error().path_text(), "ns/sst/level0/a-nodes-.bloom") << c.name;
    EXPECT_EQ(r.error().detail(), c.detail) << c.name;
  }
  // Bytes 9..15 are outside the checks.
  auto reserved = with([](auto& b) { b[13] = 7; });
  ByteVectorWriter w(reserved);
  // Without this new digest the edit at byte 13 would be reported as a trailer mismatch.
  w.patch_u64(reserved.size() - 8, xxh3_64(ByteView(reserved.data(), reserved.size() - 8)));
  EXPECT_TRUE(BloomFilter::decode(reserved, "p").has_value());
}

TEST(Bloom, object_name_of_a_flush_side_car_ends_in_a_hyphen) {
  EXPECT_EQ(bloom_object_name("0190c8e2-0000-7000-8000-000000000001", "nodes", ""),
            "0190c8e2-0000-7000-8000-000000000001-nodes-.bloom");
  EXPECT_EQ(bloom_object_name("u", "edges-fwd", "KNOWS"), "u-edges-fwd-KNOWS.bloom");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
