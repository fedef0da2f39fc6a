// The whole-body text index object: the oldest full-text index form, still
// found as the base of indexes built before ranged segments. It is only ever
// read, whole, and decoded into memory.
//
// Object (little-endian; lists a u64 count and the elements, strings a u64
// length and UTF-8 bytes):
//   offset  size            content
//   0       8               magic "TAVRFT02"
//   8       4               u32 doc_count
//   12      8               u64 total_len (tokens of all documents)
//   20      8 + 16 x N      doc_ids: NodeId per document ordinal
//   ...     8 + 4 x N       doc_lens: u32 token count per document ordinal
//   ...     8               u64 number of terms, then per term:
//                             string term
//                             u64 posting count, per posting:
//                               u32 doc (ordinal), u32 tf,
//                               u64 position count + u32 positions
// Terms go into an ordered map in stored order, so a repeated term keeps its
// last postings. Bytes after the last term are not examined.
//
// The decoder takes untrusted bytes: every count is held against what
// remains before it sizes anything. It checks only the layout; ordinals and
// lengths are the searcher's to check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "storage/storage_error.h"

namespace tavrin::text_v2 {

inline constexpr std::string_view kMagic = "TAVRFT02";

// Decoder faults (Invariant): the object is shorter than the magic, the
// magic (quoted) is another, the layout's own failure text.
inline constexpr std::string_view kBodyTooShort = "text index body too short for magic";
inline constexpr std::string_view kBodyMagicMismatch = "text index magic mismatch: {}";
inline constexpr std::string_view kBodyDecodeFailed = "text index v2 decode failed: {}";

struct TextBodyPosting {
  uint32_t doc = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  bool operator==(const TextBodyPosting&) const = default;
};

struct TextIndexBody {
  uint32_t doc_count = 0;
  uint64_t total_len = 0;
  std::vector<NodeId> doc_ids;
  std::vector<uint32_t> doc_lens;
  std::map<std::string, std::vector<TextBodyPosting>, std::less<>> postings;
  bool operator==(const TextIndexBody&) const = default;
};

// The body of a whole "TAVRFT02" object.
StorageResult<TextIndexBody> decode_text_index_body(ByteView object);

// The heap bytes decode_text_index_body would take for `object` (an upper
// bound: repeated terms count each time), with the decoder's checks and
// errors, allocating nothing: callers reserve it before decoding.
StorageResult<uint64_t> measure_text_index_body(ByteView object);

}  // namespace tavrin::text_v2
