/*
 * Implements an object store over the Azure Blob REST interface. Configuration is gathered from
 * the store URI and the environment, open() checks it and fixes the origin and container path, and
 * from then on one Shared object, held by the store and by its running uploads, builds, authorises
 * and sends the requests. Reads, conditional writes and paged listings go through generic helpers
 * that are handed Shared, or a callback into it, for the parts particular to this service.
 * Multipart uploads stage blocks first and then commit a block list, which is what makes the blob
 * appear.
 */
#include "storage/object_store/cloud/azure_store.h"

#include <map>

#include "core/base64.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "storage/object_store/cloud/azure_auth.h"
#include "storage/object_store/cloud/cloud_common.h"
#include "storage/object_store/cloud/conditional_put.h"
#include "storage/object_store/cloud/crypto.h"
#include "storage/object_store/cloud/env_text.h"
#include "storage/object_store/cloud/ranged_get.h"
#include "storage/object_store/cloud/xml.h"

namespace tavrin {

namespace {

constexpr std::string_view kApiVersion = "2021-08-06";
// Its five digits fit the six-digit padding in block_id(), so ids of valid parts do not differ in
// length.
constexpr uint32_t kMaxBlocks = 50'000;
constexpr RangedGetDialect kAzureDialect{kAzureStoreName, "versionid", "x-ms-range", true,
                                         "served a blob of another entity tag"};
// The emulator's published development key, the default of
// TAVRIN_AZURE_EMULATOR_KEY.
constexpr std::string_view kDefaultEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

}  // namespace

// Settings given in the URI win over the environment, and the environment over the built-in
// defaults; the on/off switches are instead combined, so either source can turn one on. No request
// is sent here, and an empty account or container is only refused later, by open().
StoreResult<AzureConfig> AzureConfig::from(const CloudStoreConfig& uri, const Env& env) {
  AzureConfig c;
  c.account = uri.bucket;
  c.container = uri.container;
  bool emulator = uri.use_emulator || env_switch(env, "AZURE_STORAGE_USE_EMULATOR");
  c.access_key = env_first(
      env, {"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY", "AZURE_STORAGE_KEY"});
  // Remembers that the key came from the environment, because access_key may later be filled with
  // the emulator's default, which does not count as a credential to protect.
  bool env_key = c.access_key.has_value();
  if (auto sas = env_first(env, {"AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_SAS_KEY"})) {
    c.sas = parse_sas_token(*sas);
  }
  c.http.store_name = std::string(kAzureStoreName);
  c.http.allow_http = uri.allow_http || env_switch(env, "AZURE_ALLOW_HTTP");
  c.http.request_timeout = uri.request_timeout;
  if (uri.retry) c.http.retry = *uri.retry;
  if (emulator) {
    c.account_in_path = true;
    c.http.allow_http = true;
    c.endpoint = uri.endpoint ? *uri.endpoint
                              : env_first(env, {"AZURITE_BLOB_STORAGE_URL"})
                                    .value_or(std::string(kAzureEmulatorAddress));
    // An explicit key or SAS token is kept for the emulator too; the default key only fills the
    // gap when there is neither.
    if (!c.access_key && c.sas.empty()) {
      auto emulator_key = env_first(env, {kEnvAzureEmulatorKey});
      env_key = emulator_key.has_value();
      c.access_key = emulator_key.value_or(std::string(kDefaultEmulatorKey));
    }
  } else {
    c.endpoint = uri.endpoint ? *uri.endpoint
                              : env_first(env, {"AZURE_STORAGE_ENDPOINT", "AZURE_ENDPOINT"})
                                    .value_or("https://" + c.account + ".blob.core.windows.net");
  }
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  // The emulator's published key is no secret; keys and SAS tokens from the
  // environment are.
  const bool env_credentials = env_key || !c.sas.empty();
  // Leaves out permission that came from the URI alone, so the check below can tell the two
  // sources apart.
  const bool env_http =
      env_switch(env, "AZURE_ALLOW_HTTP") || env_switch(env, "AZURE_STORAGE_USE_EMULATOR");
  if (c.http.allow_http) {
    TRY(check_cleartext_credentials(kAzureStoreName, c.endpoint, env_credentials, env_http,
                                    "AZURE_ALLOW_HTTP"));
  }
  return c;
}

// State and request logic that outlive a single call. The two bases are the interfaces through
// which the generic read and write helpers call back into this store. open() sets origin and
// container_path after construction, and both must be set before the first request is built.
struct AzureBlobStore::Shared final : TagConditionedWriter, ObjectRequests {
  // c has been moved from by the time http is built, so http reads cfg.http; this relies on cfg
  // being declared before http.
  explicit Shared(AzureConfig c) : cfg(std::move(c)), http(cfg.http) {}

  AzureConfig cfg;
  HttpClient http;
  std::string origin;
  std::string container_path;  // "[/<account>]/<container>"

  HttpRequest request(std::string_view method, const ObjectPath& key) const override {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    r.path = container_path + "/" + uri_encode(key.str(), true);
    return r;
  }

  // For operations on the container itself, which restype=container tells apart from operations on
  // a blob.
  HttpRequest container_request(std::string_view method) const {
    HttpRequest r;
    r.method = std::string(method);
    r.origin = origin;
    r.path = container_path;
    r.query.emplace_back("restype", "container");
    return r;
  }

  // Completes and sends a request. An account key takes precedence over a SAS token, and with
  // neither the request goes out without credentials. The request is modified in place, and a SAS
  // token is appended to its query, so build a new request for each call: sending the same one
  // twice would repeat the token's pairs.
  StoreResult<HttpResponse> send(HttpRequest& r) override {
    // Date and version come before signing because the signature covers every x-ms- header.
    r.set_header("x-ms-date", http_date(unix_seconds_now()));
    r.set_header("x-ms-version", std::string(kApiVersion));
    if (cfg.access_key) {
      auto signed_ok = azure_shared_key_sign(r, cfg.account, *cfg.access_key);
      if (!signed_ok) {
        return std::unexpected(ObjectStoreError{
            ObjectStoreErrorKind::Unauthenticated,
            cloud_text(CloudErrorText::NoCredentials, {kAzureStoreName, signed_ok.error()})});
      }
    } else if (!cfg.sas.empty()) {
      for (const auto& [k, v] : cfg.sas) {
        r.query.emplace_back(k, v);
        r.secrets.push_back(v);
      }
    }
    return http.send(r);
  }

  // Prefers the code and message of the XML body and falls back to the header for the code, which
  // matters for replies without a body, such as those to HEAD.
  ObjectStoreError error(const HttpRequest& r, const HttpResponse& resp,
                         const ObjectPath& location) override {
    std::string code, message;
    if (auto x = parse_xml(resp.body)) {
      code = x->child_text("Code");
      message = x->child_text("Message");
      // The service appends request id and time on further lines.
      if (size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    }
    if (code.empty()) {
      if (const std::string* h = resp.header("x-ms-error-code")) code = *h;
    }
    return status_error(kAzureStoreName, r, resp, location, code, message);
  }

  // Looks at the header first, so the body is parsed only when the header is absent; empty when
  // neither names a code.
  static std::string error_code(const HttpResponse& resp) {
    if (const std::string* h = resp.header("x-ms-error-code")) return *h;
    if (auto x = parse_xml(resp.body)) return x->child_text("Code");
    return {};
  }

  // The size is the caller's to supply and is not read from the response headers. A missing or
  // unreadable Last-Modified leaves the time at its fallback instead of failing the read.
  ObjectMeta meta_from(const ObjectPath& location, const HttpResponse& resp,
                       uint64_t size) const override {
    ObjectMeta m;
    m.location = location;
    m.size = size;
    if (const std::string* lm = resp.header("Last-Modified")) {
      m.last_modified_ns = parse_http_date(*lm).value_or(0);
    }
    if (const std::string* e = resp.header("ETag")) m.e_tag = quoted_e_tag(*e);
    if (const std::string* v = resp.header("x-ms-version-id")) m.version = *v;
    return m;
  }

  StoreResult<ObjectMeta> head(const ObjectPath& location, const GetOptions& o) override {
    return head_object(location, o, *this, kAzureDialect);
  }

  // Interprets the reply to both single-request puts and block list commits. Only a Create write
  // can be reported as already existing; in the other modes the same reply becomes an ordinary
  // error.
  StoreResult<PutResult> finish_put(const HttpRequest& r, const HttpResponse& resp,
                                    const ObjectPath& location, PutMode mode) {
    if (resp.status == 201 || resp.status == 200) {
      PutResult out;
      if (const std::string* e = resp.header("ETag")) out.e_tag = quoted_e_tag(*e);
      if (const std::string* v = resp.header("x-ms-version-id")) out.version = *v;
      return out;
    }
    if (mode == PutMode::Create && refused_as_existing(resp)) {
      return std::unexpected(refused_write(store_already_exists(location), resp));
    }
    return std::unexpected(error(r, resp, location));
  }

  // Whether a create-only write ("If-None-Match: *") was refused because the
  // blob exists. The service answers 409 and 412 for other reasons too (a
  // lease, an archived blob, a container being deleted): taken for an
  // existing blob, those would send a commit down another writer's path.
  static bool refused_as_existing(const HttpResponse& resp) {
    const std::string code = error_code(resp);
    // A 409 must name the code exactly: one caused by a lease, or one with no code at all, returns
    // false and surfaces as a plain error.
    if (resp.status == 409) return code == "BlobAlreadyExists";
    // The one condition sent failed: the service names it ConditionNotMet.
    if (resp.status == 412) return code.empty() || code == "ConditionNotMet";
    return false;
  }

  StoreResult<PutResult> put(const ObjectPath& location, SharedBytes payload, PutMode mode,
                             const std::optional<std::string>& if_match) override {
    HttpRequest r = request("PUT", location);
    r.body = std::move(payload);
    r.set_header("Content-Type", "application/octet-stream");
    r.set_header("x-ms-blob-type", "BlockBlob");
    r.places_object = true;
    // Must precede send(): If-Match and If-None-Match are part of the signed text.
    set_write_conditions(r, mode, if_match);
    TRY_ASSIGN(HttpResponse resp, send(r));
    return finish_put(r, resp, location, mode);
  }

  // Fetches one page of the listing; marker is the next value of the page before, or absent for
  // the first page. Malformed entries fail the whole page, so a caller does not mistake a partial
  // listing for a complete one.
  StoreResult<ListPage> list_page(const std::string& prefix, bool delimiter,
                                  const std::optional<std::string>& marker) {
    HttpRequest r = container_request("GET");
    r.query.emplace_back("comp", "list");
    r.query.emplace_back("maxresults", std::to_string(cfg.list_page_size));
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    if (delimiter) r.query.emplace_back("delimiter", "/");
    if (marker) r.query.emplace_back("marker", *marker);
    TRY_ASSIGN(HttpResponse resp, send(r));
    if (resp.status != 200) return std::unexpected(error(r, resp, ObjectPath::from_raw(prefix)));
    auto x = parse_xml(resp.body);
    if (!x) return std::unexpected(bad_response(kAzureStoreName, r, x.error()));
    ListPage page;
    const XmlElement* blobs = x->child("Blobs");
    // A reply without a Blobs element is taken as an empty page, not as an error.
    if (blobs) {
      for (const XmlElement* b : blobs->children_named("Blob")) {
        std::string name = b->child_text("Name");
        // Names are checked against the requested prefix before use, so a reply that does not
        // match the request is rejected instead of mixing in foreign objects.
        if (!listed_below(prefix, name)) {
          return std::unexpected(
              bad_response(kAzureStoreName, r, "listed blob outside the prefix"));
        }
        ObjectMeta m;
        m.location = ObjectPath::from_raw(std::move(name));
        const XmlElement* p = b->child("Properties");
        if (!p)
          return std::unexpected(
              bad_response(kAzureStoreName, r, "listed blob without properties"));
        // The size has no fallback, unlike the modification time below: a made-up 0 would pass for
        // an empty blob.
        auto size = parse_decimal(p->child_text("Content-Length"));
        if (!size)
          return std::unexpected(
              bad_response(kAzureStoreName, r, "listed blob without a valid Content-Length"));
        m.size = *size;
        m.last_modified_ns = parse_http_date(p->child_text("Last-Modified")).value_or(0);
        std::string tag = p->child_text("Etag");
        if (!tag.empty()) m.e_tag = quoted_e_tag(std::move(tag));
        std::string version = b->child_text("VersionId");
        if (!version.empty()) m.version = std::move(version);
        page.objects.push_back(std::move(m));
      }
      // With a delimiter the service folds deeper names into these entries: blobs a/x and a/y
      // listed from the root come back as the one prefix a/.
      for (const XmlElement* bp : blobs->children_named("BlobPrefix")) {
        std::string name = bp->child_text("Name");
        if (!listed_below(prefix, name)) {
          return std::unexpected(
              bad_response(kAzureStoreName, r, "listed common prefix outside the prefix"));
        }
        page.prefixes.push_back(listed_prefix(std::move(name)));
      }
    }
    std::string next = x->child_text("NextMarker");
    // An empty marker means this was the last page, and next then stays unset.
    if (!next.empty()) page.next = std::move(next);
    return page;
  }

  // Binds the delimiter choice and leaves following the markers to list_all_pages.
  StoreResult<ListResult> list_all(const ObjectPath& prefix, bool delimiter) {
    return list_all_pages(kAzureStoreName, prefix,
                          [&](const std::string& p, const std::optional<std::string>& t) {
                            return list_page(p, delimiter, t);
                          });
  }
};

namespace {

// An upload in progress. Each part is staged as an uncommitted block under an id derived from its
// number, parts_ keeps the ids the service has accepted, and complete() commits them as one blob.
// Until that commit, readers see whatever was at the location before.
class AzureMultipartUpload final : public MultipartUpload {
 public:
  // Twelve random bytes make 24 hex digits that set this upload's block ids apart from those of
  // another upload to the same blob.
  AzureMultipartUpload(std::shared_ptr<AzureBlobStore::Shared> store, ObjectPath location)
      : store_(std::move(store)),
        location_(std::move(location)),
        upload_id_(hex_encode(random_bytes(12))) {}

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    // Both checks run before the transfer, so a bad number or a closed upload costs no request.
    TRY(check_part_number(part_number, kMaxBlocks));
    TRY(parts_.check_open());
    std::string id = block_id(part_number);
    HttpRequest r = store_->request("PUT", location_);
    r.query.emplace_back("comp", "block");
    r.query.emplace_back("blockid", id);
    r.body = std::move(data);
    r.set_header("Content-Type", "application/octet-stream");
    TRY_ASSIGN(HttpResponse resp, store_->send(r));
    if (resp.status != 201 && resp.status != 200)
      return std::unexpected(store_->error(r, resp, location_));
    // Recorded only after the service has accepted the block, so complete() does not list one
    // whose transfer failed.
    return parts_.record(part_number, std::move(id));
  }

  // Commits the recorded blocks. The write conditions are attached to this request and not to the
  // parts, so a Create upload learns that the blob exists only here, after its data has been sent.
  StoreResult<PutResult> complete(PutMode mode) override {
    TRY_ASSIGN(const auto parts, parts_.for_complete(mode));
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The blob's content follows the order of this list. The ids need no XML escaping, since
    // base64 uses only letters, digits, '+', '/' and '='.
    for (const auto& [n, id] : parts) xml += "<Latest>" + id + "</Latest>";
    xml += "</BlockList>";
    HttpRequest r = store_->request("PUT", location_);
    r.query.emplace_back("comp", "blocklist");
    r.body = SharedBytes::copy_of(xml);
    r.set_header("Content-Type", "application/xml");
    r.places_object = true;
    set_write_conditions(r, mode, std::nullopt);
    TRY_ASSIGN(HttpResponse resp, store_->send(r));
    TRY_ASSIGN(PutResult out, store_->finish_put(r, resp, location_, mode));
    // Reached only on success: the macros above return early on an error, leaving parts_
    // unfinished by this call.
    parts_.finish();
    return out;
  }

  StoreResult<void> abort() override {
    // Staged blocks cannot be deleted on their own; the service drops them.
    parts_.finish();
    return {};
  }

 private:
  // Every block id of a blob must have the same length.
  std::string block_id(uint32_t part) const {
    // Part 7 becomes 000007, so the raw id is 24 + 1 + 6 = 31 bytes and its base64 form 44
    // characters. The min keeps the subtraction from wrapping if a number ever had more than six
    // digits.
    std::string n = std::to_string(part);
    return base64_encode(upload_id_ + "-" + std::string(6 - std::min<size_t>(6, n.size()), '0') +
                         n);
  }

  // Shared ownership lets an upload go on after the store object that started it is gone.
  std::shared_ptr<AzureBlobStore::Shared> store_;
  ObjectPath location_;
  std::string upload_id_;
  StagedParts parts_;
};

}  // namespace

AzureBlobStore::AzureBlobStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Validates the configuration and builds the store without contacting the service, so a missing
// container or a wrong but well-formed key shows up only with the first request.
StoreResult<std::shared_ptr<AzureBlobStore>> AzureBlobStore::open(AzureConfig config) {
  if (config.account.empty() || config.container.empty()) {
    return std::unexpected(
        store_generic(kAzureStoreName, "an account and a container are required"));
  }
  TRY_ASSIGN(Endpoint endpoint,
             parse_endpoint(kAzureStoreName, config.endpoint, config.http.allow_http));
  // Decoded here only as a test, so that a malformed key fails at opening instead of at each
  // request; signing decodes it again.
  if (config.access_key && !base64_decode(*config.access_key)) {
    return std::unexpected(ObjectStoreError{
        ObjectStoreErrorKind::Unauthenticated,
        cloud_text(CloudErrorText::NoCredentials,
                   {kAzureStoreName, "the storage account key is not valid base64"})});
  }
  std::string path = std::move(endpoint.path);
  // With an empty endpoint path, account acct and container data, the result is /acct/data when
  // the account goes in the path and /data otherwise.
  if (config.account_in_path) path += "/" + uri_encode(config.account);
  path += "/" + uri_encode(config.container);
  if (config.list_page_size == 0) config.list_page_size = 5000;
  // config is moved from here, so the path and the page size have to be settled above.
  auto shared = std::make_shared<Shared>(std::move(config));
  shared->origin = std::move(endpoint.origin);
  shared->container_path = std::move(path);
  return std::shared_ptr<AzureBlobStore>(new AzureBlobStore(std::move(shared)));
}

std::string AzureBlobStore::display() const {
  return "MicrosoftAzure(" + shared_->cfg.account + "/" + shared_->cfg.container + ")";
}

StoreResult<GetResult> AzureBlobStore::get_opts(const ObjectPath& location, const GetOptions& o) {
  return ranged_get(location, o, *shared_, kAzureDialect);
}

// Shared serves as the writer here: its put() sends the payload and finish_put() sorts out the
// reply.
StoreResult<PutResult> AzureBlobStore::put_opts(const ObjectPath& location, SharedBytes payload,
                                                const PutOptions& options) {
  return tag_conditioned_put(location, std::move(payload), options, *shared_);
}

StoreResult<std::unique_ptr<MultipartUpload>> AzureBlobStore::put_multipart(
    const ObjectPath& location) {
  // Refused at once, since no request is sent until the first part and the mistake would otherwise
  // surface late.
  if (location.empty()) return std::unexpected(store_invalid_path("", "empty location"));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<AzureMultipartUpload>(shared_, location));
}

StoreResult<void> AzureBlobStore::remove(const ObjectPath& location) {
  Shared& s = *shared_;
  HttpRequest r = s.request("DELETE", location);
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  // A blob that is already gone counts as removed, so repeating a removal succeeds.
  if (resp.status == 202 || resp.status == 200 || resp.status == 204 || resp.status == 404)
    return {};
  return std::unexpected(s.error(r, resp, location));
}

// Without a delimiter the listing descends through all levels below the prefix, and the common
// prefixes are not needed.
StoreResult<std::vector<ObjectMeta>> AzureBlobStore::list(const ObjectPath& prefix) {
  TRY_ASSIGN(ListResult all, shared_->list_all(prefix, false));
  return std::move(all.objects);
}

StoreResult<ListResult> AzureBlobStore::list_with_delimiter(const ObjectPath& prefix) {
  return shared_->list_all(prefix, true);
}

// Succeeds as well when the container exists already. Another 409, such as for a container still
// being deleted, is returned as an error because the container cannot be used yet.
StoreResult<void> AzureBlobStore::create_container() {
  Shared& s = *shared_;
  HttpRequest r = s.container_request("PUT");
  TRY_ASSIGN(HttpResponse resp, s.send(r));
  if (resp.status == 201 ||
      (resp.status == 409 && Shared::error_code(resp) == "ContainerAlreadyExists")) {
    return {};
  }
  return std::unexpected(s.error(r, resp, ObjectPath()));
}

}  // namespace tavrin
