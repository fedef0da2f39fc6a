// Building a cloud back end from what the URI opener parsed. The opener uses
// make_cloud_store unless a test installed a factory of its own
// (set_cloud_store_factory, storage/object_store/opener/store_opener.h).
#pragma once

#include "core/env.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

// The S3, GCS or Azure back end for `config`, configured from the URI's
// values over the service's standard variables read from `env`.
StoreResult<ObjectStoreHandle> make_cloud_store(const CloudStoreConfig& config,
                                                const Env& env = process_env());

}  // namespace tavrin
