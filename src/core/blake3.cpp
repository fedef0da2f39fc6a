#include "core/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin {

namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kParent = 1 << 2;
constexpr uint8_t kRoot = 1 << 3;
constexpr uint8_t kKeyedHash = 1 << 4;
constexpr uint8_t kDeriveKeyContext = 1 << 5;
constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: round r uses the message
// permuted r times by kPermutation.
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

struct Schedule {
  uint8_t s[7][16];
};

constexpr Schedule make_schedule() {
  Schedule sch{};
  for (int i = 0; i < 16; ++i) sch.s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) sch.s[r][i] = sch.s[r - 1][kPermutation[i]];
  return sch;
}

constexpr Schedule kSchedule = make_schedule();

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void load_block(const uint8_t* block, uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// The round function over a word type W: uint32_t for one compression, or a
// vector of uint32_t lanes for several independent compressions at once.
template <class W>
[[gnu::always_inline]] inline W rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <class W>
[[gnu::always_inline]] inline void g(W* v, int a, int b, int c, int d, W mx, W my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <class W>
[[gnu::always_inline]] inline void round_fn(W* v, const W* m, int r) {
  const uint8_t* s = kSchedule.s[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <class W>
[[gnu::always_inline]] inline void all_rounds(W* v, const W* m) {
  round_fn(v, m, 0);
  round_fn(v, m, 1);
  round_fn(v, m, 2);
  round_fn(v, m, 3);
  round_fn(v, m, 4);
  round_fn(v, m, 5);
  round_fn(v, m, 6);
}

inline void compress_state(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16],
                           uint32_t block_len, uint64_t counter, uint32_t flags) {
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  all_rounds(v, m);
}

// The new chaining value of one compression, written over `cv`.
void compress_in_place(uint32_t cv[8], const uint32_t m[16], uint32_t block_len, uint64_t counter,
                       uint32_t flags) {
  uint32_t v[16];
  compress_state(v, cv, m, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The full 64-byte output of one compression (the extendable output).
void compress_xof(const uint32_t cv[8], const uint32_t m[16], uint32_t block_len, uint64_t counter,
                  uint32_t flags, uint8_t out[64]) {
  uint32_t v[16];
  compress_state(v, cv, m, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Several whole chunks hashed side by side, one lane per chunk. The vector
// type is a compiler extension (GCC and Clang) lowered to whatever vector
// registers the target has, or to scalar code.
constexpr int kLanes = 4;
typedef uint32_t Lanes __attribute__((vector_size(4 * kLanes)));

[[gnu::noinline]] void hash_chunks_wide(const uint8_t* input, const uint32_t key[8],
                                        uint64_t counter, uint8_t flags, uint32_t out[kLanes][8]) {
  Lanes h[8];
  for (int i = 0; i < 8; ++i) h[i] = Lanes{} + key[i];
  Lanes ctr_lo, ctr_hi;
  for (int l = 0; l < kLanes; ++l) {
    ctr_lo[l] = static_cast<uint32_t>(counter + l);
    ctr_hi[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    Lanes m[16];
    const uint8_t* block = input + b * kBlockLen;
    for (int w = 0; w < 16; ++w)
      for (int l = 0; l < kLanes; ++l) m[w][l] = load32(block + l * kChunkLen + 4 * w);
    uint32_t block_flags = flags;
    if (b == 0) block_flags |= kChunkStart;
    if (b == kChunkLen / kBlockLen - 1) block_flags |= kChunkEnd;
    Lanes v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = Lanes{} + kIv[i];
    v[12] = ctr_lo;
    v[13] = ctr_hi;
    v[14] = Lanes{} + static_cast<uint32_t>(kBlockLen);
    v[15] = Lanes{} + block_flags;
    all_rounds(v, m);
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

// What is left to compress at the root or for a chaining value: the input
// chaining value and the last block with its parameters.
struct Output {
  uint32_t input_cv[8];
  uint32_t block[16];
  uint32_t block_len;
  uint64_t counter;
  uint32_t flags;

  void chaining_value(uint32_t cv[8]) const {
    std::memcpy(cv, input_cv, 32);
    compress_in_place(cv, block, block_len, counter, flags);
  }

  void root_bytes(uint64_t seek, uint8_t* out, size_t len) const {
    uint64_t block_counter = seek / kBlockLen;
    size_t offset = static_cast<size_t>(seek % kBlockLen);
    uint8_t wide[kBlockLen];
    while (len > 0) {
      compress_xof(input_cv, block, block_len, block_counter, flags | kRoot, wide);
      size_t take = std::min(len, kBlockLen - offset);
      std::memcpy(out, wide + offset, take);
      out += take;
      len -= take;
      offset = 0;
      ++block_counter;
    }
  }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                     uint8_t flags) {
  Output o;
  std::memcpy(o.input_cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

// The state of the chunk being filled (Blake3Hasher::ChunkState).
template <class CS>
size_t chunk_len(const CS& c) {
  return kBlockLen * c.blocks_compressed + c.buf_len;
}

template <class CS>
uint8_t start_flag(const CS& c) {
  return c.blocks_compressed == 0 ? kChunkStart : 0;
}

template <class CS>
void chunk_update(CS& c, const uint8_t* in, size_t n) {
  uint32_t m[16];
  if (c.buf_len > 0) {
    size_t take = std::min(kBlockLen - c.buf_len, n);
    std::memcpy(c.buf + c.buf_len, in, take);
    c.buf_len += static_cast<uint8_t>(take);
    in += take;
    n -= take;
    if (n == 0) return;
    // The buffer is full and more input follows, so it is not the last block.
    load_block(c.buf, m);
    compress_in_place(c.cv, m, kBlockLen, c.chunk_counter, c.flags | start_flag(c));
    ++c.blocks_compressed;
    c.buf_len = 0;
    std::memset(c.buf, 0, kBlockLen);
  }
  while (n > kBlockLen) {
    load_block(in, m);
    compress_in_place(c.cv, m, kBlockLen, c.chunk_counter, c.flags | start_flag(c));
    ++c.blocks_compressed;
    in += kBlockLen;
    n -= kBlockLen;
  }
  std::memcpy(c.buf, in, n);
  c.buf_len = static_cast<uint8_t>(n);
}

template <class CS>
Output chunk_output(const CS& c) {
  Output o;
  std::memcpy(o.input_cv, c.cv, 32);
  load_block(c.buf, o.block);
  o.block_len = c.buf_len;
  o.counter = c.chunk_counter;
  o.flags = c.flags | start_flag(c) | kChunkEnd;
  return o;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const uint32_t key[8], uint8_t flags) {
  std::memcpy(key_, key, 32);
  chunk_.flags = flags;
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return Blake3Hasher(words, kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Blake3Digest context_key = context_hasher.finalize();
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(context_key.data() + 4 * i);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

void Blake3Hasher::reset_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, 32);
  chunk_.chunk_counter = counter;
  std::memset(chunk_.buf, 0, kBlockLen);
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3Hasher::reset() {
  reset_chunk(0);
  cv_stack_len_ = 0;
}

// Merges completed subtrees: after `total_chunks` chunks the stack holds one
// chaining value per set bit of the count. Only called when more input is
// known to follow, so no merged node can be the root.
void Blake3Hasher::merge_cv_stack(uint64_t total_chunks) {
  size_t post_merge = static_cast<size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post_merge) {
    uint32_t* left = cv_stack_[cv_stack_len_ - 2];
    const uint32_t* right = cv_stack_[cv_stack_len_ - 1];
    parent_output(left, right, key_, chunk_.flags).chaining_value(left);
    --cv_stack_len_;
  }
}

void Blake3Hasher::push_cv(const uint32_t cv[8], uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_[cv_stack_len_], cv, 32);
  ++cv_stack_len_;
}

void Blake3Hasher::update(ByteView data) {
  const uint8_t* in = data.data();
  size_t n = data.size();
  if (n == 0) return;

  size_t current = chunk_len(chunk_);
  if (current > 0) {
    size_t take = std::min(kChunkLen - current, n);
    chunk_update(chunk_, in, take);
    in += take;
    n -= take;
    if (n == 0) return;
    // The chunk is full and more input follows: it is not the root.
    uint32_t cv[8];
    chunk_output(chunk_).chaining_value(cv);
    push_cv(cv, chunk_.chunk_counter);
    reset_chunk(chunk_.chunk_counter + 1);
  }

  // Whole chunks that are followed by more input are hashed directly, several
  // at a time; the last (possibly full) chunk stays in the chunk state until
  // finalize or more input decides whether it is the root.
  while (n > kChunkLen) {
    size_t followed = (n - 1) / kChunkLen;
    if (followed >= static_cast<size_t>(kLanes)) {
      uint32_t cvs[kLanes][8];
      hash_chunks_wide(in, key_, chunk_.chunk_counter, chunk_.flags, cvs);
      for (int l = 0; l < kLanes; ++l) push_cv(cvs[l], chunk_.chunk_counter + l);
      chunk_.chunk_counter += kLanes;
      in += kLanes * kChunkLen;
      n -= kLanes * kChunkLen;
    } else {
      chunk_update(chunk_, in, kChunkLen);
      uint32_t cv[8];
      chunk_output(chunk_).chaining_value(cv);
      push_cv(cv, chunk_.chunk_counter);
      reset_chunk(chunk_.chunk_counter + 1);
      in += kChunkLen;
      n -= kChunkLen;
    }
  }
  chunk_update(chunk_, in, n);
  merge_cv_stack(chunk_.chunk_counter);
}

void Blake3Hasher::finalize_seek(uint64_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return;
  if (cv_stack_len_ == 0) {
    chunk_output(chunk_).root_bytes(offset, out.data(), out.size());
    return;
  }
  // After update() the stack holds no mergeable pair, so the current chunk
  // (or, when it is empty, the top two stack entries) folds into each
  // remaining subtree from right to left; the last fold is the root.
  Output output;
  size_t remaining;
  if (chunk_len(chunk_) > 0) {
    remaining = cv_stack_len_;
    output = chunk_output(chunk_);
  } else {
    remaining = cv_stack_len_ - 2;
    output = parent_output(cv_stack_[remaining], cv_stack_[remaining + 1], key_, chunk_.flags);
  }
  while (remaining > 0) {
    --remaining;
    uint32_t right[8];
    output.chaining_value(right);
    output = parent_output(cv_stack_[remaining], right, key_, chunk_.flags);
  }
  output.root_bytes(offset, out.data(), out.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d;
  finalize_seek(0, d);
  return d;
}

Blake3Digest blake3(ByteView data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_keyed(const Blake3Key& key, ByteView data) {
  Blake3Hasher h = Blake3Hasher::keyed(key);
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, ByteView key_material) {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  h.update(key_material);
  return h.finalize();
}

void blake3_xof(ByteView data, std::span<uint8_t> out) {
  Blake3Hasher h;
  h.update(data);
  h.finalize(out);
}

}  // namespace tavrin
