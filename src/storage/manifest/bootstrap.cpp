#include "storage/manifest/bootstrap.h"

#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/wal/wal_segment.h"

namespace tavrin {

namespace {

// Smallest property-pages object: header and footer of an object without
// pages.
constexpr uint64_t kPropertyPagesMinBytes = 272;

bool is_not_found(const ObjectStoreError& e) { return e.kind == ObjectStoreErrorKind::NotFound; }
bool is_already_exists(const ObjectStoreError& e) {
  return e.kind == ObjectStoreErrorKind::AlreadyExists;
}

Manifest version_zero_manifest(const Uuid& writer_id) {
  Manifest m;
  m.version = 0;
  m.epoch = 0;
  m.writer_id = writer_id;
  m.created_at = utc_now();
  return m;
}

// Whether an orphan body may be completed; Invalid sends it to deletion.
enum class Verdict { Complete, Invalid };

// HEAD of a key the orphan records relative to the namespace root. A key
// that does not pass the relative-key checks is treated as missing: nothing
// outside the namespace is ever probed.
StorageResult<std::optional<ObjectMeta>> head_relative(const NamespaceHandle& ns,
                                                       std::string_view relative_key) {
  auto key = object_path_join(ns.location, relative_key);
  if (!key) return std::optional<ObjectMeta>();
  auto head = ns.objects().head(*key);
  if (!head) {
    if (is_not_found(head.error())) return std::optional<ObjectMeta>();
    return std::unexpected(StorageError(std::move(head.error())));
  }
  return std::optional<ObjectMeta>(std::move(*head));
}

StorageResult<Verdict> check_ssts(const NamespaceHandle& ns, const Manifest& current,
                                  const Manifest& orphan) {
  std::unordered_set<std::string_view> known;
  for (const SstDescriptor& sst : current.ssts) known.insert(sst.path);
  for (const SstDescriptor& sst : orphan.ssts) {
    if (known.contains(sst.path)) continue;
    TRY_ASSIGN(std::optional<ObjectMeta> object, head_relative(ns, sst.path));
    if (!object) return Verdict::Invalid;

    if (!sst.node_locator || !sst.node_locator->property_pages) continue;
    const NodePropertyPagesDescriptor& pages = *sst.node_locator->property_pages;
    if (sst.kind != SstKind::Nodes || pages.id != sst.id || pages.parent_sst_id != sst.id ||
        pages.node_count != sst.row_count || pages.size_bytes < kPropertyPagesMinBytes) {
      return Verdict::Invalid;
    }
    TRY_ASSIGN(std::optional<ObjectMeta> pages_object, head_relative(ns, pages.path));
    if (!pages_object || pages_object->size != pages.size_bytes) return Verdict::Invalid;
  }
  return Verdict::Complete;
}

// A segment is intact when its digest matches the recorded one, it decodes,
// and its last record carries the recorded LSN.
bool segment_intact(const WalSegmentDescriptor& segment, const SharedBytes& bytes) {
  if (!segment.xxh3 || *segment.xxh3 != xxh3_64(bytes.span())) return false;
  auto records = WalSegment::decode(segment.seq, bytes);
  return records && !records->empty() && records->back().lsn == segment.last_lsn;
}

StorageResult<Verdict> check_wal_segments(const NamespaceHandle& ns, const Manifest& current,
                                          const Manifest& orphan) {
  std::set<uint64_t> known;
  for (const WalSegmentDescriptor& w : current.wal_segments) known.insert(w.seq);
  for (const WalSegmentDescriptor& segment : orphan.wal_segments) {
    if (known.contains(segment.seq)) continue;
    auto key = wal_segment_object_path(ns.location, segment);
    if (!key) return Verdict::Invalid;

    auto got = ns.objects().get(*key);
    if (!got) {
      if (!is_not_found(got.error())) return std::unexpected(StorageError(std::move(got.error())));
      // Take the key with an empty segment, so that the writer of the orphan
      // can never complete it later; the orphan is invalid either way.
      const std::vector<uint8_t> empty = WalSegment::encode_empty();
      auto put = put_create_only(
          ns, *key, std::string_view(reinterpret_cast<const char*>(empty.data()), empty.size()));
      if (put) return Verdict::Invalid;
      if (!is_already_exists(put.error())) {
        return std::unexpected(StorageError(std::move(put.error())));
      }
      got = ns.objects().get(*key);  // written meanwhile: judge what is there
      if (!got) {
        if (is_not_found(got.error())) return Verdict::Invalid;
        return std::unexpected(StorageError(std::move(got.error())));
      }
    }
    if (!segment_intact(segment, got->bytes)) return Verdict::Invalid;
  }
  return Verdict::Complete;
}

// Decides over a decoded orphan body of `version`.
StorageResult<Verdict> judge_orphan(const NamespaceHandle& ns, const Manifest& current,
                                    uint64_t version, const Manifest& orphan) {
  if (orphan.version != version || orphan.epoch < current.epoch) return Verdict::Invalid;
  TRY_ASSIGN(Verdict ssts, check_ssts(ns, current, orphan));
  if (ssts == Verdict::Invalid) return ssts;
  return check_wal_segments(ns, current, orphan);
}

}  // namespace

namespace {

// Why the claim of `version` stays lost: an orphan body there, or, when
// neither its body nor its pointer key holds an object, whatever the store
// finds standing at them.
StorageError claim_blocked(const NamespaceHandle& ns, uint64_t version) {
  const ObjectPath body_key = manifest_body_path(ns.location, version);
  auto body = ns.objects().head(body_key);
  if (body) return StorageError::orphan_manifest_body(version);
  if (!is_not_found(body.error())) return StorageError(std::move(body.error()));
  auto pointer = ns.objects().head(manifest_pointer_path(ns.location, version));
  if (pointer) return StorageError::orphan_manifest_body(version);
  if (!is_not_found(pointer.error())) return StorageError(std::move(pointer.error()));
  return StorageError::corrupted(
      body_key.str(), fill(kClaimBlockedWithoutBody,
                           {dec(version), body.error().message, pointer.error().message}));
}

}  // namespace

StorageResult<ManifestView> bootstrap_namespace(const NamespaceHandle& ns, const Uuid& writer_id) {
  Manifest manifest = version_zero_manifest(writer_id);
  TRY_ASSIGN(std::string body, Manifest::to_json(manifest));
  ObjectPath body_key = manifest_body_path(ns.location, 0);
  auto put_body = put_create_only(ns, body_key, body);
  if (!put_body) {
    if (!is_already_exists(put_body.error())) {
      return std::unexpected(StorageError(std::move(put_body.error())));
    }
    // An earlier bootstrap stopped between its two writes (or another one
    // is running): its body becomes version 0, as long as it is one.
    TRY_ASSIGN(GetResult existing, ns.objects().get(body_key));
    auto stored = Manifest::from_json(existing.bytes.view());
    if (!stored) {
      return std::unexpected(StorageError::corrupted(
          body_key.str(), fill(kBootstrapBodyForeign, {stored.error().to_string()})));
    }
    if (stored->version != 0 || stored->epoch != 0) {
      return std::unexpected(StorageError::corrupted(
          body_key.str(),
          fill(kBootstrapBodyForeign,
               {fill("version {}, epoch {}", {dec(stored->version), dec(stored->epoch)})})));
    }
    manifest = std::move(*stored);
  }

  ManifestPointer pointer{0, 0, body_key.str()};
  std::string pointer_bytes = ManifestPointer::to_json(pointer);
  ObjectPath pointer_key = manifest_pointer_path(ns.location, 0);
  auto put_pointer = put_create_only(ns, pointer_key, pointer_bytes);
  if (!put_pointer) {
    if (is_already_exists(put_pointer.error())) {
      return std::unexpected(StorageError::precondition(
          fill(kAlreadyBootstrapped, {ns.location.ns, pointer_key.str()})));
    }
    return std::unexpected(StorageError(std::move(put_pointer.error())));
  }
  (void)put_pointer_copy(ns, pointer_bytes);  // best effort: version 0 exists now
  return ManifestView(std::move(pointer), std::move(put_pointer->e_tag),
                      std::move(put_pointer->version), std::move(manifest));
}

StorageResult<ClaimedManifest> load_manifest(const NamespaceHandle& ns) {
  const Uuid session_id = Uuid::now_v7();
  std::optional<uint64_t> last_conflict_version;
  uint32_t conflicts_at_version = 0;
  uint32_t repairs = 0;
  for (;;) {
    TRY_ASSIGN(ManifestView current, read_current_manifest(ns));
    const uint64_t n = current.pointer().version;
    const uint64_t epoch = current.manifest().epoch;

    Manifest claim = next_manifest_version(current.manifest(), session_id);
    claim.epoch = epoch + 1;
    const WriterIdentity publisher{session_id, epoch};
    auto published = publish_manifest(ns, publisher, current, std::move(claim));
    if (published) {
      return ClaimedManifest{std::move(*published), WriterIdentity{session_id, epoch + 1}};
    }
    if (published.error().kind() != StorageErrorKind::ManifestCommitCas) {
      return std::unexpected(std::move(published.error()));
    }

    if (last_conflict_version != n) {
      last_conflict_version = n;
      conflicts_at_version = 0;
      continue;
    }
    if (++conflicts_at_version < kClaimConflictsBeforeRepair) continue;
    const uint64_t blocked = n == std::numeric_limits<uint64_t>::max() ? n : n + 1;
    if (repairs == kClaimRepairLimit) return std::unexpected(claim_blocked(ns, blocked));
    ++repairs;
    TRY(repair_orphan_body(ns, current, blocked));
    conflicts_at_version = 0;
  }
}

StorageResult<void> repair_orphan_body(const NamespaceHandle& ns, const ManifestView& current,
                                       uint64_t version) {
  const ObjectPath body_key = manifest_body_path(ns.location, version);
  const ObjectPath pointer_key = manifest_pointer_path(ns.location, version);

  auto head = ns.objects().head(pointer_key);
  if (head) return {};  // someone completed the version
  if (!is_not_found(head.error())) return std::unexpected(StorageError(std::move(head.error())));

  auto body = ns.objects().get(body_key);
  if (!body) {
    if (is_not_found(body.error())) return {};
    return std::unexpected(StorageError(std::move(body.error())));
  }

  auto orphan = Manifest::from_json(body->bytes.view());
  Verdict verdict = Verdict::Invalid;
  if (orphan) {
    TRY_ASSIGN(verdict, judge_orphan(ns, current.manifest(), version, *orphan));
  }
  if (verdict == Verdict::Complete) {
    ManifestPointer pointer{version, orphan->epoch, body_key.str()};
    std::string bytes = ManifestPointer::to_json(pointer);
    auto put = put_create_only(ns, pointer_key, bytes);
    if (put) {
      (void)put_pointer_copy(ns, bytes);  // best effort: the version is published
      return {};
    }
    if (is_already_exists(put.error())) return {};
    return std::unexpected(StorageError(std::move(put.error())));
  }

  // Delete only the body judged: its writer may have removed it meanwhile
  // and published the version afresh, and that body is not an orphan.
  auto again = ns.objects().get(body_key);
  if (!again) {
    if (is_not_found(again.error())) return {};
    return std::unexpected(StorageError(std::move(again.error())));
  }
  if (again->bytes.view() != body->bytes.view()) return {};
  auto named = ns.objects().head(pointer_key);
  if (named) return {};
  if (!is_not_found(named.error())) return std::unexpected(StorageError(std::move(named.error())));
  TRY(ns.objects().remove(body_key));  // a missing body counts as removed
  return {};
}

}  // namespace tavrin
