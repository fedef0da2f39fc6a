/*
 * Gets from a service account's key text to a bearer token. The key's JSON is parsed into an
 * account, the account signs a short-lived JWT, and the token source posts that JWT to the
 * account's token_uri and keeps the access token it gets back. One mutex covers both the cached
 * token and the exchange.
 */
#include "storage/object_store/cloud/gcs_auth.h"

#include "core/base64.h"
#include "core/json.h"
#include "storage/object_store/cloud/cloud_common.h"
#include "storage/object_store/cloud/crypto.h"

namespace tavrin {

Result<GcsServiceAccount, std::string> parse_service_account(std::string_view json) {
  JsonReader r(json);
  GcsServiceAccount a;
  std::string type;
  auto fail = [](std::string_view what) {
    return std::unexpected(std::string("invalid service account key: ") + std::string(what));
  };
  if (!r.begin_object("a service account key")) return fail("not a JSON object");
  std::string scratch;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(scratch, key);
    if (!more) return fail("malformed JSON");
    if (!*more) break;
    std::string k(key);
    // Maps the key to the field that takes its value. Other keys give null and are skipped, so
    // extra fields in a key file do no harm; a repeated key keeps its last value.
    std::string* dst = k == "type"             ? &type
                       : k == "client_email"   ? &a.client_email
                       : k == "private_key"    ? &a.private_key
                       : k == "private_key_id" ? &a.private_key_id
                       : k == "token_uri"      ? &a.token_uri
                                               : nullptr;
    if (dst) {
      auto v = r.read_string("a string");
      if (!v) return fail("field " + k + " is not a string");
      *dst = std::move(*v);
    } else if (!r.skip_value()) {
      return fail("malformed JSON");
    }
  }
  if (!r.finish()) return fail("malformed JSON");
  if (type != "service_account") return fail("\"type\" is not \"service_account\"");
  if (a.client_email.empty() || a.private_key.empty())
    return fail("client_email or private_key missing");
  // An explicit empty token_uri in the file overwrites the struct's default, so the default is put
  // back here.
  if (a.token_uri.empty()) a.token_uri = "https://oauth2.googleapis.com/token";
  return a;
}

Result<std::string, std::string> gcs_service_account_jwt(const GcsServiceAccount& account,
                                                         int64_t now, std::string_view scope) {
  std::string header;
  {
    JsonWriter w(header);
    w.begin_object();
    w.key("alg");
    w.string("RS256");
    w.key("typ");
    w.string("JWT");
    // The key id tells the service which of the account's keys to verify with; an empty one is
    // left out rather than sent as an empty string.
    if (!account.private_key_id.empty()) {
      w.key("kid");
      w.string(account.private_key_id);
    }
    w.end_object();
  }
  std::string claims;
  {
    JsonWriter w(claims);
    w.begin_object();
    w.key("iss");
    w.string(account.client_email);
    w.key("scope");
    w.string(scope);
    w.key("aud");
    // The audience must name the endpoint that receives the assertion, so it is the same token_uri
    // that token() posts to.
    w.string(account.token_uri);
    w.key("iat");
    w.i64(now);
    w.key("exp");
    w.i64(now + 3600);
    w.end_object();
  }
  // The signature covers the encoded text including the dot, so this exact string must also be the
  // one sent.
  std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims);
  TRY_ASSIGN(std::string sig, rsa_sha256_sign(account.private_key, signing_input));
  return signing_input + "." + base64url_encode(sig);
}

GcsTokenSource::GcsTokenSource(GcsServiceAccount account, HttpClient& http)
    : account_(std::move(account)), http_(http) {}

StoreResult<std::string> GcsTokenSource::token() {
  // Held through the exchange: threads that arrive meanwhile wait and then find the new token
  // instead of each asking for one.
  std::lock_guard lock(mutex_);
  // Read before the exchange, so the time the request takes shortens the counted lifetime instead
  // of stretching it.
  int64_t now = unix_seconds_now();
  // With expires_at_ at 4600 the cached token is returned up to now = 4539; at 4540 a new exchange
  // starts.
  if (!token_.empty() && now + 60 < expires_at_) return token_;
  auto unauthenticated = [](std::string what) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Unauthenticated,
                         cloud_text(CloudErrorText::NoCredentials, {"GCS", what})});
  };
  auto jwt = gcs_service_account_jwt(account_, now, kGcsScope);
  if (!jwt) return unauthenticated(jwt.error());
  auto url = split_url(account_.token_uri);
  if (!url) return unauthenticated("invalid token_uri: " + url.error());
  HttpRequest r;
  r.method = "POST";
  r.origin = url->origin;
  r.path = url->path;
  r.query = url->query;
  r.set_header("Content-Type", "application/x-www-form-urlencoded");
  r.body = SharedBytes::copy_of(
      "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + uri_encode(*jwt));
  // The assertion is itself a credential while it is valid, so it is listed among the request's
  // secrets.
  r.secrets.push_back(*jwt);
  r.max_body = 1 << 20;
  // A transport error comes back as it is; only an answer from the service is turned into
  // Unauthenticated.
  TRY_ASSIGN(HttpResponse resp, http_.send(r));
  if (resp.status != 200) {
    return unauthenticated("token exchange answered HTTP " + std::to_string(resp.status));
  }
  JsonReader j(resp.body);
  std::string access;
  // Stands when the answer has no expires_in.
  int64_t expires_in = 3600;
  if (!j.begin_object("a token answer"))
    return unauthenticated("token answer is not a JSON object");
  std::string scratch;
  std::string_view key;
  for (;;) {
    auto more = j.next_key(scratch, key);
    if (!more) return unauthenticated("malformed token answer");
    if (!*more) break;
    if (key == "access_token") {
      auto v = j.read_string("a string");
      if (!v) return unauthenticated("malformed token answer");
      access = std::move(*v);
    } else if (key == "expires_in") {
      auto v = j.read_int<int64_t>("an integer");
      if (!v) return unauthenticated("malformed token answer");
      expires_in = *v;
    } else if (!j.skip_value()) {
      return unauthenticated("malformed token answer");
    }
  }
  if (access.empty()) return unauthenticated("token answer without access_token");
  // The cache changes only once the whole answer has been read, so a failed exchange leaves the
  // old values and the next call tries again.
  token_ = std::move(access);
  // The lifetime is the service's word: added without overflow, so an
  // absurd one keeps the token rather than wrapping into the past.
  const int64_t lifetime = std::max<int64_t>(0, expires_in);
  // With now = 1000 and a lifetime of INT64_MAX the test is 1000 > 0, so the expiry becomes
  // INT64_MAX.
  expires_at_ = now > INT64_MAX - lifetime ? INT64_MAX : now + lifetime;
  return token_;
}

}  // namespace tavrin
