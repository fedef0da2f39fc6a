/*
 * Opens a node SST's property object and keeps opened readers for reuse. open() checks the
 * manifest record first, then the cache, then the object's size, and only then lets open_object()
 * read and verify header, footer and catalog. A null result tells the caller to read the node SST
 * instead, while an error is one that must reach the caller. A new reader enters the cache only
 * after its header matches the manifest record. The cache guards its map, byte total and use clock
 * with one mutex and evicts the least recently used entry.
 */
#include "storage/sst/nodes/property_pages/reader.h"

#include <algorithm>
#include <limits>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/cancel.h"
#include "storage/settings.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError corrupt(std::string_view m) { return node_property_corrupted(std::string(m)); }

// Compares against the room left above b, so the test itself cannot overflow; a sum past u64
// sticks at the maximum instead of wrapping to a small weight.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Errors that say the object itself is missing, damaged or inconsistent:
// the caller reads the node SST instead.
bool means_no_reader(const StorageError& e) {
  // Errors of other kinds, such as a timeout or a cancelled query, give false, so open() returns
  // them instead of falling back.
  return e.kind() == StorageErrorKind::Corrupted || e.kind() == StorageErrorKind::Invariant ||
         e.is_store(ObjectStoreErrorKind::NotFound) ||
         e.is_store(ObjectStoreErrorKind::Precondition);
}

}  // namespace

// Estimated cache charge, not measured memory: a fixed 256 plus 112 and the name length per
// property. Names of 3 and 5 bytes give 256 + 115 + 117 = 488.
uint64_t node_property_reader_weight(std::span<const NodePropertyCatalogEntry> catalog) {
  uint64_t w = 256;
  for (const auto& e : catalog) w = saturating_add(w, saturating_add(112, e.name.size()));
  return w;
}

// The two loads are relaxed and separate, so under concurrent reads the pair need not be from one
// instant. Without counters both are 0, which makes any growth computed from them 0.
std::pair<uint64_t, uint64_t> NodePropertyReader::read_counters() const {
  if (!object_.counters) return {0, 0};
  return {object_.counters->first.load(std::memory_order_relaxed),
          object_.counters->second.load(std::memory_order_relaxed)};
}

const NodePropertyCatalogEntry* NodePropertyReader::find(std::string_view name) const {
  // Binary search, so the catalog must be in ascending name order. lower_bound stops at the first
  // name not less than the wanted one, which may be a different name or the end; hence the
  // equality test after it.
  auto it = std::lower_bound(catalog_.begin(), catalog_.end(), name,
                             [](const NodePropertyCatalogEntry& e, std::string_view n) {
                               return std::string_view(e.name) < n;
                             });
  if (it == catalog_.end() || it->name != name) return nullptr;
  return &*it;
}

StorageResult<std::shared_ptr<const NodePropertyReader>> NodePropertyReader::open_object(
    std::string path, NodePropertyObjectHandle object, const Uuid& expected_sst_id,
    const NodePropertyLimits& limits) {
  if (!object.source)
    return std::unexpected(StorageError::invariant("node property object has no source"));
  const uint64_t size = object.size;
  if (size < kNodePropertyEmptyObjectBytes)
    return std::unexpected(node_property_corrupted(
        fill(npp_msg::kObjectTooSmall, {dec(size), dec(kNodePropertyEmptyObjectBytes)})));
  TRY(check_query_limits());
  TRY_ASSIGN(SharedBytes header_bytes, object.source->read_range(0, kNodePropertyHeaderBytes));
  TRY_ASSIGN(NodePropertyHeader header, NodePropertyHeader::decode(header_bytes.span()));
  if (header.object_uuid != expected_sst_id)
    return std::unexpected(node_property_corrupted(fill(
        npp_msg::kUuidMismatch, {header.object_uuid.to_string(), expected_sst_id.to_string()})));
  // Section offsets come from the object itself, so they are checked against its size before any
  // of them is used to form a read range.
  TRY(header.check_sections(size, limits));

  // Footer and catalog in one request; the footer is checked first.
  std::vector<ByteRange> ranges{{header.footer_start, size}};
  // An empty catalog adds no range, so parts[1] exists only when catalog_len is nonzero; the same
  // condition guards its use below.
  if (header.catalog_len != 0) {
    if (header.catalog_start > kU64Max - header.catalog_len)
      return std::unexpected(corrupt(npp_msg::kCatalogRangeOverflows));
    ranges.push_back({header.catalog_start, header.catalog_start + header.catalog_len});
  }
  TRY(check_query_limits());
  TRY_ASSIGN(std::vector<SharedBytes> parts, object.source->read_ranges(ranges));
  // Must precede the indexing of parts, since the number of buffers is the source's answer.
  if (parts.size() != ranges.size())
    return std::unexpected(node_property_corrupted(fill(
        npp_msg::kSourceBufferCount, {dec(uint64_t{parts.size()}), dec(uint64_t{ranges.size()})})));
  TRY_ASSIGN(NodePropertyFooter footer, NodePropertyFooter::decode(parts[0].span()));
  TRY(footer.check_binding(header, size));
  ByteView catalog_bytes;
  if (header.catalog_len != 0) catalog_bytes = parts[1].span();
  // Runs for an empty catalog too: the header must then carry the checksums of zero bytes.
  // Decoding starts only once length and both checksums agree.
  if (catalog_bytes.size() != header.catalog_len || crc32(catalog_bytes) != header.catalog_crc32 ||
      xxh3_64(catalog_bytes) != header.catalog_xxh3)
    return std::unexpected(corrupt(npp_msg::kCatalogChecksum));
  TRY_ASSIGN(auto catalog, decode_node_property_catalog(catalog_bytes, header, limits));

  // Filled only after every check has passed and handed out as const, so no half-opened reader can
  // be seen.
  std::shared_ptr<NodePropertyReader> reader(new NodePropertyReader());
  reader->path_ = std::move(path);
  reader->limits_ = limits;
  reader->object_ = std::move(object);
  reader->header_ = header;
  reader->catalog_ = std::move(catalog);
  return std::shared_ptr<const NodePropertyReader>(std::move(reader));
}

StorageResult<std::shared_ptr<const NodePropertyReader>> NodePropertyReader::open(
    const NodePropertyOpenRequest& request, const NodePropertyHeadFn& head,
    NodePropertyReaderCache* cache, const Env& env) {
  // 1. What the manifest promises, without I/O.
  if (!request.is_nodes_sst || !request.has_node_locator || !request.pages) return nullptr;
  const NodePropertyPagesRecord& record = *request.pages;
  // The record must name this SST as both its id and its parent and have the same row count; a
  // mismatch costs no request.
  if (record.format_version != kNodePropertyFormatVersion || record.id != request.sst_id ||
      record.parent_sst_id != request.sst_id || record.node_count != request.sst_row_count ||
      record.size_bytes < kNodePropertyEmptyObjectBytes)
    return nullptr;
  // 2.-3. Path and cache.
  auto joined = object_path_join(request.ns, record.path);
  if (!joined) return nullptr;
  const ObjectPath& object_path = *joined;
  const std::string& path = object_path.str();
  // A hit skips the HEAD, the settings and all object reads.
  if (cache)
    if (auto hit = cache->lookup(path)) return hit;
  // 4. HEAD.
  auto handle = head(object_path, record.size_bytes);
  if (!handle) {
    if (means_no_reader(handle.error())) return nullptr;
    return std::unexpected(handle.error());
  }
  if (handle->size != record.size_bytes) return nullptr;  // the HEAD disagrees with the manifest
  // 5. Limits: a bad setting is the caller's error, not the object's.
  TRY_ASSIGN(const NodePropertyLimits limits, NodePropertyLimits::from_env(env));
  // 6.-12.
  auto opened = open_object(path, std::move(*handle), request.sst_id, limits);
  if (!opened) {
    if (means_no_reader(opened.error())) return nullptr;
    return std::unexpected(opened.error());
  }
  std::shared_ptr<const NodePropertyReader> reader = std::move(*opened);
  // 14. Bound to the manifest's record, or not used.
  const NodePropertyHeader& h = reader->header();
  // open_object() showed the object to be consistent in itself; this ties it to the manifest by
  // counts and header digest. Bit 0 of the flags must also be set.
  if (h.object_uuid != record.id || h.node_count != record.node_count ||
      h.cell_count != record.cell_count || h.property_count != record.property_count ||
      h.page_count != record.page_count || h.digest() != record.content_xxh3 || (h.flags & 1) == 0)
    return nullptr;
  // 15.
  if (cache) cache->insert(path, reader, reader->weight());
  return reader;
}

// ---------------------------------------------------------------------------
// NodePropertyReaderCache

NodePropertyReaderCache::NodePropertyReaderCache(uint64_t budget_bytes, uint64_t max_entries)
    : budget_bytes_(budget_bytes), max_entries_(max_entries) {}

uint64_t NodePropertyReaderCache::budget_from_env(const Env& env) {
  return snapshot_cache_budget(kEnvSnapshotNodePropertyReaderCacheMaxBytes, env);
}

std::shared_ptr<const NodePropertyReader> NodePropertyReaderCache::lookup(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  // The clock stops at its maximum rather than wrapping, as a wrapped tick would make the newest
  // entry look oldest.
  if (tick_ != kU64Max) ++tick_;
  it->second.tick = tick_;
  // The caller gets shared ownership, so a reader in use outlives its eviction.
  return it->second.reader;
}

void NodePropertyReaderCache::insert(const std::string& path,
                                     std::shared_ptr<const NodePropertyReader> reader,
                                     uint64_t weight) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the replaced reader.
  std::shared_ptr<const NodePropertyReader> released;  // dropped after unlocking
  std::lock_guard lock(mutex_);
  // A reader heavier than the whole budget is refused before anything is evicted, and an entry
  // already under this path stays. One exactly equal to the budget is admitted.
  if (weight > budget_bytes_ || max_entries_ == 0) return;
  if (auto it = entries_.find(path); it != entries_.end()) {
    used_bytes_ -= std::min(used_bytes_, it->second.weight);
    released = std::move(it->second.reader);
    entries_.erase(it);
  }
  // With a budget of 1000, 900 used and a new weight of 200, evicting an oldest entry of 300
  // leaves 600, and 800 fits. The check above ensures that an emptied cache has room.
  while (!entries_.empty() &&
         (entries_.size() >= max_entries_ || saturating_add(used_bytes_, weight) > budget_bytes_)) {
    auto oldest = entries_.begin();
    // Linear scan for the smallest tick, repeated for each eviction.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.tick < oldest->second.tick) oldest = it;
    used_bytes_ -= std::min(used_bytes_, oldest->second.weight);
    entries_.erase(oldest);
  }
  if (tick_ != kU64Max) ++tick_;
  used_bytes_ = saturating_add(used_bytes_, weight);
  entries_[path] = Entry{std::move(reader), weight, tick_};
}

size_t NodePropertyReaderCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

uint64_t NodePropertyReaderCache::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_;
}

// Does not advance the clock or refresh the entry, unlike lookup().
bool NodePropertyReaderCache::contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return entries_.count(path) != 0;
}

}  // namespace tavrin
