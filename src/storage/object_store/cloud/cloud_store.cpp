/*
 * Picks the back end by the config's scheme, builds that service's own config from the URI values
 * and the environment, opens the store and wraps it in a handle. A failure in either step returns
 * at once, so a store is not opened from a config that could not be built.
 */
#include "storage/object_store/cloud/cloud_store.h"

#include "storage/object_store/cloud/azure_store.h"
#include "storage/object_store/cloud/gcs_store.h"
#include "storage/object_store/cloud/s3_store.h"

namespace tavrin {

StoreResult<ObjectStoreHandle> make_cloud_store(const CloudStoreConfig& config, const Env& env) {
  switch (config.scheme) {
    case CloudScheme::S3: {
      TRY_ASSIGN(S3Config c, S3Config::from(config, env));
      TRY_ASSIGN(auto store, S3ObjectStore::open(std::move(c)));
      return ObjectStoreHandle(std::move(store));
    }
    case CloudScheme::Gcs: {
      TRY_ASSIGN(GcsConfig c, GcsConfig::from(config, env));
      TRY_ASSIGN(auto store, GcsObjectStore::open(std::move(c)));
      return ObjectStoreHandle(std::move(store));
    }
    case CloudScheme::Azure: {
      TRY_ASSIGN(AzureConfig c, AzureConfig::from(config, env));
      TRY_ASSIGN(auto store, AzureBlobStore::open(std::move(c)));
      return ObjectStoreHandle(std::move(store));
    }
  }
  // Reached when scheme holds a value outside the three cases, which a cast can produce.
  return std::unexpected(store_not_supported("unknown cloud scheme"));
}

}  // namespace tavrin
