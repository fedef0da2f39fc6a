// GcsObjectStore: Google Cloud Storage (JSON API) as an object store.
//
// - Requests carry an OAuth2 bearer token of a service account, or go
//   anonymous when none is configured (public buckets, the local emulator).
// - Every object reports its generation as its version. A read pinned by
//   entity tag first reads the metadata, checks the tag, then reads the bytes
//   of exactly that generation; a read pinned by version reads that
//   generation.
// - Puts are single-request uploads; create-only ones send
//   ifGenerationMatch=0, update-mode ones ifGenerationMatch on the expected
//   version (or on the generation whose entity tag was expected).
// - Multipart uploads store each part as a temporary object under the hidden
//   top-level prefix ".tavrin-uploads/" (any order, concurrently), and
//   completion composes them (32 at a time, in rounds) into the object, with
//   ifGenerationMatch=0 in create mode; the temporary objects are then
//   deleted, as they are on abort. Listings at the root never show that
//   prefix. A crash can leave temporary objects behind; a lifecycle rule on
//   the prefix removes them.
// - A failed put sets placed_nothing only when it surely stored nothing
//   (refused with a 4xx status, never reached the service, or failed before
//   its write was sent); see cloud_common.h.
// - Listings follow page tokens and return the objects below the prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "storage/object_store/cloud/gcs_auth.h"
#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

inline constexpr std::string_view kGcsStoreName = "GCS";
inline constexpr std::string_view kGcsUploadPrefix = ".tavrin-uploads";

struct GcsConfig {
  std::string bucket;
  std::string endpoint = "https://storage.googleapis.com";
  std::optional<GcsServiceAccount> service_account;  // absent: anonymous
  HttpClientOptions http;
  uint32_t list_page_size = 1000;

  // From the URI's values and the standard variables: STORAGE_EMULATOR_HOST
  // (the emulator's address; plain http allowed), the key file named by the
  // URI's service_account or GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH,
  // GOOGLE_APPLICATION_CREDENTIALS, or the key itself in
  // GOOGLE_SERVICE_ACCOUNT_KEY. An unreadable or invalid key file fails
  // (Unauthenticated) without quoting it.
  static StoreResult<GcsConfig> from(const CloudStoreConfig& uri, const Env& env = process_env());
};

class GcsObjectStore final : public ObjectStore {
 public:
  static StoreResult<std::shared_ptr<GcsObjectStore>> open(GcsConfig config);

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  // "GoogleCloudStorage(<bucket>)".
  std::string display() const override;

  // Creates the bucket in `project` (tests and tools); an existing one is fine.
  StoreResult<void> create_bucket(std::string_view project = "test");

  struct Shared;

 private:
  explicit GcsObjectStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin
