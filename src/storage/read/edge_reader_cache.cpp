#include "storage/read/edge_reader_cache.h"

#include "core/profile.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(
    const Snapshot& snapshot, const ObjectPath& key) {
  ProfileSpan span(profile_labels::kSnapshotFetchPagedEdgeReader);
  auto& cache = snapshot.edge_reader_cache();
  if (auto hit = cache.get(key.str())) return std::static_pointer_cast<const PagedEdgeReader>(hit);

  auto head = snapshot.store()->head(key);
  if (!head) return std::unexpected(StorageError(head.error()));
  if (head->location != key) {
    return std::unexpected(StorageError::corrupted(
        key.str(), fill(kEdgeHeadUnexpectedLocation, {head->location.str()})));
  }
  const uint64_t size = head->size;
  TRY_ASSIGN(auto source, PinnedObjectRangeSource::open(snapshot.store(), std::move(*head)));
  TRY_ASSIGN(std::shared_ptr<PagedEdgeReader> reader,
             PagedEdgeReader::open(key.str(), size, std::move(source)));
  const uint64_t weight =
      sat_add(sat_add(reader->retained_bytes(), key.str().size()), kEdgeReaderEntryOverhead);
  cache.insert(key.str(), std::static_pointer_cast<const void>(reader), weight);
  return std::shared_ptr<const PagedEdgeReader>(std::move(reader));
}

StorageResult<void> check_edge_sst_header(const EdgeSstHeader& header, const SstDescriptor& sst,
                                          const ObjectPath& key) {
  const bool inverse = sst.kind == SstKind::EdgesInv;
  if (header.is_of(sst.scope, inverse)) return {};
  return std::unexpected(StorageError::corrupted(
      key.str(), fill(kEdgeSstForeign, {sst.scope, inverse ? "inverse" : "forward"})));
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_edge_sst_reader(
    const Snapshot& snapshot, const SstDescriptor& sst) {
  TRY_ASSIGN(ObjectPath key, snapshot.object_key(sst.path));
  TRY_ASSIGN(auto reader, fetch_paged_edge_reader(snapshot, key));
  TRY(check_edge_sst_header(reader->header(), sst, key));
  return reader;
}

}  // namespace tavrin
