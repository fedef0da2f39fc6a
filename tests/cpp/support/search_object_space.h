// A namespace for tests of the search reads: a fault-injecting store over
// memory, with helpers that place objects and list their descriptors in the
// manifest.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "storage/cache/cache.h"
#include "storage/read/snapshot.h"
#include "support/fault_store.h"
#include "support/node_sst_fixture.h"

namespace tavrin::testing {

inline ObjectStoreError store_error(ObjectStoreErrorKind kind) {
  return {kind, "injected", false, false};
}

// add() returns a reference into the manifest's list, valid until the next
// add().
struct AccessSpace {
  SnapshotNamespace space;
  std::shared_ptr<FaultInjectingStore> store =
      std::make_shared<FaultInjectingStore>(space.ns.store);

  SstDescriptor& add(SstKind kind, std::string scope, std::string path, std::string_view bytes) {
    if (!path.starts_with("..")) {
      EXPECT_TRUE(space.ns.store
                      ->put(object_path_join_unchecked(space.ns.location, path),
                            SharedBytes::copy_of(bytes))
                      .has_value());
    }
    SstDescriptor d;
    d.id = Uuid::now_v7();
    d.kind = kind;
    d.scope = std::move(scope);
    d.path = std::move(path);
    d.size_bytes = bytes.size();
    if (kind == SstKind::TextIndex) d.kind_specific = TextIndexSstStats{};
    if (kind == SstKind::VectorGraph) d.kind_specific = VectorGraphSstStats{};
    space.manifest.ssts.push_back(d);
    return space.manifest.ssts.back();
  }
  void remove(const SstDescriptor& d) {
    ASSERT_TRUE(space.ns.store->remove(object_path_join_unchecked(space.ns.location, d.path)));
  }
  SnapshotPtr snapshot(std::shared_ptr<SharedCache> cache = nullptr) const {
    SnapshotSources s(NamespaceHandle{space.ns.location, store}, space.view());
    s.shared_caches = std::move(cache);
    return Snapshot::create(std::move(s));
  }
  ObjectPath key(const SstDescriptor& d) const {
    return object_path_join_unchecked(space.ns.location, d.path);
  }
};

// Shared-cache budgets with `bytes` for search indexes and room for the rest.
inline SharedCacheBudgets search_budget(uint64_t bytes) {
  SharedCacheBudgets b;
  b.sst = 1 << 20;
  b.search_index = bytes;
  b.cache_path_registry = 1 << 20;
  return b;
}

}  // namespace tavrin::testing
