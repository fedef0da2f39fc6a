// HttpClient: the HTTP/1.1 and HTTP/2 client of the cloud back ends, over
// libcurl with OpenSSL and the operating system's trust store.
//
// - Connections are reused: finished easy handles go back to a pool and keep
//   their open connections; DNS answers and TLS sessions are shared.
// - Each request may be retried with exponential back-off (RetryConfig):
//   transport failures and the statuses 408, 429, 500, 502, 503 and 504.
//   Requests whose repetition could change the outcome (conditional writes)
//   are retried only when the earlier attempt surely did not reach the
//   service (no connection, or an answer of 429 or 503), so a lost answer to
//   a create-only put never turns into a false "already exists".
// - Plain http:// is refused unless allow_http is on. Redirects are never
//   followed (they would carry signatures elsewhere), and the path goes out
//   as built, "." and ".." segments included.
// - A request that places an object (HttpRequest::places_object) learns
//   whether it surely stored nothing: every attempt either never reached the
//   service (its host could not be resolved, or no connection was made) or
//   was refused with a 4xx status. A 5xx answer (the service may have
//   stored the object before failing), a time-out, a connection lost while
//   the request or its answer was under way and an empty answer prove
//   nothing, and neither does a refusal after such an attempt.
// - Texts listed in HttpRequest::secrets (signatures, tokens, SAS values)
//   are replaced by "REDACTED" in every error text the client builds, and the
//   query string of a request never enters an error.
// Thread-safe: any number of threads may send at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/store_uri.h"

namespace tavrin {

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class RetryMode : uint8_t {
  Idempotent = 0,   // retried on any transient failure
  Conditional = 1,  // retried only when the service surely did not act
  Never = 2,
};

struct HttpRequest {
  std::string method = "GET";
  // Scheme, host and port: "https://bucket.s3.amazonaws.com", no trailing "/".
  std::string origin;
  // The path, already percent-encoded, beginning with "/".
  std::string path = "/";
  // Query pairs, not encoded; url() encodes them (RFC 3986 unreserved kept).
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<HttpHeader> headers;
  SharedBytes body;
  // Texts that must never appear in an error built for this request.
  std::vector<std::string> secrets;
  RetryMode retry = RetryMode::Idempotent;
  // The request stores an object at its key (a put, or the final request of
  // a multipart upload): its failure then says whether it surely stored
  // nothing (HttpResponse::placed_nothing, ObjectStoreError::placed_nothing).
  bool places_object = false;
  // Largest response body accepted; a longer one, or one that does not fit
  // in memory, fails the request. The body of an answer outside 2xx is kept
  // up to 1 MiB instead, where the transfer ends.
  uint64_t max_body = uint64_t{64} << 20;

  // "host[:port]" of the origin.
  std::string host() const;
  // The encoded query in the order given, without "?".
  std::string query_string() const;
  std::string url() const;
  // Replaces (case-insensitively) or adds a header.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // How many attempts were made (1 when the first one answered).
  uint32_t attempts = 1;
  // Only for a request that places an object: the answer is a refusal (4xx)
  // and no attempt can have stored anything (see the rule above).
  bool placed_nothing = false;

  // The value of the first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpClientOptions {
  // Named in error texts ("Generic {store} error: ...").
  std::string store_name = "HTTP";
  bool allow_http = false;
  // Total time of one attempt; absent: no total limit, but an attempt that
  // moves no byte for `stall_timeout` fails.
  std::optional<std::chrono::milliseconds> request_timeout;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds stall_timeout{30'000};
  RetryConfig retry;
};

// Percent-encodes everything but the RFC 3986 unreserved characters; with
// keep_slash, "/" stays too.
std::string uri_encode(std::string_view text, bool keep_slash = false);
// Decodes %XX escapes (invalid ones are kept as written); "+" stays "+".
std::string uri_decode(std::string_view text);

// `text` with every listed secret (and its percent-encoded form) replaced by
// "REDACTED". Secrets shorter than 4 bytes are left alone.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends `request`, retrying by its retry mode. Any HTTP answer is a
  // response (the caller maps statuses); only a transport failure after the
  // last retry is an error: Timeout for time-outs, else Generic, each naming
  // the method and path (never the query) and the attempts made. For a
  // request that places an object the error has placed_nothing when no
  // attempt can have stored anything (see the rule above).
  StoreResult<HttpResponse> send(const HttpRequest& request);

 private:
  struct Attempt;
  struct Pool;

  Attempt perform(const HttpRequest& request);

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin
