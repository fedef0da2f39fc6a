// The manifest protocol: finding and loading the current version of a
// namespace, and publishing the next one.
//
// Objects of version v (v as 16 lower-case hex digits):
//   <root>/manifest/v<v>.json           body, the Manifest (create-only)
//   <root>/manifest/pointer/p<v>.json   pointer, the ManifestPointer (create-only)
//   <root>/manifest/current.json        copy of the newest pointer (overwritten,
//                                       unsynced)
//
// A version is published when its pointer object is created; the create-only
// put of the pointer is the compare-and-swap that decides between writers.
// Writer epochs fence stale writers: every manifest records the epoch of the
// writer that claimed the namespace last, and a publisher whose epoch is
// below the current one is refused.
//
// All operations are synchronous, take no lock and may run from any thread;
// publishers hold their client's writer mutex (the protocol itself is safe
// between processes through the create-only puts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_view.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/storage_error.h"

namespace tavrin {

// A publisher's identity. `epoch` is the "local epoch" of the fencing checks.
struct WriterIdentity {
  Uuid writer_id;
  uint64_t epoch = 0;

  bool operator==(const WriterIdentity&) const = default;
};

// HEAD requests of the forward walk before a read gives up as stale.
inline constexpr uint32_t kPointerProbeLimit = 8192;

// Details of the Corrupted and Invariant errors raised here.
inline constexpr std::string_view kBodyVersionMismatch =
    "manifest version {} does not match pointer version {}";  // body's, pointer's
inline constexpr std::string_view kPointerPathMismatch =
    "pointer of version {} names body {}, expected {}";  // version, stored path, body key
inline constexpr std::string_view kPointerObjectMismatch =
    "pointer object of version {} holds version {}";  // version of the key, stored version
inline constexpr std::string_view kNextVersionMismatch =
    "new manifest version {} must be {} (base + 1)";
inline constexpr std::string_view kEpochRegress = "new epoch {} cannot regress below base epoch {}";
inline constexpr std::string_view kSwingMismatch =
    "pointer of version {} naming {} does not belong to manifest version {}";

// The version in a pointer object's name: "p", a hex number (optional "+",
// digits in either case, any count, value within 64 bits), ".json". nullopt
// for any other name.
std::optional<uint64_t> parse_pointer_name(std::string_view name);

// The next manifest built on `base`: a deep copy with version + 1, the given
// writer identifier and the current time; callers then apply their change.
// Precondition: base.version is below 2^64 - 1.
Manifest next_manifest_version(const Manifest& base, const Uuid& writer_id);

// Finds the current version and loads it: lists the pointers and takes the
// largest valid name, walks forward over pointers the listing did not show
// yet (at most kPointerProbeLimit HEADs), falls back to pointer 0 and then to
// current.json when nothing is listed, reads the body the pointer names and
// checks it. Never writes. Errors:
//  - ObjectStore: listing, HEAD (not NotFound), and every GET failure; a
//    namespace without any manifest gives the store's NotFound (the signal to
//    bootstrap);
//  - PointerResolveStale: the walk did not reach the end within the limit;
//  - Json: the pointer or the body does not decode;
//  - Corrupted: the pointer does not name the body key of its version, a
//    pointer object holds another version than its name says, or the body's
//    version differs from the pointer's.
StorageResult<ManifestView> read_current_manifest(const NamespaceHandle& ns);

// Checks `next` against `base` and writes its body create-only; returns the
// pointer to create (body key, version and epoch of `next`). Errors, checked
// before anything is written: Fenced (base epoch above identity.epoch),
// Invariant (next version not base + 1; next epoch below base epoch; a
// manifest validate_publishable refuses). A body already at the key counts as
// written when it equals `next` (same bytes or same fields); otherwise the
// current manifest is re-read: Fenced when its epoch is above
// identity.epoch, else ManifestCommitCas {base version, next version}.
// Store failures: ObjectStore.
StorageResult<ManifestPointer> write_manifest_body(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, const Manifest& next);

// What a body write left at the key, for a publisher that may have to clean
// up after a later step fails. Only a body this call's own put created may
// ever be deleted again; an unknown one must be left to the repair on open.
enum class BodyPut : uint8_t {
  Created,     // this call's create-only put returned success
  NotCreated,  // refused before writing, the put found the key taken, or
               // the store says its failed put placed nothing
  Unknown,     // the put failed with another store error: it may still take effect
};

struct BodyWrite {
  StorageResult<ManifestPointer> result;
  BodyPut put = BodyPut::NotCreated;
};

// write_manifest_body, also telling what its put did.
BodyWrite write_manifest_body_tracked(const NamespaceHandle& ns, const WriterIdentity& identity,
                                      const ManifestView& base, const Manifest& next);

// write_manifest_body_tracked in two halves, for a publisher that completes
// the body's put together with other puts (ObjectStore::complete_puts).
struct StagedBody {
  ManifestPointer pointer;  // what write_manifest_body returns on success
  std::string bytes;        // the body's JSON
  std::unique_ptr<PreparedPut> put;
};

// Runs write_manifest_body's checks (its errors, before anything is
// staged) and stages the body's create-only put (ObjectStore when that
// fails: nothing was written).
StorageResult<StagedBody> stage_manifest_body(const NamespaceHandle& ns,
                                              const WriterIdentity& identity,
                                              const ManifestView& base, const Manifest& next);

// Judges the outcome of the staged body's put as write_manifest_body_tracked
// judges its own put.
BodyWrite settle_manifest_body(const NamespaceHandle& ns, const WriterIdentity& identity,
                               const ManifestView& base, const Manifest& next,
                               const StagedBody& staged, StoreResult<PutResult> put);

// Creates the pointer object of `pointer` (from write_manifest_body for
// `next`) and refreshes current.json. Once the pointer exists the version is
// published: a failed current.json write is ignored (readers look at it only
// when no pointer is listed). When the pointer already exists the current
// manifest is re-read: Fenced when its epoch is above identity.epoch, else
// ManifestCommitCas {base version, current version}. Invariant when
// `pointer` does not name the body of `next`; other store failures are
// ObjectStore (the outcome is then unknown: the pointer may exist).
StorageResult<ManifestView> swing_manifest_pointer(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, Manifest next,
                                                   const ManifestPointer& pointer);

// The pointer object of `next` (and its current.json copy) written ahead of
// the swing. A publisher stages it beside the writes of the body and of
// what the body names, so that the pointer's bytes are written while theirs
// are and only its creation is left once they are durable. Nothing is
// visible before the swing; dropping it discards it.
struct StagedPointer {
  ManifestPointer pointer;
  std::unique_ptr<PreparedPut> put;
  std::unique_ptr<PreparedPut> copy;  // null when it could not be staged
};

// Stages the pointer of `next` (body key, version and epoch of `next`).
// Errors: ObjectStore (nothing was created: the pointer was never
// attempted). A failure to stage the copy only leaves `copy` null.
StorageResult<StagedPointer> stage_manifest_pointer(const NamespaceHandle& ns,
                                                    const Manifest& next);

// swing_manifest_pointer that creates the pointer by completing `staged`,
// with the same outcomes; Invariant, before anything is created, when
// `staged` holds another pointer than `pointer`. The caller must have made
// everything the pointer names durable before this call.
StorageResult<ManifestView> swing_manifest_pointer(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, Manifest next,
                                                   const ManifestPointer& pointer,
                                                   StagedPointer& staged);

// write_manifest_body, then swing_manifest_pointer; the first error unchanged.
StorageResult<ManifestView> publish_manifest(const NamespaceHandle& ns,
                                             const WriterIdentity& identity,
                                             const ManifestView& base, Manifest next);

// Who holds manifest version `version`, as one publisher sees it.
enum class VersionHolder : uint8_t {
  Absent,     // no pointer object of that version (yet)
  Publisher,  // the publisher's own publication
  Other,      // another publication holds it; the publisher's never can
};

struct VersionOwnership {
  VersionHolder holder = VersionHolder::Absent;
  std::optional<ManifestView> view;        // when Publisher
  std::optional<ManifestPointer> pointer;  // when Publisher or Other
};

// Reads pointer `version` and the body it names. The version is the
// publisher's only when the pointer names that version's body key, the
// pointer's epoch, the body's epoch and identity.epoch are one value (a
// fenced writer is never taken for the owner of a newer writer's pointer),
// the body's writer_id is identity.writer_id and `is_own(body)` holds.
// Errors: the store's (NotFound of the pointer excepted), Json.
StorageResult<VersionOwnership> check_version_owner(
    const NamespaceHandle& ns, const WriterIdentity& identity, uint64_t version,
    const std::function<bool(const Manifest&)>& is_own);

// Create-only put of one object: the store's result or error as it is.
StoreResult<PutResult> put_create_only(const NamespaceHandle& ns, const ObjectPath& key,
                                       std::string_view bytes);

// Overwrites current.json with `bytes` (ObjectStore on failure). The put is
// not made durable: after a crash the copy may be older, missing or torn.
// That is safe because the copy only ever serves a read that lists no
// pointer: it is taken as a candidate only when the pointer it names
// exists (a torn one is no candidate), and as a last resort it must still
// name the body key of its version and match that body's version.
StorageResult<void> put_pointer_copy(const NamespaceHandle& ns, std::string_view bytes);

}  // namespace tavrin
