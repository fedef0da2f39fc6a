#include "storage/object_store/store_identity.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tavrin {

namespace {

struct IdentityMap {
  std::mutex mutex;
  // Address of the store object -> (identity, weak handle). A stale entry
  // (weak handle expired or leading to another object) is replaced.
  std::unordered_map<const void*, std::pair<uint64_t, std::weak_ptr<ObjectStore>>> entries;
};

IdentityMap& identity_map() {
  static IdentityMap* m = new IdentityMap();  // lives until the process ends
  return *m;
}

std::atomic<uint64_t> g_next_identity{1};

struct Registry {
  std::mutex mutex;
  std::unordered_set<uint64_t> ids;  // guarded by mutex
};

std::atomic<Registry*> g_registry{nullptr};
std::once_flag g_registry_once;

}  // namespace

uint64_t store_identity(const ObjectStoreHandle& store) {
  IdentityMap& m = identity_map();
  std::lock_guard lock(m.mutex);
  const void* addr = store.get();
  auto it = m.entries.find(addr);
  if (it != m.entries.end()) {
    auto live = it->second.second.lock();
    // owner_before in both directions: same control block, i.e. this very
    // instance and not a new one at a reused address.
    if (live && !live.owner_before(store) && !store.owner_before(live)) return it->second.first;
  }
  uint64_t id = g_next_identity.fetch_add(1);
  m.entries[addr] = {id, std::weak_ptr<ObjectStore>(store)};
  return id;
}

void LocalStoreRegistry::register_store(const ObjectStoreHandle& store) {
  uint64_t id = store_identity(store);
  std::call_once(g_registry_once, [] { g_registry.store(new Registry()); });
  Registry* r = g_registry.load();
  std::lock_guard lock(r->mutex);
  r->ids.insert(id);
}

bool LocalStoreRegistry::contains(const ObjectStoreHandle& store) {
  Registry* r = g_registry.load();
  if (!r) return false;
  uint64_t id = store_identity(store);
  std::lock_guard lock(r->mutex);
  return r->ids.count(id) != 0;
}

}  // namespace tavrin
