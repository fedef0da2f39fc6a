// The structural check of a manifest's Search-LSM states
// (SearchLsmState::validate) and its one error type, shared by legacy
// adoption. Validation reads only the in-memory manifest and opens no
// object; it keeps no state between calls and may run on any thread.
//
// Rule families (the error's `invariant`):
//   1 catalog identity (descriptor, signature, generation)
//   2 one state per (kind, index name)
//   3 compatibility barrier
//   4 segments against their SST descriptors
//   5 segment chain: event ranges, base position, base frontier
//   6 coverage of the Nodes SSTs
//   7 event ownership and coverage dispositions
//   8 segment statistics
//  10 equal-LSN conflicts
// A `building` state is checked for families 1, 2, 4 and its barrier
// descriptor only; an `active` one for all of them.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/manifest/manifest.h"

namespace tavrin {

// Every message of validation and adoption. Placeholders in order.
enum class SearchLsmFault : uint8_t {
  // event range rule; first placeholder: "segment", "coverage" or "proven-empty"
  EventRangesEmpty,    // {list}
  EventRangeInvalid,   // {list}, {start}, {end}, {next_event_seq}
  EventRangesOverlap,  // {list}
  // identity
  DuplicateState,
  CatalogDescriptor,
  CatalogSignature,
  NilGeneration,
  // segments and barrier against descriptors
  SegmentListedTwice,        // {sst id}
  DescriptorClaimed,         // {sst id}, {index that claimed it}
  DescriptorMissing,         // {sst id}
  DescriptorNotUnique,       // {sst id}
  DescriptorKindScope,       // {sst id}, {kind}, {scope}, {expected kind}, {index name}
  DescriptorKindStats,       // {sst id}
  SegmentConfiguration,      // {sst id}
  SegmentFormat,             // {sst id}, {format}, {kind}, {role}
  ReversedLsn,               // {sst id}
  MutationCounts,            // {sst id}
  FilterPropertiesUnsorted,  // {sst id}
  LsnBoundsDisagree,         // {sst id}
  LegacyCounts,              // {sst id}
  LegacyFingerprint,         // {sst id}
  NoBarrier,
  BarrierIsSegment,
  BarrierNotCanonical,
  Unclassified,  // {sst id}
  // segment chain
  SegmentsNotOrdered,
  BaseNotFirst,
  BaseFrontierDisagrees,
  BasePrefix,
  DeltaBeforeFrontier,
  SegmentRangesOverlap,
  // coverage
  CoverageDuplicate,     // {node sst id}
  CoverageMissingSst,    // {node sst id}
  CoverageSstNotUnique,  // {node sst id}
  CoverageMaxLsn,        // {node sst id}, {entry's max lsn}, {descriptor's max lsn}
  CoverageAbsent,        // {node sst id}
  // event ownership
  OwnershipGap,
  OwnershipMultiple,
  OwnershipEnd,  // {cursor}, {next_event_seq}
  UnknownDisposition,
  DispositionDisagrees,  // {node sst id}
  ProvenEmptyZero,
  LogicalRewriteZero,
  // statistics; {stat}: "doc_count", "total_len" or "live_count"
  BaseStatSigned,     // {stat}
  DeltaStatAbsolute,  // {stat}
  StatOverflow,       // {stat}
  TextStatsKind,
  TermDfViolation,
  ZeroDocLength,
  VectorStatsKind,
  EqualLsnConflict,
  // legacy adoption
  AdoptIds,
  LegacyMissing,  // {legacy sst id}
  LegacyAmbiguous,
  NoNodesSst,
  NodesOutrun,  // {nodes sst id}, {its max lsn}, {legacy max lsn}
  LegacyKindStats,
  LegacyRowCount,
};

inline constexpr std::array<std::string_view, 58> kSearchLsmFaultTexts = {
    "{} has no event ranges",
    "{} has invalid event range {}..{} for frontier {}",
    "{} ranges overlap or are out of order",
    "more than one state has the same kind and index name",
    "catalog descriptor is missing or ambiguous",
    "catalog signature does not match the registered descriptor/schema",
    "generation UUID is nil",
    "segment {} is listed more than once",
    "descriptor {} is already claimed by '{}'",
    "descriptor {} is missing",
    "descriptor UUID {} is not unique",
    "descriptor {} has kind/scope {}/'{}', expected {}/'{}'",
    "descriptor {} has mismatched kind statistics",
    "segment descriptor {} disagrees with its catalog configuration",
    "segment {} format {} is invalid for {} {}",
    "segment {} has reversed LSN bounds",
    "segment {} mutation counts do not add up",
    "segment {} filter properties are not strictly sorted",
    "segment {} LSN bounds disagree with its descriptor",
    "legacy base segment {} has inconsistent physical counts",
    "legacy base segment {} descriptor/footer fingerprint disagrees",
    "active generation has no compatibility barrier",
    "compatibility barrier is also listed as a data segment",
    "barrier descriptor is not the canonical zero-valued artifact",
    "physical descriptor {} is not classified",
    "segments are not strictly ordered by first event",
    "base is not the first segment",
    "base_frontier and base segment disagree",
    "base must own exactly the contiguous prefix 0..base_frontier",
    "delta begins before the base frontier",
    "segment event ranges overlap",
    "Nodes SST {} has more than one coverage entry",
    "coverage references missing Nodes SST {}",
    "Nodes SST UUID {} is not unique",
    "coverage max LSN for {} is {}, descriptor has {}",
    "Nodes SST {} has no coverage entry",
    "search event coverage has a gap",
    "search events have multiple owners",
    "event ownership ends at {}, next_event_seq is {}",
    "active coverage has unknown disposition",
    "coverage disposition for Nodes SST {} disagrees with event ownership",
    "ProvenEmpty coverage has a zero classifier version or digest",
    "LogicalRewrite coverage has input digest zero",
    "base {} is signed instead of absolute",
    "delta {} is absolute instead of signed",
    "{} overflows or becomes negative",
    "text segment has non-text statistics",
    "text segment reports invalid/overflowing term document frequencies",
    "zero-document corpus has non-zero total length",
    "vector segment has non-vector statistics",
    "equal-LSN records with different payload fingerprints were reported",
    "generation and barrier UUIDs must be distinct and non-nil",
    "legacy base descriptor {} is missing",
    "legacy base UUID is ambiguous or has the wrong kind/scope",
    "cannot register a physical legacy base without a visible Nodes SST",
    "Nodes SST {} at LSN {} outruns legacy base LSN {}",
    "legacy base descriptor has mismatched kind statistics",
    "legacy base row count disagrees with kind statistics",
};

// The filled text of `fault`.
std::string search_lsm_fault_text(SearchLsmFault fault,
                                  std::initializer_list<std::string_view> args = {});

// The first rule a state broke.
struct SearchLsmInvariantError {
  std::string index_name;
  std::string message;
  uint8_t invariant = 0;

  // "search LSM invariant {invariant} failed for '{index_name}': {message}";
  // callers put their own prefix in front.
  std::string to_string() const;
  bool operator==(const SearchLsmInvariantError&) const = default;
};

template <class T>
using SearchLsmResult = Result<T, SearchLsmInvariantError>;

// Type names used in messages ("Vector", "Base", "TextV3Base", ...).
std::string_view search_index_kind_name(SearchIndexKind kind);
std::string_view search_segment_role_name(SearchSegmentRole role);
std::string_view search_segment_format_name(SearchSegmentFormat format);

// VectorGraph for a vector index, TextIndex for a text index.
SstKind search_index_sst_kind(SearchIndexKind kind);
// VectorV5Base or TextV3Base: a pre-Search-LSM base a generation adopted.
bool is_legacy_base_format(SearchSegmentFormat format);

}  // namespace tavrin
