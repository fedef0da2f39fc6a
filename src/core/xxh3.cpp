#include "core/xxh3.h"

#include <xxhash.h>
#if defined(__x86_64__)
// Only the explicit *_dispatch names are used (the plain ones stay plain).
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <array>
#include <new>

#include "core/uuid.h"

namespace tavrin {

namespace {

uint64_t make_nonzero(uint64_t h) { return h <= 1 ? 1 : h; }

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

namespace {

// From this length on the hash runs over whole stripes, where the widest
// vector unit the processor has (chosen once, at run time) is worth its
// indirect call; shorter inputs take the plain path. Same values either way.
constexpr size_t kWideFrom = 1024;

#if defined(__x86_64__)
uint64_t hash_wide(const void* data, size_t size) { return XXH3_64bits_dispatch(data, size); }
void update_wide(XXH3_state_t* s, const void* data, size_t size) {
  XXH3_64bits_update_dispatch(s, data, size);
}
#else
uint64_t hash_wide(const void* data, size_t size) { return XXH3_64bits(data, size); }
void update_wide(XXH3_state_t* s, const void* data, size_t size) {
  XXH3_64bits_update(s, data, size);
}
#endif

}  // namespace

uint64_t xxh3_64(ByteView data) {
  if (data.size() >= kWideFrom) return hash_wide(data.data(), data.size());
  return XXH3_64bits(data.data(), data.size());
}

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
  if (data.size() >= kWideFrom) {
    update_wide(state_->s, data.data(), data.size());
  } else {
    XXH3_64bits_update(state_->s, data.data(), data.size());
  }
}

uint64_t Xxh3Hasher::digest() const { return XXH3_64bits_digest(state_->s); }

uint64_t Xxh3Hasher::nonzero_digest() const { return make_nonzero(digest()); }

void Xxh3Hasher::reset() { XXH3_64bits_reset(state_->s); }

}  // namespace tavrin
