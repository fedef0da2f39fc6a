/*
 * Turns raw HTTP answers, URLs, dates and listing pages into checked values or an ObjectStoreError
 * that cloud stores can return as it is. Failures travel as return values, and their texts come
 * from one table through cloud_text, with request secrets redacted where a request is quoted. URLs
 * pass through split_url first, because the plain-http and loopback checks depend on the
 * lower-case scheme it produces. StagedParts holds the only state shared between calls, under its
 * own mutex: parts are recorded while the upload is open, for_complete copies them out, and finish
 * closes the upload.
 */
#include "storage/object_store/cloud/cloud_common.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "core/ascii.h"
#include "core/rfc3339.h"
#include "core/text_format.h"
#include "storage/object_store/query_string.h"

namespace tavrin {

namespace {

// Starts at Thursday because day 0, 1 January 1970, was one; http_date indexes this with the day
// count modulo 7.
constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Pads to at least two digits, so 7 gives "07" and 12 stays "12".
std::string two(uint32_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// The enum value is used directly as the table index, so CloudErrorText and kCloudErrorTexts must
// keep the same order, and args must follow the order of the placeholders in that text.
std::string cloud_text(CloudErrorText which, std::initializer_list<std::string_view> args) {
  return fill(kCloudErrorTexts[static_cast<size_t>(which)], args);
}

ObjectStoreError status_error(std::string_view store, const HttpRequest& request,
                              const HttpResponse& response, const ObjectPath& location,
                              std::string_view code, std::string_view message) {
  // The to_string temporary lives until this statement ends, which is long enough because the
  // result owns its text.
  std::string detail = cloud_text(
      CloudErrorText::Status,
      {store, request.method, request.path, std::to_string(response.status), code, message});
  // Redaction runs on the finished text, since a secret may sit in the path as well as in the
  // message the service sent back. It has to come before the switch, which copies detail into the
  // error.
  detail = redact_secrets(std::move(detail), request.secrets);
  ObjectStoreError e;
  switch (response.status) {
    case 404:
      e = store_not_found(location, detail);
      break;
    case 412:
      e = store_precondition(location, detail);
      break;
    case 304:
      e = {ObjectStoreErrorKind::NotModified, detail};
      break;
    case 401:
      e = {ObjectStoreErrorKind::Unauthenticated, detail};
      break;
    case 403:
      e = {ObjectStoreErrorKind::PermissionDenied, detail};
      break;
    default:
      e = {ObjectStoreErrorKind::Generic, detail};
      break;
  }
  // Applied after the switch so that an error of any kind carries the mark, whichever case built
  // it.
  return refused_write(std::move(e), response);
}

ObjectStoreError refused_write(ObjectStoreError e, const HttpResponse& response) {
  e.placed_nothing = response.placed_nothing;
  return e;
}

// Sets the mark without looking at any answer. Used on an error from after the write went out, it
// would claim that nothing was stored when something may have been.
ObjectStoreError before_write(ObjectStoreError e) {
  e.placed_nothing = true;
  return e;
}

// For answers that break the protocol rather than report a failure. Unlike status_error it does
// not copy placed_nothing from the response.
ObjectStoreError bad_response(std::string_view store, const HttpRequest& request,
                              std::string_view what) {
  return {ObjectStoreErrorKind::Generic,
          redact_secrets(
              cloud_text(CloudErrorText::BadResponse, {store, request.method, request.path, what}),
              request.secrets)};
}

// Part numbers count from 0, so the largest allowed is max_parts - 1: with max_parts 3, parts 0 to
// 2 pass and part 3 fails with a text naming 2.
StoreResult<void> check_part_number(uint32_t part_number, uint32_t max_parts) {
  if (part_number < max_parts) return {};
  return std::unexpected(ObjectStoreError{
      ObjectStoreErrorKind::Generic,
      cloud_text(CloudErrorText::PartNumber, {dec(part_number), dec(max_parts - 1)})});
}

// Returns std::unexpected rather than a StoreResult, so the same call can be returned from
// functions with different value types, as check_open and for_complete do.
std::unexpected<ObjectStoreError> upload_finished() {
  return std::unexpected(ObjectStoreError{ObjectStoreErrorKind::Generic,
                                          cloud_text(CloudErrorText::UploadFinished, {})});
}

// An early test only: the lock is released on return, so another thread may finish the upload
// right afterwards. record therefore tests finished_ again under its own lock.
StoreResult<void> StagedParts::check_open() const {
  std::lock_guard lock(mutex_);
  if (finished_) return upload_finished();
  return {};
}

StoreResult<void> StagedParts::record(uint32_t part_number, std::string id) {
  std::lock_guard lock(mutex_);
  if (finished_) return upload_finished();
  // Assignment rather than insert, so staging the same part number again replaces the earlier id.
  parts_[part_number] = std::move(id);
  return {};
}

// Leaves the upload open and the parts in place; ending it takes a separate call to finish().
// Returning a copy means the lock need not be held while the completing request runs. The mode is
// tested first, so an update reports "not supported" even on a finished upload.
StoreResult<std::map<uint32_t, std::string>> StagedParts::for_complete(PutMode mode) const {
  if (mode == PutMode::Update) return std::unexpected(store_not_supported("multipart update"));
  std::lock_guard lock(mutex_);
  if (finished_) return upload_finished();
  // The map iterates in key order, so one pass finds a gap: parts 0, 1 and 3 fail naming part 2.
  // An upload without parts passes and yields an empty map.
  TRY(check_parts_contiguous(parts_));
  return parts_;
}

bool StagedParts::finish() {
  std::lock_guard lock(mutex_);
  parts_.clear();
  // The exchange happens under the lock, so when several threads end the upload at once exactly
  // one of them gets true.
  return !std::exchange(finished_, true);
}

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string quoted_e_tag(std::string tag) {
  // The size test keeps a lone quote character, which is both front and back, from counting as an
  // already quoted tag.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag;
  return "\"" + tag + "\"";
}

std::string cas_failed_message(const UpdateVersion& expected, const std::optional<std::string>& tag,
                               const std::optional<std::string>& version) {
  return fill("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
              {debug_optional(expected.e_tag), debug_optional(expected.version),
               debug_optional(tag), debug_optional(version)});
}

std::string http_date(int64_t unix_seconds) {
  // Rounds towards minus infinity, where plain division would round towards zero, so that secs
  // below stays within 0 to 86399. For -1 this gives day -1 and second 86399, which prints as
  // "Wed, 31 Dec 1969 23:59:59 GMT".
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
  int64_t secs = unix_seconds - days * 86400;
  CivilDate d = civil_from_days(days);
  // In C++ the remainder of a negative day count is negative or zero; adding 7 brings it into 0 to
  // 6, so day -1 becomes index 6, "Wed".
  int64_t wd = ((days % 7) + 7) % 7;
  return std::string(kDays[wd]) + ", " + two(d.day) + " " + std::string(kMonths[d.month - 1]) +
         " " + std::to_string(d.year) + " " + two(static_cast<uint32_t>(secs / 3600)) + ":" +
         two(static_cast<uint32_t>(secs / 60 % 60)) + ":" + two(static_cast<uint32_t>(secs % 60)) +
         " GMT";
}

std::optional<int64_t> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() != 29 || t.substr(3, 2) != ", " || t.substr(25) != " GMT") return std::nullopt;
  // Reads len digits at a fixed position without a bounds check of its own; the length test above,
  // exactly 29 characters, keeps each index inside the text.
  auto num = [&](size_t pos, size_t len) -> std::optional<uint32_t> {
    uint32_t v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(t[i] - '0');
    }
    return v;
  };
  // The fields sit at fixed offsets, so a one-digit day or hour needs its leading zero. The
  // weekday name is not compared with the date.
  auto day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (!day || !year || !hh || !mm || !ss || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':') {
    return std::nullopt;
  }
  uint32_t month = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    if (t.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // The month is tested first because days_in_month needs a valid one. Second 60 is let through
  // for leap seconds and counts as the first second of the next minute.
  if (month == 0 || *day < 1 || *day > days_in_month(*year, month) || *hh > 23 || *mm > 59 ||
      *ss > 60) {
    return std::nullopt;
  }
  int64_t days = days_from_civil(CivilDate{*year, month, *day});
  return (days * 86400 + *hh * 3600 + *mm * 60 + *ss) * int64_t{1'000'000'000};
}

std::optional<int64_t> parse_rfc3339_ns(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  // Keeps one whole second of distance from the int64 limits so that adding nanos cannot overflow.
  // The largest accepted value is 9223372035 seconds; 9223372036 would still survive the
  // multiplication but could overflow once the fraction is added.
  if (t->seconds > INT64_MAX / 1'000'000'000 - 1 || t->seconds < INT64_MIN / 1'000'000'000 + 1) {
    return std::nullopt;
  }
  return t->seconds * 1'000'000'000 + t->nanos;
}

ObjectPath listed_prefix(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  return ObjectPath::from_raw(std::move(name));
}

// Looks at whole segments, so "a/../b" is rejected while "a/..b" is accepted. The entire key is
// scanned, including the part that matches key_prefix.
bool listed_below(std::string_view key_prefix, std::string_view key) {
  if (!key.starts_with(key_prefix)) return false;
  for (size_t start = 0; start <= key.size();) {
    // Without a further "/" find returns npos, and min turns that into the key's end; start then
    // becomes size + 1 and the loop stops.
    size_t end = std::min(key.find('/', start), key.size());
    std::string_view segment = key.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  // The largest 64-bit value has 20 digits, so longer text is refused even if it only has leading
  // zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a final digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The caller must use the returned range rather than the one it asked for, because a 200 answer to
// a ranged request yields the whole object as 0 to its size.
StoreResult<ServedRange> check_get_answer(std::string_view store, const HttpRequest& request,
                                          const HttpResponse& response,
                                          const std::optional<ByteRange>& asked) {
  const uint64_t got = response.body.size();
  if (response.status == 200) {
    // The whole object (a service may ignore a range it cannot serve as such).
    if (const std::string* cl = response.header("Content-Length")) {
      auto n = parse_decimal(*cl);
      if (!n || *n != got)
        return std::unexpected(
            bad_response(store, request, "body length disagrees with Content-Length"));
    }
    return ServedRange{ByteRange{0, got}, got};
  }
  if (response.status != 206) {
    return std::unexpected(
        bad_response(store, request, "unexpected status " + std::to_string(response.status)));
  }
  const std::string* cr = response.header("Content-Range");
  if (!cr) return std::unexpected(bad_response(store, request, "206 without Content-Range"));
  // "bytes first-last/total"
  std::string_view v = *cr;
  if (!v.starts_with("bytes "))
    return std::unexpected(bad_response(store, request, "malformed Content-Range"));
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  // Requiring the dash before the slash also keeps the length slash - dash - 1 below from wrapping
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::unexpected(bad_response(store, request, "malformed Content-Range"));
  }
  auto first = parse_decimal(v.substr(0, dash));
  auto last = parse_decimal(v.substr(dash + 1, slash - dash - 1));
  auto total = parse_decimal(v.substr(slash + 1));
  // The order matters: last >= first is settled before the subtraction, and last < total rules out
  // overflow in the + 1. An unknown total written as "*" fails parse_decimal and is refused here
  // too.
  if (!first || !last || !total || *last < *first || *last >= *total || *last - *first + 1 != got) {
    return std::unexpected(bad_response(store, request, "Content-Range disagrees with the body"));
  }
  // Only the object's end may cut the range short; without a range the
  // whole object was asked.
  const uint64_t start = asked ? asked->start : 0;
  // ByteRange ends are exclusive while Content-Range names the last byte. Asking for 1000 to 2000
  // of a 1234-byte object gives end 1234, so the header must read "bytes 1000-1233/1234" and the
  // body must hold 234 bytes.
  const uint64_t end = asked ? std::min(asked->end, *total) : *total;
  if (*first != start || *last + 1 != end) {
    return std::unexpected(
        bad_response(store, request, "served range differs from the asked range"));
  }
  return ServedRange{ByteRange{*first, *last + 1}, *total};
}

StoreResult<Endpoint> parse_endpoint(std::string_view store, std::string_view url,
                                     bool allow_http) {
  auto u = split_url(url);
  if (!u) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Generic,
                         cloud_text(CloudErrorText::BadSetting, {store, "endpoint", u.error()})});
  }
  if (is_plain_http(u->origin) && !allow_http) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Generic,
                         cloud_text(CloudErrorText::BadSetting,
                                    {store, "endpoint", "plain http:// needs allow_http"})});
  }
  Endpoint e{std::move(u->origin), u->path == "/" ? std::string() : std::move(u->path)};
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  return e;
}

bool is_plain_http(std::string_view origin) { return origin.starts_with("http://"); }

bool is_loopback_origin(std::string_view origin) {
  size_t sep = origin.find("://");
  std::string_view host = sep == std::string_view::npos ? origin : origin.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // A bracketed IPv6 host is handled before the port is cut off, since its own colons would
  // otherwise be taken for the port separator. Only the short spelling "::1" is recognised.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    return host.substr(1, close - 1) == "::1";
  }
  host = host.substr(0, host.find(':'));
  if (ascii_lower(std::string(host)) == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view part =
        host.substr(i, dot == std::string_view::npos ? host.size() - i : dot - i);
    auto v = parse_decimal(part);
    // Strict on purpose of the dotted form: "127.0.0.1." fails on its empty last part, and an
    // empty host fails the same way.
    if (part.empty() || part.size() > 3 || !v || *v > 255) return false;
    if (parts == 0 && *v != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // Short forms such as "127.1" have fewer parts and longer ones have more, so neither counts as
  // loopback.
  return parts == 4;
}

StoreResult<void> check_cleartext_credentials(std::string_view store, std::string_view endpoint,
                                              bool credentials, bool env_allows_http,
                                              std::string_view env_switch) {
  // Returns before the endpoint is parsed, so a malformed URL is not reported from here when no
  // credentials are at stake.
  if (!credentials || env_allows_http) return {};
  // The same parse that gives the requests their origin decides here, so a
  // scheme written "HTTP://" is plain http to both.
  auto u = split_url(endpoint);
  if (!u) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Generic,
                         cloud_text(CloudErrorText::BadSetting, {store, "endpoint", u.error()})});
  }
  if (!is_plain_http(u->origin) || is_loopback_origin(u->origin)) return {};
  return std::unexpected(ObjectStoreError{
      ObjectStoreErrorKind::Generic,
      cloud_text(CloudErrorText::BadSetting,
                 {store, "endpoint",
                  fill("plain http:// to a host that is not loopback would carry credentials from "
                       "the environment in clear text; use https://, a loopback host, or set {} in "
                       "the environment",
                       {env_switch})})});
}

StoreResult<ListResult> list_all_pages(
    std::string_view store, const ObjectPath& prefix,
    const std::function<StoreResult<ListPage>(const std::string& key_prefix,
                                              const std::optional<std::string>& token)>& page) {
  // The trailing "/" keeps siblings out: listing "a/b" asks for "a/b/", which does not match
  // "a/bc".
  const std::string key_prefix = prefix.empty() ? std::string() : prefix.str() + "/";
  ListResult out;
  std::optional<std::string> token;
  // A token handed out twice would page in a circle for ever.
  std::set<std::string> used;
  do {
    TRY_ASSIGN(ListPage p, page(key_prefix, token));
    for (auto& m : p.objects) out.objects.push_back(std::move(m));
    for (auto& c : p.prefixes) out.common_prefixes.push_back(std::move(c));
    token = std::move(p.next);
    // insert stores a copy, so token stays intact for the next request. Any earlier token counts,
    // not just the previous one, which also catches longer cycles such as A, B, A.
    if (token && !used.insert(*token).second) {
      return std::unexpected(
          ObjectStoreError{ObjectStoreErrorKind::Generic,
                           cloud_text(CloudErrorText::RepeatedPageToken, {store, prefix.str()})});
    }
  } while (token);
  return out;
}

Result<UrlParts, std::string> split_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected(std::string("URL without a scheme"));
  size_t path_start = url.find_first_of("/?", sep + 3);
  std::string_view origin = url.substr(0, path_start);
  if (origin.size() == sep + 3) return std::unexpected(std::string("URL without a host"));
  UrlParts out;
  out.origin = std::string(origin);
  // Schemes are case-insensitive and the HTTP client takes any case: one
  // spelling here keeps every check on the scheme honest.
  out.origin.replace(0, sep, ascii_lower(origin.substr(0, sep)));
  while (!out.origin.empty() && out.origin.back() == '/') out.origin.pop_back();
  std::string_view rest =
      path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (out.path.empty()) out.path = "/";
  if (q != std::string_view::npos) {
    for (const QueryPiece& p : split_query(rest.substr(q + 1))) {
      // Skips empty pieces, such as the one between the two separators in "a=1&&b=2". A name
      // without a value is kept with an empty one.
      if (p.text.empty()) continue;
      out.query.emplace_back(uri_decode(p.name), p.value ? uri_decode(*p.value) : "");
    }
  }
  return out;
}

}  // namespace tavrin
