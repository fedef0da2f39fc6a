// BLAKE3: the hash of range-cache keys, derived identifiers and note content
// hashes. Written from the published algorithm (portable C++, whole chunks
// hashed several at a time with compiler vector types); no library.
//
// Modes: plain hash, keyed hash (32-byte key) and key derivation (context
// string + key material). Output is extendable: any length, from any offset.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace tavrin {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;

using Blake3Digest = std::array<uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<uint8_t, kBlake3KeyLen>;

// Streaming BLAKE3. update() any number of times; finalize() does not change
// the hasher, so more input may follow and finalize again. Plain value: copies
// are independent hashers.
class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  // Keyed hash mode (a MAC under `key`).
  static Blake3Hasher keyed(const Blake3Key& key);
  // Key derivation mode: `context` should be a hard-coded, globally unique,
  // application-specific text; feed the key material with update().
  static Blake3Hasher derive_key(std::string_view context);

  void update(ByteView data);

  // The default 32-byte output.
  Blake3Digest finalize() const;
  // The first out.size() bytes of the extendable output.
  void finalize(std::span<uint8_t> out) const { finalize_seek(0, out); }
  // out.size() bytes of the extendable output starting at byte `offset`.
  void finalize_seek(uint64_t offset, std::span<uint8_t> out) const;

  // Forgets all input; keeps the mode and key.
  void reset();

 private:
  struct ChunkState {
    uint32_t cv[8];
    uint64_t chunk_counter;
    uint8_t buf[64];
    uint8_t buf_len;
    uint8_t blocks_compressed;
    uint8_t flags;
  };

  Blake3Hasher(const uint32_t key[8], uint8_t flags);
  void reset_chunk(uint64_t counter);
  void push_cv(const uint32_t cv[8], uint64_t chunk_counter);
  void merge_cv_stack(uint64_t total_chunks);

  uint32_t key_[8];
  ChunkState chunk_;
  // Chaining values of completed subtrees, at most one per level of a tree
  // over 2^54 chunks (2^64 bytes).
  uint32_t cv_stack_[54][8];
  uint8_t cv_stack_len_ = 0;
};

// One-shot forms.
Blake3Digest blake3(ByteView data);
Blake3Digest blake3_keyed(const Blake3Key& key, ByteView data);
Blake3Digest blake3_derive_key(std::string_view context, ByteView key_material);
// Extendable output of the plain hash: out.size() bytes.
void blake3_xof(ByteView data, std::span<uint8_t> out);

}  // namespace tavrin
