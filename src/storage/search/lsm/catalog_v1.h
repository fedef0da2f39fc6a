// The older fixed-width form of a SearchLsmState, the version-1 barrier
// payload. Read only: nothing writes it any more.
//
// Layout (wire.h encodings): u16 version 1; index_name text; kind u32;
// catalog_signature text; generation_id UUID; status u32; next_event_seq
// u64; base_frontier optional u64; segments list; proven_empty_event_ranges
// list of {u64 start, u64 end}; coverage list; compat_barrier_sst_id
// optional UUID; equal_lsn_conflict_count u64; nothing after it.
//
// Segment entries hold sst_id, role, format, payload, event_ranges, the six
// u64 counts and complete_filter_properties, then the `stats` union, and
// coverage entries node_sst_id, node_sst_max_lsn and event_ranges, then the
// `disposition` union: the fixed-width form cannot carry those unions, so
// the reader fails on reaching one, and only payloads whose two lists are
// empty decode.
#pragma once

#include "core/bytes.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin {

// The whole version-1 payload, from its u16 version on.
WireResult<SearchLsmState> decode_search_catalog_v1(ByteView payload);

}  // namespace tavrin
