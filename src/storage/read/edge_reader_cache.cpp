#include "storage/read/edge_reader_cache.h"

#include "core/profile.h"
#include "core/text_format.h"
#include "storage/cache/cache.h"

namespace tavrin {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// An opened reader in the client's shared cache. Edge SST objects never
// change under their path, so a reader opened for one snapshot answers for
// every later one that still lists the object; the path registry drops it
// once no manifest does.
class CachedEdgeReader final : public CacheValue {
 public:
  CachedEdgeReader(std::shared_ptr<const PagedEdgeReader> reader, uint64_t weight)
      : reader_(std::move(reader)), weight_(weight) {}
  const std::shared_ptr<const PagedEdgeReader>& reader() const { return reader_; }
  uint64_t value_weight() const override { return weight_; }

 private:
  std::shared_ptr<const PagedEdgeReader> reader_;
  uint64_t weight_;
};

}  // namespace

// Readers keep whole verified pages while every edge SST of the snapshot
// fits in half the edge-stream budget (keys read later find their pages
// there), and only the 4 KiB units their reads touched beyond that (a key's
// few bytes then keep 4 KiB, not 64, so the budget holds 16 times the keys
// instead of evicting them between two reads of the same keys).
uint64_t edge_page_unit(const Snapshot& snapshot, const SharedCache& cache) {
  uint64_t edges = 0;
  for (const SstDescriptor& sst : snapshot.manifest().ssts) {
    if (sst.kind == SstKind::EdgesFwd || sst.kind == SstKind::EdgesInv)
      edges = sat_add(edges, sst.size_bytes);
  }
  return edges <= cache.budget(CacheKind::EdgeStream) / 2 ? kKeepWholePages : kKeptUnitBytes;
}

StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(
    const Snapshot& snapshot, const ObjectPath& key) {
  ProfileSpan span(profile_labels::kSnapshotFetchPagedEdgeReader);
  auto& cache = snapshot.edge_reader_cache();
  if (auto hit = cache.get(key.str())) return std::static_pointer_cast<const PagedEdgeReader>(hit);
  const auto& shared = snapshot.shared_caches();
  if (shared) {
    if (auto hit = shared->get_as<CachedEdgeReader>(CacheKind::EdgeReader, key.str())) {
      cache.insert(key.str(), std::static_pointer_cast<const void>(hit->reader()),
                   hit->value_weight());
      return hit->reader();
    }
  }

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
  if (shared) reader->keep_pages_in(shared, edge_page_unit(snapshot, *shared));
  const uint64_t weight =
      sat_add(sat_add(reader->retained_bytes(), key.str().size()), kEdgeReaderEntryOverhead);
  cache.insert(key.str(), std::static_pointer_cast<const void>(reader), weight);
  std::shared_ptr<const PagedEdgeReader> opened(std::move(reader));
  if (shared)
    shared->insert(CacheKind::EdgeReader, key.str(),
                   std::make_shared<const CachedEdgeReader>(opened, weight));
  return opened;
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
  TRY_ASSIGN(const Snapshot::SstKeys* keys, snapshot.sst_keys(sst));
  std::optional<ObjectPath> joined;
  if (!keys) {
    TRY_ASSIGN(joined, snapshot.object_key(sst.path));
  }
  const ObjectPath& key = keys ? keys->object : *joined;
  TRY_ASSIGN(auto reader, fetch_paged_edge_reader(snapshot, key));
  if (keys && keys->edge_header_checked.load(std::memory_order_acquire)) return reader;
  TRY(check_edge_sst_header(reader->header(), sst, key));
  if (keys) keys->edge_header_checked.store(true, std::memory_order_release);
  return reader;
}

}  // namespace tavrin
