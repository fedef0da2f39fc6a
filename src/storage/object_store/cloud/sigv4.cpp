/*
 * Signs a request by building strings in a fixed chain: canonical request, string to sign, signing
 * key, and finally the hex HMAC that goes into the Authorization header. sigv4_sign drives the
 * chain and is the one function here that changes the request. It sets its headers before building
 * the canonical text, because a header added or altered after that is not what the signature
 * covers. The day is cut from amz_date in several places and has to be the same in the scope, the
 * key and the credential.
 */
#include "storage/object_store/cloud/sigv4.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/rfc3339.h"
#include "storage/object_store/cloud/crypto.h"

namespace tavrin {

namespace {

// A blank is only remembered, then written once another character follows. Trailing blanks
// therefore vanish, and leading ones do too because out is still empty: "  a \t b " becomes "a b".
std::string fold_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

CanonicalRequest sigv4_canonical_request(const HttpRequest& request,
                                         std::string_view payload_hash) {
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_host = false;
  for (const auto& h : request.headers) {
    std::string name = ascii_lower(h.name);
    if (name == "host") has_host = true;
    headers.emplace_back(name, fold_value(h.value));
  }
  // SigV4 requires the host to be signed, so it is supplied here when the request does not carry
  // it yet.
  if (!has_host) headers.emplace_back("host", request.host());
  // Stable, so that repeated names keep their request order and their values are joined in that
  // order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names join their values with ",".
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : headers) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += "," + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }
  std::vector<std::pair<std::string, std::string>> query;
  // Encoding precedes the sort because SigV4 orders parameters by their encoded form, with ties
  // between names settled by value.
  for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(query.begin(), query.end());

  CanonicalRequest out;
  std::string& t = out.text;
  t = request.method + "\n" + request.path + "\n";
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) t.push_back('&');
    t += query[i].first + "=" + query[i].second;
  }
  t.push_back('\n');
  for (const auto& [k, v] : merged) t += k + ":" + v + "\n";
  // The last header line already ended in a newline, so this one yields the empty line that closes
  // the header block.
  t.push_back('\n');
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i) out.signed_headers.push_back(';');
    out.signed_headers += merged[i].first;
  }
  t += out.signed_headers + "\n";
  t += payload_hash;
  return out;
}

std::string sigv4_string_to_sign(const SigV4Scope& scope, std::string_view canonical_request) {
  std::string day = scope.amz_date.substr(0, 8);
  return "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + day + "/" + scope.region + "/" +
         scope.service + "/aws4_request\n" + hex_encode(sha256(canonical_request));
}

std::string sigv4_signing_key(std::string_view secret_key, const SigV4Scope& scope) {
  // Each raw digest, not its hex form, is the key of the next HMAC, so the order day, region,
  // service has to match the scope.
  std::string k = hmac_sha256("AWS4" + std::string(secret_key), scope.amz_date.substr(0, 8));
  k = hmac_sha256(k, scope.region);
  k = hmac_sha256(k, scope.service);
  return hmac_sha256(k, "aws4_request");
}

void sigv4_sign(HttpRequest& request, const AwsCredentials& credentials, const SigV4Scope& scope,
                std::string_view payload_hash, bool content_sha_header) {
  request.set_header("host", request.host());
  request.set_header("x-amz-date", scope.amz_date);
  if (content_sha_header) request.set_header("x-amz-content-sha256", std::string(payload_hash));
  if (credentials.session_token) {
    request.set_header("x-amz-security-token", *credentials.session_token);
    request.secrets.push_back(*credentials.session_token);
  }
  CanonicalRequest creq = sigv4_canonical_request(request, payload_hash);
  std::string to_sign = sigv4_string_to_sign(scope, creq.text);
  std::string signature =
      hex_encode(hmac_sha256(sigv4_signing_key(credentials.secret_key, scope), to_sign));
  request.set_header("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.key_id + "/" +
                                          scope.amz_date.substr(0, 8) + "/" + scope.region + "/" +
                                          scope.service + "/aws4_request, SignedHeaders=" +
                                          creq.signed_headers + ", Signature=" + signature);
  request.secrets.push_back(signature);
  request.secrets.push_back(credentials.secret_key);
}

// Dropping the separators turns "2024-01-02T03:04:05Z" into "20240102T030405Z".
std::string amz_date(int64_t unix_seconds) {
  std::string t = format_rfc3339(UtcTimestamp{unix_seconds, 0});  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  for (char c : t) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

}  // namespace tavrin
