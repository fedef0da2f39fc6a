/*
 * Turns a store URI into an opened back end by parsing it and dispatching on the scheme. Memory
 * and file URIs are opened here, while cloud URIs go to the installed factory or, when none is
 * set, to make_cloud_store. Back-end failures are wrapped together with the URI. The factory is
 * process-wide state under its own mutex.
 */
#include "storage/object_store/opener/store_opener.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "storage/object_store/cloud/cloud_store.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/store_identity.h"

namespace tavrin {

namespace {

std::mutex g_factory_mutex;
CloudStoreFactory g_factory;  // guarded by g_factory_mutex

Result<OpenedStore, StoreUriError> open_file(std::string_view uri, ParsedStoreUri parsed) {
  std::filesystem::path dir{parsed.directory};
  std::string err;
  // The root is made first, and the hidden directory is skipped when that fails, so err describes
  // the step that failed.
  if (create_dir_all_durable(dir, &err) != 0 ||
      create_dir_all_durable(dir / std::string(kLocalHiddenDir), &err) != 0) {
    return std::unexpected(store_backend_error(uri, store_generic(kLocalStoreName, err)));
  }
  auto store = LocalFileObjectStore::open(dir);
  if (!store) return std::unexpected(store_backend_error(uri, store.error()));
  ObjectStoreHandle handle = std::move(*store);
  LocalStoreRegistry::register_store(handle);
  return OpenedStore{std::move(handle), "", std::move(parsed.namespace_name)};
}

Result<OpenedStore, StoreUriError> open_cloud(std::string_view uri, ParsedStoreUri parsed) {
  CloudStoreFactory factory;
  {
    // Copying under the lock and calling outside it keeps a slow build from blocking other opens,
    // and lets a factory call set_cloud_store_factory without deadlock.
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  StoreResult<ObjectStoreHandle> built =
      factory ? factory(parsed.cloud) : make_cloud_store(parsed.cloud);
  if (!built) return std::unexpected(store_backend_error(uri, built.error()));
  return OpenedStore{std::move(*built), std::move(parsed.prefix), std::move(parsed.namespace_name)};
}

}  // namespace

// An empty factory restores the default; an open that has already copied the old one keeps using
// it.
void set_cloud_store_factory(CloudStoreFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

Result<OpenedStore, StoreUriError> open_object_store(std::string_view uri) {
  TRY_ASSIGN(ParsedStoreUri parsed, parse_store_uri(uri));
  switch (parsed.scheme) {
    case StoreUriScheme::Memory:
      return OpenedStore{std::make_shared<InMemoryObjectStore>(), "",
                         std::move(parsed.namespace_name)};
    case StoreUriScheme::File:
      return open_file(uri, std::move(parsed));
    case StoreUriScheme::Cloud:
      break;
  }
  return open_cloud(uri, std::move(parsed));
}

}  // namespace tavrin
