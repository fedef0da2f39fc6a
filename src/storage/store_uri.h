// Store URIs and the object-store opener. A URI names the store, the prefix
// under which namespaces live and the namespace:
//   memory://<ns>   file:///abs?ns=<ns>   s3://<bucket>[/<prefix>]?ns=<ns>
//   gs://<bucket>?ns=<ns>   az://<account>/<container>?ns=<ns>
// Every text an error quotes has its URI user-info and secret query values
// (signatures, tokens, keys, passwords) replaced by "REDACTED".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "storage/object_store.h"

namespace tavrin {

enum class StoreUriErrorKind : uint8_t {
  UnsupportedScheme = 0,
  InvalidUri = 1,
  MissingParameter = 2,
  BadNamespace = 3,
  Backend = 4,
};

// Indexed by StoreUriErrorKind.
inline constexpr std::string_view kStoreUriErrorTexts[] = {
    "unsupported URI scheme '{}'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
    "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, "
    "`az://<account>/<container>?ns=<ns>`",
    "invalid URI '{}': {}",
    "URI '{}' is missing required parameter: {}",
    "bad namespace '{}': {}",
    "failed to open backend for '{}': {}",
};

struct StoreUriError {
  StoreUriErrorKind kind;
  std::string uri;        // redacted; the namespace for BadNamespace
  std::string detail;     // message, parameter name, or the back end's error text
  std::optional<ObjectStoreError> store_error;  // Backend only

  // The display text of the table. The binding raises kinds 0..3 as
  // ValueError and Backend as RuntimeError.
  std::string to_string() const;
};

struct OpenedStore {
  ObjectStoreHandle store;
  std::string prefix;     // no leading or trailing "/"; empty for memory and file
  std::string namespace_name;
};

// Namespace rule: 1..63 bytes, first [a-z0-9], every character [a-z0-9-].
CoreResult<std::string> validate_namespace(std::string_view name);

Result<OpenedStore, StoreUriError> open_object_store(std::string_view uri);

// Duration setting: trimmed; "<n>ms" milliseconds, else "<n>" or "<n>s"
// seconds; unsigned decimal with one optional "+". Unset or malformed: none.
std::optional<std::chrono::milliseconds> env_duration(const char* name);

struct RetryConfig {
  uint64_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180'000};
  std::chrono::milliseconds backoff_initial{100};
  double backoff_base = 2.0;
  std::chrono::milliseconds backoff_max{15'000};
};

// The retry policy when TAVRIN_STORE_RETRY_TIMEOUT or TAVRIN_STORE_MAX_RETRIES
// gives a value (the other at its default); none when neither does.
std::optional<RetryConfig> store_retry_config();

enum class CloudScheme : uint8_t { S3, Gcs, Azure };

// What the opener hands a cloud back end; the back end reads its own
// credentials from the environment.
struct CloudStoreConfig {
  CloudScheme scheme = CloudScheme::S3;
  std::string bucket;      // bucket (s3, gs) or storage account (az)
  std::string container;   // az only
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> service_account;
  bool allow_http = false;
  bool use_emulator = false;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<RetryConfig> retry;
};

using CloudStoreFactory = std::function<StoreResult<ObjectStoreHandle>(const CloudStoreConfig&)>;

// Replaces the builder of cloud back ends (tests). Without one the opener
// uses make_cloud_store (storage/cloud/cloud_store.h).
void set_cloud_store_factory(CloudStoreFactory factory);

// `text` with URI user-info and secret query values replaced by "REDACTED".
std::string redact_uri(std::string_view text);

}  // namespace tavrin
