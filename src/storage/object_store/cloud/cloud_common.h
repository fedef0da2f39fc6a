// What the three cloud back ends share: mapping of service answers to
// ObjectStoreError, the clock and HTTP dates, quoted entity tags, byte-range
// answers, URL and endpoint pieces, the paging of listings and the checks of
// multipart uploads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/object_store.h"

namespace tavrin {

// Error texts of the cloud back ends, indexed by CloudErrorText.
enum class CloudErrorText : uint8_t {
  Status = 0,   // store, method, path, status, service code, service message
  BadResponse,  // store, method, path, what is wrong
  PartNumber,   // part number, largest
  MissingPart,  // part number
  UploadFinished,
  NoCredentials,      // store, what is missing
  BadSetting,         // store, setting name, reason
  RepeatedPageToken,  // store, listed prefix
};
inline constexpr std::string_view kCloudErrorTexts[] = {
    "Generic {} error: {} {} returned HTTP {} {}: {}",
    "Generic {} error: {} {} returned an invalid answer: {}",
    "multipart part number {} is above the largest allowed {}",
    "multipart upload is missing part {}",
    "multipart upload is finished",
    "Generic {} error: {}",
    "Generic {} error: invalid setting {}: {}",
    "Generic {} error: listing of '{}' repeated a page token",
};

std::string cloud_text(CloudErrorText which, std::initializer_list<std::string_view> args);

// The error for an HTTP answer that is not a success. `code` and `message`
// are the service's own (from its error body, may be empty). 404 is NotFound
// for `location`, 412 Precondition, 304 NotModified, 401 Unauthenticated,
// 403 PermissionDenied, anything else Generic. Secrets of the request are
// redacted from the text. The error carries the answer's placed_nothing.
ObjectStoreError status_error(std::string_view store, const HttpRequest& request,
                              const HttpResponse& response, const ObjectPath& location,
                              std::string_view code, std::string_view message);

// A failed put tells whether it surely stored nothing (placed_nothing): its
// write was refused or never reached the service (see http_client.h), or it
// failed before the write was sent. A multipart completion tells it for its
// final request (and for a create-only completion that found the object
// before it); a failed part or earlier step is not marked. The error a put
// makes of its write's answer (AlreadyExists, Precondition) takes the
// answer's placed_nothing (refused_write); an error from before the write
// was sent is marked by before_write.
ObjectStoreError refused_write(ObjectStoreError e, const HttpResponse& response);
ObjectStoreError before_write(ObjectStoreError e);

ObjectStoreError bad_response(std::string_view store, const HttpRequest& request,
                              std::string_view what);

// The message of a failed compare-and-swap put, shared with the local store.
std::string cas_failed_message(const UpdateVersion& expected, const std::optional<std::string>& tag,
                               const std::optional<std::string>& version);

// Seconds since the Unix epoch, now: request dates and token lifetimes.
int64_t unix_seconds_now();

// An entity tag between double quotes, as every store reports them; a tag
// that is already quoted comes back unchanged.
std::string quoted_e_tag(std::string tag);

// "Sun, 06 Nov 1994 08:49:37 GMT" of a Unix time.
std::string http_date(int64_t unix_seconds);
// Nanoseconds since the epoch of an HTTP date (RFC 1123 form), or none.
std::optional<int64_t> parse_http_date(std::string_view text);
// Nanoseconds since the epoch of an RFC 3339 time, or none.
std::optional<int64_t> parse_rfc3339_ns(std::string_view text);

// The answer to a ranged or whole GET: checks the status (200 or 206), the
// Content-Range against the asked range and the body length, and returns the
// range served and the object's total size. `asked` is absent for a whole GET.
// A 206 must serve the asked range (the whole object when none was asked),
// cut short only by the object's end.
struct ServedRange {
  ByteRange range;
  uint64_t total = 0;
};
StoreResult<ServedRange> check_get_answer(std::string_view store, const HttpRequest& request,
                                          const HttpResponse& response,
                                          const std::optional<ByteRange>& asked);

// Splits "scheme://host[:port]/path?query" into its origin (scheme in lower
// case), its path ("/" when empty) and its decoded query pairs. Fails on a URL
// without scheme or host.
struct UrlParts {
  std::string origin;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
Result<UrlParts, std::string> split_url(std::string_view url);

// A store's endpoint URL taken apart: its origin and its path without the
// trailing "/" ("" for the root). Fails with BadSetting "endpoint" for text
// that split_url refuses and for plain http:// unless `allow_http`.
struct Endpoint {
  std::string origin;
  std::string path;
};
StoreResult<Endpoint> parse_endpoint(std::string_view store, std::string_view url, bool allow_http);

// Whether `origin`, as split_url gives it, is plain http.
bool is_plain_http(std::string_view origin);

// Whether the host of `origin` ("scheme://host[:port]") is a loopback one:
// localhost, 127.0.0.0/8 written as four decimal parts, or [::1].
bool is_loopback_origin(std::string_view origin);

// Credentials from the environment never travel in clear text to a host
// that only the URI vouches for: with `credentials` and a plain http://
// `endpoint`, the host must be a loopback one unless the environment itself
// allowed plain http (`env_allows_http`, by the variable `env_switch`).
// Fails with BadSetting "endpoint", saying why.
StoreResult<void> check_cleartext_credentials(std::string_view store, std::string_view endpoint,
                                              bool credentials, bool env_allows_http,
                                              std::string_view env_switch);

// One page of a listing and the token of the next page (absent on the last).
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<ObjectPath> prefixes;
  std::optional<std::string> next;
};

// Every page of the listing under `prefix`, in order: `page(key_prefix,
// token)` is asked for the page after `token` (none for the first), with
// key_prefix "" or "<prefix>/", until a page names no next one. The first
// failing page fails the whole listing, and so does a next token that was
// already used (RepeatedPageToken, naming `store`).
StoreResult<ListResult> list_all_pages(
    std::string_view store, const ObjectPath& prefix,
    const std::function<StoreResult<ListPage>(const std::string& key_prefix,
                                              const std::optional<std::string>& token)>& page);

// A common prefix as a listing reports it, without its trailing "/".
ObjectPath listed_prefix(std::string name);

// Whether a key or common prefix that the listing of `key_prefix` ("" or
// "<prefix>/") reported lies below it: it begins with key_prefix and has no
// "." or ".." segment, which would climb out of it.
bool listed_below(std::string_view key_prefix, std::string_view key);

// Parses an unsigned decimal (no sign, no blanks) within 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text);

// Fails with the PartNumber text unless part_number < max_parts.
StoreResult<void> check_part_number(uint32_t part_number, uint32_t max_parts);

// The error of a call on an upload that is complete or aborted.
std::unexpected<ObjectStoreError> upload_finished();

// Checks that parts 0..n-1 are all present in `parts` (by key) and nothing
// else; the error names the first missing part.
template <class V>
StoreResult<void> check_parts_contiguous(const std::map<uint32_t, V>& parts) {
  uint32_t expect = 0;
  for (const auto& [n, v] : parts) {
    if (n != expect) {
      return std::unexpected(
          ObjectStoreError{ObjectStoreErrorKind::Generic,
                           cloud_text(CloudErrorText::MissingPart, {std::to_string(expect)})});
    }
    ++expect;
  }
  return {};
}

// The parts a cloud multipart upload has staged (part number to the id or
// ETag the service gave it) and whether the upload has finished, shared by
// the threads that upload parts. Every call but finish() fails with
// upload_finished() once the upload is finished.
class StagedParts {
 public:
  StoreResult<void> check_open() const;
  // Records a staged part; a part that finished staging after the upload
  // ended is not recorded.
  StoreResult<void> record(uint32_t part_number, std::string id);
  // A copy of the parts for the completing request; an update (which no
  // multipart upload supports) or a gap in the part numbers fails.
  StoreResult<std::map<uint32_t, std::string>> for_complete(PutMode mode) const;
  // Ends the upload, dropping the parts; false when it had already ended.
  bool finish();

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> parts_;  // guarded by mutex_
  bool finished_ = false;                  // guarded by mutex_
};

}  // namespace tavrin
