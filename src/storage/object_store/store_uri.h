// Store URIs: parsing, namespace names and redaction. A URI names the store,
// the prefix under which namespaces live and the namespace:
//   memory://<ns>   file:///abs?ns=<ns>   s3://<bucket>[/<prefix>]?ns=<ns>
//   gs://<bucket>?ns=<ns>   az://<account>/<container>?ns=<ns>
// Every text an error quotes has its URI user-info and secret query values
// (signatures, tokens, keys, passwords) replaced by "REDACTED". Opening the
// store a URI names is the opener's job (storage/object_store/opener/), which
// knows every back end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/env.h"
#include "storage/object_store/object_store.h"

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
  std::string uri;     // redacted; the namespace for BadNamespace
  std::string detail;  // message, parameter name, or the back end's error text
  std::optional<ObjectStoreError> store_error;  // Backend only

  // The display text of the table. The binding raises kinds 0..3 as
  // ValueError and Backend as RuntimeError.
  std::string to_string() const;
};

// Namespace rule: 1..63 bytes, first [a-z0-9], every character [a-z0-9-].
CoreResult<std::string> validate_namespace(std::string_view name);

// Duration setting: trimmed; "<n>ms" milliseconds, else "<n>" or "<n>s"
// seconds; unsigned decimal with one optional "+". Unset or malformed: none.
std::optional<std::chrono::milliseconds> env_duration(std::string_view name,
                                                      const Env& env = process_env());

struct RetryConfig {
  uint64_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180'000};
  std::chrono::milliseconds backoff_initial{100};
  double backoff_base = 2.0;
  std::chrono::milliseconds backoff_max{15'000};
};

// The retry policy when TAVRIN_STORE_RETRY_TIMEOUT or TAVRIN_STORE_MAX_RETRIES
// gives a value (the other at its default); none when neither does.
std::optional<RetryConfig> store_retry_config(const Env& env = process_env());

enum class CloudScheme : uint8_t { S3, Gcs, Azure };

// What the opener hands a cloud back end; the back end reads its own
// credentials from the environment.
struct CloudStoreConfig {
  CloudScheme scheme = CloudScheme::S3;
  std::string bucket;     // bucket (s3, gs) or storage account (az)
  std::string container;  // az only
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> service_account;
  bool allow_http = false;
  bool use_emulator = false;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<RetryConfig> retry;
};

enum class StoreUriScheme : uint8_t { Memory, File, Cloud };

// What a store URI says, checked but not yet acted on: nothing is created or
// connected while parsing.
struct ParsedStoreUri {
  StoreUriScheme scheme = StoreUriScheme::Memory;
  std::string directory;   // File: the directory path as written
  CloudStoreConfig cloud;  // Cloud only
  std::string prefix;      // no leading or trailing "/"; empty for memory and file
  std::string namespace_name;
};

// The parts of `uri`, with the cloud request timeout and retry policy read
// from `env`. Errors: every StoreUriErrorKind but Backend.
Result<ParsedStoreUri, StoreUriError> parse_store_uri(std::string_view uri,
                                                      const Env& env = process_env());

// The Backend error of `uri` for the back end's `error`, both texts redacted.
StoreUriError store_backend_error(std::string_view uri, ObjectStoreError error);

// `text` with URI user-info and secret query values replaced by "REDACTED".
std::string redact_uri(std::string_view text);

}  // namespace tavrin
