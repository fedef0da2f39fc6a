// XXH3-64 with seed 0 (xxHash), the digest of stored objects, page checksums
// and bloom keys; and the nonzero domain-separated digest of search segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace tavrin {

// XXH3-64 (seed 0) of `data`.
uint64_t xxh3_64(ByteView data);

// Domain of the content digests and payload fingerprints of text segments.
inline constexpr std::string_view kTextV4ContentDomain = "Tavrin/TextV4Content/v1";

// XXH3-64 of `data` under this process's secret seed, drawn once from the
// operating system's entropy source: the hash of in-memory tables whose keys
// come from user data, so that crafted keys cannot be made to collide. Never
// stored; differs between processes.
uint64_t keyed_xxh3_64(ByteView data);

// A keyed hash functor for string keys of in-memory hash tables.
struct KeyedStringHash {
  size_t operator()(std::string_view s) const {
    return keyed_xxh3_64(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// The nonzero form of a digest: 0 and 1 both become 1, so that a stored 0
// can mean "no digest" and be refused as damage.
constexpr uint64_t nonzero_digest_of(uint64_t h) { return h <= 1 ? 1 : h; }

// XXH3-64 (seed 0) of `data` in its nonzero form. Adds no domain: payload
// fingerprints put their bare domain text in front, version-table and block
// checksums hash the stored bytes as they are. The streaming form is
// Xxh3Hasher (default-constructed) finished with nonzero_digest().
inline uint64_t xxh3_nonzero(ByteView data) { return nonzero_digest_of(xxh3_64(data)); }

// Content-digest framing of the nonzero digest: XXH3-64 (seed 0) of
//   u64 little-endian byte length of `domain` || `domain` || `data`
// where a result of 0 or 1 is returned as 1, so 0 never appears and callers
// may use it as "no digest".
uint64_t nonzero_xxh3_64(std::string_view domain, ByteView data);

// Streaming XXH3-64 (seed 0): update() in pieces, digest() at any time gives
// the digest of everything fed so far. Owns its state; movable, not copyable.
class Xxh3Hasher {
 public:
  Xxh3Hasher();
  ~Xxh3Hasher();
  Xxh3Hasher(Xxh3Hasher&&) noexcept;
  Xxh3Hasher& operator=(Xxh3Hasher&&) noexcept;
  Xxh3Hasher(const Xxh3Hasher&) = delete;
  Xxh3Hasher& operator=(const Xxh3Hasher&) = delete;

  // A hasher that has already absorbed the length-prefixed `domain`, for the
  // streaming form of nonzero_xxh3_64 (finish with nonzero_digest()).
  static Xxh3Hasher for_domain(std::string_view domain);

  void update(ByteView data);
  uint64_t digest() const;
  // digest(), with 0 and 1 returned as 1.
  uint64_t nonzero_digest() const;
  // Forgets everything fed (including any domain).
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// XXH3-64 (seed 0) of a long input from its 1 KiB blocks. Each block adds
// to the hash's state a sum that depends on the block's bytes alone, then
// the state is scrambled: the sums (the costly part) can be taken apart, on
// any thread and in any order, and folded in order afterwards, a cheap step.
// The result is exactly xxh3_64 of the input.
inline constexpr size_t kXxh3BlockBytes = 1024;

struct alignas(64) Xxh3BlockSum {
  uint64_t lane[8];
};

// The sums of the whole blocks of `blocks` (its size a multiple of
// kXxh3BlockBytes), one per block, into `out` (as many).
void xxh3_block_sums(ByteView blocks, std::span<Xxh3BlockSum> out);

class Xxh3BlockChain {
 public:
  Xxh3BlockChain();
  // Folds in the sum of the next whole block of the input.
  void fold(const Xxh3BlockSum& sum);
  // Whole blocks folded so far.
  size_t blocks() const { return blocks_; }
  // XXH3-64 of `input`, whose first blocks() blocks were folded in: its
  // other blocks are taken here. Precondition: blocks() is at most the
  // number of whole blocks before the input's last byte, and 0 for an input
  // of 240 bytes or fewer (XXH3's short forms, hashed as a whole).
  uint64_t digest(ByteView input) const;

 private:
  alignas(64) uint64_t acc_[8];
  size_t blocks_ = 0;
};

}  // namespace tavrin
