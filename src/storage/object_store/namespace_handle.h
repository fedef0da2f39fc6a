// NamespaceHandle: everything needed to reach a namespace's objects, its
// location (key prefix and name) and the shared store handle. Cheap to copy;
// copies share the store.
#pragma once

#include "storage/object_store/object_store.h"
#include "storage/object_store/paths.h"

namespace tavrin {

struct NamespaceHandle {
  NamespaceLocation location;
  ObjectStoreHandle store;  // never null in a handle given to an operation

  ObjectStore& objects() const { return *store; }
};

}  // namespace tavrin
