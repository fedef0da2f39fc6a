// S3ObjectStore: Amazon S3 (and services that speak its REST API) as an
// object store.
//
// - Requests are signed with SigV4 when credentials are configured, else sent
//   unsigned (public buckets). Path-style URLs ("<endpoint>/<bucket>/<key>")
//   with a custom endpoint, virtual-hosted ones on AWS.
// - Create-only puts send "If-None-Match: *"; update-mode puts "If-Match" on
//   the expected entity tag (an expected version is checked with a HEAD and
//   then pinned by that version's entity tag). Multipart completion in create
//   mode sends "If-None-Match: *" too.
// - A failed put sets placed_nothing only when it surely stored nothing
//   (refused with a 4xx status, never reached the service, or failed before
//   its write was sent); see cloud_common.h.
// - Listings follow continuation tokens page by page. They return the objects
//   below the prefix ("prefix/..."), not an object whose key is the prefix.
// - Object keys are ObjectPath texts, sent percent-encoded.
// - Every part but the last of a multipart upload must be at least 5 MiB (the
//   service's rule; the spooled uploader's part size always satisfies it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/cloud/sigv4.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

inline constexpr std::string_view kS3StoreName = "S3";

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // "http://127.0.0.1:9000"; absent: https://s3.<region>.amazonaws.com.
  std::optional<std::string> endpoint;
  // Bucket in the host name (AWS) instead of the path.
  bool virtual_hosted = false;
  // Absent: requests go unsigned.
  std::optional<AwsCredentials> credentials;
  HttpClientOptions http;
  uint32_t list_page_size = 1000;

  // From the URI's values and the standard variables: AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION / AWS_DEFAULT_REGION,
  // AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL / AWS_ENDPOINT, AWS_ALLOW_HTTP,
  // AWS_VIRTUAL_HOSTED_STYLE_REQUEST. The URI's values win.
  static StoreResult<S3Config> from(const CloudStoreConfig& uri, const Env& env = process_env());
};

class S3ObjectStore final : public ObjectStore {
 public:
  // Fails (Generic) on an invalid endpoint or a plain-http endpoint without
  // allow_http.
  static StoreResult<std::shared_ptr<S3ObjectStore>> open(S3Config config);

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  // "AmazonS3(<bucket>)".
  std::string display() const override;

  // Creates the bucket (tests and tools); an existing bucket of ours is fine.
  // With `versioning`, turns object versioning on.
  StoreResult<void> create_bucket(bool versioning = false);

  // Internal: shared with the multipart uploads.
  struct Shared;

 private:
  explicit S3ObjectStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin
