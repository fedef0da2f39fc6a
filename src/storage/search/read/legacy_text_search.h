// BM25 over the legacy base of a full-text index: a ranged text v3 segment,
// searched by ranges, or a decoded whole body, searched in memory.
//
// The search answers only when the answer is exact, and otherwise declines
// (no answer, no error) so that the caller runs its general path: when the
// snapshot's unflushed writes hold a new version of a node with the index's
// label, when a node they deleted or unlabelled is still a document of the
// base, when the base is missing, damaged or disagrees with the catalog.
// Errors are only those that must end the query: store failures other than
// a missing or replaced object, Cancelled, Timeout, CacheCapacity,
// QueryWorkspaceExceeded, SearchResultLimitExceeded and a memtable record
// that does not decode.
//
// Scores follow the one BM25 rule (storage/text/bm25.h); a document whose
// scored postings all have tf 0 scores 0 and is dropped, as every other text
// path drops zero scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "storage/read/snapshot.h"
#include "storage/search/read/legacy_text.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/text_query.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/text/bm25.h"
#include "storage/text/text_query.h"

namespace tavrin {

// Bytes charged per hit against the result-size limit.
inline constexpr uint64_t kLegacyResultBytesPerHit = 320;
// A prefix scores at most this many vocabulary terms of a decoded body.
inline constexpr size_t kLegacyPrefixTerms = 64;
// Workspace per document of a decoded body, without and with phrases.
inline constexpr uint64_t kLegacyBytesPerDocument = 64;
inline constexpr uint64_t kLegacyBytesPerDocumentWithPhrases = 160;
inline constexpr const char* kLegacySearchLabel = "legacy full-text search";
inline constexpr std::string_view kMembershipProbeLabel = "document membership probe";
inline constexpr std::string_view kMembershipProbeCount =
    "text v3 range source returned the wrong membership probe count";
inline constexpr std::string_view kMembershipMidpointAbsent =
    "text v3 membership midpoint response is absent";

using LegacyTextHits = std::optional<std::vector<ScoredTextHit>>;

// The NodeIds the snapshot's unflushed writes (memtable, then any staged
// batch) deleted or wrote without `label`; nullopt when one of them writes a
// node that carries `label` (the base cannot answer). A record that does not
// decode is an error.
StorageResult<std::optional<std::vector<NodeId>>> legacy_text_exclusions(const Snapshot& snap,
                                                                         std::string_view label);

// Whether some of `ids` is a document of `segment`: a binary search over the
// document table of all ids at once, one multi-range read per round (about
// log2(document count) rounds), 16 bytes per distinct midpoint. Ids outside
// the footer's NodeId bounds cost nothing.
StorageResult<bool> text_v3_holds_any(const text_v3::TextV3Segment& segment,
                                      std::span<const NodeId> ids);

// BM25 over a decoded body, in memory: best `k` hits (every hit without k,
// bounded by `max_result_bytes` at 320 bytes per hit), hit order. Reserves
// its memory from `pool` first. A posting naming a document outside the
// body's lists is an Invariant error (the body is damaged).
StorageResult<std::vector<ScoredTextHit>> search_text_body(const DecodedTextBody& body,
                                                           const TextQuery& query,
                                                           std::optional<uint64_t> k,
                                                           uint64_t max_result_bytes,
                                                           SearchWorkspacePool& pool);

// The legacy path once the Search-LSM query said the index has no state of
// its own: the base `lookup` chose, opened, cross-checked, tested against
// `excluded` and searched.
StorageResult<LegacyTextHits> search_legacy_text_base(
    const Snapshot& snap, const LegacyBaseLookup& lookup, const TextQuery& query,
    std::optional<uint64_t> k, std::span<const NodeId> excluded, uint64_t max_result_bytes,
    SearchWorkspacePool& pool);

// The BM25 answer of full-text index `index_name` on `label` over the
// snapshot, for the search procedures before their general path: the
// Search-LSM query answers an index with state of its own (its hits, or a
// decline when it is not authoritative); an index without state is answered
// from its legacy base. Declines (nullopt) when no index of that name and
// label exists, when an unflushed write gives a node the label, and in every
// case the legacy path declines. The Search-LSM query sees the unflushed
// deletions and unlabellings as pending nodes.
StorageResult<LegacyTextHits> search_text_v3_base(
    std::optional<uint64_t> k, const Snapshot& snap, std::string_view index_name,
    std::string_view label, const TextQuery& query,
    SearchWorkspacePool& pool = SearchWorkspacePool::global(), const Env& env = process_env());

}  // namespace tavrin
