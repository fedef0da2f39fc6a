// AzureBlobStore: Azure Blob Storage (block blobs in one container) as an
// object store.
//
// - Requests are authorised with the account key (Shared Key), or carry a
//   SAS token, or go anonymous when neither is configured.
// - Create-only puts and block-list commits send "If-None-Match: *";
//   update-mode puts "If-Match" on the expected entity tag (an expected
//   version is checked with a HEAD and then pinned by its entity tag).
// - A create-only write fails with AlreadyExists only on 409
//   BlobAlreadyExists or 412 ConditionNotMet (or 412 without a code); any
//   other 409 or 412 (a lease, an archived blob, a container being deleted)
//   is the service's error.
// - A failed put sets placed_nothing only when it surely stored nothing
//   (refused with a 4xx status, never reached the service, or failed before
//   its write was sent); see cloud_common.h.
// - Multipart uploads stage blocks ("Put Block", any order, concurrently)
//   and commit them with "Put Block List"; nothing is visible before that.
//   Staged blocks of an aborted upload are dropped by the service after a
//   week.
// - Listings follow the service's markers page by page and return the objects
//   below the prefix ("prefix/...").
// - With use_emulator the store talks to the local emulator with account-in-
//   path URLs; its well-known development key is the default of the setting
//   TAVRIN_AZURE_EMULATOR_KEY and, like every key, never enters a text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

inline constexpr std::string_view kAzureStoreName = "MicrosoftAzure";
inline constexpr std::string_view kEnvAzureEmulatorKey = "TAVRIN_AZURE_EMULATOR_KEY";
inline constexpr std::string_view kAzureEmulatorAddress = "http://127.0.0.1:10000";

struct AzureConfig {
  std::string account;
  std::string container;
  // "https://<account>.blob.core.windows.net" or the given endpoint.
  std::string endpoint;
  // The account is the first path segment (emulator style).
  bool account_in_path = false;
  std::optional<std::string> access_key;  // base64
  std::vector<std::pair<std::string, std::string>> sas;
  HttpClientOptions http;
  uint32_t list_page_size = 5000;

  // From the URI's values and the standard variables: AZURE_STORAGE_ACCOUNT_KEY
  // (or _ACCESS_KEY, AZURE_STORAGE_KEY), AZURE_STORAGE_SAS_TOKEN (or
  // AZURE_STORAGE_SAS_KEY), AZURE_STORAGE_USE_EMULATOR, AZURITE_BLOB_STORAGE_URL
  // (the emulator's address, default http://127.0.0.1:10000), AZURE_ALLOW_HTTP.
  static StoreResult<AzureConfig> from(const CloudStoreConfig& uri, const Env& env = process_env());
};

class AzureBlobStore final : public ObjectStore {
 public:
  static StoreResult<std::shared_ptr<AzureBlobStore>> open(AzureConfig config);

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  // "MicrosoftAzure(<account>/<container>)".
  std::string display() const override;

  // Creates the container (tests and tools); an existing one is fine.
  StoreResult<void> create_container();

  struct Shared;

 private:
  explicit AzureBlobStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin
