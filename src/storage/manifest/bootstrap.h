// Opening a namespace for writing: bootstrap of a namespace without a
// manifest, the epoch claim that fences every writer that opened earlier,
// and the repair of an interrupted publication (a body without its pointer)
// that blocks the claim.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/uuid.h"
#include "storage/manifest/manifest_store.h"

namespace tavrin {

// Lost claims at one version before the body of the next version is
// repaired, and repairs before the claim gives up.
inline constexpr uint32_t kClaimConflictsBeforeRepair = 8;
inline constexpr uint32_t kClaimRepairLimit = 4;

inline constexpr std::string_view kAlreadyBootstrapped =
    "namespace '{}' already bootstrapped: pointer {} exists";  // namespace, pointer key
inline constexpr std::string_view kBootstrapBodyForeign =
    "existing body of version 0 is not an empty version 0 manifest: {}";
// Corrupted at the body key: version, the store's answers for body and pointer.
inline constexpr std::string_view kClaimBlockedWithoutBody =
    "version {} cannot be claimed: its body or pointer key is taken, yet neither holds an "
    "object (body: {}; pointer: {})";

// Creates version 0 (epoch 0, `writer_id`, empty schema and lists): body and
// pointer create-only, then current.json (best effort). A body of version 0
// left without its pointer by an interrupted bootstrap is adopted when it is
// a version 0 manifest of epoch 0 (the view then holds the stored manifest);
// any other content there is Corrupted and nothing is written. Pointer 0
// already existing is Precondition (kAlreadyBootstrapped). Store failures are
// ObjectStore.
StorageResult<ManifestView> bootstrap_namespace(const NamespaceHandle& ns, const Uuid& writer_id);

// The session a writer opens with: the manifest version it published and
// the identity (fresh writer id, claimed epoch) to publish with from then on.
struct ClaimedManifest {
  ManifestView view;
  WriterIdentity identity;
};

// The epoch claim: publishes the next version of the current manifest with
// the epoch raised by one. A claim lost to a publication that kept the epoch
// is retried; after kClaimConflictsBeforeRepair further losses at one version
// the next version's orphan body is repaired (repair_orphan_body), at most
// kClaimRepairLimit times, then OrphanManifestBody when that body exists;
// when neither key holds an object (a link, a directory or another file that
// is no object stands there), Corrupted kClaimBlockedWithoutBody at the body
// key, with the store's word on what stands at each. A claim lost to another
// claim is Fenced. read_current_manifest's errors pass unchanged (NotFound as
// ObjectStore: bootstrap first).
StorageResult<ClaimedManifest> load_manifest(const NamespaceHandle& ns);

// Settles a body at `version` whose pointer was never created: when it is a
// manifest of that version with an epoch at least `current`'s, and every SST
// object, property-pages object and WAL segment it adds over `current` is
// present and intact, its pointer is created (completing the publication);
// otherwise the body is deleted, after every missing WAL segment it names has
// been taken by an empty segment so that no late write of it can succeed,
// and only while the key still holds the bytes judged and no pointer names
// the version.
// Nothing outside the namespace is ever probed: a stored relative key that
// could leave it makes the body invalid. Store failures other than the
// expected NotFound / AlreadyExists are ObjectStore.
StorageResult<void> repair_orphan_body(const NamespaceHandle& ns, const ManifestView& current,
                                       uint64_t version);

}  // namespace tavrin
