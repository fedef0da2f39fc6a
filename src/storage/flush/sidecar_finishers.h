// The finishing half of the property side-cars of a Nodes SST: each
// finisher drains its builder's sorted records (sidecar_builders.h) into
// paged indexes (paged_index.h) and, unless switched off, legacy side-cars
// (legacy_property_map.h), and returns the descriptors for the SST's
// manifest record with the objects still to upload. Nothing is uploaded
// here; on any error every spool file is closed with the builders.
//
// Unique (kind Unique, one entry per distinct string, the smallest node id
// kept): a property gets objects only when it has entries. Equality (kind
// Equality, each distinct key to the ascending node ids holding it, kept
// in the index's value region): every property gets a descriptor, empty or
// not. Composite (kind Equality over tuple_v1 keys, no legacy side-car):
// every index gets a descriptor. An entry too large for one index page
// leaves the paged index unbuilt (paged_build_unsupported). A unique
// property whose builder skipped a key gets nothing at all; an equality
// property or composite index gets a descriptor without objects, marked
// paged_build_unsupported and not mixed_type_complete (no read uses it, and
// compaction planning takes it as settled).
//
// Small postings are grouped in memory and larger ones stream through one
// scratch file, so the number of files does not grow with the number of
// distinct values; the objects are the same either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/flush/sidecar_builders.h"
#include "storage/flush/uploads.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/paths.h"
#include "storage/sst/paged_index_builder.h"

namespace tavrin {

namespace sidecar_msg {
// Invariant unless noted.
inline constexpr std::string_view kUniqueOrdinal =
    "unique-index scratch property ordinal is out of range";
inline constexpr std::string_view kUniqueEntryCount = "unique-index count exceeds u64";
inline constexpr std::string_view kEqualityOrdinal =
    "equality-index scratch property ordinal is out of range";
inline constexpr std::string_view kCompositeOrdinal =
    "composite-index scratch ordinal is out of range";
inline constexpr std::string_view kPostingOverflow = "equality posting length exceeds u64";
inline constexpr std::string_view kPostingWireLimit =  // Precondition
    "one equality posting exceeds the 4 GiB pagedV2 wire limit";
inline constexpr std::string_view kLegacyNotAligned =
    "legacy equality posting is not NodeId-aligned";
inline constexpr std::string_view kLegacyScratchChanged =
    "legacy property posting scratch length changed";
inline constexpr std::string_view kDistinctOverflow = "equality distinct-value count exceeds u64";
}  // namespace sidecar_msg

// Postings up to this size stay in memory while their group is open.
inline constexpr uint64_t kEqualityGroupMemoryBytes = 64 * 1024;

// Where the side-cars of one Nodes SST go.
struct SidecarTarget {
  NamespaceLocation ns;
  uint32_t level = 0;
  Uuid sst_id;
  std::string scope;  // empty for the level-0 SST of a flush
};

template <class Descriptor>
struct SidecarSet {
  std::vector<Descriptor> descriptors;
  std::vector<SstArtefact> artefacts;  // in upload order
};

StorageResult<SidecarSet<UniquePropertyIndexDescriptor>> build_unique_sidecars(
    UniqueSidecarBuilder builder, const SidecarTarget& target, const Env& env = process_env());
StorageResult<SidecarSet<EqualityIndexDescriptor>> build_equality_sidecars(
    EqualitySidecarBuilder builder, const SidecarTarget& target, const Env& env = process_env());
StorageResult<SidecarSet<CompositeEqualityIndexDescriptor>> build_composite_sidecars(
    CompositeSidecarBuilder builder, const SidecarTarget& target);

// A finished spooled paged index as one upload.
StorageResult<UploadSource> spooled_index_source(SpooledPagedIndex index);

}  // namespace tavrin
