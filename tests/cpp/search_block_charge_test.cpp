// Block decodes of the text v3 and vector v5 readers are charged to the
// caller's workspace reservation: a crafted block that a few KiB of zstd
// expand to tens of MiB (its CRC correct) is refused before anything is
// sized, and one the reservation holds grows memory by no more than it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crc32.h"
#include "storage/sst/text/v3/reader.h"
#include "storage/sst/vector/v5/format.h"
#include "support/resident_memory.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kRleBlockBytes = 128 * 1024;

// A zstd frame of `blocks` RLE blocks of 128 KiB zeros: four bytes each, no
// content size in its header.
std::string expanding_frame(uint32_t blocks) {
  std::string f("\x28\xb5\x2f\xfd", 4);  // frame magic
  f += '\x00';                           // no content size, checksum or dictionary
  f += '\x38';                           // window of 128 KiB
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t header = (i + 1 == blocks ? 1u : 0u) | (1u << 1) | (kRleBlockBytes << 3);
    f += static_cast<char>(header & 0xff);
    f += static_cast<char>((header >> 8) & 0xff);
    f += static_cast<char>((header >> 16) & 0xff);
    f += '\0';
  }
  return f;
}

TEST(SearchBlockCharge, a_block_above_its_reservation_is_refused_before_it_is_sized) {
  const uint32_t blocks = 512;  // 64 MiB of content
  const uint64_t raw = uint64_t{blocks} * kRleBlockBytes;
  const std::string frame = expanding_frame(blocks);
  const uint32_t crc = crc32(ByteView(frame));
  // The text v3 block sits right after the object's 8-byte magic.
  const std::string object = std::string(8, 'M') + frame;
  const text_v3::BlockRef text_ref{8, static_cast<uint32_t>(frame.size()),
                                   static_cast<uint32_t>(raw), crc};
  const V5PageBlockRef page_ref{0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(raw),
                                crc};
  using Decode = std::function<StorageResult<std::vector<uint8_t>>(const SearchWorkspaceLease&)>;
  struct Case {
    std::string name;
    const char* label;
    Decode decode;
  };
  const std::vector<Case> cases = {
      {"text v3 in-memory read", text_v3::kBlockWorkspaceLabel,
       [&](const SearchWorkspaceLease& charge) {
         return text_v3::read_text_v3_block(ByteView(object), object.size(), text_ref, "posting",
                                            charge);
       }},
      {"text v3 fetched block", text_v3::kBlockWorkspaceLabel,
       [&](const SearchWorkspaceLease& charge) {
         return text_v3::decode_text_v3_block(ByteView(frame), text_ref, "posting", charge);
       }},
      {"vector v5 page", kV5PageWorkspaceLabel,
       [&](const SearchWorkspaceLease& charge) {
         return decode_page_block(ByteView(frame), page_ref, "exact page", charge);
       }},
  };
  SearchWorkspacePool pool(256 * kMiB);
  const bool measured = !testing::kSanitizedHeap && testing::reset_resident_peak();
  for (const Case& c : cases) {
    auto small = pool.acquire("test", kMiB);
    ASSERT_TRUE(small.has_value());
    if (measured) ASSERT_TRUE(testing::reset_resident_peak());
    const uint64_t before = testing::resident().now;
    auto refused = c.decode(*small);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().to_string(),
              StorageError::query_workspace_exceeded(c.label, raw + 1, kMiB).to_string())
        << c.name;
    if (measured) EXPECT_LT(testing::resident().peak - before, kMiB) << c.name;
    small->release();

    // Reserved in full, the block decodes and costs no more than that (and
    // the allocator's own pages).
    auto ample = pool.acquire("test", raw + 1);
    ASSERT_TRUE(ample.has_value());
    if (measured) ASSERT_TRUE(testing::reset_resident_peak());
    const uint64_t start = testing::resident().now;
    auto decoded = c.decode(*ample);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->size(), raw) << c.name;
    if (measured) EXPECT_LE(testing::resident().peak - start, ample->bytes() + kMiB) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
