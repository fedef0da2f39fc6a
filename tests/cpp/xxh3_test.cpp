#include "core/xxh3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

std::string mod251(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Expected values from the reference xxHash implementation.
TEST(Xxh3, matches_reference_digests) {
  struct Case {
    std::string input;
    uint64_t digest;
  };
  const Case cases[] = {
      {"", 0x2d06800538d394c2ull},
      {"a", 0xe6c632b61e964e1full},
      {"abc", 0x78af5f94892f3950ull},
      {"123456789", 0x72dcb18b67a17dffull},
      {mod251(300), 0xfdda6967cf021dbcull},
      {mod251(1000), 0x33ef703fb2b20ed1ull},
      // Either side of 1 KiB and many stripes long.
      {mod251(1023), 0xd3d91d80ac495685ull},
      {mod251(1024), 0xe5d78bafa45b2aa5ull},
      {mod251(4096), 0x7135ffa504f1bc71ull},
      {mod251(100000), 0x42c23aeead96750dull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xxh3_64(c.input), c.digest) << c.input.size();
    // Fed in small pieces, and in pieces of growing width (large ones too).
    Xxh3Hasher h;
    for (size_t i = 0; i < c.input.size(); i += 7) h.update(std::string_view(c.input).substr(i, 7));
    EXPECT_EQ(h.digest(), c.digest) << c.input.size();
    Xxh3Hasher wide;
    for (size_t i = 0, step = 1; i < c.input.size(); i += step, step = step * 3 + 1)
      wide.update(std::string_view(c.input).substr(i, step));
    EXPECT_EQ(wide.digest(), c.digest) << c.input.size();
  }
}

TEST(Xxh3, nonzero_digest_hashes_length_prefixed_domain_then_data) {
  // XXH3-64 of u64le(23) || "Tavrin/TextV4Content/v1" || "hello".
  EXPECT_EQ(nonzero_xxh3_64(kTextV4ContentDomain, "hello"), 0x49be622978bbcc6full);
  EXPECT_EQ(nonzero_xxh3_64(kTextV4ContentDomain, ""), 0x8723f1ed2f79149bull);
  std::string manual("\x17\0\0\0\0\0\0\0", 8);
  manual += kTextV4ContentDomain;
  manual += "hello";
  EXPECT_EQ(nonzero_xxh3_64(kTextV4ContentDomain, "hello"), xxh3_64(manual));
  // The prefix separates domains that would otherwise run into the data.
  EXPECT_NE(nonzero_xxh3_64("ab", "c"), nonzero_xxh3_64("a", "bc"));

  Xxh3Hasher h = Xxh3Hasher::for_domain(kTextV4ContentDomain);
  h.update("hel");
  h.update("lo");
  EXPECT_EQ(h.nonzero_digest(), 0x49be622978bbcc6full);
  h.reset();
  EXPECT_EQ(h.digest(), 0x2d06800538d394c2ull);
}

// The plain nonzero digest adds no domain; only 0 and 1 are remapped, and
// the streaming form fed in any pieces agrees with it.
TEST(Xxh3, plain_nonzero_digest_maps_only_zero_and_one) {
  EXPECT_EQ(nonzero_digest_of(0), 1u);
  EXPECT_EQ(nonzero_digest_of(1), 1u);
  EXPECT_EQ(nonzero_digest_of(2), 2u);
  EXPECT_EQ(nonzero_digest_of(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(xxh3_nonzero(""), 0x2d06800538d394c2ull);
  std::string data(48 * 700 + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const uint64_t whole = xxh3_nonzero(data);
  EXPECT_EQ(whole, xxh3_64(data));
  for (size_t piece : {size_t{48}, size_t{256}, data.size()}) {
    Xxh3Hasher h;
    for (size_t i = 0; i < data.size(); i += piece)
      h.update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.nonzero_digest(), whole) << piece;
  }
  // The content-digest framing is a different input.
  EXPECT_NE(xxh3_nonzero("hello"), nonzero_xxh3_64(kTextV4ContentDomain, "hello"));
}

// Blocks summed apart and folded, then the rest taken by digest(): the same
// value as the whole input hashed at once, whatever the length (either side
// of a block, of the short forms, a last stripe reaching into the block
// before) and however many of the whole blocks were folded ahead.
TEST(Xxh3, block_chain_gives_the_digest_of_the_whole_input) {
  const size_t kB = kXxh3BlockBytes;
  for (size_t len : {size_t{0}, size_t{240}, size_t{241}, kB - 1, kB, kB + 1, kB + 63, kB + 64,
                     2 * kB, 2 * kB + 1, 5 * kB + 17, size_t{100000}}) {
    const std::string input = mod251(len);
    const ByteView bytes(reinterpret_cast<const uint8_t*>(input.data()), len);
    const size_t whole = len > 240 ? (len - 1) / kB : 0;
    for (size_t folded = 0; folded <= whole; ++folded) {
      std::vector<Xxh3BlockSum> sums(folded);
      // Summed in two uneven pieces, as threads would take them.
      const size_t cut = folded / 3;
      xxh3_block_sums(ByteView(bytes.data(), cut * kB), std::span(sums).first(cut));
      xxh3_block_sums(ByteView(bytes.data() + cut * kB, (folded - cut) * kB),
                      std::span(sums).subspan(cut));
      Xxh3BlockChain chain;
      for (const Xxh3BlockSum& s : sums) chain.fold(s);
      EXPECT_EQ(chain.blocks(), folded);
      EXPECT_EQ(chain.digest(bytes), xxh3_64(bytes)) << len << " folded " << folded;
      if (folded > 3) folded += whole / 7;  // a sample of the long inputs' splits
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
