/*
 * Builds the canonical text of a request, signs it with HMAC-SHA256 under the decoded account key,
 * and splits SAS tokens into query pairs. The text is computed from the request as it stands, so
 * method, path, query, body and the headers it covers must be final before signing; a later change
 * to one of them makes the service compute another signature and refuse the request.
 */
#include "storage/object_store/cloud/azure_auth.h"

#include <algorithm>
#include <map>

#include "core/ascii.h"
#include "core/base64.h"
#include "storage/object_store/cloud/crypto.h"
#include "storage/object_store/query_string.h"

namespace tavrin {

namespace {

// An absent header still takes its line in the signed text, as an empty one.
std::string header_or_empty(const HttpRequest& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : std::string();
}

}  // namespace

std::string azure_string_to_sign(const HttpRequest& request, std::string_view account) {
  std::string s = request.method + "\n";
  s += header_or_empty(request, "Content-Encoding") + "\n";
  s += header_or_empty(request, "Content-Language") + "\n";
  s += (request.body.empty() ? std::string() : std::to_string(request.body.size())) + "\n";
  s += header_or_empty(request, "Content-MD5") + "\n";
  std::string type = header_or_empty(request, "Content-Type");
  // The client labels every body it sends; the signature must cover that label.
  if (type.empty() &&
      (!request.body.empty() ||
       (request.method != "GET" && request.method != "HEAD" && request.method != "DELETE"))) {
    type = "application/octet-stream";
  }
  s += type + "\n";
  s += header_or_empty(request, "Date") + "\n";
  s += header_or_empty(request, "If-Modified-Since") + "\n";
  s += header_or_empty(request, "If-Match") + "\n";
  s += header_or_empty(request, "If-None-Match") + "\n";
  s += header_or_empty(request, "If-Unmodified-Since") + "\n";
  s += header_or_empty(request, "Range") + "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& h : request.headers) {
    std::string n = ascii_lower(h.name);
    if (n.starts_with("x-ms-")) ms.emplace_back(n, h.value);
  }
  // The service expects these headers sorted by lower-case name, whatever order they were added
  // in.
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) s += n + ":" + v + "\n";
  // When the path itself starts with the account, as for the emulator, the account appears twice:
  // account a and path /a/c/b give /a/a/c/b.
  s += "/" + std::string(account) + request.path;
  std::map<std::string, std::vector<std::string>> params;
  // Names are lower-cased and sorted by the map: restype=container and comp=list become the lines
  // comp:list and restype:container, in that order.
  for (const auto& [k, v] : request.query) params[ascii_lower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) s.push_back(',');
      s += vs[i];
    }
  }
  return s;
}

Result<void, std::string> azure_shared_key_sign(HttpRequest& request, std::string_view account,
                                                std::string_view base64_key) {
  auto key = base64_decode(base64_key);
  if (!key) return std::unexpected(std::string("the storage account key is not valid base64"));
  std::string sig = base64_encode(hmac_sha256(*key, azure_string_to_sign(request, account)));
  request.set_header("Authorization", "SharedKey " + std::string(account) + ":" + sig);
  request.secrets.push_back(sig);
  request.secrets.push_back(std::string(base64_key));
  return {};
}

std::vector<std::pair<std::string, std::string>> parse_sas_token(std::string_view token) {
  if (!token.empty() && token.front() == '?') token.remove_prefix(1);
  std::vector<std::pair<std::string, std::string>> out;
  for (const QueryPiece& p : split_query(token)) {
    if (p.text.empty()) continue;
    // A piece without a value still yields a pair, with an empty string.
    out.emplace_back(uri_decode(p.name), p.value ? uri_decode(*p.value) : "");
  }
  return out;
}

}  // namespace tavrin
