#include <cassert>
#include <cstring>

#include "core/xxh3.h"

// The library's own accumulation and scrambling steps, inlined into this
// file only; like the rest of the build, the plain 128-bit vector form.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tavrin {

namespace {

constexpr size_t kSecretBytes = sizeof(XXH3_kSecret);
constexpr size_t kStripesPerBlock = (kSecretBytes - XXH_STRIPE_LEN) / XXH_SECRET_CONSUME_RATE;
static_assert(kStripesPerBlock * XXH_STRIPE_LEN == kXxh3BlockBytes);
static_assert(sizeof(Xxh3BlockSum) == XXH_ACC_NB * sizeof(uint64_t));
// Inputs up to this long take XXH3's short forms.
constexpr size_t kShortMax = XXH3_MIDSIZE_MAX;

const uint8_t* secret() { return XXH3_kSecret; }

void accumulate_block(uint64_t* acc, const uint8_t* block) {
  XXH3_accumulate(acc, block, secret(), kStripesPerBlock, XXH3_accumulate_512);
}

void scramble(uint64_t* acc) { XXH3_scrambleAcc(acc, secret() + kSecretBytes - XXH_STRIPE_LEN); }

}  // namespace

void xxh3_block_sums(ByteView blocks, std::span<Xxh3BlockSum> out) {
  assert(blocks.size() == out.size() * kXxh3BlockBytes);
  for (size_t b = 0; b < out.size(); ++b) {
    std::memset(out[b].lane, 0, sizeof(out[b].lane));
    accumulate_block(out[b].lane, blocks.data() + b * kXxh3BlockBytes);
  }
}

Xxh3BlockChain::Xxh3BlockChain() {
  const uint64_t init[XXH_ACC_NB] = XXH3_INIT_ACC;
  std::memcpy(acc_, init, sizeof(acc_));
}

void Xxh3BlockChain::fold(const Xxh3BlockSum& sum) {
  // The accumulation only adds to each lane, so a block's sum taken from
  // zero lanes adds up to what accumulating it here would give.
  for (size_t i = 0; i < XXH_ACC_NB; ++i) acc_[i] += sum.lane[i];
  scramble(acc_);
  ++blocks_;
}

uint64_t Xxh3BlockChain::digest(ByteView input) const {
  const size_t len = input.size();
  if (len <= kShortMax) return XXH3_64bits(input.data(), len);
  const uint8_t* in = input.data();
  alignas(64) uint64_t acc[XXH_ACC_NB];
  std::memcpy(acc, acc_, sizeof(acc));
  // As the library's long loop, from the first block not folded.
  const size_t whole = (len - 1) / kXxh3BlockBytes;
  assert(blocks_ <= whole);
  for (size_t n = blocks_; n < whole; ++n) {
    accumulate_block(acc, in + n * kXxh3BlockBytes);
    scramble(acc);
  }
  const size_t stripes = ((len - 1) - kXxh3BlockBytes * whole) / XXH_STRIPE_LEN;
  XXH3_accumulate(acc, in + whole * kXxh3BlockBytes, secret(), stripes, XXH3_accumulate_512);
  XXH3_accumulate_512(acc, in + len - XXH_STRIPE_LEN,
                      secret() + kSecretBytes - XXH_STRIPE_LEN - XXH_SECRET_LASTACC_START);
  return XXH3_mergeAccs(acc, secret() + XXH_SECRET_MERGEACCS_START,
                        static_cast<uint64_t>(len) * XXH_PRIME64_1);
}

}  // namespace tavrin
