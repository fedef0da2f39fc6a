// The manifest document of one version of a namespace, its pointer, and the
// record of one WAL segment; the JSON forms of all three.
//
//   Manifest         {"version","epoch","writer_id","created_at","schema","ssts",
//                     "wal_segments","label_dict","vector_indexes","text_indexes",
//                     "search_index_builds","search_lsm"}
//   ManifestPointer  {"version","epoch","manifest_path"}
//   WalSegment entry {"seq","path","last_lsn","xxh3"}   xxh3 left out when absent
//
// Written compact, members in this order, every list always written ("[]").
// Read: the first five manifest members are required (the first missing one
// in this order is reported) and the seven lists default to empty; all three
// pointer members are required; a WAL entry needs seq, path and last_lsn, and
// its xxh3 may be missing or null. Unknown members are skipped, repeated
// ones refused. Nested records: schema.h, sst_descriptor.h,
// search_descriptors.h, search_lsm_state.h.
//
// Paths: a pointer's `manifest_path` and a WAL entry's `path` are full
// object keys (under the namespace root); SST and side-file paths are keys
// relative to the root. All of them, read from a stored body, are untrusted:
// check them before use (wal_segment_object_path, object_path_join).
//
// All operations are pure functions; any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "storage/manifest/json_forms.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/paths.h"
#include "storage/storage_error.h"

namespace tavrin {

struct WalSegmentDescriptor {
  uint64_t seq = 0;              // the number in the segment's object key
  std::string path;              // full object key of the segment
  uint64_t last_lsn = 0;         // LSN of the segment's last record
  std::optional<uint64_t> xxh3;  // XXH3-64 of the object's bytes as written

  bool operator==(const WalSegmentDescriptor&) const = default;
};

struct ManifestPointer {
  uint64_t version = 0;
  uint64_t epoch = 0;
  std::string manifest_path;  // full object key of the version's body

  // The pointer's JSON bytes (the per-version pointer object and the
  // current.json copy alike). Never fails.
  static std::string to_json(const ManifestPointer& pointer);
  // Fails with StorageError Json carrying the reader's message and position.
  static StorageResult<ManifestPointer> from_json(std::string_view bytes);

  bool operator==(const ManifestPointer&) const = default;
};

struct Manifest {
  uint64_t version = 0;
  uint64_t epoch = 0;
  Uuid writer_id;
  UtcTimestamp created_at;
  Schema schema;
  std::vector<SstDescriptor> ssts;
  std::vector<WalSegmentDescriptor> wal_segments;
  LabelDict label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchIndexBuildState> search_index_builds;
  std::vector<SearchLsmState> search_lsm;

  // The body's JSON bytes. Refuses (StorageError Invariant, kPublishFaultTexts)
  // a manifest that could not be read back: the checks of
  // validate_publishable, and text that is not valid UTF-8.
  static StorageResult<std::string> to_json(const Manifest& manifest);
  // Fails with StorageError Json carrying the reader's message and position;
  // nothing partial is returned. Does not compare the version with any
  // pointer: the caller does.
  static StorageResult<Manifest> from_json(std::string_view bytes);

  // Field-by-field equality (the label dictionary by its names).
  bool operator==(const Manifest&) const = default;
};

// Why a manifest may not be published; texts of StorageError Invariant.
enum class PublishFault : uint8_t {
  NonFiniteIndexAlpha,  // {index name}, {value}
  NonFiniteGraphAlpha,  // {sst id}, {value}
  NonFiniteColumnStat,  // {sst id}, {min|max}, {property}, {value}
  NonFiniteLabelStat,   // {sst id}, {min|max}, {label id}, {property}, {value}
  TimestampOutOfRange,  // {what}, {seconds since the epoch}
  TextNotUtf8,
};
inline constexpr std::string_view kPublishFaultTexts[] = {
    "manifest declares vector index `{}` with a non-finite alpha {}",
    "manifest records SST {} with a non-finite vector graph alpha {}",
    "manifest records SST {} with a non-finite {} statistic for property `{}`: {}",
    "manifest records SST {} with a non-finite {} statistic for label {} property `{}`: {}",
    "manifest {} of {} seconds since the epoch lies outside the years 0000 to 9999",
    "manifest holds text that is not valid UTF-8",
};

// Refuses a manifest whose JSON form could not be read back: a NaN or
// infinite float (a vector index's or a vector graph's alpha, a Float32 or
// Float64 statistic), or a creation time outside the years 0000 to 9999.
// Publishers call it (Manifest::to_json does too) before anything is
// written, so an unreadable body is never stored. StorageError Invariant.
StorageResult<void> validate_publishable(const Manifest& manifest);

// Every relative key the manifest's SSTs record, SST by SST in list order
// (see sst_object_keys), with the descriptor each belongs to. The views point
// into `manifest`.
struct ManifestObjectKey {
  const SstDescriptor* sst;
  SstObjectRole role;
  std::string_view key;
};
std::vector<ManifestObjectKey> manifest_object_keys(const Manifest& manifest);

// Text of the WAL path check; placeholders: the stored path, the sequence
// number.
inline constexpr std::string_view kWalPathMismatchText =
    "WAL segment path {} does not match its sequence number {}";

// The object path of a WAL segment the manifest lists: its stored `path`
// must be exactly wal_segment_path(loc, seq), else StorageError Corrupted
// (artefact: the stored path; kWalPathMismatchText), so that a stored body
// can never direct a read or a delete outside the namespace's WAL.
StorageResult<ObjectPath> wal_segment_object_path(const NamespaceLocation& loc,
                                                  const WalSegmentDescriptor& segment);

TAVRIN_DECLARE_JSON_CODEC(WalSegmentDescriptor);
TAVRIN_DECLARE_JSON_CODEC(ManifestPointer);
TAVRIN_DECLARE_JSON_CODEC(Manifest);

}  // namespace tavrin
