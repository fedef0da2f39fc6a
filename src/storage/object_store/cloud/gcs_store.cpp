/*
 * Stores objects through the JSON API of Google Cloud Storage. The public methods delegate to one
 * Shared state, which builds requests, adds the bearer token, sends them and checks the answers.
 * Conditional writes come down to ifGenerationMatch, so an expected entity tag is first translated
 * into the generation that carries it. A multipart upload writes its parts as temporary objects
 * and joins them with compose requests. Uploads hold the Shared state too, so they may outlive the
 * store object, and open() must fill in the origin and base path before a request is built.
 */
#include "storage/object_store/cloud/gcs_store.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/hex.h"
#include "core/json.h"
#include "core/text_format.h"
#include "core/worker_pool.h"
#include "storage/object_store/cloud/cloud_common.h"
#include "storage/object_store/cloud/crypto.h"
#include "storage/object_store/cloud/env_text.h"

namespace tavrin {

namespace {

// The most sources the service takes in one compose request; longer lists are joined in rounds by
// complete().
constexpr size_t kComposeFanIn = 32;
// At 32 sources per compose, 10,000 parts shrink to 313, then to 10, and a final request joins
// those.
constexpr uint32_t kMaxParts = 10'000;

// An object resource of the JSON API.
struct GcsObject {
  ObjectMeta meta;
  // The same text as meta.version, kept as a plain string because later requests and compose
  // sources need it without an optional.
  std::string generation;
};

// Reads one resource at the reader's position and leaves what follows alone, so it serves both a
// lone answer and the items of a listing.
Result<GcsObject, std::string> read_object(JsonReader& r) {
  GcsObject o;
  if (!r.begin_object("an object resource"))
    return std::unexpected(std::string("object is not a JSON object"));
  std::string scratch;
  std::string_view key;
  std::string size_text;
  for (;;) {
    auto more = r.next_key(scratch, key);
    if (!more) return std::unexpected(more.error().message);
    if (!*more) break;
    std::string k(key);
    // The API sends size and generation as JSON strings because they are 64-bit numbers, so all
    // five fields are read as text; a bare number is an error.
    if (k == "name" || k == "size" || k == "generation" || k == "etag" || k == "updated") {
      auto v = r.read_string("a string");
      if (!v) return std::unexpected("field " + k + " is not a string");
      // The key equals just one of the five names, so at most one of these lines runs and the
      // value is moved from once.
      if (k == "name") o.meta.location = ObjectPath::from_raw(std::move(*v));
      if (k == "size") size_text = std::move(*v);
      if (k == "generation") o.generation = std::move(*v);
      if (k == "etag") o.meta.e_tag = std::move(*v);
      // A time that cannot be parsed becomes 0 instead of failing the whole object.
      if (k == "updated") o.meta.last_modified_ns = parse_rfc3339_ns(*v).value_or(0);
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error().message);
    }
  }
  auto size = parse_decimal(size_text);
  if (!size) return std::unexpected(std::string("object without a valid size"));
  // Reads and writes are pinned to the generation, so an object without a usable one is refused
  // here rather than failing later.
  if (o.generation.empty() || !parse_decimal(o.generation)) {
    return std::unexpected(std::string("object without a valid generation"));
  }
  o.meta.size = *size;
  o.meta.version = o.generation;
  return o;
}

// For an answer that is one resource and nothing else: text after the object makes it invalid.
Result<GcsObject, std::string> parse_object(std::string_view text) {
  JsonReader r(text);
  TRY_ASSIGN(GcsObject o, read_object(r));
  if (!r.finish()) return std::unexpected(std::string("trailing characters"));
  return o;
}

Result<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the service account key file " + path);
  std::ostringstream s;
  s << in.rdbuf();
  // The input stream is checked, not the output one, because inserting an empty file sets the fail
  // bit on s. An empty file therefore returns empty text, which the key parser then rejects.
  if (in.bad()) return std::unexpected("cannot read the service account key file " + path);
  return s.str();
}

}  // namespace

// Values from the URI win over the environment. When neither names a key the config has no service
// account, and requests go out without an Authorization header.
StoreResult<GcsConfig> GcsConfig::from(const CloudStoreConfig& uri, const Env& env) {
  GcsConfig c;
  c.bucket = uri.bucket;
  c.http.store_name = std::string(kGcsStoreName);
  c.http.request_timeout = uri.request_timeout;
  if (uri.retry) c.http.retry = *uri.retry;
  if (auto emu = env_first(env, {"STORAGE_EMULATOR_HOST"})) {
    c.endpoint = emu->find("://") == std::string::npos ? "http://" + *emu : *emu;
    c.http.allow_http = true;
  }
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  std::optional<std::string> key_text;
  std::optional<std::string> path = uri.service_account;
  if (!path) {
    // The first of these that is set and not empty wins, in this order.
    path = env_first(env, {"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH",
                           "GOOGLE_APPLICATION_CREDENTIALS"});
  }
  auto unauthenticated = [](std::string what) {
    return std::unexpected(
        ObjectStoreError{ObjectStoreErrorKind::Unauthenticated,
                         cloud_text(CloudErrorText::NoCredentials, {kGcsStoreName, what})});
  };
  // A path that was given must work: if its file cannot be read the config fails, and the key text
  // in the environment is not tried instead.
  if (path) {
    auto text = read_file(*path);
    if (!text) return unauthenticated(text.error());
    key_text = std::move(*text);
  } else {
    key_text = env_first(env, {"GOOGLE_SERVICE_ACCOUNT_KEY"});
  }
  // Tests for presence, not for content, so an empty key file is an error and does not turn into
  // unsigned access.
  if (key_text) {
    auto account = parse_service_account(*key_text);
    if (!account) return unauthenticated(account.error());
    c.service_account = std::move(*account);
  }
  return c;
}

// The state behind the store and its multipart uploads: the config, the HTTP client, the token
// source and the endpoint, with the request building on top.
struct GcsObjectStore::Shared {
  // The client is built from the member cfg because c has been moved from by then. The token
  // source keeps a reference to http, so http must stay declared before tokens: it is then built
  // first and destroyed last.
  explicit Shared(GcsConfig c) : cfg(std::move(c)), http(cfg.http) {
    if (cfg.service_account) tokens = std::make_unique<GcsTokenSource>(*cfg.service_account, http);
  }

  GcsConfig cfg;
  HttpClient http;
  // Null without a service account; send() then adds no credentials.
  std::unique_ptr<GcsTokenSource> tokens;
  // Empty until open() sets it, together with base_path, after construction.
  std::string origin;
  std::string base_path;  // endpoint path, "" or "/prefix"

  std::string bucket_path() const { return base_path + "/storage/v1/b/" + uri_encode(cfg.bucket); }

  HttpRequest object_request(std::string_view method, const ObjectPath& key) const {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    // The API takes the whole object name as a single path segment, so the key is encoded in one
    // piece.
    r.path = bucket_path() + "/o/" + uri_encode(key.str());
    return r;
  }

  HttpRequest bucket_request(std::string_view method, std::string_view suffix) const {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    r.path = bucket_path() + std::string(suffix);
    return r;
  }

  // The store's requests pass through here to get their token. The request is changed in place, so
  // the token is still among its secrets when the caller passes the same request on to build an
  // error.
  StoreResult<HttpResponse> send(HttpRequest& r) {
    if (tokens) {
      auto got = tokens->token();
      if (!got) {
        // The request itself was never sent.
        return std::unexpected(r.places_object ? before_write(std::move(got.error()))
                                               : std::move(got.error()));
      }
      std::string token = std::move(*got);
      r.set_header("Authorization", "Bearer " + token);
      r.secrets.push_back(std::move(token));
    }
    return http.send(r);
  }

  // Builds the error for a refused request. Parsing the body is best effort: text that is not the
  // expected JSON leaves code and message empty, and the HTTP status still decides what is
  // reported.
  ObjectStoreError error(const HttpRequest& r, const HttpResponse& resp,
                         const ObjectPath& location) {
    std::string code, message;
    JsonReader j(resp.body);
    std::string scratch;
    std::string_view key;
    // {"error":{"code":404,"message":"...","errors":[{"reason":"notFound"}]}}
    if (j.begin_object("an error")) {
      for (;;) {
        auto more = j.next_key(scratch, key);
        if (!more || !*more) break;
        if (key != "error") {
          if (!j.skip_value()) break;
          continue;
        }
        if (!j.begin_object("an error")) break;
        for (;;) {
          auto m2 = j.next_key(scratch, key);
          if (!m2 || !*m2) break;
          if (key == "message") {
            auto v = j.read_string("a string");
            if (!v) break;
            message = std::move(*v);
          } else if (key == "status") {
            // The textual "status" field fills the code; the numeric "code" field in the body is
            // skipped.
            auto v = j.read_string("a string");
            if (!v) break;
            code = std::move(*v);
          } else if (!j.skip_value()) {
            break;
          }
        }
        // The inner loop may have stopped in the middle of a value, so the outer object is not
        // read any further.
        break;
      }
    }
    return status_error(kGcsStoreName, r, resp, location, code, message);
  }

  // Without a generation this reads the live object; with one, that generation or an error.
  StoreResult<GcsObject> metadata(const ObjectPath& location,
                                  const std::optional<std::string>& generation) {
    HttpRequest r = object_request("GET", location);
    if (generation) r.query.emplace_back("generation", *generation);
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status != 200) return std::unexpected(error(r, resp, location));
    auto o = parse_object(resp.body);
    if (!o) return std::unexpected(bad_response(kGcsStoreName, r, o.error()));
    // Guards against an answer about another name, whose size and generation would otherwise be
    // used for this object.
    if (o->meta.location != location)
      return std::unexpected(bad_response(kGcsStoreName, r, "metadata of another object"));
    return std::move(*o);
  }

  // One-request upload ("multipart/related": metadata, then the bytes) with an
  // optional generation precondition. `places_object`: the upload is the
  // caller's put itself, not a temporary part (HttpRequest::places_object).
  StoreResult<GcsObject> upload(const ObjectPath& location, const SharedBytes& payload,
                                const std::optional<std::string>& if_generation_match,
                                bool places_object, HttpResponse* failed = nullptr,
                                HttpRequest* failed_request = nullptr) {
    std::string boundary;
    // A boundary that occurred inside the payload would end that part early, so a new one is drawn
    // until the payload does not contain it. It has 6 letters and 32 hex digits, within the 70
    // characters MIME allows.
    do {
      boundary = "tavrin" + hex_encode(random_bytes(16));
    } while (payload.view().find(boundary) != std::string_view::npos);
    std::string meta;
    {
      JsonWriter w(meta);
      w.begin_object();
      w.key("name");
      w.string(location.str());
      w.key("contentType");
      w.string("application/octet-stream");
      w.end_object();
    }
    std::string head = "--" + boundary +
                       "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta +
                       "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    std::vector<uint8_t> body;
    // The body is one contiguous copy of framing and payload, so an upload needs memory for the
    // payload a second time.
    body.reserve(head.size() + payload.size() + tail.size());
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), payload.data(), payload.data() + payload.size());
    body.insert(body.end(), tail.begin(), tail.end());
    HttpRequest r;
    r.method = "POST";
    r.origin = origin;
    r.path = base_path + "/upload/storage/v1/b/" + uri_encode(cfg.bucket) + "/o";
    r.query.emplace_back("uploadType", "multipart");
    // "0" lets the write through only while no live object has the name; another number, only
    // while the live object has that generation. The service answers 412 otherwise.
    if (if_generation_match) {
      r.query.emplace_back("ifGenerationMatch", *if_generation_match);
      r.retry = RetryMode::Conditional;
    }
    r.places_object = places_object;
    r.set_header("Content-Type", "multipart/related; boundary=" + boundary);
    r.body = SharedBytes::from_vector(std::move(body));
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status != 200) {
      // Hands over the raw answer so that the caller can tell a 412 apart. It is left untouched
      // when sending fails or a 200 answer cannot be used.
      if (failed) *failed = resp;
      if (failed_request) *failed_request = r;
      return std::unexpected(error(r, resp, location));
    }
    auto o = parse_object(resp.body);
    if (!o) return std::unexpected(bad_response(kGcsStoreName, r, o.error()));
    if (o->meta.location != location)
      return std::unexpected(bad_response(kGcsStoreName, r, "metadata of another object"));
    return std::move(*o);
  }

  StoreResult<void> remove(const ObjectPath& location) {
    HttpRequest r = object_request("DELETE", location);
    TRY_ASSIGN(HttpResponse resp, send(r));
    // A missing object counts as removed, so repeating a delete succeeds.
    if (resp.status == 204 || resp.status == 200 || resp.status == 404) return {};
    return std::unexpected(error(r, resp, location));
  }

  // Composes `sources` (name, generation) into `dest`. `places_object`: dest
  // is the caller's object, not a temporary one (HttpRequest::places_object).
  StoreResult<GcsObject> compose(const ObjectPath& dest,
                                 const std::vector<std::pair<std::string, std::string>>& sources,
                                 const std::optional<std::string>& if_generation_match,
                                 bool places_object, HttpResponse* failed = nullptr) {
    std::string body;
    {
      JsonWriter w(body);
      w.begin_object();
      w.key("sourceObjects");
      w.begin_array();
      // The order of the sources is the order of their bytes in the result. Each is pinned to its
      // generation, so a source that was overwritten meanwhile makes the request fail instead of
      // mixing in other data.
      for (const auto& [name, gen] : sources) {
        w.begin_object();
        w.key("name");
        w.string(name);
        w.key("generation");
        w.string(gen);
        w.end_object();
      }
      w.end_array();
      w.key("destination");
      w.begin_object();
      w.key("contentType");
      w.string("application/octet-stream");
      w.end_object();
      w.end_object();
    }
    HttpRequest r = object_request("POST", dest);
    r.path += "/compose";
    if (if_generation_match) {
      r.query.emplace_back("ifGenerationMatch", *if_generation_match);
      r.retry = RetryMode::Conditional;
    }
    r.places_object = places_object;
    r.set_header("Content-Type", "application/json");
    r.body = SharedBytes::copy_of(body);
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status != 200) {
      if (failed) *failed = resp;
      return std::unexpected(error(r, resp, dest));
    }
    auto o = parse_object(resp.body);
    if (!o) return std::unexpected(bad_response(kGcsStoreName, r, o.error()));
    if (o->meta.location != dest)
      return std::unexpected(bad_response(kGcsStoreName, r, "metadata of another object"));
    return std::move(*o);
  }

  // Fetches one page. Objects and common prefixes are collected separately, and page.next is set
  // when the service has more.
  StoreResult<ListPage> list_page(const std::string& prefix, bool delimiter,
                                  const std::optional<std::string>& token) {
    HttpRequest r = bucket_request("GET", "/o");
    r.query.emplace_back("maxResults", std::to_string(cfg.list_page_size));
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    if (delimiter) r.query.emplace_back("delimiter", "/");
    if (token) {
      r.query.emplace_back("pageToken", *token);
      r.secrets.push_back(*token);
    }
    TRY_ASSIGN(HttpResponse resp, send(r));
    // A listing has no object of its own, so the prefix stands in as the location in the error.
    if (resp.status != 200) return std::unexpected(error(r, resp, ObjectPath::from_raw(prefix)));
    ListPage page;
    JsonReader j(resp.body);
    auto bad = [&](std::string what) {
      return std::unexpected(bad_response(kGcsStoreName, r, what));
    };
    if (!j.begin_object("a listing")) return bad("listing is not a JSON object");
    std::string scratch;
    std::string_view key;
    for (;;) {
      auto more = j.next_key(scratch, key);
      if (!more) return bad(more.error().message);
      if (!*more) break;
      if (key == "items") {
        if (!j.begin_array("items")) return bad("items is not an array");
        for (;;) {
          auto el = j.next_element();
          if (!el) return bad(el.error().message);
          if (!*el) break;
          auto o = read_object(j);
          if (!o) return bad(o.error());
          const std::string& name = o->meta.location.str();
          // A name outside the requested prefix makes the whole page fail rather than reaching the
          // caller as a match.
          if (!listed_below(prefix, name)) return bad("listed object outside the prefix");
          page.objects.push_back(std::move(o->meta));
        }
      } else if (key == "prefixes") {
        if (!j.begin_array("prefixes")) return bad("prefixes is not an array");
        for (;;) {
          auto el = j.next_element();
          if (!el) return bad(el.error().message);
          if (!*el) break;
          auto p = j.read_string("a string");
          if (!p) return bad(p.error().message);
          if (!listed_below(prefix, *p)) return bad("listed common prefix outside the prefix");
          page.prefixes.push_back(listed_prefix(std::move(*p)));
        }
      } else if (key == "nextPageToken") {
        auto t = j.read_string("a string");
        if (!t) return bad(t.error().message);
        // An empty token is treated like a missing one, so it is not sent back as a request for
        // another page.
        if (!t->empty()) page.next = std::move(*t);
      } else if (auto s = j.skip_value(); !s) {
        return bad(s.error().message);
      }
    }
    return page;
  }

  // Joins the pages into one result. Temporary parts are hidden only from a listing of the root,
  // so a listing below kGcsUploadPrefix itself still shows them.
  StoreResult<ListResult> list_all(const ObjectPath& prefix, bool delimiter) {
    TRY_ASSIGN(ListResult out,
               list_all_pages(kGcsStoreName, prefix,
                              [&](const std::string& p, const std::optional<std::string>& t) {
                                return list_page(p, delimiter, t);
                              }));
    if (prefix.empty()) {
      // Parts of unfinished multipart uploads are not the caller's objects.
      const std::string hidden = std::string(kGcsUploadPrefix) + "/";
      std::erase_if(out.objects,
                    [&](const ObjectMeta& m) { return m.location.str().starts_with(hidden); });
      // With a delimiter the parts are folded into one common prefix and do not appear as objects,
      // so that entry is dropped separately.
      std::erase_if(out.common_prefixes,
                    [](const ObjectPath& c) { return c.str() == kGcsUploadPrefix; });
    }
    return out;
  }

  StoreResult<GetResult> get(const ObjectPath& location, const GetOptions& o);
};

// Reads metadata first and then the bytes of exactly that generation, so the two belong together
// even when the object is replaced in between.
StoreResult<GetResult> GcsObjectStore::Shared::get(const ObjectPath& location,
                                                   const GetOptions& o) {
  // A range whose start lies after its end is wrong for an object of whatever size, so it is
  // checked before a request is spent.
  if (o.range && o.range->start > o.range->end) TRY(resolve_get_range(location, o.range, 0));
  // A caller who named a tag or version wants that object, so a vanished generation is not
  // answered by trying a newer one.
  const bool pinned = o.if_match || o.version;
  for (int round = 0;; ++round) {
    TRY_ASSIGN(GcsObject obj, metadata(location, o.version));
    if (o.if_match && obj.meta.e_tag != o.if_match) {
      return std::unexpected(store_precondition(
          location, fill("If-Match {} does not match {}",
                         {debug_quoted(*o.if_match), debug_optional(obj.meta.e_tag)})));
    }
    GetResult out;
    TRY_ASSIGN(out.range, resolve_get_range(location, o.range, obj.meta.size));
    // An empty range has no form in a Range header: start 5 and end 5 would read bytes=5-4. It
    // returns here with metadata and no bytes, as a head request does.
    if (o.head || out.range.length() == 0) {
      out.meta = std::move(obj.meta);
      return out;
    }
    HttpRequest r = object_request("GET", location);
    r.query.emplace_back("alt", "media");
    r.query.emplace_back("generation", obj.generation);
    ByteRange want = out.range;
    // The end is exclusive here and inclusive in the header: 0 to 10 becomes bytes=0-9.
    r.set_header("Range", fill("bytes={}-{}", {dec(want.start), dec(want.end - 1)}));
    r.max_body = want.length();
    TRY_ASSIGN(HttpResponse resp, send(r));
    // The generation just looked up is gone, so its metadata is stale and both steps start over.
    // Rounds 0 and 1 may do this; a 404 in round 2 is returned as the error.
    if (resp.status == 404 && !pinned && round < 2) continue;  // replaced meanwhile
    if (resp.status != 200 && resp.status != 206) return std::unexpected(error(r, resp, location));
    TRY_ASSIGN(ServedRange served, check_get_answer(kGcsStoreName, r, resp, want));
    // The size in the answer must agree with the metadata that the range was resolved against.
    if (served.total != obj.meta.size) {
      return std::unexpected(bad_response(kGcsStoreName, r, "served a generation of another size"));
    }
    auto bytes = SharedBytes::copy_of(resp.body);
    // Status 200 means the whole object was sent, so the wanted range is cut out; a 206 body is
    // the range itself.
    if (resp.status == 200) {
      out.bytes = bytes.slice(want.start, want.end);
    } else {
      out.bytes = std::move(bytes);
    }
    out.meta = std::move(obj.meta);
    return out;
  }
}

namespace {

// Emulates a multipart upload with temporary objects. Parts may arrive in parallel and in any
// order; complete() joins them into the target, and complete() or abort() then deletes the
// temporaries. The mutex guards the bookkeeping and is not held during requests.
class GcsMultipartUpload final : public MultipartUpload {
 public:
  // The random folder keeps uploads to the same location apart. No request is sent here.
  GcsMultipartUpload(std::shared_ptr<GcsObjectStore::Shared> store, ObjectPath location)
      : store_(std::move(store)),
        location_(std::move(location)),
        temp_dir_(std::string(kGcsUploadPrefix) + "/" + hex_encode(random_bytes(16))) {}

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    TRY(check_part_number(part_number, kMaxParts));
    {
      std::lock_guard lock(mutex_);
      if (finished_) return upload_finished();
    }
    // The name depends on the part number alone, so sending part 3 again overwrites its object and
    // parts_ keeps the generation recorded last. temps_ then lists the name twice, which is
    // harmless because remove() accepts a 404.
    ObjectPath temp = ObjectPath::from_raw(temp_dir_ + "/p" + hex_u64(part_number));
    TRY_ASSIGN(GcsObject o, store_->upload(temp, data, std::nullopt, false));
    bool late = false;
    {
      std::lock_guard lock(mutex_);
      // Checked a second time because complete() or abort() may have run during the upload and
      // already taken the list of objects to delete.
      late = finished_;
      if (!late) {
        temps_.push_back(temp);
        parts_[part_number] = {temp.str(), o.generation};
      }
    }
    if (late) {
      // Finished meanwhile: this part would be left behind.
      (void)store_->remove(temp);
      return upload_finished();
    }
    return {};
  }

  // Joins the parts into the target. A failure other than AlreadyExists leaves the upload open
  // with its parts, so the call can be repeated.
  StoreResult<PutResult> complete(PutMode mode) override {
    if (mode == PutMode::Update) return std::unexpected(store_not_supported("multipart update"));
    std::vector<std::pair<std::string, std::string>> sources;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return upload_finished();
      TRY(check_parts_contiguous(parts_));
      // The map is ordered by part number, so the sources come out in byte order whatever order
      // they arrived in. Working on a copy lets the lock go before the requests start.
      for (const auto& [n, src] : parts_) sources.push_back(src);
    }
    std::optional<std::string> precondition;
    if (mode == PutMode::Create) {
      precondition = "0";
      // Fail early when the object exists; the precondition on the final
      // request is what makes the create atomic.
      auto cur = store_->metadata(location_, std::nullopt);
      if (cur) return std::unexpected(before_write(store_already_exists(location_)));
      if (cur.error().kind != ObjectStoreErrorKind::NotFound)
        return std::unexpected(before_write(cur.error()));
    }
    // A placeholder error; both branches below assign the real outcome.
    StoreResult<GcsObject> done = std::unexpected(ObjectStoreError{});
    HttpResponse failed;
    // A compose needs at least one source, so an upload without parts writes an empty object
    // directly.
    if (sources.empty()) {
      done = store_->upload(location_, SharedBytes(), precondition, true, &failed);
      // The precondition is set for Create alone, so a 412 here means that the object exists.
      if (!done && failed.status == 412) {
        done = std::unexpected(refused_write(store_already_exists(location_), failed));
      }
    } else {
      // Rounds of composes of at most 32 sources into temporary objects.
      uint32_t round = 0;
      while (sources.size() > kComposeFanIn) {
        // Rounds up: 33 sources make 2 groups, one of 32 and one of 1.
        size_t groups = (sources.size() + kComposeFanIn - 1) / kComposeFanIn;
        // Sized in advance so that each worker writes to its own slot, without a lock and with the
        // group order kept.
        std::vector<std::pair<std::string, std::string>> next(groups);
        std::vector<std::optional<ObjectStoreError>> errors(groups);
        parallel_for(groups, [&](size_t g) {
          // The last group may be short: of 70 sources, group 2 takes those from 64 up to 70.
          std::vector<std::pair<std::string, std::string>> part(
              sources.begin() + g * kComposeFanIn,
              sources.begin() + std::min(sources.size(), (g + 1) * kComposeFanIn));
          ObjectPath temp =
              ObjectPath::from_raw(temp_dir_ + "/c" + std::to_string(round) + "-" + hex_u64(g));
          {
            // Recorded before the request, so an object that was created although the answer got
            // lost is still deleted later.
            std::lock_guard lock(mutex_);
            temps_.push_back(temp);
          }
          auto o = store_->compose(temp, part, std::nullopt, false);
          if (!o) {
            errors[g] = o.error();
            return;
          }
          next[g] = {temp.str(), o->generation};
        });
        // Checked after the workers are done; the first error in group order is the one returned.
        for (auto& e : errors) {
          if (e) return std::unexpected(*e);
        }
        sources = std::move(next);
        // The round is part of the temporary name, so a later round does not overwrite sources it
        // is still reading.
        ++round;
      }
      done = store_->compose(location_, sources, precondition, true, &failed);
      if (!done && failed.status == 412 && mode == PutMode::Create) {
        done = std::unexpected(refused_write(store_already_exists(location_), failed));
      }
    }
    // AlreadyExists is final for a Create, so that case goes on to the cleanup below.
    if (!done && done.error().kind != ObjectStoreErrorKind::AlreadyExists) {
      return std::unexpected(done.error());  // the parts stay for a retry or abort
    }
    {
      std::lock_guard lock(mutex_);
      // Must be set before the cleanup: a part still uploading then sees the flag and deletes its
      // own object, which delete_temps() would miss.
      finished_ = true;
    }
    delete_temps();
    if (!done) return std::unexpected(done.error());
    return PutResult{done->meta.e_tag, done->generation};
  }

  // Reports success even when deletes fail. A second call finds an empty list and sends nothing.
  StoreResult<void> abort() override {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    delete_temps();
    return {};
  }

 private:
  void delete_temps() {
    std::vector<ObjectPath> temps;
    {
      std::lock_guard lock(mutex_);
      // Taking the list under the lock gives each entry to one caller and keeps the deletes
      // themselves outside the lock.
      temps.swap(temps_);
      parts_.clear();
    }
    // Best effort: a part left behind is garbage, not data.
    parallel_for(temps.size(), [&](size_t i) { (void)store_->remove(temps[i]); });
  }

  // Shared ownership keeps the client and token source alive while the upload exists.
  std::shared_ptr<GcsObjectStore::Shared> store_;
  ObjectPath location_;
  std::string temp_dir_;
  std::mutex mutex_;
  // Part number to object name and generation, the pair that compose() takes as a source.
  std::map<uint32_t, std::pair<std::string, std::string>> parts_;  // guarded by mutex_
  // Holds the results of intermediate composes as well as the parts, so the cleanup covers both.
  std::vector<ObjectPath> temps_;                                  // guarded by mutex_
  // Goes from false to true once and is not reset; put_part() and complete() refuse from then on.
  bool finished_ = false;                                          // guarded by mutex_
};

}  // namespace

GcsObjectStore::GcsObjectStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Checks the config and parses the endpoint before the config is moved into the shared state, then
// fills in the two endpoint fields that requests are built from.
StoreResult<std::shared_ptr<GcsObjectStore>> GcsObjectStore::open(GcsConfig config) {
  if (config.bucket.empty())
    return std::unexpected(store_generic(kGcsStoreName, "a bucket name is required"));
  TRY_ASSIGN(Endpoint endpoint,
             parse_endpoint(kGcsStoreName, config.endpoint, config.http.allow_http));
  // A page size of 0 means unset.
  if (config.list_page_size == 0) config.list_page_size = 1000;
  auto shared = std::make_shared<Shared>(std::move(config));
  shared->origin = std::move(endpoint.origin);
  shared->base_path = std::move(endpoint.path);
  return std::shared_ptr<GcsObjectStore>(new GcsObjectStore(std::move(shared)));
}

std::string GcsObjectStore::display() const {
  return "GoogleCloudStorage(" + shared_->cfg.bucket + ")";
}

StoreResult<GetResult> GcsObjectStore::get_opts(const ObjectPath& location, const GetOptions& o) {
  return shared_->get(location, o);
}

// Turns the put mode into a generation precondition and uploads in one request. An Overwrite, or
// an Update that expects nothing, goes out without a precondition.
StoreResult<PutResult> GcsObjectStore::put_opts(const ObjectPath& location, SharedBytes payload,
                                                const PutOptions& options) {
  Shared& s = *shared_;
  if (location.empty()) {
    return std::unexpected(before_write(store_invalid_path("", "empty location")));
  }
  std::optional<std::string> precondition;
  const UpdateVersion& want = options.expected;
  if (options.mode == PutMode::Create) {
    precondition = "0";
  } else if (options.mode == PutMode::Update && (want.e_tag || want.version)) {
    // Generations are decimal numbers, so a version that is not one cannot match, and the put is
    // refused without a request.
    if (want.version && !parse_decimal(*want.version)) {
      return std::unexpected(before_write(
          store_precondition(location, cas_failed_message(want, std::nullopt, std::nullopt))));
    }
    // A version alone needs no lookup, since the service compares it during the write.
    precondition = want.version;
    if (want.e_tag) {
      // Tags cannot be conditions of a write: find the generation that has
      // the expected tag and make the write depend on it.
      auto cur = s.metadata(location, std::nullopt);
      if (!cur && cur.error().kind != ObjectStoreErrorKind::NotFound)
        return std::unexpected(before_write(cur.error()));
      // A missing object, another tag or another version ends the put here, and the message shows
      // what was found.
      if (!cur || cur->meta.e_tag != want.e_tag ||
          (want.version && cur->generation != *want.version)) {
        std::optional<std::string> tag = cur ? cur->meta.e_tag : std::nullopt;
        std::optional<std::string> version =
            cur ? std::optional<std::string>(cur->generation) : std::nullopt;
        return std::unexpected(
            before_write(store_precondition(location, cas_failed_message(want, tag, version))));
      }
      // If the object is replaced after this lookup its generation changes, and the service
      // refuses the upload with 412.
      precondition = cur->generation;
    }
  }
  HttpResponse failed;
  auto r = s.upload(location, payload, precondition, true, &failed);
  if (r) return PutResult{r->meta.e_tag, r->generation};
  if (failed.status == 412) {
    // The precondition "0" failed, so an object already has this name.
    if (options.mode == PutMode::Create)
      return std::unexpected(refused_write(store_already_exists(location), failed));
    // Looked up again only to report the current state; if this fails, the message has no tag or
    // version to show.
    auto cur = s.metadata(location, std::nullopt);
    std::optional<std::string> tag = cur ? cur->meta.e_tag : std::nullopt;
    std::optional<std::string> version =
        cur ? std::optional<std::string>(cur->generation) : std::nullopt;
    return std::unexpected(refused_write(
        store_precondition(location, cas_failed_message(want, tag, version)), failed));
  }
  return std::unexpected(r.error());
}

// Sends no request: the first temporary object appears with the first part.
StoreResult<std::unique_ptr<MultipartUpload>> GcsObjectStore::put_multipart(
    const ObjectPath& location) {
  if (location.empty()) return std::unexpected(store_invalid_path("", "empty location"));
  return std::unique_ptr<MultipartUpload>(std::make_unique<GcsMultipartUpload>(shared_, location));
}

StoreResult<void> GcsObjectStore::remove(const ObjectPath& location) {
  return shared_->remove(location);
}

StoreResult<std::vector<ObjectMeta>> GcsObjectStore::list(const ObjectPath& prefix) {
  TRY_ASSIGN(ListResult all, shared_->list_all(prefix, false));
  return std::move(all.objects);
}

StoreResult<ListResult> GcsObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  return shared_->list_all(prefix, true);
}

StoreResult<void> GcsObjectStore::create_bucket(std::string_view project) {
  Shared& s = *shared_;
  HttpRequest r;
  r.method = "POST";
  r.origin = s.origin;
  r.path = s.base_path + "/storage/v1/b";
  r.query.emplace_back("project", std::string(project));
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  w.key("name");
  w.string(s.cfg.bucket);
  w.end_object();
  r.body = SharedBytes::copy_of(body);
  r.set_header("Content-Type", "application/json");
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  // A 409 says the bucket name is already taken, which counts as success so that the call can be
  // repeated.
  if (resp.status == 200 || resp.status == 409) return {};
  return std::unexpected(s.error(r, resp, ObjectPath()));
}

}  // namespace tavrin
