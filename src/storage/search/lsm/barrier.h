// The compatibility-barrier object ".slb": an immutable copy of a
// SearchLsmState (its own id included) as the manifest held it when the
// barrier was written. Readers verify it against the manifest before they
// trust the index's segments.
//
// Object (little-endian; P = payload length, 1 ..= 1 MiB):
//   0       8  magic "TAVRSLB1"
//   8       P  payload
//   8+P     8  trailer magic "SLBEND01"
//   16+P    8  u64 P
//   24+P    4  CRC-32 of the payload bytes
// so the object is exactly P + 28 bytes.
//
// Payload version 2 (the one written): u16 2, u64 J, the J bytes of the
// state's catalog JSON. Version 1 (read only): catalog_v1.h.
//
// The codec's messages call the payload "the footer" and the object "the
// body"; errors carry a bare detail text, shown through to_string().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"

namespace tavrin {

inline constexpr std::string_view kBarrierMagic = "TAVRSLB1";
inline constexpr std::string_view kBarrierTrailerMagic = "SLBEND01";
inline constexpr uint64_t kBarrierMaxPayload = 1u << 20;
inline constexpr uint64_t kBarrierFrameBytes = 28;
inline constexpr std::string_view kBarrierVectorMetric = "compat-barrier";

struct SearchLsmBarrierError {
  std::string detail;
  // "search LSM compatibility barrier: {detail}".
  std::string to_string() const;
  bool operator==(const SearchLsmBarrierError&) const = default;
};

template <class T>
using BarrierResult = Result<T, SearchLsmBarrierError>;

// The whole object for `state`, whose compat_barrier_sst_id the caller has
// already set to the new barrier's id. Fails when the payload exceeds 1 MiB.
BarrierResult<std::string> encode_search_lsm_barrier(const SearchLsmState& state);
// Frame checks first (lengths, magics), then the CRC, then the payload.
BarrierResult<SearchLsmState> decode_search_lsm_barrier(ByteView object);
// Decodes and compares with the manifest's state, every field included.
BarrierResult<void> verify_search_lsm_barrier(const SearchLsmState& manifest_state,
                                              ByteView object);

// The manifest's descriptor of a barrier: kind VectorGraph or TextIndex by
// the state's kind, scope the index name, zero statistics (metric
// "compat-barrier" for vectors), created now.
SstDescriptor barrier_sst_descriptor(const SearchLsmState& state, const Uuid& barrier_id,
                                     uint32_t level, std::string path, uint64_t size_bytes);
// Whether a descriptor is a barrier's (and so no index segment).
bool is_canonical_barrier_descriptor(const SstDescriptor& sst);

// A barrier ready to upload: a fresh v7 id stored in the state, the encoded
// object, its name, relative path and descriptor.
struct PreparedBarrier {
  Uuid id;
  std::string name;
  std::string path;  // relative to the namespace: "sst/level{level}/{name}"
  std::string bytes;
  SstDescriptor descriptor;
};
BarrierResult<PreparedBarrier> prepare_search_lsm_barrier(SearchLsmState& state, uint32_t level);

}  // namespace tavrin
