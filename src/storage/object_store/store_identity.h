// Store identities and the local-store registry. Every live store instance
// gets a process-unique number (from 1, in the order stores are first asked
// about), so that caches can tell two instances apart; a number is never
// reused, even when a new store takes a dropped store's address. The registry
// remembers the instances the opener built for local directories.
#pragma once

#include <cstdint>

#include "storage/object_store/object_store.h"

namespace tavrin {

// Thread-safe; takes the identity-map mutex for one lookup.
uint64_t store_identity(const ObjectStoreHandle& store);

class LocalStoreRegistry {
 public:
  // Records `store` as a local-directory store. Never removed.
  static void register_store(const ObjectStoreHandle& store);
  // True when `store` was registered.
  static bool contains(const ObjectStoreHandle& store);
};

}  // namespace tavrin
