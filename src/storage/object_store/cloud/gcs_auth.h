// Google Cloud Storage credentials: a service account's key file, the JSON
// Web Token it signs (RS256) and the OAuth2 exchange of that token for an
// access token, cached until shortly before it expires.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/object_store/cloud/http_client.h"

namespace tavrin {

struct GcsServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

// Reads a key file's JSON text. Fails (without quoting the text) unless its
// "type" is "service_account" and it has a client email and a private key.
Result<GcsServiceAccount, std::string> parse_service_account(std::string_view json);

inline constexpr std::string_view kGcsScope =
    "https://www.googleapis.com/auth/devstorage.read_write";

// The signed assertion "<header>.<claims>.<signature>", base64url without
// padding, valid from `now` (Unix seconds) for one hour.
Result<std::string, std::string> gcs_service_account_jwt(const GcsServiceAccount& account,
                                                         int64_t now, std::string_view scope);

// Hands out bearer tokens for a service account, exchanging a fresh JWT when
// the cached token is missing or has less than a minute left. Thread-safe.
class GcsTokenSource {
 public:
  // `http` is used for the exchange and must outlive the source.
  GcsTokenSource(GcsServiceAccount account, HttpClient& http);
  GcsTokenSource(const GcsTokenSource&) = delete;
  GcsTokenSource& operator=(const GcsTokenSource&) = delete;

  // Unauthenticated when the exchange is refused; never quotes a key or token.
  StoreResult<std::string> token();

 private:
  GcsServiceAccount account_;
  HttpClient& http_;
  std::mutex mutex_;
  std::string token_;       // guarded by mutex_
  int64_t expires_at_ = 0;  // guarded by mutex_ (Unix seconds)
};

}  // namespace tavrin
