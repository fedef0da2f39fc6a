/*
 * Speaks the S3 REST protocol for the object-store interface. Configuration is gathered from URI
 * and environment, then open turns it into an origin and a base path held in Shared, which builds,
 * signs and sends the requests of both the store and its multipart uploads. Reads go through
 * ranged_get and conditional puts through tag_conditioned_put, each calling back into Shared. A
 * multipart upload starts with a POST that yields an upload id, stages parts under it, and ends
 * with complete or abort. Service answers are checked before use, so a malformed one becomes an
 * error rather than a partial result.
 */
#include "storage/object_store/cloud/s3_store.h"

#include <atomic>
#include <map>

#include "core/hex.h"
#include "core/text_format.h"
#include "storage/object_store/cloud/cloud_common.h"
#include "storage/object_store/cloud/conditional_put.h"
#include "storage/object_store/cloud/crypto.h"
#include "storage/object_store/cloud/env_text.h"
#include "storage/object_store/cloud/ranged_get.h"
#include "storage/object_store/cloud/xml.h"

namespace tavrin {

namespace {

// S3 accepts at most 10,000 parts in one upload.
constexpr uint32_t kMaxParts = 10'000;
// The false is quoted_tags: meta_from keeps the ETag header exactly as sent, so If-Match is
// compared without quoting it first.
constexpr RangedGetDialect kS3Dialect{kS3StoreName, "versionId", "Range", false,
                                      "served an object of another entity tag"};

}  // namespace

// Builds the configuration without contacting the service. The endpoint's syntax is not examined
// here but in open, through parse_endpoint.
StoreResult<S3Config> S3Config::from(const CloudStoreConfig& uri, const Env& env) {
  S3Config c;
  c.bucket = uri.bucket;
  if (uri.region) {
    c.region = *uri.region;
  } else if (auto r = env_first(env, {"AWS_REGION", "AWS_DEFAULT_REGION"})) {
    c.region = *r;
  }
  c.endpoint = uri.endpoint;
  if (!c.endpoint)
    c.endpoint = env_first(env, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"});
  // With no endpoint the bucket goes into the AWS host name; a custom endpoint gets path style
  // unless the switch is on, since such hosts often have no DNS name per bucket.
  c.virtual_hosted = !c.endpoint || env_switch(env, "AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
  auto key = env_first(env, {"AWS_ACCESS_KEY_ID"});
  auto secret = env_first(env, {"AWS_SECRET_ACCESS_KEY"});
  if (key && secret) {
    c.credentials =
        AwsCredentials{*key, *secret, env_first(env, {"AWS_SESSION_TOKEN", "AWS_TOKEN"})};
  } else if (key || secret) {
    // Half a key pair is an error, because going on would leave credentials unset and silently
    // send unsigned requests.
    return std::unexpected(ObjectStoreError{
        ObjectStoreErrorKind::Unauthenticated,
        cloud_text(
            CloudErrorText::NoCredentials,
            {kS3StoreName, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"})});
  }
  c.http.store_name = std::string(kS3StoreName);
  const bool env_http = env_switch(env, "AWS_ALLOW_HTTP");
  c.http.allow_http = uri.allow_http || env_http;
  // The check matters only where plain http is possible: without an endpoint, open builds an https
  // origin. env_http is handed over apart from the merged flag, so the check can tell a permission
  // from the environment from one in the URI.
  if (c.endpoint && c.http.allow_http) {
    TRY(check_cleartext_credentials(kS3StoreName, *c.endpoint, c.credentials.has_value(), env_http,
                                    "AWS_ALLOW_HTTP"));
  }
  c.http.request_timeout = uri.request_timeout;
  if (uri.retry) c.http.retry = *uri.retry;
  return c;
}

// State and request code used by the store and its uploads. Uploads hold it by shared_ptr, so one
// may outlive the S3ObjectStore that started it. As ObjectRequests it serves ranged_get and
// head_object, as TagConditionedWriter it serves tag_conditioned_put.
struct S3ObjectStore::Shared final : TagConditionedWriter, ObjectRequests {
  explicit Shared(S3Config c) : cfg(std::move(c)), http(cfg.http) {}

  // Must stay declared before http: members are initialised in declaration order, and http is
  // built from cfg.http, not from the moved-from parameter.
  S3Config cfg;
  HttpClient http;
  // origin and base_path are filled in by open after construction and before the store is handed
  // out; later code only reads them.
  std::string origin;     // without trailing "/"
  std::string base_path;  // "/<bucket>" for path style, "" for virtual-hosted

  HttpRequest request(std::string_view method, const ObjectPath& key) const override {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    // Slashes in the key stay as separators while the rest is encoded: for path-style bucket
    // "logs", key "a b/c" gives "/logs/a%20b/c".
    r.path = base_path + "/" + uri_encode(key.str(), true);
    return r;
  }

  HttpRequest bucket_request(std::string_view method) const {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    // A request path has to begin with "/", but base_path can be empty when the bucket is in the
    // host name.
    r.path = base_path.empty() ? "/" : base_path;
    return r;
  }

  // Signs r in place, so method, path, query, headers and body must be final before the call; a
  // later change would no longer match the signature. The time is taken here because SigV4
  // signatures are valid only for a short while.
  StoreResult<HttpResponse> send(HttpRequest& r) override {
    if (cfg.credentials) {
      std::string hash = hex_encode(sha256(r.body.view()));
      sigv4_sign(r, *cfg.credentials, SigV4Scope{cfg.region, "s3", amz_date(unix_seconds_now())},
                 hash, true);
    }
    return http.send(r);
  }

  // S3 describes failures in an XML body with Code and Message. When the body does not parse, as
  // with the empty answer to a HEAD, both stay empty and the status alone has to tell the kind.
  ObjectStoreError error(const HttpRequest& r, const HttpResponse& resp,
                         const ObjectPath& location) override {
    std::string code, message;
    if (auto x = parse_xml(resp.body)) {
      code = x->child_text("Code");
      message = x->child_text("Message");
    }
    return status_error(kS3StoreName, r, resp, location, code, message);
  }

  ObjectMeta meta_from(const ObjectPath& location, const HttpResponse& resp,
                       uint64_t size) const override {
    ObjectMeta m;
    m.location = location;
    m.size = size;
    if (const std::string* lm = resp.header("Last-Modified")) {
      // A date that does not parse becomes 0 instead of failing the whole read.
      m.last_modified_ns = parse_http_date(*lm).value_or(0);
    }
    if (const std::string* e = resp.header("ETag")) m.e_tag = *e;
    if (const std::string* v = resp.header("x-amz-version-id")) {
      // S3 reports the literal "null" for an object stored while versioning was not enabled; it is
      // left out, so version is set only for a real version id.
      if (*v != "null") m.version = *v;
    }
    return m;
  }

  StoreResult<ObjectMeta> head(const ObjectPath& location, const GetOptions& o) override {
    return head_object(location, o, *this, kS3Dialect);
  }

  // One unconditional or conditional PUT. The mode and if_match become headers in
  // set_write_conditions, which has to run before send signs the request.
  StoreResult<PutResult> put(const ObjectPath& location, SharedBytes payload, PutMode mode,
                             const std::optional<std::string>& if_match) override {
    HttpRequest r = request("PUT", location);
    r.body = std::move(payload);
    r.set_header("Content-Type", "application/octet-stream");
    // Makes the client track over all attempts whether the object may have been stored, which the
    // failure paths below pass on.
    r.places_object = true;
    set_write_conditions(r, mode, if_match);
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status == 200) {
      PutResult out;
      if (const std::string* e = resp.header("ETag")) out.e_tag = *e;
      if (const std::string* v = resp.header("x-amz-version-id")) {
        if (*v != "null") out.version = *v;
      }
      return out;
    }
    // In create mode a 412 means that "If-None-Match: *" found an object at the key. In other
    // modes it goes through the general error mapping.
    if (mode == PutMode::Create && resp.status == 412) {
      return std::unexpected(refused_write(store_already_exists(location), resp));
    }
    return std::unexpected(error(r, resp, location));
  }

  // Fetches one page; page.next is set only when the service says more follow. Without the
  // delimiter the whole subtree is listed; with it, deeper keys are folded into common prefixes.
  StoreResult<ListPage> list_page(const std::string& prefix, bool delimiter,
                                  const std::optional<std::string>& token) {
    HttpRequest r = bucket_request("GET");
    r.query.emplace_back("list-type", "2");
    r.query.emplace_back("max-keys", std::to_string(cfg.list_page_size));
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    if (delimiter) r.query.emplace_back("delimiter", "/");
    if (token) {
      r.query.emplace_back("continuation-token", *token);
      // The token travels in the query, and listing it as a secret keeps it out of error texts if
      // the service echoes it.
      r.secrets.push_back(*token);
    }
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status != 200) return std::unexpected(error(r, resp, ObjectPath::from_raw(prefix)));
    auto x = parse_xml(resp.body);
    if (!x) return std::unexpected(bad_response(kS3StoreName, r, x.error()));
    ListPage page;
    for (const XmlElement* c : x->children_named("Contents")) {
      ObjectMeta m;
      std::string key = c->child_text("Key");
      // Keys come from the service, so each is checked against the requested prefix; one foreign
      // key fails the page rather than reaching a caller that might act on it.
      if (!listed_below(prefix, key)) {
        return std::unexpected(bad_response(kS3StoreName, r, "listed key outside the prefix"));
      }
      m.location = ObjectPath::from_raw(std::move(key));
      auto size = parse_decimal(c->child_text("Size"));
      if (!size)
        return std::unexpected(bad_response(kS3StoreName, r, "listed object without a valid Size"));
      m.size = *size;
      m.last_modified_ns = parse_rfc3339_ns(c->child_text("LastModified")).value_or(0);
      std::string tag = c->child_text("ETag");
      // A missing tag stays unset; quoting the empty text would turn it into a tag that looks
      // real.
      if (!tag.empty()) m.e_tag = quoted_e_tag(std::move(tag));
      page.objects.push_back(std::move(m));
    }
    for (const XmlElement* c : x->children_named("CommonPrefixes")) {
      std::string name = c->child_text("Prefix");
      if (!listed_below(prefix, name)) {
        return std::unexpected(
            bad_response(kS3StoreName, r, "listed common prefix outside the prefix"));
      }
      page.prefixes.push_back(listed_prefix(std::move(name)));
    }
    if (x->child_text("IsTruncated") == "true") {
      std::string next = x->child_text("NextContinuationToken");
      // Without a token the rest cannot be fetched, and returning the page as the last one would
      // pass off a cut listing as complete.
      if (next.empty())
        return std::unexpected(
            bad_response(kS3StoreName, r, "truncated listing without a continuation token"));
      page.next = std::move(next);
    }
    return page;
  }

  StoreResult<ListResult> list_all(const ObjectPath& prefix, bool delimiter) {
    // list_all_pages drives the loop and supplies prefix text and token; the lambda adds only the
    // delimiter choice.
    return list_all_pages(kS3StoreName, prefix,
                          [&](const std::string& p, const std::optional<std::string>& t) {
                            return list_page(p, delimiter, t);
                          });
  }
};

namespace {

// One upload in progress, identified by location and upload id. parts_ collects the entity tag of
// each stored part, since completion must name them all; nothing appears at the key until complete
// succeeds.
class S3MultipartUpload final : public MultipartUpload {
 public:
  S3MultipartUpload(std::shared_ptr<S3ObjectStore::Shared> store, ObjectPath location,
                    std::string upload_id)
      : store_(std::move(store)),
        location_(std::move(location)),
        upload_id_(std::move(upload_id)) {}

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    TRY(check_part_number(part_number, kMaxParts));
    TRY(parts_.check_open());
    HttpRequest r = upload_request("PUT");
    // Callers count parts from 0, S3 from 1: part 0 is sent as partNumber=1. complete applies the
    // same shift.
    r.query.emplace_back("partNumber", std::to_string(part_number + 1));
    r.body = std::move(data);
    r.set_header("Content-Type", "application/octet-stream");
    TRY_ASSIGN(HttpResponse resp, store_->send(r));
    if (resp.status != 200) return std::unexpected(store_->error(r, resp, location_));
    // The tag is needed again in complete, so a part without one counts as failed and is not
    // recorded.
    const std::string* tag = resp.header("ETag");
    if (!tag) return std::unexpected(bad_response(kS3StoreName, r, "part upload without an ETag"));
    return parts_.record(part_number, *tag);
  }

  StoreResult<PutResult> complete(PutMode mode) override {
    // Publishes the recorded parts as one object. With none recorded, an empty part 0 is uploaded
    // and the list is read again, so the manifest below has at least one entry.
    TRY_ASSIGN(auto parts, parts_.for_complete(mode));
    if (parts.empty()) {
      // The service wants at least one part; an empty object has one empty part.
      TRY(put_part(0, SharedBytes()));
      TRY_ASSIGN(parts, parts_.for_complete(mode));
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, tag] : parts) {
      xml += "<Part><PartNumber>" + std::to_string(n + 1) + "</PartNumber><ETag>";
      // Tags are normally wrapped in double quotes and come from the service, so they are escaped
      // before going into the XML.
      append_xml_escaped(xml, tag);
      xml += "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    HttpRequest r = upload_request("POST");
    r.body = SharedBytes::copy_of(xml);
    r.set_header("Content-Type", "application/xml");
    // Of the upload's requests only this one makes an object appear at the key, so only here is
    // the flag set.
    r.places_object = true;
    set_write_conditions(r, mode, std::nullopt);
    TRY_ASSIGN(HttpResponse resp, store_->send(r));
    if (resp.status == 412 && mode == PutMode::Create) {
      return std::unexpected(refused_write(store_already_exists(location_), resp));
    }
    if (resp.status != 200) return std::unexpected(store_->error(r, resp, location_));
    // The service may report a failure inside a 200 answer.
    auto x = parse_xml(resp.body);
    if (!x) return std::unexpected(bad_response(kS3StoreName, r, x.error()));
    if (x->name == "Error") {
      HttpResponse as_error = resp;
      // The status is changed on a copy because status_error would otherwise see a 200. As a 500
      // the failure leaves open whether anything was stored.
      as_error.status = 500;
      return std::unexpected(store_->error(r, as_error, location_));
    }
    PutResult out;
    std::string tag = x->child_text("ETag");
    if (!tag.empty()) out.e_tag = quoted_e_tag(tag);
    if (const std::string* v = resp.header("x-amz-version-id")) {
      if (*v != "null") out.version = *v;
    }
    // Reached only after a confirmed success; the error returns above leave parts_ unfinished.
    parts_.finish();
    return out;
  }

  StoreResult<void> abort() override {
    // The exchange lets just one caller send the DELETE, even when several threads abort at once;
    // later calls return success at once.
    if (aborted_.exchange(true)) return {};
    parts_.finish();
    HttpRequest r = upload_request("DELETE");
    TRY_ASSIGN(HttpResponse resp, store_->send(r));
    // A 404 means the upload no longer exists, which is what abort wants.
    if (resp.status == 204 || resp.status == 200 || resp.status == 404) return {};
    return std::unexpected(store_->error(r, resp, location_));
  }

 private:
  HttpRequest upload_request(std::string_view method) const {
    HttpRequest r = store_->request(method, location_);
    r.query.emplace_back("uploadId", upload_id_);
    return r;
  }

  std::shared_ptr<S3ObjectStore::Shared> store_;
  ObjectPath location_;
  std::string upload_id_;
  StagedParts parts_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

S3ObjectStore::S3ObjectStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Works out the addressing and creates the store; it sends no request, so a wrong bucket or key
// shows up only at the first operation.
StoreResult<std::shared_ptr<S3ObjectStore>> S3ObjectStore::open(S3Config config) {
  if (config.bucket.empty()) {
    return std::unexpected(store_generic(kS3StoreName, "a bucket name is required"));
  }
  std::string origin;
  std::string base_path;
  if (config.endpoint) {
    TRY_ASSIGN(Endpoint endpoint,
               parse_endpoint(kS3StoreName, *config.endpoint, config.http.allow_http));
    if (config.virtual_hosted) {
      // The bucket is inserted right after "://", which is three characters long: host:9000 with
      // bucket "logs" becomes logs.host:9000, scheme and port unchanged.
      size_t sep = endpoint.origin.find("://");
      origin = endpoint.origin.substr(0, sep + 3) + config.bucket + "." +
               endpoint.origin.substr(sep + 3);
      base_path = std::move(endpoint.path);
    } else {
      origin = std::move(endpoint.origin);
      // A path in the endpoint is kept in front of the bucket: "/s3" and "logs" give "/s3/logs".
      base_path = endpoint.path + "/" + uri_encode(config.bucket);
    }
  } else {
    origin = "https://" + config.bucket + ".s3." + config.region + ".amazonaws.com";
    if (!config.virtual_hosted) {
      origin = "https://s3." + config.region + ".amazonaws.com";
      base_path = "/" + uri_encode(config.bucket);
    }
  }
  // A page size of 0 would ask for max-keys=0, and such pages carry no keys.
  if (config.list_page_size == 0) config.list_page_size = 1000;
  auto shared = std::make_shared<Shared>(std::move(config));
  // config was moved into Shared above, so origin and base_path had to be worked out before that.
  shared->origin = std::move(origin);
  shared->base_path = std::move(base_path);
  return std::shared_ptr<S3ObjectStore>(new S3ObjectStore(std::move(shared)));
}

std::string S3ObjectStore::display() const { return "AmazonS3(" + shared_->cfg.bucket + ")"; }

StoreResult<GetResult> S3ObjectStore::get_opts(const ObjectPath& location, const GetOptions& o) {
  return ranged_get(location, o, *shared_, kS3Dialect);
}

StoreResult<PutResult> S3ObjectStore::put_opts(const ObjectPath& location, SharedBytes payload,
                                               const PutOptions& options) {
  return tag_conditioned_put(location, std::move(payload), options, *shared_);
}

// Opens the upload with the service at once, so failures such as a missing bucket appear here and
// not at the first part.
StoreResult<std::unique_ptr<MultipartUpload>> S3ObjectStore::put_multipart(
    const ObjectPath& location) {
  // An empty key would make the path end at the bucket itself.
  if (location.empty()) return std::unexpected(store_invalid_path("", "empty location"));
  Shared& s = *shared_;
  HttpRequest r = s.request("POST", location);
  r.query.emplace_back("uploads", "");
  r.set_header("Content-Type", "application/octet-stream");
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  if (resp.status != 200) return std::unexpected(s.error(r, resp, location));
  auto x = parse_xml(resp.body);
  if (!x) return std::unexpected(bad_response(kS3StoreName, r, x.error()));
  // Every later request of the upload carries this id, so an answer without it is useless.
  std::string id = x->child_text("UploadId");
  if (id.empty()) return std::unexpected(bad_response(kS3StoreName, r, "no UploadId"));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<S3MultipartUpload>(shared_, location, std::move(id)));
}

// Deleting an absent object succeeds, so a repeated remove gives the same result as the first.
StoreResult<void> S3ObjectStore::remove(const ObjectPath& location) {
  Shared& s = *shared_;
  HttpRequest r = s.request("DELETE", location);
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  if (resp.status == 204 || resp.status == 200 || resp.status == 404) return {};
  return std::unexpected(s.error(r, resp, location));
}

StoreResult<std::vector<ObjectMeta>> S3ObjectStore::list(const ObjectPath& prefix) {
  TRY_ASSIGN(ListResult all, shared_->list_all(prefix, false));
  // The move is needed because all.objects is a member, which a plain return would copy.
  return std::move(all.objects);
}

StoreResult<ListResult> S3ObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  return shared_->list_all(prefix, true);
}

StoreResult<void> S3ObjectStore::create_bucket(bool versioning) {
  Shared& s = *shared_;
  HttpRequest r = s.bucket_request("PUT");
  // S3 takes us-east-1 as the default and expects no LocationConstraint for it; other regions must
  // be named in the body.
  if (s.cfg.region != "us-east-1") {
    r.body = SharedBytes::copy_of("<CreateBucketConfiguration><LocationConstraint>" + s.cfg.region +
                                  "</LocationConstraint></CreateBucketConfiguration>");
    r.set_header("Content-Type", "application/xml");
  }
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  if (resp.status != 200) {
    std::string code;
    if (auto x = parse_xml(resp.body)) code = x->child_text("Code");
    // An existing bucket of the same owner is no failure: control goes on, so versioning can still
    // be turned on for it. Other codes, including an unreadable body's empty one, are errors.
    if (code != "BucketAlreadyOwnedByYou") return std::unexpected(s.error(r, resp, ObjectPath()));
  }
  if (!versioning) return {};
  // Versioning is a separate request that needs the bucket to exist. If it fails, the bucket
  // created above remains, and a repeated call can pick up from there.
  HttpRequest v = s.bucket_request("PUT");
  v.query.emplace_back("versioning", "");
  v.body = SharedBytes::copy_of(
      "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
  v.set_header("Content-Type", "application/xml");
  TRY_ASSIGN(HttpResponse vr, s.send(v));
  if (vr.status != 200) return std::unexpected(s.error(v, vr, ObjectPath()));
  return {};
}

}  // namespace tavrin
