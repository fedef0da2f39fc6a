#include "core/xxh3.h"

// The plain (128-bit vector) path on purpose, not xxHash's run-time dispatch:
// on processors with 512-bit units the dispatch picks them, and a core that
// ran them runs slower for a while after, so the flush's pool tasks beside the
// page checksums lost more time (about a third more CPU) than the hash saved.
#include <xxhash.h>

#include <array>
#include <new>

#include "core/uuid.h"

namespace tavrin {

namespace {

void length_prefix(uint64_t n, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

struct Xxh3Hasher::State {
  XXH3_state_t* s;
  State() : s(XXH3_createState()) {
    if (s == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(s);
  }
  ~State() { XXH3_freeState(s); }
};

uint64_t xxh3_64(ByteView data) { return XXH3_64bits(data.data(), data.size()); }

uint64_t keyed_xxh3_64(ByteView data) {
  static const uint64_t seed = [] {
    std::array<uint8_t, 8> bytes{};
    fill_random(bytes);
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }();
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

uint64_t nonzero_xxh3_64(std::string_view domain, ByteView data) {
  Xxh3Hasher h = Xxh3Hasher::for_domain(domain);
  h.update(data);
  return h.nonzero_digest();
}

Xxh3Hasher::Xxh3Hasher() : state_(std::make_unique<State>()) {}
Xxh3Hasher::~Xxh3Hasher() = default;
Xxh3Hasher::Xxh3Hasher(Xxh3Hasher&&) noexcept = default;
Xxh3Hasher& Xxh3Hasher::operator=(Xxh3Hasher&&) noexcept = default;

Xxh3Hasher Xxh3Hasher::for_domain(std::string_view domain) {
  Xxh3Hasher h;
  uint8_t prefix[8];
  length_prefix(domain.size(), prefix);
  h.update(ByteView(prefix, 8));
  h.update(domain);
  return h;
}

void Xxh3Hasher::update(ByteView data) {
  if (data.empty()) return;
  XXH3_64bits_update(state_->s, data.data(), data.size());
}

uint64_t Xxh3Hasher::digest() const { return XXH3_64bits_digest(state_->s); }

uint64_t Xxh3Hasher::nonzero_digest() const { return nonzero_digest_of(digest()); }

void Xxh3Hasher::reset() { XXH3_64bits_reset(state_->s); }

}  // namespace tavrin
