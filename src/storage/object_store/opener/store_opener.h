// The object-store opener: turns a store URI into an open store. It sits above
// every back end (local files, memory, the cloud stores), which is why it is
// not beside the URI parser it relies on (storage/object_store/store_uri.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

struct OpenedStore {
  ObjectStoreHandle store;
  std::string prefix;  // no leading or trailing "/"; empty for memory and file
  std::string namespace_name;
};

// The store `uri` names. A file:// URI creates its directory (and the
// store's hidden directory) when missing and registers the store for
// cross-process locking. Errors: the parser's, or Backend with the back end's
// error when the store cannot be created.
Result<OpenedStore, StoreUriError> open_object_store(std::string_view uri);

using CloudStoreFactory = std::function<StoreResult<ObjectStoreHandle>(const CloudStoreConfig&)>;

// Replaces the builder of cloud back ends (tests). Without one the opener
// uses make_cloud_store (storage/object_store/cloud/cloud_store.h).
void set_cloud_store_factory(CloudStoreFactory factory);

}  // namespace tavrin
