// AWS Signature Version 4 for request headers: the canonical request, the
// string to sign, the derived signing key and the Authorization header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/object_store/cloud/http_client.h"

namespace tavrin {

struct AwsCredentials {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> session_token;
};

// "UNSIGNED-PAYLOAD" or the hex SHA-256 of the body.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Scope {
  std::string region;
  std::string service;
  // "YYYYMMDDTHHMMSSZ"
  std::string amz_date;
};

// The canonical request over every header of `request` plus "host" (names
// lower-cased and sorted, values trimmed with inner runs of blanks folded);
// `request.path` is used as already encoded. Also returns the signed header
// list ("host;x-amz-date").
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
CanonicalRequest sigv4_canonical_request(const HttpRequest& request, std::string_view payload_hash);

std::string sigv4_string_to_sign(const SigV4Scope& scope, std::string_view canonical_request);

// The raw 32-byte key for the scope's day, region and service.
std::string sigv4_signing_key(std::string_view secret_key, const SigV4Scope& scope);

// Signs `request` in place: sets "host", "x-amz-date", "x-amz-security-token"
// (when there is a session token) and, with content_sha_header, the
// "x-amz-content-sha256" header carrying `payload_hash`; then adds
// "Authorization". The signature, secret and token join request.secrets.
void sigv4_sign(HttpRequest& request, const AwsCredentials& credentials, const SigV4Scope& scope,
                std::string_view payload_hash, bool content_sha_header);

// "YYYYMMDDTHHMMSSZ" of a Unix time.
std::string amz_date(int64_t unix_seconds);

}  // namespace tavrin
