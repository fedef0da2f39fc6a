/*
 * Publishes manifest versions to an object store and finds the current one. A version is a body
 * object plus a small pointer object, both written create-only, so a single writer wins each
 * version number; current.json is a best-effort copy of a published pointer. Publishing writes the
 * body first and the pointer second, since readers reach a body through a pointer. Reading lists
 * the pointers, walks forward from the largest, then checks pointer and body against each other.
 * The staged variants prepare the same puts beforehand and share the judging of the outcome with
 * the direct ones.
 */
#include "storage/manifest/manifest_store.h"

#include <limits>

#include "core/text_format.h"
#include "storage/object_store/key_number.h"

namespace tavrin {

namespace {

constexpr uint64_t kMaxVersion = std::numeric_limits<uint64_t>::max();

bool is_not_found(const ObjectStoreError& e) { return e.kind == ObjectStoreErrorKind::NotFound; }
bool is_already_exists(const ObjectStoreError& e) {
  return e.kind == ObjectStoreErrorKind::AlreadyExists;
}

ObjectPath pointer_copy_path(const NamespaceLocation& loc) {
  return namespace_path(loc, kManifestDir, kCurrentPointerCopy);
}

// Decimal text of v + 1 without wrapping at 2^64.
std::string dec_plus_one(uint64_t v) {
  return v == kMaxVersion ? std::string("18446744073709551616") : dec(v + 1);
}

// A decoded pointer with the store's metadata of the object it came from. `version` here is the
// store's own version text for that object, not the manifest number, which is `pointer.version`.
struct LoadedPointer {
  ManifestPointer pointer;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// Does not compare the decoded version with the key it was read from; read_current_manifest does
// that when it knows which version to expect.
StorageResult<LoadedPointer> get_pointer(ObjectStore& store, const ObjectPath& key) {
  TRY_ASSIGN(GetResult got, store.get(key));
  TRY_ASSIGN(ManifestPointer pointer, ManifestPointer::from_json(got.bytes.view()));
  return LoadedPointer{std::move(pointer), std::move(got.meta.e_tag), std::move(got.meta.version)};
}

// The version named by the pointer copy when its own pointer object exists;
// nullopt on any failure along the way.
std::optional<uint64_t> version_from_pointer_copy(const NamespaceHandle& ns) {
  auto got = ns.objects().get(pointer_copy_path(ns.location));
  if (!got) return std::nullopt;
  auto pointer = ManifestPointer::from_json(got->bytes.view());
  if (!pointer) return std::nullopt;
  // walk_forward must start from a pointer that exists, so the copy's word alone is not enough.
  // When this HEAD fails, the caller falls back to using the copy as it is.
  if (!ns.objects().head(manifest_pointer_path(ns.location, pointer->version))) return std::nullopt;
  return pointer->version;
}

// Largest version among the listed pointer names, if any is valid.
StorageResult<std::optional<uint64_t>> largest_listed_pointer(const NamespaceHandle& ns) {
  TRY_ASSIGN(std::vector<ObjectMeta> listed,
             ns.objects().list(namespace_path(ns.location, kManifestDir, kPointerDir)));
  std::optional<uint64_t> largest;
  for (const ObjectMeta& meta : listed) {
    std::string_view name = meta.location.filename();
    if (name.empty()) continue;
    // Names that do not parse are passed over, not treated as errors. The comparison is on the
    // parsed numbers, so the order of the listing does not matter.
    if (auto v = parse_pointer_name(name); v && (!largest || *v > *largest)) largest = v;
  }
  return largest;
}

// From a pointer known to exist, HEAD the following ones until one is
// missing; the last existing version is current.
StorageResult<uint64_t> walk_forward(const NamespaceHandle& ns, uint64_t candidate) {
  // The limit bounds the HEAD requests. From candidate 7 with 8 and 9 present and 10 missing,
  // three probes return 9. If every probe finds a pointer, the result is the stale error and not a
  // version that may already be outdated.
  for (uint32_t probe = 0; probe < kPointerProbeLimit; ++probe) {
    // Nothing can follow the last representable version.
    if (candidate == kMaxVersion) return candidate;
    auto head = ns.objects().head(manifest_pointer_path(ns.location, candidate + 1));
    if (!head) {
      // Only NotFound proves that the end was reached. Taking another failure for the end would
      // pass off an older version as the current one.
      if (is_not_found(head.error())) return candidate;
      return std::unexpected(StorageError(std::move(head.error())));
    }
    ++candidate;
  }
  return std::unexpected(StorageError::pointer_resolve_stale());
}

// The pointer must name the one body key of its version, so a stored
// pointer can never direct the read to another version's body or outside
// the namespace.
StorageResult<ObjectPath> body_key_of(const NamespaceLocation& loc,
                                      const ManifestPointer& pointer) {
  ObjectPath expected = manifest_body_path(loc, pointer.version);
  if (pointer.manifest_path != expected.str()) {
    return std::unexpected(StorageError::corrupted(
        pointer.manifest_path,
        fill(kPointerPathMismatch, {dec(pointer.version), pointer.manifest_path, expected.str()})));
  }
  return expected;
}

// The current manifest's epoch decides between a fenced writer and one that
// lost a race at its own epoch.
StorageError conflict_error(const ManifestView& current, const WriterIdentity& identity,
                            uint64_t expected, uint64_t found) {
  // With identity epoch 3 and a current epoch of 4 the writer is fenced. With both at 3 it merely
  // lost the race for this version and gets the compare-and-swap error.
  if (current.manifest().epoch > identity.epoch) {
    return StorageError::fenced(identity.epoch, current.manifest().epoch);
  }
  return StorageError::manifest_commit_cas(expected, found);
}

}  // namespace

std::optional<uint64_t> parse_pointer_name(std::string_view name) {
  static constexpr std::string_view kPrefix = "p";
  static constexpr std::string_view kSuffix = ".json";
  // The size test is strict so that at least one character is left between prefix and suffix:
  // "p.json" has 6 characters, exactly 1 + 5, and is refused. It also keeps the length computed
  // for substr below from wrapping.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return parse_key_hex_u64(
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// The epoch is copied from `base`, so a writer publishing under a newer epoch must set it on the
// result. For a base at the largest version the sum wraps to 0; check_body refuses to publish on
// such a base.
Manifest next_manifest_version(const Manifest& base, const Uuid& writer_id) {
  Manifest next = base;
  next.version = base.version + 1;
  next.writer_id = writer_id;
  next.created_at = utc_now();
  return next;
}

// Three sources are tried for a starting version: the listing, pointer 0, then the copy if its own
// pointer object exists. A start found in any of them still goes through walk_forward, because
// later pointers may exist that the source did not show.
StorageResult<ManifestView> read_current_manifest(const NamespaceHandle& ns) {
  TRY_ASSIGN(std::optional<uint64_t> candidate, largest_listed_pointer(ns));
  if (!candidate) {
    // Any failure of this HEAD, not just NotFound, moves on to the copy.
    if (ns.objects().head(manifest_pointer_path(ns.location, 0))) {
      candidate = 0;
    } else {
      candidate = version_from_pointer_copy(ns);
    }
  }

  LoadedPointer loaded;
  if (candidate) {
    TRY_ASSIGN(uint64_t current, walk_forward(ns, *candidate));
    ObjectPath key = manifest_pointer_path(ns.location, current);
    TRY_ASSIGN(loaded, get_pointer(ns.objects(), key));
    // The object's name and its content must agree on the version; otherwise the body of a
    // different version would be returned as current.
    if (loaded.pointer.version != current) {
      return std::unexpected(StorageError::corrupted(
          key.str(), fill(kPointerObjectMismatch, {dec(current), dec(loaded.pointer.version)})));
    }
  } else {
    // Nothing listed and no pointer 0: the copy is the last resort, used as it
    // is. Its absence too is the store's NotFound: no manifest at all.
    TRY_ASSIGN(loaded, get_pointer(ns.objects(), pointer_copy_path(ns.location)));
  }

  TRY_ASSIGN(ObjectPath body_key, body_key_of(ns.location, loaded.pointer));
  TRY_ASSIGN(GetResult body, ns.objects().get(body_key));
  TRY_ASSIGN(Manifest manifest, Manifest::from_json(body.bytes.view()));
  // Last link of the chain: the body must carry the version its pointer names. The epochs of the
  // two are not compared here.
  if (manifest.version != loaded.pointer.version) {
    return std::unexpected(StorageError::corrupted(
        loaded.pointer.manifest_path,
        fill(kBodyVersionMismatch, {dec(manifest.version), dec(loaded.pointer.version)})));
  }
  return ManifestView(std::move(loaded.pointer), std::move(loaded.e_tag), std::move(loaded.version),
                      std::move(manifest));
}

// Drops the record of whether this call created the body object; callers that need it use the
// tracked form.
StorageResult<ManifestPointer> write_manifest_body(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, const Manifest& next) {
  return write_manifest_body_tracked(ns, identity, base, next).result;
}

namespace {

// Checks `next` against `base` (before anything is written) and encodes it.
StorageResult<std::pair<ManifestPointer, std::string>> check_body(const NamespaceHandle& ns,
                                                                  const WriterIdentity& identity,
                                                                  const ManifestView& base,
                                                                  const Manifest& next) {
  const Manifest& b = base.manifest();
  // Tested first, so a writer that has been overtaken learns that it is fenced and does not get a
  // version mismatch instead.
  if (b.epoch > identity.epoch) {
    return std::unexpected(StorageError::fenced(identity.epoch, b.epoch));
  }
  // The maximum is tested separately because b.version + 1 would wrap to 0 there, and a `next`
  // with version 0 would then pass.
  if (b.version == kMaxVersion || next.version != b.version + 1) {
    return std::unexpected(StorageError::invariant(
        fill(kNextVersionMismatch, {dec(next.version), dec_plus_one(b.version)})));
  }
  // An equal epoch is fine, and so is a higher one; only going backwards is refused.
  if (next.epoch < b.epoch) {
    return std::unexpected(
        StorageError::invariant(fill(kEpochRegress, {dec(next.epoch), dec(b.epoch)})));
  }
  TRY(validate_publishable(next));
  ObjectPath key = manifest_body_path(ns.location, next.version);
  TRY_ASSIGN(std::string bytes, Manifest::to_json(next));
  return std::pair<ManifestPointer, std::string>(
      ManifestPointer{next.version, next.epoch, key.str()}, std::move(bytes));
}

// Judges the body's create-only put.
BodyWrite settle_body(const NamespaceHandle& ns, const WriterIdentity& identity,
                      const ManifestView& base, const Manifest& next,
                      const ManifestPointer& pointer, std::string_view bytes,
                      StoreResult<PutResult> put) {
  if (put) return BodyWrite{pointer, BodyPut::Created};
  if (!is_already_exists(put.error())) {
    // A failed put does not always mean that nothing was stored. Unless the error states that
    // nothing was placed, the body's presence is reported as Unknown.
    const BodyPut left = put.error().placed_nothing ? BodyPut::NotCreated : BodyPut::Unknown;
    return BodyWrite{std::unexpected(StorageError(std::move(put.error()))), left};
  }
  // The slot is taken: a repeat of this very publication is fine, anything
  // else means another writer got there first.
  const ObjectPath key = ObjectPath::from_raw(pointer.manifest_path);
  auto existing = ns.objects().get(key);
  // NotFound is let through: the object that blocked the put is gone again, and the current
  // manifest below decides which error to return.
  if (!existing && !is_not_found(existing.error())) {
    return BodyWrite{std::unexpected(StorageError(std::move(existing.error()))),
                     BodyPut::NotCreated};
  }
  if (existing) {
    // Identical bytes settle the question without parsing. A repeat succeeds but still says
    // NotCreated, because the object was there before this put.
    if (existing->bytes.view() == bytes) return BodyWrite{pointer, BodyPut::NotCreated};
    // Covers a body with equal content in a different encoding. One that does not decode counts as
    // someone else's.
    auto decoded = Manifest::from_json(existing->bytes.view());
    if (decoded && *decoded == next) return BodyWrite{pointer, BodyPut::NotCreated};
  }
  // Read anew, since `base` is the older view and cannot show whether a higher epoch has taken
  // over.
  auto current = read_current_manifest(ns);
  if (!current) return BodyWrite{std::unexpected(std::move(current.error())), BodyPut::NotCreated};
  return BodyWrite{
      std::unexpected(conflict_error(*current, identity, base.pointer().version, next.version)),
      BodyPut::NotCreated};
}

}  // namespace

BodyWrite write_manifest_body_tracked(const NamespaceHandle& ns, const WriterIdentity& identity,
                                      const ManifestView& base, const Manifest& next) {
  auto checked = check_body(ns, identity, base, next);
  // The checks run before any request is sent, so NotCreated is certain here.
  if (!checked) return BodyWrite{std::unexpected(std::move(checked.error())), BodyPut::NotCreated};
  auto& [pointer, bytes] = *checked;
  auto put = put_create_only(ns, ObjectPath::from_raw(pointer.manifest_path), bytes);
  return settle_body(ns, identity, base, next, pointer, bytes, std::move(put));
}

// Does the checks and the encoding now and leaves the put to be completed by the caller, who then
// hands its outcome to settle_manifest_body. The bytes stay in the result because settling
// compares them with an existing object.
StorageResult<StagedBody> stage_manifest_body(const NamespaceHandle& ns,
                                              const WriterIdentity& identity,
                                              const ManifestView& base, const Manifest& next) {
  TRY_ASSIGN(auto checked, check_body(ns, identity, base, next));
  StagedBody staged{std::move(checked.first), std::move(checked.second), nullptr};
  TRY_ASSIGN(staged.put,
             ns.objects().prepare_put(ObjectPath::from_raw(staged.pointer.manifest_path),
                                      SharedBytes::copy_of(staged.bytes), PutOptions::create()));
  return staged;
}

// `base`, `next` and `identity` must be the ones the body was staged with, otherwise the
// comparison with an existing body judges the wrong publication.
BodyWrite settle_manifest_body(const NamespaceHandle& ns, const WriterIdentity& identity,
                               const ManifestView& base, const Manifest& next,
                               const StagedBody& staged, StoreResult<PutResult> put) {
  return settle_body(ns, identity, base, next, staged.pointer, staged.bytes, std::move(put));
}

// Tells whether a version is unclaimed, held by this publisher or held by another. Each mismatch
// yields Other, while a failed read or an undecodable object is an error, so that uncertainty is
// never reported as an answer.
StorageResult<VersionOwnership> check_version_owner(
    const NamespaceHandle& ns, const WriterIdentity& identity, uint64_t version,
    const std::function<bool(const Manifest&)>& is_own) {
  auto pointer_got = ns.objects().get(manifest_pointer_path(ns.location, version));
  if (!pointer_got) {
    // No pointer object means that nobody has published this version, even if a body for it
    // exists. The default-constructed result stands for that.
    if (is_not_found(pointer_got.error())) return VersionOwnership{};
    return std::unexpected(StorageError(std::move(pointer_got.error())));
  }
  TRY_ASSIGN(ManifestPointer pointer, ManifestPointer::from_json(pointer_got->bytes.view()));
  VersionOwnership out;
  out.holder = VersionHolder::Other;
  // A copy, so the pointer is reported for Other too and survives the move into the view further
  // down.
  out.pointer = pointer;
  const ObjectPath body_key = manifest_body_path(ns.location, version);
  // A pointer with a foreign epoch or path already settles the matter, which saves reading the
  // body.
  if (pointer.version != version || pointer.manifest_path != body_key.str() ||
      pointer.epoch != identity.epoch) {
    return out;
  }
  TRY_ASSIGN(GetResult body_got, ns.objects().get(body_key));
  TRY_ASSIGN(Manifest body, Manifest::from_json(body_got.bytes.view()));
  // `is_own` comes last, so the callback only sees bodies whose version, epoch and writer already
  // match.
  if (body.version != version || body.epoch != identity.epoch ||
      body.writer_id != identity.writer_id || !is_own(body)) {
    return out;
  }
  out.holder = VersionHolder::Publisher;
  out.view.emplace(std::move(pointer), std::move(pointer_got->meta.e_tag),
                   std::move(pointer_got->meta.version), std::move(body));
  return out;
}

namespace {

ManifestPointer pointer_of(const NamespaceLocation& loc, const Manifest& next) {
  return ManifestPointer{next.version, next.epoch, manifest_body_path(loc, next.version).str()};
}

// The pointer must equal the one derived from `next` in version, epoch and path. This stops a
// pointer kept from another attempt from being published with this manifest.
StorageResult<void> check_swing(const NamespaceHandle& ns, const Manifest& next,
                                const ManifestPointer& pointer) {
  if (pointer != pointer_of(ns.location, next)) {
    return std::unexpected(StorageError::invariant(
        fill(kSwingMismatch, {dec(pointer.version), pointer.manifest_path, dec(next.version)})));
  }
  return {};
}

// The swing once the pointer's create-only put has run: `put` is its
// outcome, `refresh_copy` rewrites current.json after a success.
StorageResult<ManifestView> finish_swing(const NamespaceHandle& ns, const WriterIdentity& identity,
                                         const ManifestView& base, Manifest next,
                                         const ManifestPointer& pointer, StoreResult<PutResult> put,
                                         const std::function<void()>& refresh_copy) {
  if (!put) {
    // An occupied pointer slot is reported as a conflict without looking at whose pointer it is;
    // check_version_owner is the function that answers that. Other store errors are passed on
    // unchanged.
    if (!is_already_exists(put.error())) {
      return std::unexpected(StorageError(std::move(put.error())));
    }
    TRY_ASSIGN(ManifestView current, read_current_manifest(ns));
    return std::unexpected(
        conflict_error(current, identity, base.pointer().version, current.pointer().version));
  }
  // The version is published; the copy only helps readers whose listing shows
  // no pointer, so a failure here must not undo the success.
  refresh_copy();
  return ManifestView(pointer, std::move(put->e_tag), std::move(put->version), std::move(next));
}

}  // namespace

// The body must already be stored, because the version becomes visible to readers as soon as the
// pointer put succeeds.
StorageResult<ManifestView> swing_manifest_pointer(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, Manifest next,
                                                   const ManifestPointer& pointer) {
  TRY(check_swing(ns, next, pointer));
  ObjectPath key = manifest_pointer_path(ns.location, pointer.version);
  std::string bytes = ManifestPointer::to_json(pointer);
  auto put = put_create_only(ns, key, bytes);
  // The lambda captures `bytes` by reference, which holds because finish_swing calls it before
  // returning.
  return finish_swing(ns, identity, base, std::move(next), pointer, std::move(put),
                      [&] { (void)put_pointer_copy(ns, bytes); });
}

StorageResult<StagedPointer> stage_manifest_pointer(const NamespaceHandle& ns,
                                                    const Manifest& next) {
  // Both puts start out null. The pointer put must be prepared for staging to succeed, while the
  // copy may stay null.
  StagedPointer staged{pointer_of(ns.location, next), nullptr, nullptr};
  std::string bytes = ManifestPointer::to_json(staged.pointer);
  TRY_ASSIGN(staged.put,
             ns.objects().prepare_put(manifest_pointer_path(ns.location, staged.pointer.version),
                                      SharedBytes::copy_of(bytes), PutOptions::create()));
  auto copy = ns.objects().prepare_put(pointer_copy_path(ns.location), SharedBytes::copy_of(bytes),
                                       PutOptions::overwrite_best_effort());
  // A failure to prepare the copy is dropped here, and the swing then writes the copy directly.
  if (copy) staged.copy = std::move(*copy);
  return staged;
}

StorageResult<ManifestView> swing_manifest_pointer(const NamespaceHandle& ns,
                                                   const WriterIdentity& identity,
                                                   const ManifestView& base, Manifest next,
                                                   const ManifestPointer& pointer,
                                                   StagedPointer& staged) {
  TRY(check_swing(ns, next, pointer));
  // Also refuses a second use, since the put is reset after its first completion. The location is
  // compared as well, so a put staged for another namespace or version cannot be completed under
  // this pointer.
  if (!staged.put || staged.pointer != pointer ||
      staged.put->location() != manifest_pointer_path(ns.location, pointer.version)) {
    return std::unexpected(StorageError::invariant(
        fill(kSwingMismatch,
             {dec(staged.pointer.version), staged.pointer.manifest_path, dec(next.version)})));
  }
  auto put = staged.put->complete();
  // Released whatever the outcome, so a retry after a failure has to stage a new put.
  staged.put.reset();
  return finish_swing(ns, identity, base, std::move(next), pointer, std::move(put), [&] {
    // Runs only after the pointer put succeeded. After a failed swing the prepared copy is left
    // uncompleted in `staged`.
    if (staged.copy) {
      (void)staged.copy->complete();
      staged.copy.reset();
    } else {
      (void)put_pointer_copy(ns, ManifestPointer::to_json(pointer));
    }
  });
}

// If the body write fails, no pointer is attempted. If the swing fails, the body stays behind, but
// no pointer leads readers to it.
StorageResult<ManifestView> publish_manifest(const NamespaceHandle& ns,
                                             const WriterIdentity& identity,
                                             const ManifestView& base, Manifest next) {
  TRY_ASSIGN(ManifestPointer pointer, write_manifest_body(ns, identity, base, next));
  return swing_manifest_pointer(ns, identity, base, std::move(next), pointer);
}

// The create option makes the store refuse a key that already exists. Bodies and pointers both
// depend on this refusal to let one writer win a version.
StoreResult<PutResult> put_create_only(const NamespaceHandle& ns, const ObjectPath& key,
                                       std::string_view bytes) {
  return ns.objects().put_opts(key, SharedBytes::copy_of(bytes), PutOptions::create());
}

// Reports its failure, but both swings discard it, because the version is already published by
// then.
StorageResult<void> put_pointer_copy(const NamespaceHandle& ns, std::string_view bytes) {
  // Unsynced (see the header): a sync here would add two sequential syncs
  // to every commit for an object no crash recovery depends on.
  TRY(ns.objects().put_opts(pointer_copy_path(ns.location), SharedBytes::copy_of(bytes),
                            PutOptions::overwrite_best_effort()));
  return {};
}

}  // namespace tavrin
