#include "storage/object_store/store_uri.h"

#include <algorithm>
#include <map>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/int_parse.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/object_store/query_string.h"

namespace tavrin {

namespace {

constexpr std::string_view kMemoryScheme = "memory://";
constexpr std::string_view kFileScheme = "file://";
// The host part that names this machine, with the slash that starts the path.
constexpr std::string_view kLocalHost = "localhost/";

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    out.append(utf8_char_or_replacement(s, i));
    // The floor of 1 keeps the loop moving when the length helper reports 0 for a byte that starts
    // no valid character.
    i += std::max<size_t>(utf8_char_length(s, i), 1);
  }
  return out;
}

// application/x-www-form-urlencoded decoding.
std::string form_decode(std::string_view s) {
  // Bytes are collected first and checked as UTF-8 at the end, because one character may be spread
  // over several escapes: "%C3%A9" becomes the two bytes of a single letter.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
               hex_digit_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has a non-hex
      // digit, such as "%4" at the end, fails the condition and is copied literally.
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8_lossy(out);
}

// Query pairs; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  for (const QueryPiece& p : split_query(q)) {
    if (p.text.empty()) continue;
    // A name without a value is stored as an empty string, so param finds it present but empty,
    // and switch_on reads it as off.
    out[form_decode(p.name)] = p.value ? form_decode(*p.value) : std::string();
  }
  return out;
}

// The last occurrence of either `ns` or `namespace` in the query.
std::optional<std::string> parse_query_ns(std::string_view q) {
  std::optional<std::string> v;
  for (const QueryPiece& p : split_query(q)) {
    if (p.text.empty()) continue;
    std::string name = form_decode(p.name);
    // Both spellings compete by position: "ns=a&namespace=b" yields "b". A name without a value
    // counts too and yields an empty string, which the namespace check then rejects for its
    // length.
    if (name == "ns" || name == "namespace") v = p.value ? form_decode(*p.value) : std::string();
  }
  return v;
}

bool switch_on(const std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return false;
  // The comparison is exact and case-sensitive, so "TRUE" or "on" leaves the switch off.
  return it->second == "1" || it->second == "yes" || it->second == "true";
}

// An absent parameter gives none, while one present without text gives an empty string; the caller
// can tell the two apart.
std::optional<std::string> param(const std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// Matches by substring in lower case, so "X-Amz-Signature" is caught through "sig". This errs
// towards hiding: a harmless name such as "monkey" also counts, through "key".
bool secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kSecrets[] = {"sig",    "token", "secret",     "password",
                                                  "passwd", "key",   "credential", "auth"};
  for (std::string_view s : kSecrets) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

// Which namespace rule `name` breaks, as the message text, or none.
std::optional<std::string> namespace_violation(std::string_view name, std::string_view shown) {
  // The rules are tested on `name`, while `shown` is merely the text quoted in messages, which
  // lets a caller pass a redacted form. Length is counted in bytes, and this test must come first
  // because name[0] is read below.
  if (name.empty() || name.size() > 63) {
    return fill("namespace '{}' has invalid length (1..=63)", {shown});
  }
  auto ok_start = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto ok = [&](unsigned char c) { return ok_start(c) || c == '-'; };
  if (!ok_start(static_cast<unsigned char>(name[0]))) {
    return fill("namespace '{}' must start with [a-z0-9]", {shown});
  }
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (ok(c)) continue;
    // Report the whole UTF-8 character.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A lead byte that promises more bytes than remain is reported alone. For a complete two-byte
    // character starting with 0xC3, 0xC3 >> 5 is 6, so both bytes are quoted.
    if (i + n > name.size()) n = 1;
    std::string ch(name.substr(i, n));
    return fill("namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])", {shown, ch});
  }
  return std::nullopt;
}

Result<std::string, StoreUriError> checked_namespace(std::string_view name) {
  std::string shown = redact_uri(name);
  if (auto v = namespace_violation(name, shown)) {
    return std::unexpected(StoreUriError{StoreUriErrorKind::BadNamespace, shown,
                                         CoreError::invalid_id(*v).to_string(), std::nullopt});
  }
  return std::string(name);
}

// Redacts `uri` but stores `message` as given, so callers must not put raw URI text in the
// message.
StoreUriError invalid_uri(std::string_view uri, std::string message) {
  return {StoreUriErrorKind::InvalidUri, redact_uri(uri), std::move(message), std::nullopt};
}

StoreUriError missing_ns(std::string_view uri) {
  return {StoreUriErrorKind::MissingParameter, redact_uri(uri), "ns", std::nullopt};
}

// A URL of a non-special scheme: scheme://[userinfo@]host[:port]/path?query#fragment.
struct ParsedUrl {
  // Fields hold the text as written, with no percent-decoding. The host keeps the brackets of an
  // IPv6 literal, the path keeps its leading slash, and the query excludes its '?'.
  std::string host;
  std::string path;
  std::string query;
  bool has_query = false;
};

Result<ParsedUrl, std::string> parse_url(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(std::string("relative URL without a base"));
  std::string_view rest = uri.substr(colon + 1);
  ParsedUrl u;
  // The fragment goes first, so a '/' or '?' after the '#' cannot be taken for the start of the
  // path or query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user-info, so an '@' inside a password does not leak into the host.
    // The user-info itself is dropped.
    size_t at = auth.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? auth : auth.substr(at + 1);
    std::string_view host = hostport;
    size_t pc = hostport.rfind(':');
    // Colons inside brackets belong to the address, so the port colon is looked for right after
    // the ']'. For "[::1]:9000" the bracket closes at index 4, the host is "[::1]" and the port
    // starts after index 5.
    if (!hostport.empty() && hostport.front() == '[') {
      size_t rb = hostport.find(']');
      if (rb == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
      host = hostport.substr(0, rb + 1);
      pc = hostport.size() > rb + 1 && hostport[rb + 1] == ':' ? rb + 1 : std::string_view::npos;
    } else if (pc != std::string_view::npos) {
      host = hostport.substr(0, pc);
    }
    if (pc != std::string_view::npos) {
      std::string_view port = hostport.substr(pc + 1);
      // An empty port, as in "bucket:", is accepted. A given port must be a number up to 65535
      // without a plus sign; it is checked here but is not part of the result.
      if (!port.empty()) {
        auto p = parse_u64(port);
        if (!p || port.front() == '+' || *p > 65535)
          return std::unexpected(std::string("invalid port number"));
      }
      if (host.empty()) return std::unexpected(std::string("empty host"));
    }
    for (char c : host) {
      // A bracketed address is exempt, since its own colons and brackets are in the forbidden set.
      // For other hosts the set also catches an extra colon: "a:b:80" splits into host "a:b",
      // which is refused.
      if (host.front() == '[') break;
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
          c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
          c == ']' || c == '^' || c == '|') {
        return std::unexpected(std::string("invalid domain character"));
      }
    }
    u.host = std::string(host);
  }
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
  }
  return u;
}

}  // namespace

std::string StoreUriError::to_string() const {
  // The text table is indexed by the enum's numeric value, so its entries must stay in the order
  // of StoreUriErrorKind.
  std::string_view t = kStoreUriErrorTexts[static_cast<size_t>(kind)];
  switch (kind) {
    case StoreUriErrorKind::UnsupportedScheme:
      return fill(t, {uri});
    default:
      return fill(t, {uri, detail});
  }
}

namespace {

// `text` with the user-info of every "scheme://user-info@host" in it
// replaced by REDACTED. The replacement holds none of "/?#@", so a second
// pass finds the same authorities and changes nothing.
std::string redact_user_info(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const size_t auth_start = sep + 3;
    // The authority runs to the next delimiter or, when find_first_of returns npos, to the end of
    // the text.
    const size_t auth_end = std::min(text.find_first_of("/?#", auth_start), text.size());
    const size_t at = text.substr(auth_start, auth_end - auth_start).rfind('@');
    out.append(text.substr(pos, auth_start - pos));
    pos = auth_start;
    if (at == std::string_view::npos) continue;
    out.append("REDACTED");
    pos = auth_start + at;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// One pass hides everything a second would. The user-info is redacted before
// the query and piece by piece within it, so no replacement joins or splits
// pieces. A piece is secret when its name is, as given or once its user-info
// is redacted (which can move the piece's '=' into a name that then reads
// as secret); a redacted name never turns secret again, as REDACTED sits
// between "://" and "@" and forms no secret word.
std::string redact_uri(std::string_view text) {
  const size_t q = text.find('?');
  std::string result = redact_user_info(text.substr(0, q));
  if (q == std::string_view::npos) return result;
  result.push_back('?');
  bool first = true;
  for (const QueryPiece& p : split_query(text.substr(q + 1))) {
    if (!first) result.push_back('&');
    first = false;
    const std::string piece = redact_user_info(p.text);
    const size_t eq = piece.find('=');
    const std::string_view name = std::string_view(piece).substr(0, eq);
    // Names are decoded for the test, so "%74oken=x" is recognised as "token", but the output
    // keeps the name as written. A piece without '=' has no value to hide and is copied after its
    // user-info is redacted.
    if (eq != std::string::npos &&
        (secret_name(form_decode(p.name)) || secret_name(form_decode(name)))) {
      result.append(name);
      result.append("=REDACTED");
    } else {
      result.append(piece);
    }
  }
  return result;
}

// Applies the same rules as checked_namespace but returns a CoreError and quotes the name
// unredacted.
CoreResult<std::string> validate_namespace(std::string_view name) {
  if (auto v = namespace_violation(name, name)) return std::unexpected(CoreError::invalid_id(*v));
  return std::string(name);
}

// Accepts "250ms" as 250 ms, and both "30s" and "30" as 30,000 ms, with ASCII space allowed around
// the number. Text that does not parse gives none, the same as an unset variable.
std::optional<std::chrono::milliseconds> env_duration(std::string_view name, const Env& env) {
  const std::optional<std::string> raw = env.get(name);
  if (!raw) return std::nullopt;
  std::string_view v = *raw;
  if (!is_utf8(v)) return std::nullopt;
  v = trim_ascii_space(v);
  // Must be tested before the plain 's' suffix: "250ms" also ends in 's', and removing that alone
  // would leave "250m", which is not a number.
  if (v.size() >= 2 && v.substr(v.size() - 2) == "ms") {
    auto n = parse_u64(trim_ascii_space(v.substr(0, v.size() - 2)));
    if (!n) return std::nullopt;
    return std::chrono::milliseconds(*n);
  }
  if (!v.empty() && v.back() == 's') v.remove_suffix(1);
  auto n = parse_u64(trim_ascii_space(v));
  if (!n) return std::nullopt;
  // Saturate rather than overflow the millisecond count.
  uint64_t ms =
      *n > static_cast<uint64_t>(INT64_MAX) / 1000 ? static_cast<uint64_t>(INT64_MAX) : *n * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::optional<RetryConfig> store_retry_config(const Env& env) {
  auto timeout = env_duration("TAVRIN_STORE_RETRY_TIMEOUT", env);
  std::optional<uint64_t> retries;
  if (const auto raw = env.get("TAVRIN_STORE_MAX_RETRIES")) {
    if (auto n = parse_u64(trim_ascii_space(*raw))) retries = *n;
  }
  // None means that neither variable gave a usable value. When just one did, the other field keeps
  // the default from RetryConfig.
  if (!timeout && !retries) return std::nullopt;
  RetryConfig c;
  if (retries) c.max_retries = *retries;
  if (timeout) c.retry_timeout = *timeout;
  return c;
}

StoreUriError store_backend_error(std::string_view uri, ObjectStoreError e) {
  // The redacted copy is taken before `e` is moved into the result, where the original error
  // travels along with its own message unchanged.
  std::string text = redact_uri(e.message);
  return {StoreUriErrorKind::Backend, redact_uri(uri), text, std::move(e)};
}

namespace {

Result<ParsedStoreUri, StoreUriError> parse_memory(std::string_view uri) {
  if (uri.size() == kMemoryScheme.size()) {
    return std::unexpected(invalid_uri(uri, "memory:// requires a namespace (e.g. memory://acme)"));
  }
  TRY_ASSIGN(std::string ns, checked_namespace(uri.substr(kMemoryScheme.size())));
  ParsedStoreUri parsed;
  parsed.scheme = StoreUriScheme::Memory;
  parsed.namespace_name = std::move(ns);
  return parsed;
}

Result<ParsedStoreUri, StoreUriError> parse_file(std::string_view uri) {
  std::string_view rest = uri.substr(kFileScheme.size());
  if (rest.empty()) {
    return std::unexpected(
        invalid_uri(uri,
                    "file:// requires a directory path (e.g. file:///var/lib/tavrin?ns=acme or "
                    "file://./data?ns=acme)"));
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  // file://localhost/abs is the standard spelling of file:///abs; taken
  // verbatim it would be the relative directory ./localhost/abs. Any other
  // first segment stays a relative path (file://data?ns=x is ./data).
  if (path.starts_with(kLocalHost)) path.remove_prefix(kLocalHost.size() - 1);
  if (path.empty()) return std::unexpected(invalid_uri(uri, "file:// path is empty"));
  // A NUL would end the path early once it is handed to the system as a C string, naming a
  // different directory.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_uri(uri, "file:// path contains NUL"));
  }
  if (q == std::string_view::npos) return std::unexpected(missing_ns(uri));
  // The namespace is the one parameter read for a file store; other query names are ignored.
  auto ns_raw = parse_query_ns(rest.substr(q + 1));
  if (!ns_raw) return std::unexpected(missing_ns(uri));
  TRY_ASSIGN(std::string ns, checked_namespace(*ns_raw));
  ParsedStoreUri parsed;
  parsed.scheme = StoreUriScheme::File;
  parsed.directory = std::string(path);
  parsed.namespace_name = std::move(ns);
  return parsed;
}

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<ParsedStoreUri, StoreUriError> parse_cloud(std::string_view uri, const Env& env) {
  CloudStoreConfig cfg;
  std::string_view scheme_text;
  if (uri.substr(0, 5) == "s3://") {
    cfg.scheme = CloudScheme::S3;
    scheme_text = "s3";
  } else if (uri.substr(0, 5) == "gs://") {
    cfg.scheme = CloudScheme::Gcs;
    scheme_text = "gs";
  } else {
    cfg.scheme = CloudScheme::Azure;
    scheme_text = "az";
  }
  auto url = parse_url(uri);
  if (!url) return std::unexpected(invalid_uri(uri, url.error()));
  if (url->host.empty()) {
    return std::unexpected(
        invalid_uri(uri, cfg.scheme == CloudScheme::Azure
                             ? "az:// requires a storage account"
                             : fill("{}:// requires a bucket name", {scheme_text})));
  }
  std::string_view rest = url->path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto query = parse_query(url->query);
  // Read from the query again rather than from the map, which keeps "ns" and "namespace" as
  // separate entries and so cannot tell which came last.
  auto ns_raw = parse_query_ns(url->query);
  if (!ns_raw) return std::unexpected(missing_ns(uri));
  TRY_ASSIGN(std::string ns, checked_namespace(*ns_raw));
  cfg.bucket = url->host;
  std::string prefix;
  switch (cfg.scheme) {
    case CloudScheme::S3:
      cfg.region = param(query, "region");
      cfg.endpoint = param(query, "endpoint");
      cfg.allow_http = switch_on(query, "allow_http");
      prefix = rest.empty() ? "tenants" : std::string(rest);
      break;
    case CloudScheme::Gcs:
      cfg.service_account = param(query, "service_account");
      prefix = rest.empty() ? "tenants" : std::string(rest);
      break;
    case CloudScheme::Azure: {
      if (rest.empty()) {
        return std::unexpected(
            invalid_uri(uri, "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
      }
      size_t slash = rest.find('/');
      cfg.container = std::string(rest.substr(0, slash));
      std::string_view remainder =
          slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      prefix = remainder.empty() ? "tenants" : std::string(remainder);
      cfg.endpoint = param(query, "endpoint");
      cfg.allow_http = switch_on(query, "allow_http");
      cfg.use_emulator = switch_on(query, "use_emulator");
      break;
    }
  }
  cfg.request_timeout = env_duration("TAVRIN_STORE_REQUEST_TIMEOUT", env);
  cfg.retry = store_retry_config(env);
  ParsedStoreUri parsed;
  parsed.scheme = StoreUriScheme::Cloud;
  parsed.cloud = std::move(cfg);
  parsed.prefix = strip_slashes(prefix);
  parsed.namespace_name = std::move(ns);
  return parsed;
}

}  // namespace

Result<ParsedStoreUri, StoreUriError> parse_store_uri(std::string_view uri, const Env& env) {
  if (uri.size() > kMemoryScheme.size() - 1 &&
      uri.substr(0, kMemoryScheme.size()) == kMemoryScheme) {
    return parse_memory(uri);
  }
  if (uri.substr(0, kFileScheme.size()) == kFileScheme) return parse_file(uri);
  if (uri.substr(0, 5) == "s3://" || uri.substr(0, 5) == "gs://" || uri.substr(0, 5) == "az://") {
    return parse_cloud(uri, env);
  }
  return std::unexpected(
      StoreUriError{StoreUriErrorKind::UnsupportedScheme, redact_uri(uri), "", std::nullopt});
}

}  // namespace tavrin
