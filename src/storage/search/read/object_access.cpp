#include "storage/search/read/object_access.h"

#include "storage/cancel.h"
#include "storage/search/lsm/barrier.h"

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
  TRY(check_query_limits());
  auto meta = snap.store()->head(key);
  if (meta) return true;
  StorageError e(std::move(meta.error()));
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
  auto source = PinnedObjectRangeSource::open(snap.store(), std::move(*meta));
  if (source) return std::move(*source);
  if (is_search_absent(source.error())) return Source();
  return std::unexpected(std::move(source.error()));
}

StorageResult<bool> load_search_lsm_barrier_for_query(const Snapshot& snap,
                                                      const SearchLsmState& state,
                                                      const Uuid& barrier_id) {
  const SstDescriptor* barrier = nullptr;
  for (const SstDescriptor& sst : snap.manifest().ssts) {
    if (sst.id != barrier_id) continue;
    if (barrier) return false;  // two descriptors claim the id: trust neither
    barrier = &sst;
  }
  const SstKind kind =
      state.kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  if (!barrier || barrier->kind != kind || barrier->scope != state.index_name) return false;

  TRY_ASSIGN(auto source, open_search_object_source(snap, *barrier));
  if (!source) return false;
  auto bytes = source->read_range(0, source->meta().size);
  if (!bytes) {
    if (is_search_absent(bytes.error())) return false;
    return std::unexpected(std::move(bytes.error()));
  }
  if (bytes->size() != barrier->size_bytes) return false;
  return verify_search_lsm_barrier(state, ByteView(bytes->data(), bytes->size())).has_value();
}

}  // namespace tavrin
