/*
 * Builds the per-request read view and supplies what node and edge reads share: object fetches,
 * side-car handles, bloom tests, SST selection and node-cache keys. A relative manifest key is
 * joined to the namespace by object_key, looked up in the caches and fetched from the store on a
 * miss, which then fills them. The constructor decides whether shared node-cache state may be used
 * at all, and later methods just follow pin_. Slots of sst_keys_ are indexed by manifest position,
 * so the manifest view must not change during the snapshot's life. Lazy state sits in atomics or
 * caches because const methods run concurrently.
 */
#include "storage/read/snapshot.h"

#include <algorithm>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/object_store/paths.h"
#include "storage/object_store/store_identity.h"
#include "storage/read/node_counts.h"
#include "storage/read/node_lookup.h"
#include "storage/settings.h"
#include "storage/sst/bloom.h"

namespace tavrin {

namespace {

// A decoded bloom filter in the shared cache, with the size and trailing
// digest of the side-car it came from.
class CachedBloom final : public CacheValue {
 public:
  CachedBloom(BloomFilter filter, uint64_t bytes, uint64_t digest)
      : filter_(std::move(filter)), bytes_(bytes), digest_(digest) {}
  const BloomFilter& filter() const { return filter_; }
  // The weight is the encoded side-car's length, not the decoded filter's footprint.
  uint64_t value_weight() const override { return bytes_; }
  // Whether this is the side-car `d` describes. A bloom of another SST
  // passes its own checksum, and trusting it would rule out live keys.
  bool matches(const BloomDescriptor& d) const {
    return bytes_ == d.size_bytes && digest_ == d.xxhash3_64;
  }

 private:
  BloomFilter filter_;
  // Serves twice: as the cache weight and as half of the identity test in matches.
  uint64_t bytes_;
  uint64_t digest_;
};

// The answered HEAD of a side object, as a pinned range source, in the
// client's shared cache: side objects never change under their path, so the
// answer holds for every later snapshot that still lists the object, and
// the path registry drops it once no manifest does.
class CachedSidecarHead final : public CacheValue {
 public:
  CachedSidecarHead(std::shared_ptr<PinnedObjectRangeSource> source, uint64_t weight)
      : source_(std::move(source)), weight_(weight) {}
  const std::shared_ptr<PinnedObjectRangeSource>& source() const { return source_; }
  uint64_t value_weight() const override { return weight_; }

 private:
  std::shared_ptr<PinnedObjectRangeSource> source_;
  uint64_t weight_;
};

// One empty memtable shared by the snapshots that were given none, so memtable_ can be
// dereferenced without a null test. It is initialised once, thread-safely, and not freed, so the
// reference stays valid even while other statics are destroyed.
const ReadView& empty_memtable() {
  static const ReadView* empty = new ReadView(std::make_shared<const Memtable>());
  return *empty;
}

}  // namespace

// The constructor is private, so std::make_shared could not call it; the pointer is wrapped by
// hand.
std::shared_ptr<Snapshot> Snapshot::create(SnapshotSources sources, const Env& env) {
  return std::shared_ptr<Snapshot>(new Snapshot(std::move(sources), env));
}

// Members initialise in declaration order, and the list depends on it: pin_ is ready before
// shared_node_cache_ tests it, and ns_ before prefix_ and store_id_ are derived from it.
// Reordering the fields in the class would break this.
Snapshot::Snapshot(SnapshotSources s, const Env& env)
    : ns_(std::move(s.ns)),
      manifest_(std::move(s.manifest)),
      labels_(std::move(s.labels)),
      memtable_(s.memtable ? std::move(s.memtable) : empty_memtable()),
      staged_(std::move(s.staged)),
      pin_(std::move(s.pin)),
      unique_index_(std::move(s.unique_index)),
      shared_caches_(std::move(s.shared_caches)),
      shared_node_cache_(pin_ ? std::move(s.shared_node_cache) : nullptr),
      adjacency_(std::move(s.adjacency)),
      prefix_(std::make_shared<const std::string>(namespace_path(ns_.location).str())),
      store_id_(store_identity(ns_.store)) {
  // A pin taken for staged writes shares nothing; such a snapshot reads as
  // one without the engine.
  if (pin_ && pin_->includes_staged()) {
    // The two go together. Without pin_, memtable_version answers nullopt and node_cache_key uses
    // the manifest version, which does not change with staged writes and so could not tell their
    // answers apart in a shared cache.
    pin_.reset();
    shared_node_cache_.reset();
  }
  node_cache_ =
      std::make_unique<NodeCache>(snapshot_cache_budget(kEnvSnapshotNodeCacheMaxBytes, env));
  row_groups_ = std::make_unique<RowGroupCache>(
      snapshot_cache_budget(kEnvSnapshotRowGroupCacheMaxBytes, env), kRowGroupCacheMaxEntries);
  property_readers_ = std::make_unique<NodePropertyReaderCache>(
      snapshot_cache_budget(kEnvSnapshotNodePropertyReaderCacheMaxBytes, env));
  edge_readers_ = std::make_unique<EdgeReaderCache>(
      snapshot_cache_budget(kEnvSnapshotEdgeReaderCacheMaxBytes, env), kEdgeReaderCacheMaxEntries);
  // Fixed limits, not read from env. An entry weighs its key length plus 256, so the 64-entry cap
  // is reached first unless entries average over 65,536 / 64 = 1,024, meaning keys longer than 768
  // bytes.
  sidecars_ = std::make_unique<SidecarCache>(kSidecarHeadCacheBytes, kSidecarHeadCacheMaxEntries);
  batch_lookup_chunk_ = batch_lookup_chunk_size(env);
  // make_unique value-initialises the array, so each slot starts null, which sst_keys reads as not
  // yet filled.
  sst_keys_ = std::make_unique<std::atomic<const SstKeys*>[]>(manifest().ssts.size());
}

// Relaxed loads suffice, since no reader may still use the snapshot when it is destroyed. Slots
// that were not filled hold null, and deleting null does nothing.
Snapshot::~Snapshot() {
  for (size_t i = 0; i < manifest().ssts.size(); ++i)
    delete sst_keys_[i].load(std::memory_order_relaxed);
}

StorageResult<const Snapshot::SstKeys*> Snapshot::sst_keys(const SstDescriptor& sst) const {
  const auto& ssts = manifest().ssts;
  // Identity is by address, not by content: a copy of a manifest entry gets null too, and the
  // caller must then join the keys itself, as bloom_may_contain does.
  if (&sst < ssts.data() || &sst >= ssts.data() + ssts.size()) return nullptr;
  std::atomic<const SstKeys*>& slot = sst_keys_[static_cast<size_t>(&sst - ssts.data())];
  if (const SstKeys* keys = slot.load(std::memory_order_acquire)) return keys;
  // The keys are completed before they are published. If a join fails, the slot stays null, so the
  // next call tries again and reports the error itself.
  auto fresh = std::make_unique<SstKeys>();
  TRY_ASSIGN(fresh->object, object_key(sst.path));
  if (sst.bloom) {
    TRY_ASSIGN(ObjectPath bloom, object_key(sst.bloom->path));
    fresh->bloom = std::move(bloom);
  }
  const SstKeys* expected = nullptr;
  // Release ordering makes the finished keys visible to the acquire load above. The thread that
  // loses the race has `expected` set to the winner's pointer, and its own copy is freed by the
  // unique_ptr. A filled slot is not replaced, so returned pointers hold until the snapshot dies.
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return fresh.release();
  return expected;  // another thread filled the slot first
}

std::optional<uint64_t> Snapshot::memtable_version() const {
  if (!pin_) return std::nullopt;
  return pin_->version();
}

bool Snapshot::reads_ranged(uint64_t size_bytes) const {
  if (ranged_override_) return *ranged_override_;
  // The bound is inclusive: 16,777,216 bytes is read by ranges, 16,777,215 whole.
  return size_bytes >= kRangedReadMinBytes;
}

// ---- objects ----

StorageResult<ObjectPath> Snapshot::object_key(std::string_view relative_key) const {
  return object_path_join(ns_.location, relative_key);
}

StorageResult<SharedBytes> Snapshot::read_object(std::string_view relative_key) const {
  // Tested ahead of the cache, so a cancelled query stops even when the object is already in
  // memory.
  TRY(check_query_limits());
  TRY_ASSIGN(ObjectPath key, object_key(relative_key));
  return read_object_cached(key);
}

// Checks neither length nor content, so callers must do it. Bloom side-cars come through here as
// well as SSTs, under the same cache kind, told apart by their full path.
StorageResult<SharedBytes> Snapshot::read_object_cached(const ObjectPath& key) const {
  if (shared_caches_) {
    if (auto hit = shared_caches_->get_as<CachedObjectBytes>(CacheKind::Sst, key.str()))
      return hit->bytes();
  }
  auto got = ns_.store->get(key);
  if (!got) return std::unexpected(StorageError(got.error()));
  if (shared_caches_) {
    shared_caches_->insert(CacheKind::Sst, key.str(),
                           std::make_shared<const CachedObjectBytes>(got->bytes));
  }
  return std::move(got->bytes);
}

namespace {

StorageResult<SharedBytes> checked_size(SharedBytes bytes, const ObjectPath& key,
                                        uint64_t expected) {
  if (bytes.size() != expected) {
    return std::unexpected(StorageError::corrupted(
        key.str(), fill(kSstSizeMismatch, {dec(uint64_t{bytes.size()}), dec(expected)})));
  }
  return bytes;
}

}  // namespace

StorageResult<SharedBytes> Snapshot::read_sst_object(const SstDescriptor& sst) const {
  TRY(check_query_limits());
  TRY_ASSIGN(ObjectPath key, object_key(sst.path));
  TRY_ASSIGN(SharedBytes bytes, read_object_cached(key));
  // The test follows the cache lookup, so cached bytes are measured as well as fetched ones.
  return checked_size(std::move(bytes), key, sst.size_bytes);
}

// Does not go to the store. A key that cannot be joined or a wrong length counts as a miss here,
// while read_sst_object reports the same conditions as errors.
std::optional<SharedBytes> Snapshot::cached_sst_object(const SstDescriptor& sst) const {
  if (!shared_caches_) return std::nullopt;
  auto key = object_key(sst.path);
  if (!key) return std::nullopt;
  auto hit = shared_caches_->get_as<CachedObjectBytes>(CacheKind::Sst, key->str());
  if (!hit || hit->bytes().size() != sst.size_bytes) return std::nullopt;
  return hit->bytes();
}

// Tries the snapshot's own cache, then the shared one, then a HEAD, and copies the answer into the
// levels that missed.
StorageResult<std::shared_ptr<PinnedObjectRangeSource>> Snapshot::sidecar_head(
    const ObjectPath& key, std::optional<uint64_t> expected_size) const {
  // Cached answers are tested on each call because the expected size belongs to the caller, not to
  // the cache entry.
  auto checked = [&](const std::shared_ptr<PinnedObjectRangeSource>& source)
      -> StorageResult<std::shared_ptr<PinnedObjectRangeSource>> {
    if (expected_size && source->meta().size != *expected_size) {
      return std::unexpected(StorageError::corrupted(
          key.str(), fill(kSidecarSizeMismatch, {dec(source->meta().size), dec(*expected_size)})));
    }
    return source;
  };
  // Saturates instead of wrapping, so a huge key cannot appear cheap. An 80-byte key weighs 336.
  const uint64_t weight = key.str().size() > UINT64_MAX - 256 ? UINT64_MAX : key.str().size() + 256;
  if (auto hit = sidecars_->get(key.str())) return checked(*hit);
  if (shared_caches_) {
    if (auto hit = shared_caches_->get_as<CachedSidecarHead>(CacheKind::SstMetadata, key.str())) {
      sidecars_->insert(
          key.str(),
          std::make_shared<const std::shared_ptr<PinnedObjectRangeSource>>(hit->source()), weight);
      return checked(hit->source());
    }
  }
  auto head = ns_.store->head(key);
  if (!head) return std::unexpected(StorageError(head.error()));
  if (head->location != key) {
    return std::unexpected(
        StorageError::corrupted(key.str(), fill(kSidecarUnexpectedPath, {head->location.str()})));
  }
  // Location and size are tested before the source is opened and cached, so a mismatching answer
  // leaves nothing behind in either cache.
  if (expected_size && head->size != *expected_size) {
    return std::unexpected(StorageError::corrupted(
        key.str(), fill(kSidecarSizeMismatch, {dec(head->size), dec(*expected_size)})));
  }
  TRY_ASSIGN(auto source, PinnedObjectRangeSource::open(ns_.store, std::move(*head)));
  sidecars_->insert(
      key.str(), std::make_shared<const std::shared_ptr<PinnedObjectRangeSource>>(source), weight);
  if (shared_caches_) {
    shared_caches_->insert(CacheKind::SstMetadata, key.str(),
                           std::make_shared<const CachedSidecarHead>(source, weight));
  }
  return source;
}

// False is the useful answer: the caller can skip the SST for this id. True means that it must be
// read, whether or not it holds the id.
StorageResult<bool> Snapshot::bloom_may_contain(const SstDescriptor& sst, const NodeId& id) const {
  if (!sst.bloom) return true;
  TRY_ASSIGN(const SstKeys* keys, sst_keys(sst));
  std::optional<ObjectPath> joined;
  if (!keys) {
    TRY_ASSIGN(joined, object_key(sst.bloom->path));
  }
  // Non-null keys belong to this very manifest entry, and sst_keys fills `bloom` whenever the
  // entry has one, so the dereference holds. Otherwise `joined` was set just above.
  const ObjectPath& key = keys ? *keys->bloom : *joined;
  std::shared_ptr<const CachedBloom> cached;
  if (keys) {
    // The cast relies on this function storing nothing but CachedBloom here. An expired reference
    // locks to null and falls through to the shared cache.
    cached = std::static_pointer_cast<const CachedBloom>(
        keys->bloom_filter.load(std::memory_order_acquire).lock());
  }
  if (!cached && shared_caches_) {
    cached = shared_caches_->get_as<CachedBloom>(CacheKind::BloomFilter, key.str());
    if (cached && keys) keys->bloom_filter.store(cached, std::memory_order_release);
  }
  if (!cached) {
    TRY_ASSIGN(SharedBytes bytes, read_object_cached(key));
    TRY_ASSIGN(BloomFilter filter,
               BloomFilter::decode(ByteView(bytes.data(), bytes.size()), key.str()));
    const uint64_t digest = bloom_trailer_digest(ByteView(bytes.data(), bytes.size()));
    cached = std::make_shared<const CachedBloom>(std::move(filter), bytes.size(), digest);
    // The order of the tests matters. A filter that does not match the entry is not cached, and
    // the weak reference is set only if the cache took the filter; otherwise it would expire as
    // soon as `cached` goes out of scope.
    if (cached->matches(*sst.bloom) && shared_caches_ &&
        shared_caches_->insert(CacheKind::BloomFilter, key.str(), cached) && keys) {
      keys->bloom_filter.store(cached, std::memory_order_release);
    }
  }
  // A side-car that is not the one the manifest recorded rules nothing out:
  // the SST is read.
  if (!cached->matches(*sst.bloom)) return true;
  return cached->filter().might_contain(ByteView(id.bytes().data(), id.bytes().size()));
}

// ---- node SSTs ----

LabelDef Snapshot::label_def(std::string_view scope) const {
  const auto& labels = manifest().schema.labels;
  if (auto it = labels.find(scope); it != labels.end()) return it->second;
  LabelDef def;
  def.name = std::string(scope);
  return def;
}

std::vector<SstPosition> Snapshot::node_sst_positions() const {
  return tavrin::node_sst_positions(manifest_);
}

std::optional<std::vector<SstPosition>> Snapshot::disjoint_node_ssts() const {
  NodeMetadataSources sources{manifest_, labels_, *memtable_, staged_.get()};
  return tavrin::disjoint_node_ssts(sources);
}

std::vector<SstPosition> Snapshot::node_ssts_covering_id(const NodeId& id) const {
  // One lookup per node scope: the groups of kind Nodes.
  std::vector<SstPosition> out;
  // A set, so that each scope is looked up once: SSTs of scopes Person, Person and City need two
  // lookups, and a repeated one would list its positions twice. The views borrow strings from the
  // manifest, which outlives them.
  std::set<std::string_view> scopes;
  for (const auto& d : manifest().ssts)
    if (d.kind == SstKind::Nodes) scopes.insert(d.scope);
  for (std::string_view scope : scopes) manifest_.ssts_covering_key(SstKind::Nodes, scope, id, out);
  // Manifest order, as every merging read visits the SSTs: on equal LSNs
  // the earlier SST's row stays.
  std::sort(out.begin(), out.end());
  return out;
}

// The entry is borrowed from one of the two tables, which the snapshot keeps alive.
const MemEntry* Snapshot::memtable_lookup(const MemKey& key) const {
  const MemEntry* committed = memtable_->lookup(key);
  const MemEntry* staged = staged_ ? staged_->lookup(key) : nullptr;
  return newer_entry(staged, committed);
}

NodeCacheKey Snapshot::node_cache_key(std::string_view label, const NodeId& id) const {
  NodeCacheKey key;
  key.label = std::string(label);
  key.namespace_prefix = prefix_;
  key.store_id = store_id_;
  // Engine versions and manifest versions are separate number spaces. The engine id is set only
  // beside an engine version, so version 7 of one does not match version 7 of the other.
  if (pin_) {
    key.engine_id = pin_->engine_id();
    key.version = pin_->version();
  } else {
    key.version = manifest().version;
  }
  key.id = id;
  return key;
}

std::vector<std::string> Snapshot::sorted_label_names() const {
  NodeMetadataSources sources{manifest_, labels_, *memtable_, staged_.get()};
  return tavrin::sorted_label_names(sources);
}

}  // namespace tavrin
