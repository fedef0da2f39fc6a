// The coverage digest of a search index: one nonzero u64 that names a list
// of SearchCoverage entries. Planning records it, the install rebase
// recomputes it to prove that the captured state was not altered, and a
// Nodes rewrite stamps it on the logical-rewrite entry that replaces its
// inputs' coverage. (A text index's catalog identity is
// text_descriptor_signature, in lsm/catalog_identity.h.)
//
// Preimage, one XXH3-64 stream (seed 0), integers little-endian:
//   "Tavrin/NodesCoverageLogicalRewrite/v1"   the bare domain, no length
//   u64 entry count
//   per entry, in ascending node_sst_id byte order (stable):
//     16 node_sst_id | u64 node_sst_max_lsn | u64 range count,
//     then u64 start, u64 end per range as stored |
//     disposition: u8 1 (Segment) | u8 2, u16 classifier_version,
//     u64 before_after_digest (ProvenEmpty) | u8 3, u64 input_coverage_digest
//     (LogicalRewrite)
// A result of 0 or 1 is returned as 1.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/manifest/search_lsm_state.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kNodesCoverageDomain = "Tavrin/NodesCoverageLogicalRewrite/v1";

// Texts of the Invariant errors of the digest.
namespace coverage_digest_msg {
inline constexpr std::string_view kInvalidRange =
    "Nodes rewrite input coverage contains an invalid event range";
inline constexpr std::string_view kUnknownDisposition =
    "Nodes rewrite input has unknown coverage disposition";
inline constexpr std::string_view kInvalidProvenEmpty =
    "Nodes rewrite input has invalid ProvenEmpty coverage";
inline constexpr std::string_view kZeroDigest = "Nodes rewrite input has a zero coverage digest";
}  // namespace coverage_digest_msg

// Independent of the entries' order in the list; stops at the first bad
// entry in sorted order: a range with start >= end, an Unknown disposition,
// a ProvenEmpty with a zero version or digest, a LogicalRewrite with a zero
// digest.
StorageResult<uint64_t> nodes_rewrite_coverage_digest(std::span<const SearchCoverage> coverage);

}  // namespace tavrin
