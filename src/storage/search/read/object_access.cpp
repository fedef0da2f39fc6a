/*
 * Reads search index objects and sorts failures into absent results and real errors, then uses
 * those reads to check barrier objects against a Search-LSM state. HEAD failures are sorted by the
 * narrow is_store_absent, reads and source opens by the wider is_search_absent. The two barrier
 * loads differ in strictness: the legacy one takes the first descriptor with a matching id, while
 * the query one refuses an id that is listed twice.
 */
#include "storage/search/read/object_access.h"

#include "storage/cancel.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/state_resolution.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

bool is_store_absent(const StorageError& e) {
  return e.is_store(ObjectStoreErrorKind::NotFound) ||
         e.is_store(ObjectStoreErrorKind::Precondition);
}

bool is_search_absent(const StorageError& e) {
  return e.kind() == StorageErrorKind::Corrupted || e.kind() == StorageErrorKind::Invariant ||
         is_store_absent(e);
}

StorageResult<std::optional<SharedBytes>> read_index_object(const Snapshot& snap,
                                                            const SstDescriptor& sst) {
  auto bytes = snap.read_object(sst.path);
  if (bytes) return std::optional<SharedBytes>(std::move(*bytes));
  if (is_search_absent(bytes.error())) return std::optional<SharedBytes>();
  return std::unexpected(std::move(bytes.error()));
}

StorageResult<bool> index_object_exists(const Snapshot& snap, const ObjectPath& key) {
  // Tested before the HEAD, so a cancelled or timed-out query sends no request.
  TRY(check_query_limits());
  auto meta = snap.store()->head(key);
  if (meta) return true;
  StorageError e(std::move(meta.error()));
  // Corrupted and Invariant are not taken as absence here: a HEAD that fails that way leaves
  // existence unknown, and the error goes to the caller.
  if (is_store_absent(e)) return false;
  return std::unexpected(std::move(e));
}

StorageResult<std::shared_ptr<PinnedObjectRangeSource>> open_search_object_source(
    const Snapshot& snap, const SstDescriptor& sst) {
  using Source = std::shared_ptr<PinnedObjectRangeSource>;
  TRY(check_query_limits());
  auto key = snap.object_key(sst.path);
  if (!key) return Source();  // the path would leave the namespace
  auto meta = snap.store()->head(*key);
  if (!meta) {
    StorageError e(std::move(meta.error()));
    if (is_store_absent(e)) return Source();
    return std::unexpected(std::move(e));
  }
  // A store answering for another object, or an object of another size, is
  // not the object the manifest describes.
  if (meta->location != *key || meta->size != sst.size_bytes) return Source();
  // The HEAD result moves into the source, so the object's size and location must be asked of
  // source->meta() from here on.
  auto source = PinnedObjectRangeSource::open(snap.store(), std::move(*meta));
  if (source) return std::move(*source);
  if (is_search_absent(source.error())) return Source();
  return std::unexpected(std::move(source.error()));
}

SearchBlockCache search_block_cache(const Snapshot& snap, CacheKind kind,
                                    const PinnedObjectRangeSource& source) {
  if (!snap.shared_caches()) return {};
  return SearchBlockCache(snap.shared_caches(), kind, source.meta().location.str(),
                          search_object_identity(source.meta()));
}

namespace {

// Linear scan that returns the first match; a later descriptor with the same id goes unnoticed.
std::optional<SstPosition> position_of(const Snapshot& snap, const Uuid& id) {
  const auto& ssts = snap.manifest().ssts;
  for (size_t i = 0; i < ssts.size(); ++i) {
    if (ssts[i].id == id) return static_cast<SstPosition>(i);
  }
  return std::nullopt;
}

}  // namespace

StorageResult<LegacyBaseLookup> load_search_lsm_barrier(const Snapshot& snap, SearchIndexKind kind,
                                                        std::string_view index_name) {
  const LegacyBaseLookup unusable = LegacyBaseLookup::unusable();
  const SearchIndexResolution resolved =
      resolve_search_index_state(snap.manifest(), kind, index_name);
  if (const auto* legacy = std::get_if<SearchIndexLegacy>(&resolved)) {
    // Staleness is tested before the position lookup, so a stale legacy index is unusable even
    // though its SST is still listed.
    if (legacy_search_index_is_stale(snap.manifest_view(), index_name,
                                     search_index_sst_kind(kind))) {
      return unusable;
    }
    const auto at = position_of(snap, legacy->sst_id);
    if (!at) return unusable;
    return LegacyBaseLookup{LegacyBaseLookup::Kind::Unbarriered, *at, std::nullopt};
  }
  const auto* adopted = std::get_if<SearchIndexLegacyBase>(&resolved);
  if (!adopted) return unusable;
  const SearchLsmState& state = adopted->state;
  const SearchSegmentFormat legacy_format = kind == SearchIndexKind::Text
                                                ? SearchSegmentFormat::TextV3Base
                                                : SearchSegmentFormat::VectorV5Base;
  // The count test must come first, because the later ones index segments[0]. One complete base of
  // the legacy format passes; the same base followed by a delta makes two segments and is
  // unusable, since a legacy search would miss the delta.
  if (state.segments.size() != 1 || state.segments[0].role != SearchSegmentRole::Base ||
      state.segments[0].format != legacy_format ||
      state.segments[0].payload != SearchSegmentPayload::Complete) {
    return unusable;
  }
  const auto barrier_at = position_of(snap, adopted->compat_barrier_sst_id);
  if (!barrier_at) return unusable;
  const SstDescriptor& barrier = snap.manifest().ssts[*barrier_at];
  TRY_ASSIGN(const auto bytes, read_index_object(snap, barrier));
  // read_index_object leaves the length unchecked, so it is compared with the descriptor here
  // before the bytes are verified.
  if (!bytes || bytes->size() != barrier.size_bytes) return unusable;
  if (!verify_search_lsm_barrier(state, ByteView(bytes->data(), bytes->size()))) return unusable;
  // The barrier only vouches for the state. The base it names must also be listed in this
  // manifest, or there would be no position to return.
  const auto base_at = position_of(snap, state.segments[0].sst_id);
  if (!base_at) return unusable;
  return LegacyBaseLookup{LegacyBaseLookup::Kind::Verified, *base_at, state.segments[0]};
}

StorageResult<bool> load_search_lsm_barrier_for_query(const Snapshot& snap,
                                                      const SearchLsmState& state,
                                                      const Uuid& barrier_id) {
  const SstDescriptor* barrier = nullptr;
  // The scan goes on after a match, as only a full pass can show that the id is unique.
  for (const SstDescriptor& sst : snap.manifest().ssts) {
    if (sst.id != barrier_id) continue;
    if (barrier) return false;  // two descriptors claim the id: trust neither
    barrier = &sst;
  }
  // The null test guards the two dereferences after it. A barrier of another kind or another index
  // is refused before any store request.
  if (!barrier || barrier->kind != search_index_sst_kind(state.kind) ||
      barrier->scope != state.index_name)
    return false;

  TRY_ASSIGN(auto source, open_search_object_source(snap, *barrier));
  if (!source) return false;
  auto bytes = source->read_range(0, source->meta().size);
  if (!bytes) {
    if (is_search_absent(bytes.error())) return false;
    return std::unexpected(std::move(bytes.error()));
  }
  // The source open has already matched the object's size with the descriptor, so this catches a
  // read that returned fewer or more bytes than asked for.
  if (bytes->size() != barrier->size_bytes) return false;
  // A failed verification becomes false and its reason is dropped; the caller learns only that the
  // barrier does not hold.
  return verify_search_lsm_barrier(state, ByteView(bytes->data(), bytes->size())).has_value();
}

}  // namespace tavrin
