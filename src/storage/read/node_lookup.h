// Node lookups by id over a Snapshot (declared there): the single lookup
// through the two node caches and the SSTs covering the id (bloom side-cars
// consulted), and the batched lookup, chunk by chunk: node caches, memtable
// and staged batch, then per SST in manifest order its exact node records,
// its node locator, or its row groups. Answers for ids that reached the
// storage layers are put into both node caches (absent ones too).
#pragma once

#include <cstdint>

#include "core/env.h"

namespace tavrin {

inline constexpr std::string_view kEnvBatchLookupChunk = "TAVRIN_BATCH_LOOKUP_CHUNK";
inline constexpr uint64_t kDefaultBatchLookupChunk = 8192;

// TAVRIN_BATCH_LOOKUP_CHUNK read now: one optional "+" then decimal digits
// within 64 bits, not trimmed; anything else, and 0, give 8192.
uint64_t batch_lookup_chunk_size(const Env& env = process_env());

}  // namespace tavrin
