/*
 * Checks how compressed blocks are written to a scratch file, whole or as a stream, and read back
 * against the reference that describes them. Writing appends a zstd frame and returns its offset,
 * lengths, CRC and digest. Reading takes the stored bytes and that reference, and verifies lengths
 * and checksums around the decompression. The corruption cases alter the bytes, the reference or
 * both, so that each fault gets past the earlier checks and meets the one it is meant for.
 */
#include "storage/sst/search_delta/zstd_block.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>

#include "core/crc32.h"
#include "core/xxh3.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

const ZstdBlockLimits& kLimits = kVectorV6BlockLimits;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The stored bytes are a copy read back from the file, so a test can damage them without touching
// the file.
struct Written {
  std::vector<uint8_t> stored;
  SearchBlockRef ref;
};

Written write_one(ScratchFile& file, const std::vector<uint8_t>& raw) {
  auto ref = write_zstd_block(file, ByteView(raw.data(), raw.size()), 3, "vector page", kLimits);
  EXPECT_TRUE(ref);
  std::vector<uint8_t> stored(ref->stored_len);
  // Reading through the returned reference also proves that its offset and length point at what
  // was appended.
  EXPECT_TRUE(file.read_at(ref->offset, stored.data(), stored.size()));
  return {stored, *ref};
}

// Folds success and failure into one string, the content or the error text, so a table of cases
// can compare either with a single expectation.
std::string read_result(const std::vector<uint8_t>& stored, const SearchBlockRef& ref) {
  auto r =
      read_checked_zstd_block(ByteView(stored.data(), stored.size()), ref, "vector page", kLimits);
  return r ? std::string(r->begin(), r->end()) : r.error().to_string();
}

TEST(ZstdBlock, round_trip_appends_at_the_end) {
  auto file = ScratchFile::create_in(std::filesystem::temp_directory_path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(bytes_of("head")));
  auto a = write_one(*file, bytes_of("first block first block first block"));
  auto b = write_one(*file, bytes_of("second"));
  // The file already held the 4 bytes of "head", so the first block starts at 4 and the second
  // right where the first ends.
  EXPECT_EQ(a.ref.offset, 4u);
  EXPECT_EQ(b.ref.offset, 4u + a.ref.stored_len);
  EXPECT_EQ(read_result(a.stored, a.ref), "first block first block first block");
  EXPECT_EQ(read_result(b.stored, b.ref), "second");
  // The two checksums cover different bytes: the CRC is over the compressed block, the digest over
  // the raw content.
  EXPECT_EQ(b.ref.crc32, crc32(ByteView(b.stored.data(), b.stored.size())));
  EXPECT_EQ(b.ref.digest, xxh3_nonzero(bytes_of("second")));

  auto empty = write_zstd_block(*file, ByteView(), 3, "vector page", kLimits);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "invariant violation: vector v6 vector page raw length is invalid");
  // The refused empty block must not have appended anything.
  EXPECT_EQ(file->length(), 4u + a.ref.stored_len + b.ref.stored_len);
}

TEST(ZstdBlock, corruption_table) {
  auto file = ScratchFile::create_in(std::filesystem::temp_directory_path());
  ASSERT_TRUE(file);
  // The content is 15 raw bytes long, the figure that the length cases below vary.
  const auto good = write_one(*file, bytes_of("abcabcabcabcabc"));
  // A well-formed frame of other content, with a matching CRC.
  auto frame_of = [](std::string_view s) {
    std::vector<uint8_t> out(ZSTD_compressBound(s.size()));
    // The buffer starts at the worst-case size and is cut to the length ZSTD_compress returns.
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;
    SearchBlockRef ref;
    std::string message;
  };
  const std::string p = "invariant violation: vector v6 vector page ";
  std::vector<Case> cases;
  {
    Case c{"short fetch", good.stored, good.ref,
           p + "range returned 3 bytes, expected " + std::to_string(good.ref.stored_len)};
    // Three bytes would fail the CRC as well; the expected message shows that the length is
    // compared first.
    c.stored.resize(3);
    cases.push_back(c);
  }
  {
    Case c{"flipped byte", good.stored, good.ref, p + "compressed checksum mismatch"};
    // The length is unchanged, so only the CRC over the stored bytes can notice this.
    c.stored.back() ^= 1;
    cases.push_back(c);
  }
  {
    Case c{"raw length 0", good.stored, good.ref, p + "raw length is invalid"};
    c.ref.raw_len = 0;
    cases.push_back(c);
  }
  {
    Case c{"raw length above 512 MiB", good.stored, good.ref, p + "raw length is invalid"};
    // One byte past the limit, 536870913, which still fits the 32-bit length field.
    c.ref.raw_len = (512u << 20) + 1;
    cases.push_back(c);
  }
  {
    Case c{"raw length one short", good.stored, good.ref,
           p + "range returned 15 bytes, expected 14"};
    // Stored bytes and CRC are intact, so the frame decodes to its true 15 bytes and the mismatch
    // shows only afterwards.
    c.ref.raw_len = 14;
    cases.push_back(c);
  }
  {
    Case c{"raw length one long", good.stored, good.ref,
           p + "range returned 15 bytes, expected 16"};
    c.ref.raw_len = 16;
    cases.push_back(c);
  }
  {
    Case c{"not a frame", bytes_of("not zstd at all"), good.ref, ""};
    // Length and CRC are recomputed to match the wrong bytes; otherwise the earlier checks would
    // stop this case before the decoder sees it.
    c.ref.stored_len = static_cast<uint32_t>(c.stored.size());
    c.ref.crc32 = crc32(ByteView(c.stored.data(), c.stored.size()));
    c.message = read_result(c.stored, c.ref);
    // The rest of the message comes from the decoder, so only the prefix is checked here and the
    // case is not added to the table.
    EXPECT_EQ(c.message.rfind(p + "decode failed: ", 0), 0u) << c.message;
  }
  {
    // This content is also 15 bytes and differs in the last letter alone, so the lengths and the
    // CRC agree and only the digest of the raw bytes can tell.
    Case c{"other content", frame_of("abcabcabcabcabd"), good.ref, p + "raw checksum mismatch"};
    c.ref.stored_len = static_cast<uint32_t>(c.stored.size());
    c.ref.crc32 = crc32(ByteView(c.stored.data(), c.stored.size()));
    cases.push_back(c);
  }
  {
    // The frame holds 40 bytes while the reference still says 15. This is reported as a decode
    // failure, not as a length mismatch after decoding.
    Case c{"longer content", frame_of(std::string(40, 'x')), good.ref, ""};
    c.ref.stored_len = static_cast<uint32_t>(c.stored.size());
    c.ref.crc32 = crc32(ByteView(c.stored.data(), c.stored.size()));
    c.message = read_result(c.stored, c.ref);
    EXPECT_EQ(c.message.rfind(p + "decode failed: ", 0), 0u) << c.message;
  }
  for (const auto& c : cases) EXPECT_EQ(read_result(c.stored, c.ref), c.message) << c.name;
}

// Text v3 block references carry no digest: none is written, none is checked.
TEST(ZstdBlock, text_v3_blocks_carry_no_digest) {
  auto file = ScratchFile::create_in(std::filesystem::temp_directory_path());
  ASSERT_TRUE(file);
  const auto raw = bytes_of("posting posting posting");
  auto ref =
      write_zstd_block(*file, ByteView(raw.data(), raw.size()), 3, "posting", kTextV3BlockLimits);
  ASSERT_TRUE(ref);
  // Zero stands for "no digest" under these limits, and the read below must accept the block with
  // it.
  EXPECT_EQ(ref->digest, 0u);
  std::vector<uint8_t> stored(ref->stored_len);
  ASSERT_TRUE(file->read_at(ref->offset, stored.data(), stored.size()));
  auto back = read_checked_zstd_block(ByteView(stored.data(), stored.size()), *ref, "posting",
                                      kTextV3BlockLimits);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, raw);
}

// A block fed in pieces, with more stored bytes than one output chunk, reads
// back whole and its reference describes exactly the bytes appended.
TEST(ZstdBlock, stream_fed_in_pieces) {
  auto file = ScratchFile::create_in(std::filesystem::temp_directory_path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append(bytes_of("magic")));
  std::vector<uint8_t> raw(200 * 1024);
  // A xorshift generator needs a nonzero seed, since zero would stay zero. Its output hardly
  // compresses, which keeps the stored block well above 32 KiB.
  uint64_t x = 88172645463325252ull;
  for (auto& b : raw) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  auto stream = ZstdBlockStream::start(*file, 3, "vector page", kLimits, raw.size());
  ASSERT_TRUE(stream);
  // The 204800 bytes go in as pieces of 70000, 70000 and 64800.
  for (size_t at = 0; at < raw.size(); at += 70000) {
    const size_t n = std::min<size_t>(70000, raw.size() - at);
    ASSERT_TRUE(stream->write(ByteView(raw.data() + at, n)));
  }
  auto block = stream->finish();
  ASSERT_TRUE(block);
  // The block starts right after the 5 bytes of "magic".
  EXPECT_EQ(block->offset, 5u);
  EXPECT_EQ(block->raw_len, raw.size());
  EXPECT_GT(block->stored_len, 32u * 1024);
  EXPECT_EQ(file->length(), 5 + block->stored_len);
  std::vector<uint8_t> stored(block->stored_len);
  ASSERT_TRUE(file->read_at(5, stored.data(), stored.size()));
  // The stream reports wider lengths than a block reference holds, so they are narrowed here; 200
  // KiB fits easily.
  const SearchBlockRef ref{block->offset, static_cast<uint32_t>(block->stored_len),
                           static_cast<uint32_t>(block->raw_len), block->crc32, block->digest};
  auto back =
      read_checked_zstd_block(ByteView(stored.data(), stored.size()), ref, "vector page", kLimits);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, raw);

  // Fewer bytes than the frame header promised: the encoder refuses.
  auto short_stream = ZstdBlockStream::start(*file, 3, "vector page", kLimits, 10);
  ASSERT_TRUE(short_stream);
  // Three of the ten promised bytes are accepted without complaint; the shortfall can only be
  // known at finish().
  ASSERT_TRUE(short_stream->write(bytes_of("abc")));
  auto refused = short_stream->finish();
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the encoder's own wording open.
  EXPECT_EQ(refused.error().to_string().rfind(
                "invariant violation: vector v6 vector page compression failed: ", 0),
            0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
