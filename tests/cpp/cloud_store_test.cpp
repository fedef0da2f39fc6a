// Cloud back ends beyond the shared contract: configuration from the URI and
// the services' variables, the emulator key setting, credentials kept out of
// every text, answers that disagree with the request (partial bodies,
// listings that page in circles or name keys outside the prefix), what a
// failed put says of its key, and large spooled uploads (multipart, 5 MiB
// parts) on the emulators.
#include "storage/object_store/cloud/cloud_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/text_format.h"
#include "storage/object_store/cloud/azure_store.h"
#include "storage/object_store/cloud/cloud_common.h"
#include "storage/object_store/cloud/gcs_store.h"
#include "storage/object_store/cloud/s3_store.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/spooled_object.h"
#include "support/cloud_emulators.h"
#include "support/scratch_dir.h"
#include "support/tiny_http_server.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TinyHttpServer;
using testing::within;

// Enough of the emulator's published key to recognise it; the emulator test compares with
// starts_with, not for equality.
constexpr std::string_view kWellKnownKeyStart = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6I";

// Builds what a parsed URI would supply. For Azure the bucket argument carries the account name
// and the container goes in separately; the other services leave the container empty.
CloudStoreConfig uri_config(CloudScheme scheme, std::string bucket, std::string container = "") {
  CloudStoreConfig c;
  c.scheme = scheme;
  c.bucket = std::move(bucket);
  c.container = std::move(container);
  return c;
}

TEST(CloudConfig, s3_uri_values_win_over_the_environment) {
  // The environment is passed in as a map, so these tests neither read nor change the variables of
  // the process.
  MapEnv env{{"AWS_REGION", "eu-west-1"},
             {"AWS_ENDPOINT_URL", "http://10.9.9.9:1"},
             {"AWS_ACCESS_KEY_ID", "AKID"},
             {"AWS_SECRET_ACCESS_KEY", "SECRET"},
             {"AWS_SESSION_TOKEN", "TOKEN"}};
  CloudStoreConfig uri = uri_config(CloudScheme::S3, "bk");
  auto from_env = S3Config::from(uri, env);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->region, "eu-west-1");
  EXPECT_EQ(from_env->endpoint, "http://10.9.9.9:1");
  // A custom endpoint switches to path-style addressing, with the bucket in the path. Without one,
  // as in the last block of this test, the bucket becomes part of the host name.
  EXPECT_FALSE(from_env->virtual_hosted);
  ASSERT_TRUE(from_env->credentials);
  EXPECT_EQ(from_env->credentials->session_token, "TOKEN");
  // The configuration is built even though the endpoint is plain http and the switch is off. The
  // switch travels along, and make_cloud_store turns such an endpoint down when the store is made.
  EXPECT_FALSE(from_env->http.allow_http);

  uri.region = "us-west-2";
  uri.endpoint = "http://127.0.0.1:2";
  uri.allow_http = true;
  uri.request_timeout = std::chrono::milliseconds(250);
  auto from_uri = S3Config::from(uri, env);
  ASSERT_TRUE(from_uri);
  EXPECT_EQ(from_uri->region, "us-west-2");
  EXPECT_EQ(from_uri->endpoint, "http://127.0.0.1:2");
  EXPECT_TRUE(from_uri->http.allow_http);
  EXPECT_EQ(from_uri->http.request_timeout, std::chrono::milliseconds(250));

  // With neither URI settings nor variables the region falls back to us-east-1 and the requests go
  // unsigned.
  auto aws = S3Config::from(uri_config(CloudScheme::S3, "bk"), MapEnv{});
  ASSERT_TRUE(aws);
  EXPECT_TRUE(aws->virtual_hosted);
  EXPECT_FALSE(aws->credentials);
  EXPECT_EQ(aws->region, "us-east-1");
}

// A secret without its key id must be an error: continuing without credentials would turn a typing
// mistake into anonymous access. The error must not quote the half that was given.
TEST(CloudConfig, half_of_an_aws_key_pair_is_refused) {
  auto r = S3Config::from(uri_config(CloudScheme::S3, "bk"),
                          MapEnv{{"AWS_SECRET_ACCESS_KEY", "KEYVALUE123"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Unauthenticated);
  EXPECT_EQ(r.error().message.find("KEYVALUE123"), std::string::npos);
}

// Configurations (unsigned, no retries) of each service at `origin`, and
// stores against a scripted server.
S3Config s3_config(const std::string& origin) {
  S3Config c;
  c.bucket = "bk";
  c.endpoint = origin;
  c.http.allow_http = true;
  // Without retries one call makes one attempt per request, which keeps the request counts below
  // exact and lets scripted failures surface at once.
  c.http.retry.max_retries = 0;
  return c;
}
AzureConfig azure_config(const std::string& origin) {
  AzureConfig c;
  c.account = "acct";
  c.container = "cont";
  c.endpoint = origin;
  // The scripted server has one host for everything, so the account has to be named in the path
  // instead of the host name.
  c.account_in_path = true;
  c.http.allow_http = true;
  c.http.retry.max_retries = 0;
  return c;
}
GcsConfig gcs_config(const std::string& origin) {
  GcsConfig c;
  c.bucket = "bk";
  c.endpoint = origin;
  c.http.allow_http = true;
  c.http.retry.max_retries = 0;
  return c;
}

ObjectStoreHandle s3_against(const TinyHttpServer& server) {
  return *S3ObjectStore::open(s3_config(server.origin()));
}
ObjectStoreHandle azure_against(const TinyHttpServer& server) {
  return *AzureBlobStore::open(azure_config(server.origin()));
}
ObjectStoreHandle gcs_against(const TinyHttpServer& server) {
  return *GcsObjectStore::open(gcs_config(server.origin()));
}

// How each service pages a listing, for scripted listings.
struct ListDialect {
  // The tests loop over a table of these, so one scripted scenario runs against the three
  // services. The function pointers open a store on a given server and write a page in that
  // service's format.
  const char* name;
  std::string_view store;
  ObjectStoreHandle (*open)(const TinyHttpServer&);
  std::string token_query;  // "name=" of the page token in the request
  // A page naming `keys` and `prefixes` (as the service spells them) and the
  // next page's token ("" for the last page).
  std::string (*page)(const std::vector<std::string>& keys,
                      const std::vector<std::string>& prefixes, const std::string& next);
};

// Names are put into the markup as they are, without escaping, so scripted keys must not hold
// characters special to XML. The truncation flag and the token have to agree: a token is written
// exactly when the page claims to be truncated.
std::string s3_page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                    const std::string& next) {
  std::string x = "<ListBucketResult><IsTruncated>" + std::string(next.empty() ? "false" : "true") +
                  "</IsTruncated>";
  if (!next.empty()) x += "<NextContinuationToken>" + next + "</NextContinuationToken>";
  for (const auto& k : keys) x += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
  for (const auto& p : prefixes) x += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return x + "</ListBucketResult>";
}

// The NextMarker element is written on the last page too, where it is empty, so the reader has to
// take an empty marker as the end and not as a token.
std::string azure_page(const std::vector<std::string>& keys,
                       const std::vector<std::string>& prefixes, const std::string& next) {
  std::string x = "<EnumerationResults><Blobs>";
  for (const auto& k : keys) {
    x += "<Blob><Name>" + k +
         "</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>";
  }
  for (const auto& p : prefixes) x += "<BlobPrefix><Name>" + p + "</Name></BlobPrefix>";
  return x + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

// The token field is left out on the last page. Commas are placed by index, so an empty list stays
// valid JSON, and as with the XML pages names go in unescaped.
std::string gcs_page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                     const std::string& next) {
  std::string j = R"({"kind":"storage#objects","items":[)";
  for (size_t i = 0; i < keys.size(); ++i) {
    j += (i ? "," : "") + std::string(R"({"name":")") + keys[i] +
         R"(","size":"1","generation":"1"})";
  }
  j += R"(],"prefixes":[)";
  for (size_t i = 0; i < prefixes.size(); ++i) j += (i ? ",\"" : "\"") + prefixes[i] + "\"";
  j += "]";
  if (!next.empty()) j += R"(,"nextPageToken":")" + next + "\"";
  return j + "}";
}

const ListDialect kListDialects[] = {
    {"s3", kS3StoreName, s3_against, "continuation-token=", s3_page},
    {"azure", kAzureStoreName, azure_against, "marker=", azure_page},
    {"gcs", kGcsStoreName, gcs_against, "pageToken=", gcs_page},
};

TEST(CloudListing, a_page_token_handed_out_again_fails_the_listing) {
  // The tokens run first -> A -> B -> A: a circle that a check of the last
  // token alone would not see.
  for (const ListDialect& d : kListDialects) {
    SCOPED_TRACE(d.name);
    TinyHttpServer server([&](const SeenRequest& r) {
      // A request without a token gets A, a request with A gets B, and a request with B gets A
      // again, since the test is only for A.
      bool after_a = r.query().find(d.token_query + "A") != std::string::npos;
      return Reply{200, {}, d.page({"p/k"}, {}, after_a ? "B" : "A")};
    });
    auto store = d.open(server);
    // A listing that follows the circle would never return, so it runs under a limit. An empty
    // outer result means that the limit passed; the inner one is the listing's own outcome.
    auto r = within(std::chrono::seconds(10), server,
                    [&] { return store->list(ObjectPath::from_text("p")); });
    if (!r) {
      ADD_FAILURE() << "the listing did not end";
      continue;
    }
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, cloud_text(CloudErrorText::RepeatedPageToken, {d.store, "p"}));
    // First page, page A, page B: the repeated token is seen in the third answer and no fourth
    // request is sent.
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(CloudListing, keys_and_prefixes_must_lie_below_the_listed_prefix) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    const char* refusal;  // "" when the page is fine
  };
  // Dots are refused only as whole path segments. The names "b.c" and "..d" in the first case are
  // ordinary and must pass, while "." and ".." as segments could make a key mean another place
  // than its text says.
  const Case cases[] = {
      {"below", {"p/a", "p/b.c/..d"}, {"p/d/"}, ""},
      {"key climbing out", {"p/../../x"}, {}, "outside the prefix"},
      {"key with a dot segment", {"p/./a"}, {}, "outside the prefix"},
      {"prefix elsewhere", {}, {"q/"}, "listed common prefix outside the prefix"},
      {"prefix climbing out", {}, {"p/../"}, "listed common prefix outside the prefix"},
  };
  for (const ListDialect& d : kListDialects) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.name);
      TinyHttpServer server([&](const SeenRequest&) {
        // The page has no next token, so a single answer decides the outcome of the case.
        return Reply{200, {}, d.page(c.keys, c.prefixes, "")};
      });
      // The delimited listing is used because it returns common prefixes as well as objects, and
      // both need the check.
      auto r = d.open(server)->list_with_delimiter(ObjectPath::from_text("p"));
      if (*c.refusal == '\0') {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->objects.size(), c.keys.size());
        EXPECT_EQ(r->common_prefixes.size(), c.prefixes.size());
        continue;
      }
      if (r) {
        ADD_FAILURE() << "taken: " << r->objects.size() << " objects, " << r->common_prefixes.size()
                      << " prefixes";
        continue;
      }
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
    }
  }
}

TEST(CloudStore, partial_answers_to_a_get_are_refused) {
  // A 100-byte object whose service serves the range the case scripts,
  // whatever was asked.
  struct Case {
    const char* name;
    std::optional<ByteRange> asked;
    ByteRange served;
    bool accepted;
  };
  // A shortfall is acceptable only when the object itself ends there: 90 to 200 of a 100-byte
  // object may come back as 90 to 100, but 0 to 50 may not come back as 0 to 5.
  const Case cases[] = {
      {"whole object asked, a piece served", std::nullopt, {0, 5}, false},
      {"range served short", ByteRange{0, 50}, {0, 5}, false},
      {"range served in full", ByteRange{10, 15}, {10, 15}, true},
      {"range cut by the object's end", ByteRange{90, 200}, {90, 100}, true},
  };
  std::string object;
  for (int i = 0; i < 100; ++i) object.push_back(static_cast<char>('a' + i % 26));
  // The server's handler reads the case through this pointer, so it must be set before a request
  // is made; the loop below does that ahead of each get.
  const Case* current = nullptr;
  TinyHttpServer server([&](const SeenRequest& r) {
    // The GCS store asks for the object's metadata besides its content. That request has no
    // alt=media and gets JSON; anything else falls through to the scripted range.
    if (r.path() == "/storage/v1/b/bk/o/k" && r.query().find("alt=media") == std::string::npos) {
      return Reply{200, {}, R"({"name":"k","size":"100","generation":"7","etag":"e"})"};
    }
    const ByteRange& s = current->served;
    // Byte ranges here exclude their end, while Content-Range names the last byte, hence the
    // subtraction: {0, 5} is announced as bytes 0-4/100.
    return Reply{206,
                 {{"Content-Range", fill("bytes {}-{}/100", {dec(s.start), dec(s.end - 1)})}},
                 object.substr(s.start, s.length())};
  });
  const std::pair<const char*, ObjectStoreHandle> stores[] = {
      {"s3", s3_against(server)}, {"azure", azure_against(server)}, {"gcs", gcs_against(server)}};
  for (const auto& [name, store] : stores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      current = &c;
      GetOptions o;
      o.range = c.asked;
      auto r = store->get_opts(ObjectPath::from_text("k"), o);
      if (!c.accepted) {
        // A wrongly accepted answer is recorded without leaving the test, so the remaining stores
        // and cases still run.
        if (r) {
          ADD_FAILURE() << r->bytes.size() << " bytes taken for a full answer";
          continue;
        }
        EXPECT_NE(r.error().message.find("served range differs from the asked range"),
                  std::string::npos)
            << r.error().message;
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->range, c.served);
      // The bytes are compared too, since a correct range could still come with content from
      // another offset.
      EXPECT_EQ(r->bytes.view(), object.substr(c.served.start, c.served.length()));
    }
  }
}

TEST(CloudConfig, plain_http_endpoints_need_allow_http) {
  CloudStoreConfig uri = uri_config(CloudScheme::S3, "bk");
  uri.endpoint = "http://127.0.0.1:9";
  auto r = make_cloud_store(uri, MapEnv{});
  ASSERT_FALSE(r);
  // The message has to name the setting, so that a user with a plain http endpoint learns what to
  // switch on.
  EXPECT_NE(r.error().message.find("allow_http"), std::string::npos);
  uri.allow_http = true;
  EXPECT_TRUE(make_cloud_store(uri, MapEnv{}));
  CloudStoreConfig az = uri_config(CloudScheme::Azure, "acct", "cont");
  az.endpoint = "http://127.0.0.1:9";
  EXPECT_FALSE(make_cloud_store(az, MapEnv{}));
}

// Credentials from the environment go over plain http only to loopback
// hosts, unless the environment (not the URI) turned plain http on.
TEST(CloudConfig, environment_credentials_stay_off_plain_http_to_hosts_the_uri_names) {
  const MapEnv creds{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "SECRET"}};
  // Same credentials, but here the environment itself permits plain http. Whoever supplied the
  // keys also made that choice, which the URI alone cannot do for them.
  MapEnv creds_http = creds;
  creds_http.set("AWS_ALLOW_HTTP", "true");
  struct Case {
    std::string endpoint;
    const MapEnv* env;
    bool ok;
  };
  const MapEnv none;
  // Two hosts only look like loopback: one has a loopback address as the start of a longer domain
  // name, the other has it before an @ sign, where it is user information and the real host
  // follows. The scheme is matched without regard to case, so HTTP must not slip past the rule.
  // With no credentials in the environment there is nothing to protect and the same endpoint is
  // accepted.
  const Case cases[] = {
      {"http://10.0.0.5:9000", &creds, false},
      {"http://127.0.0.1.example.com:9000", &creds, false},
      {"http://127.0.0.1@example.com", &creds, false},
      {"HTTP://10.0.0.5:9000", &creds, false},
      {"Http://10.0.0.5:9000/base", &creds, false},
      {"HTTPS://10.0.0.5:9000", &creds, true},
      {"http://10.0.0.5:9000", &creds_http, true},
      {"http://10.0.0.5:9000", &none, true},
      {"https://10.0.0.5:9000", &creds, true},
      {"http://127.0.0.1:9000", &creds, true},
      {"http://127.9.8.7", &creds, true},
      {"http://LOCALHOST:9000/base", &creds, true},
      {"http://[::1]:9000", &creds, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    CloudStoreConfig uri = uri_config(CloudScheme::S3, "bk");
    uri.endpoint = c.endpoint;
    // Plain http is switched on by the URI in every case, so a refusal here comes from the rule on
    // credentials and not from the general ban on plain http.
    uri.allow_http = true;
    auto r = S3Config::from(uri, *c.env);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // The refusal explains the reason and names the variable that lifts it, without quoting the
      // secret.
      EXPECT_NE(r.error().message.find("clear text"), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find("AWS_ALLOW_HTTP"), std::string::npos);
      EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos);
    }
  }
  // Azure: the emulator switch in the URI allows plain http, but a key from
  // the environment still goes only to a loopback emulator.
  CloudStoreConfig az = uri_config(CloudScheme::Azure, "acct", "cont");
  az.use_emulator = true;
  az.endpoint = "http://10.0.0.5:10000";
  EXPECT_FALSE(AzureConfig::from(az, MapEnv{{"AZURE_STORAGE_ACCOUNT_KEY", "b3du"}}));
  EXPECT_FALSE(AzureConfig::from(az, MapEnv{{"AZURE_STORAGE_SAS_TOKEN", "sv=1&sig=x"}}));
  // The upper-case scheme is repeated for Azure, since an address check that compares the scheme
  // literally would treat it as something other than http.
  az.endpoint = "HTTP://10.0.0.5:10000";
  EXPECT_FALSE(AzureConfig::from(az, MapEnv{{"AZURE_STORAGE_ACCOUNT_KEY", "b3du"}}));
  az.endpoint = "http://10.0.0.5:10000";
  EXPECT_TRUE(AzureConfig::from(az, MapEnv{}));  // the published emulator key
  // Now the emulator switch comes from the environment as well, the same source as the key, so the
  // key may go to a host that is not loopback.
  EXPECT_TRUE(AzureConfig::from(
      az, MapEnv{{"AZURE_STORAGE_ACCOUNT_KEY", "b3du"}, {"AZURE_STORAGE_USE_EMULATOR", "1"}}));
  az.endpoint = "http://127.0.0.1:10000";
  EXPECT_TRUE(AzureConfig::from(az, MapEnv{{"AZURE_STORAGE_ACCOUNT_KEY", "b3du"}}));
}

TEST(CloudConfig, endpoints_split_into_origin_and_path_without_trailing_slashes) {
  struct Case {
    std::string_view url;
    bool allow_http;
    std::optional<Endpoint> want;  // absent: a BadSetting "endpoint" error
  };
  // The scheme is lowered while host and path keep their case, because paths are case sensitive.
  // Trailing slashes go, so "/base//" becomes "/base" and a lone "/" becomes an empty path, and a
  // key can be appended after exactly one slash.
  const Case cases[] = {
      {"https://h.example", false, Endpoint{"https://h.example", ""}},
      {"https://h.example/", false, Endpoint{"https://h.example", ""}},
      {"https://h.example:8443/base//", false, Endpoint{"https://h.example:8443", "/base"}},
      {"http://127.0.0.1:9/a/b", true, Endpoint{"http://127.0.0.1:9", "/a/b"}},
      {"http://127.0.0.1:9", false, std::nullopt},
      {"HTTP://127.0.0.1:9", false, std::nullopt},
      {"hTtP://127.0.0.1:9/A", true, Endpoint{"http://127.0.0.1:9", "/A"}},
      {"HTTPS://H.example/B", false, Endpoint{"https://H.example", "/B"}},
      {"no-scheme.example", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_endpoint("S3", c.url, c.allow_http);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Generic);
      // Position 0 means that the text starts with this prefix, which also carries the service
      // name passed as the first argument.
      EXPECT_EQ(r.error().message.find("Generic S3 error: invalid setting endpoint: "), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->origin, c.want->origin);
    EXPECT_EQ(r->path, c.want->path);
  }
}

TEST(CloudConfig, azure_emulator_key_is_a_setting_with_the_published_default) {
  CloudStoreConfig uri = uri_config(CloudScheme::Azure, "devstoreaccount1", "cont");
  uri.use_emulator = true;
  auto d = AzureConfig::from(uri, MapEnv{});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->access_key);
  EXPECT_TRUE(d->access_key->starts_with(kWellKnownKeyStart));
  EXPECT_EQ(d->endpoint, kAzureEmulatorAddress);
  EXPECT_TRUE(d->account_in_path);
  EXPECT_TRUE(d->http.allow_http);

  // Two variables at once: another emulator key and another emulator address, whose trailing slash
  // is removed like that of any endpoint.
  auto custom =
      AzureConfig::from(uri, MapEnv{{std::string(kEnvAzureEmulatorKey), "b3RoZXIta2V5"},
                                    {"AZURITE_BLOB_STORAGE_URL", "http://127.0.0.1:7777/"}});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->access_key, "b3RoZXIta2V5");
  EXPECT_EQ(custom->endpoint, "http://127.0.0.1:7777");

  // The account's own key wins over the emulator setting; without the
  // emulator no key is made up.
  auto own = AzureConfig::from(uri, MapEnv{{"AZURE_STORAGE_ACCOUNT_KEY", "b3du"}});
  EXPECT_EQ(own->access_key, "b3du");
  auto real = AzureConfig::from(uri_config(CloudScheme::Azure, "acct", "cont"), MapEnv{});
  // For a real account no key turns up by itself. The emulator's default key must stay with the
  // emulator, or requests to the real service would be signed with a key that cannot match.
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->access_key);
  EXPECT_EQ(real->endpoint, "https://acct.blob.core.windows.net");
  EXPECT_FALSE(real->account_in_path);

  // Neither the display nor an error of a store quotes the key.
  auto store = make_cloud_store(uri, MapEnv{});
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->display(), "MicrosoftAzure(devstoreaccount1/cont)");
  // A percent sign is not part of the base64 alphabet, so this key cannot be decoded and the store
  // is not made. The error has to say so without repeating the value.
  auto bad = make_cloud_store(uri, MapEnv{{std::string(kEnvAzureEmulatorKey), "%%%SECRETKEY%%%"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("SECRETKEY"), std::string::npos);
}

TEST(CloudConfig, gcs_emulator_host_and_key_files) {
  testing::ScratchDir dir;
  auto g = GcsConfig::from(uri_config(CloudScheme::Gcs, "bk"),
                           MapEnv{{"STORAGE_EMULATOR_HOST", "127.0.0.1:4443"}});
  ASSERT_TRUE(g);
  // The variable holds host and port without a scheme; http is put in front and plain http is
  // allowed along with it, as the variable by itself means an emulator.
  EXPECT_EQ(g->endpoint, "http://127.0.0.1:4443");
  EXPECT_TRUE(g->http.allow_http);
  EXPECT_FALSE(g->service_account);

  std::string path = (dir.path() / "key.json").string();
  {
    // The inner block closes the stream, which writes the file out before the configuration reads
    // it.
    std::ofstream out(path);
    out << R"({"type":"authorized_user","refresh_token":"SECRETREFRESH"})";
  }
  CloudStoreConfig uri = uri_config(CloudScheme::Gcs, "bk");
  uri.service_account = path;
  // The file is readable JSON but of a credential type that is not a service account. The refresh
  // token inside must not reach the error.
  auto wrong = GcsConfig::from(uri, MapEnv{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ObjectStoreErrorKind::Unauthenticated);
  EXPECT_EQ(wrong.error().message.find("SECRETREFRESH"), std::string::npos);
  // A path that leads nowhere has to fail here instead of falling back to unsigned requests.
  auto missing = GcsConfig::from(uri_config(CloudScheme::Gcs, "bk"),
                                 MapEnv{{"GOOGLE_APPLICATION_CREDENTIALS", path + ".absent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ObjectStoreErrorKind::Unauthenticated);
}

TEST(CloudListing, pages_are_joined_in_order_and_a_failing_page_fails_the_listing) {
  // Logs one entry per page request, the key prefix and the token, with "-" for the first page. It
  // shows both the order of the calls and that no page is asked for twice.
  std::vector<std::string> asked;
  // Scripts three pages: the first gives an object, a common prefix and token t1, t1 leads to t2,
  // and t2 has no successor. Each object is named after its token, which makes the joined order
  // visible.
  auto pages = [&](const std::string& key_prefix,
                   const std::optional<std::string>& token) -> StoreResult<ListPage> {
    asked.push_back(key_prefix + "|" + token.value_or("-"));
    ListPage p;
    ObjectMeta m;
    m.location = ObjectPath::from_text("a/" + token.value_or("first"));
    m.size = 1;
    p.objects.push_back(std::move(m));
    if (!token) {
      p.prefixes.push_back(ObjectPath::from_text("a/d"));
      p.next = "t1";
    } else if (*token == "t1") {
      p.next = "t2";
    } else if (*token == "bad") {
      return std::unexpected(ObjectStoreError{ObjectStoreErrorKind::Generic, "page failed"});
    }
    return p;
  };
  // The path "a" reaches the callback as "a/", so that a sibling such as "ab" would not match,
  // whereas the root below arrives as an empty prefix with no slash.
  auto all = list_all_pages("Test", ObjectPath::from_text("a"), pages);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(asked, (std::vector<std::string>{"a/|-", "a/|t1", "a/|t2"}));
  ASSERT_EQ(all->objects.size(), 3u);
  EXPECT_EQ(all->objects[0].location.str(), "a/first");
  EXPECT_EQ(all->objects[2].location.str(), "a/t2");
  ASSERT_EQ(all->common_prefixes.size(), 1u);
  EXPECT_EQ(all->common_prefixes[0].str(), "a/d");

  asked.clear();
  // Replaces any token with "bad", so the first page succeeds and the second fails. The error has
  // to come back as it is and the objects of the first page must not be returned as a shorter
  // listing.
  auto root = list_all_pages(
      "Test", ObjectPath(),
      [&](const std::string& key_prefix, const std::optional<std::string>& token) {
        return token ? pages(key_prefix, std::string("bad")) : pages(key_prefix, std::nullopt);
      });
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "page failed");
  EXPECT_EQ(asked, (std::vector<std::string>{"|-", "|bad"}));
}

TEST(CloudStore, ranged_answers_that_disagree_with_the_request_are_refused) {
  // A server that ignores where the range starts.
  TinyHttpServer server([](const SeenRequest& r) {
    if (r.method == "HEAD") return Reply{200, {{"Content-Length", "10"}}, ""};
    return Reply{206, {{"Content-Range", "bytes 0-2/10"}, {"ETag", "\"e\""}}, "abc"};
  });
  S3Config c;
  c.bucket = "bk";
  c.endpoint = server.origin();
  c.http.allow_http = true;
  auto store = S3ObjectStore::open(c);
  ASSERT_TRUE(store);
  auto r = (*store)->get_range(ObjectPath::from_text("k"), {4, 7});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("served range differs from the asked range"), std::string::npos)
      << r.error().message;
  // The asked range 4 to 7 excludes its end and the header includes it, so the last byte named is
  // 6.
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=4-6");
}

TEST(CloudStore, ranged_gets_speak_each_services_dialect_and_cut_whole_answers) {
  // A server that ignores Range and If-Match and always sends the whole
  // object; the range asked reaches past its end, so the answer fits.
  TinyHttpServer server([](const SeenRequest&) {
    return Reply{
        200, {{"ETag", "\"e\""}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "0123456789"};
  });
  struct Dialect {
    const char* name;
    ObjectStoreHandle store;
    std::string range_header;
    std::string version_query;
    std::string other_tag_text;
  };
  // The two services differ in the name of the range header, in the case of the version parameter
  // and in the wording of the refusal.
  const Dialect dialects[] = {
      {"s3", s3_against(server), "Range", "versionId=v1", "served an object of another entity tag"},
      {"azure", azure_against(server), "x-ms-range", "versionid=v1",
       "served a blob of another entity tag"},
  };
  for (const Dialect& d : dialects) {
    SCOPED_TRACE(d.name);
    // Both stores share one server and its log, so the requests of this round are found by
    // counting from here.
    const size_t seen = server.requests().size();
    GetOptions o;
    o.range = ByteRange{2, 20};
    o.version = "v1";
    o.if_match = "\"e\"";
    auto r = d.store->get_opts(ObjectPath::from_text("k"), o);
    ASSERT_TRUE(r) << r.error().message;
    // A 200 answer brings the object from its start, so the store has to cut it: from byte 2 to
    // the end at 10, although 20 was asked. Handing out the whole body would shift the caller's
    // offsets by two.
    EXPECT_EQ(r->bytes.view(), "23456789");
    EXPECT_EQ(r->range.start, 2u);
    EXPECT_EQ(r->range.end, 10u);
    EXPECT_EQ(r->meta.e_tag, "\"e\"");
    ASSERT_EQ(server.requests().size(), seen + 1);
    const SeenRequest get = server.requests()[seen];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.header(d.range_header), "bytes=2-19");
    EXPECT_EQ(get.header("If-Match"), "\"e\"");
    EXPECT_NE(get.query().find(d.version_query), std::string::npos) << get.query();

    // The server goes on answering with the tag "e", so it is the store that must notice the
    // mismatch. A service that ignores If-Match would otherwise pass off another version of the
    // object.
    o.if_match = "\"other\"";
    auto other = d.store->get_opts(ObjectPath::from_text("k"), o);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find(d.other_tag_text), std::string::npos)
        << other.error().message;
  }
}

TEST(CloudStore, a_get_under_if_match_answered_without_an_entity_tag_is_refused) {
  // A service that ignores If-Match and names no entity tag.
  TinyHttpServer server([](const SeenRequest&) { return Reply{200, {}, "0123456789"}; });
  const std::pair<const char*, ObjectStoreHandle> stores[] = {{"s3", s3_against(server)},
                                                              {"azure", azure_against(server)}};
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    // Without a condition the lack of a tag does no harm and the bytes are taken; this get is the
    // control for the pinned one below.
    GetOptions o;
    auto plain = store->get_opts(ObjectPath::from_text("k"), o);
    ASSERT_TRUE(plain) << plain.error().message;
    // Now the caller needs proof of which version was served, and an answer without a tag cannot
    // give it.
    o.if_match = "\"e\"";
    auto pinned = store->get_opts(ObjectPath::from_text("k"), o);
    if (pinned) {
      ADD_FAILURE() << "bytes taken as those of the pinned object";
      continue;
    }
    EXPECT_NE(pinned.error().message.find("served an answer without an entity tag"),
              std::string::npos)
        << pinned.error().message;
  }
}

TEST(CloudStore, multipart_part_numbers_are_bounded_and_finished_uploads_refuse_parts) {
  TinyHttpServer server([](const SeenRequest& r) {
    // A POST is the S3 request that starts an upload and must return an id; the other requests,
    // the abort among them, get an empty 204.
    if (r.method == "POST") {
      return Reply{200,
                   {},
                   "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                   "</InitiateMultipartUploadResult>"};
    }
    return Reply{204, {}, ""};
  });
  struct Case {
    const char* name;
    ObjectStoreHandle store;
    uint32_t max_parts;
  };
  // Part numbers count from 0, so the limit itself is the first number out of bounds: 9999 is the
  // last part for S3 and 49999 for Azure.
  const Case cases[] = {{"s3", s3_against(server), 10'000},
                        {"azure", azure_against(server), 50'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = c.store->put_multipart(ObjectPath::from_text("k"));
    ASSERT_TRUE(upload) << upload.error().message;
    // Taken after the upload was started, so that request does not count against the check below.
    const size_t seen = server.requests().size();
    auto over = (*upload)->put_part(c.max_parts, SharedBytes::copy_of("x"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              cloud_text(CloudErrorText::PartNumber, {dec(c.max_parts), dec(c.max_parts - 1)}));
    EXPECT_EQ(server.requests().size(), seen);  // refused before any request
    ASSERT_TRUE((*upload)->abort());
    // The number is valid this time, so the refusal comes from the upload's state: after an abort
    // the service has nothing that the part could belong to.
    auto late = (*upload)->put_part(0, SharedBytes::copy_of("x"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, cloud_text(CloudErrorText::UploadFinished, {}));
  }
}

TEST(CloudStore, service_error_texts_keep_code_and_message_but_drop_signatures) {
  // An answer that echoes the signature, as a signature mismatch does.
  TinyHttpServer server([](const SeenRequest& r) {
    std::string auth = r.header("Authorization");
    // The offset 10 is the length of "Signature=", so the rest of the header is the signature
    // itself.
    std::string sig = auth.substr(auth.find("Signature=") + 10);
    return Reply{403,
                 {},
                 "<Error><Code>SignatureDoesNotMatch</Code><Message>bad " + sig +
                     "</Message><SignatureProvided>" + sig + "</SignatureProvided></Error>"};
  });
  S3Config c;
  c.bucket = "bk";
  c.endpoint = server.origin();
  c.http.allow_http = true;
  // Credentials are needed here because an unsigned request would carry no signature for the
  // server to echo.
  c.credentials = AwsCredentials{"AKID", "SECRETKEY", std::nullopt};
  auto store = S3ObjectStore::open(c);
  ASSERT_TRUE(store);
  auto r = (*store)->get(ObjectPath::from_text("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::PermissionDenied);
  const std::string& m = r.error().message;
  EXPECT_NE(
      m.find("Generic S3 error: GET /bk/k returned HTTP 403 SignatureDoesNotMatch: bad REDACTED"),
      std::string::npos)
      << m;
  // Checks against the signature really sent, taken from the server's log, as a text with REDACTED
  // in one place could still hold the value in another.
  std::string auth = server.requests()[0].header("Authorization");
  EXPECT_EQ(m.find(auth.substr(auth.find("Signature=") + 10)), std::string::npos);
}

// Azure refuses a create-only write with 409 or 412 for many reasons; only
// the codes that say the blob exists may read as AlreadyExists, or a commit
// would take another writer's collision path. For a put and a block-list
// commit alike.
TEST(CloudStore, azure_create_conflict_is_already_exists_only_by_its_error_code) {
  struct Case {
    int status;
    const char* header_code;  // x-ms-error-code, "" for none
    const char* body_code;    // <Code> of the XML body, "" for no body
    bool exists;
  };
  // The code may come in the header, in the body or in both. Where there is none, the status
  // decides: a bare 412 means that the condition failed and so that the blob exists, but a bare
  // 409 could be any conflict and must not be read that way.
  const Case cases[] = {
      {409, "BlobAlreadyExists", "", true},
      {409, "", "BlobAlreadyExists", true},
      {412, "ConditionNotMet", "ConditionNotMet", true},
      {412, "", "", true},
      {409, "BlobArchived", "BlobArchived", false},
      {409, "BlobBeingRehydrated", "", false},
      {409, "ContainerBeingDeleted", "", false},
      {409, "LeaseIdMissing", "", false},
      {412, "LeaseIdMissing", "LeaseIdMissing", false},
      {409, "", "", false},
  };
  for (const Case& c : cases) {
    for (const bool multipart : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.header_code + "/" + c.body_code +
                   (multipart ? " block list" : " put"));
      TinyHttpServer server([&](const SeenRequest& r) {
        // Staging a block succeeds, so in the block-list variant the refusal lands on the commit
        // and not on the part.
        if (r.query().find("blockid=") != std::string::npos) return Reply{201, {}, ""};
        Reply refused{c.status, {}, ""};
        if (*c.header_code) refused.headers.emplace_back("x-ms-error-code", c.header_code);
        if (*c.body_code) {
          refused.body = std::string("<Error><Code>") + c.body_code +
                         "</Code><Message>refused</Message></Error>";
        }
        return refused;
      });
      auto store = azure_against(server);
      const ObjectPath key = ObjectPath::from_text("k");
      StoreResult<PutResult> r;
      if (multipart) {
        auto upload = store->put_multipart(key);
        ASSERT_TRUE(upload) << upload.error().message;
        ASSERT_TRUE((*upload)->put_part(0, SharedBytes::copy_of("x")));
        r = (*upload)->complete(PutMode::Create);
      } else {
        r = store->put_opts(key, SharedBytes::copy_of("x"), PutOptions::create());
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind == ObjectStoreErrorKind::AlreadyExists, c.exists)
          << r.error().message;
      // A conflict of another kind has to keep the service's code in its text, since the error
      // kind alone does not tell an archived blob from a leased one.
      if (!c.exists && *c.header_code) {
        EXPECT_NE(r.error().message.find(c.header_code), std::string::npos) << r.error().message;
      }
    }
  }
}

// The three stores against a scripted service for the put-outcome tests:
// no retries and a short time-out, so a silent service fails a put at once.
constexpr std::chrono::milliseconds kQuickTimeout{300};

// `c` with the short time-out.
template <class Config>
Config quick(Config c) {
  // Takes the configuration by value, so the caller's copy keeps its own time-out; as a template
  // it serves the three configuration types.
  c.http.request_timeout = kQuickTimeout;
  return c;
}
ObjectStoreHandle quick_s3(const std::string& origin) {
  return *S3ObjectStore::open(quick(s3_config(origin)));
}
ObjectStoreHandle quick_azure(const std::string& origin) {
  return *AzureBlobStore::open(quick(azure_config(origin)));
}
ObjectStoreHandle quick_gcs(const std::string& origin) {
  return *GcsObjectStore::open(quick(gcs_config(origin)));
}

// A store under its name, a way to open it, and the update options that its service understands.
struct QuickStore {
  const char* name;
  ObjectStoreHandle (*open)(const std::string& origin);
  // An update whose write is one conditioned request.
  PutOptions update;
};
// S3 and Azure condition an update on an entity tag, GCS on the object's generation number, so the
// version to match goes into a different field.
const QuickStore kQuickStores[] = {
    {"s3", quick_s3, PutOptions::update({"\"t1\"", std::nullopt})},
    {"azure", quick_azure, PutOptions::update({"\"t1\"", std::nullopt})},
    {"gcs", quick_gcs, PutOptions::update({std::nullopt, "7"})},
};

// Answers that are no plain status.
Reply hang_up() {
  Reply r;
  r.raw = "";
  return r;
}
// Like hang_up, but the connection stays open, so the client has no sign of failure other than its
// own time-out.
Reply stay_silent() {
  Reply r = hang_up();
  r.hold_open = true;
  return r;
}
// Promises 100 bytes of body and sends one. The status says success, yet the client cannot read
// the answer to its end.
Reply cut_short() {
  Reply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";
  return r;
}

// A scripted answer with the verdict expected from the store: true when the put certainly left
// nothing behind, false when the caller has to reckon with a stored object.
struct PutAnswer {
  const char* name;
  Reply reply;
  bool placed_nothing;
};

// A refusal (4xx) proves that the service stored nothing; a server error may
// come after the object was stored, and so may a failure once the request
// was under way.
const PutAnswer kPutAnswers[] = {
    {"400 bad request", Reply{400, {}, "<Error><Code>InvalidRequest</Code></Error>"}, true},
    {"401", Reply{401, {}, ""}, true},
    {"403 forbidden", Reply{403, {}, "<Error><Code>AccessDenied</Code></Error>"}, true},
    {"404 no such bucket", Reply{404, {}, "<Error><Code>NoSuchBucket</Code></Error>"}, true},
    {"409", Reply{409, {}, ""}, true},
    {"411", Reply{411, {}, ""}, true},
    {"412", Reply{412, {}, ""}, true},
    {"413", Reply{413, {}, ""}, true},
    {"429", Reply{429, {}, ""}, true},
    {"500", Reply{500, {}, "<Error><Code>InternalError</Code></Error>"}, false},
    {"502", Reply{502, {}, ""}, false},
    {"503", Reply{503, {}, "<Error><Code>SlowDown</Code></Error>"}, false},
    {"hang-up without an answer", hang_up(), false},
    {"silence past the time-out", stay_silent(), false},
    {"answer cut short", cut_short(), false},
};

TEST(CloudPutOutcome, a_failed_put_stored_nothing_only_when_the_service_refused_it) {
  // Three stores, fifteen answers and three put modes make 135 puts. The verdict must not depend
  // on the mode, so one expected value per answer is enough.
  for (const QuickStore& st : kQuickStores) {
    for (const PutAnswer& a : kPutAnswers) {
      TinyHttpServer server([&](const SeenRequest&) { return a.reply; });
      ObjectStoreHandle store = st.open(server.origin());
      for (const PutOptions& options : {PutOptions::overwrite(), PutOptions::create(), st.update}) {
        SCOPED_TRACE(std::string(st.name) + ", " + a.name + ", mode " +
                     std::to_string(static_cast<int>(options.mode)));
        auto r = store->put_opts(ObjectPath::from_text("k"), SharedBytes::copy_of("x"), options);
        ASSERT_FALSE(r);
        // A wrong true is the costly direction: the caller would take the key as untouched while
        // the service may hold the object.
        EXPECT_EQ(r.error().placed_nothing, a.placed_nothing) << r.error().message;
      }
    }
  }
}

TEST(CloudPutOutcome, a_put_to_a_closed_port_stored_nothing) {
  // Outlives the server on purpose: the address stays known after the inner block has closed its
  // port. Unlike a hang-up, a refused connection carried no request, so nothing can have been
  // stored.
  std::string origin;
  {
    TinyHttpServer server([](const SeenRequest&) { return Reply{200, {}, ""}; });
    origin = server.origin();
  }  // nothing listens there any more: every connection is refused
  for (const QuickStore& st : kQuickStores) {
    ObjectStoreHandle store = st.open(origin);
    for (const PutOptions& options : {PutOptions::overwrite(), PutOptions::create(), st.update}) {
      SCOPED_TRACE(std::string(st.name) + ", mode " +
                   std::to_string(static_cast<int>(options.mode)));
      auto r = store->put_opts(ObjectPath::from_text("k"), SharedBytes::copy_of("x"), options);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().placed_nothing) << r.error().message;
    }
  }
}

// A service that takes every step of a multipart upload but the last, which
// gets `last`.
Reply multipart_step(const SeenRequest& r, const Reply& last) {
  // The order of the tests matters. An S3 part carries both partNumber and uploadId, so parts are
  // picked out before the completion, and "comp=block" is also the start of "comp=blocklist", so
  // the block list is asked for first.
  const std::string q = r.query();
  // S3: initiate, parts, complete.
  if (r.method == "POST" && q == "uploads=") {
    return Reply{
        200,
        {},
        "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"};
  }
  if (q.find("partNumber=") != std::string::npos) return Reply{200, {{"ETag", "\"p\""}}, ""};
  if (q.find("uploadId=") != std::string::npos) return last;
  // Azure: blocks, block list.
  if (q.find("comp=blocklist") != std::string::npos) return last;
  if (q.find("comp=block") != std::string::npos) return Reply{201, {}, ""};
  // GCS: no object yet, parts as temporary objects, compose, clean-up.
  if (r.path().ends_with("/compose")) return last;
  if (r.method == "GET") return Reply{404, {}, ""};
  if (r.method == "DELETE") return Reply{204, {}, ""};
  // An uploaded temporary object is answered with its own name, read from the metadata in the
  // request body. The 9 skips the opening {"name":" and the name runs up to the next quote; for
  // {"name":"x"} that is 10 - 9 - 0 = 1 character.
  size_t at = r.body.find("{\"name\":\"");
  std::string name = r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
  return Reply{200, {}, R"({"name":")" + name + R"(","size":"1","generation":"5","etag":"e"})"};
}

TEST(CloudPutOutcome, a_multipart_upload_stored_nothing_only_when_its_completion_was_refused) {
  // A shorter list than for plain puts: refusals on one side, and server errors and a lost
  // connection on the other.
  const PutAnswer answers[] = {
      {"403", Reply{403, {}, ""}, true},  {"409", Reply{409, {}, ""}, true},
      {"412", Reply{412, {}, ""}, true},  {"500", Reply{500, {}, ""}, false},
      {"503", Reply{503, {}, ""}, false}, {"hang-up without an answer", hang_up(), false},
  };
  for (const QuickStore& st : kQuickStores) {
    for (const PutAnswer& a : answers) {
      TinyHttpServer server([&](const SeenRequest& r) { return multipart_step(r, a.reply); });
      ObjectStoreHandle store = st.open(server.origin());
      for (PutMode mode : {PutMode::Overwrite, PutMode::Create}) {
        SCOPED_TRACE(std::string(st.name) + ", " + a.name + ", mode " +
                     std::to_string(static_cast<int>(mode)));
        auto up = store->put_multipart(ObjectPath::from_text("k"));
        ASSERT_TRUE(up) << up.error().message;
        // The part has to succeed, so that the failure observed below can come from the completion
        // alone. The part is stored by then, yet a refused completion still means that nothing
        // stands under the key itself.
        ASSERT_TRUE((*up)->put_part(0, SharedBytes::copy_of("x")));
        auto r = (*up)->complete(mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().placed_nothing, a.placed_nothing) << r.error().message;
        (void)(*up)->abort();
      }
    }
  }
}

TEST(CloudStore, azure_with_a_wrong_key_is_refused_and_the_text_carries_no_key) {
  std::string ep = testing::emulator_endpoint(testing::kEnvTestAzure);
  // Tests that need an emulator are skipped, not failed, where its address is not configured.
  if (ep.empty()) GTEST_SKIP() << testing::kEnvTestAzure << " is not set";
  // Opening the emulator with its proper key first shows that it is reachable, so the refusal
  // below is due to the key.
  auto good = testing::emulator_azure_store();
  ASSERT_TRUE(good) << good.error();
  CloudStoreConfig uri = uri_config(CloudScheme::Azure, "devstoreaccount1", "anything");
  uri.endpoint = ep;
  uri.use_emulator = true;
  // Well-formed base64, unlike the broken key of the configuration test, so the store opens and
  // the service is the one to refuse it.
  const std::string wrong = "V1JPTkdLRVlWQUxVRVdST05HS0VZVkFMVUU=";
  auto store = make_cloud_store(uri, MapEnv{{std::string(kEnvAzureEmulatorKey), wrong}});
  ASSERT_TRUE(store);
  auto r = (*store)->put(ObjectPath::from_text("k"), SharedBytes::copy_of("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == ObjectStoreErrorKind::PermissionDenied ||
              r.error().kind == ObjectStoreErrorKind::Unauthenticated)
      << r.error().message;
  EXPECT_EQ(r.error().message.find(wrong), std::string::npos);
  // The authorization scheme is looked for as well, since its presence would mean that the header
  // was quoted in the text.
  EXPECT_EQ(r.error().message.find("SharedKey"), std::string::npos) << r.error().message;
}

TEST(CloudStore, opener_reaches_the_s3_emulator_with_credentials_from_the_environment) {
  std::string ep = testing::emulator_endpoint(testing::kEnvTestS3);
  if (ep.empty()) GTEST_SKIP() << testing::kEnvTestS3 << " is not set";
  auto bucket_store = testing::emulator_s3_store();
  ASSERT_TRUE(bucket_store) << bucket_store.error();
  std::string bucket = (*bucket_store)->display();
  // The name in front and its bracket take 9 characters and the closing bracket one more:
  // "AmazonS3(b1)" has 12, which leaves 2 for the bucket.
  bucket = bucket.substr(9, bucket.size() - 10);  // "AmazonS3(<bucket>)"
  ::setenv("AWS_ACCESS_KEY_ID", "opener-key-id", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "opener-secret", 1);
  // The opener gets a URI and no environment map, which is why the credentials are set as
  // variables of the process just before.
  auto opened = open_object_store("s3://" + bucket + "/base?ns=acme&allow_http=1&endpoint=" + ep);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The namespace from the query is not part of the prefix; the key below spells out both.
  EXPECT_EQ(opened->prefix, "base");
  ObjectPath key = ObjectPath::from_text("base/acme/manifest");
  ASSERT_TRUE(opened->store->put_opts(key, SharedBytes::copy_of("m1"), PutOptions::create()));
  auto again = opened->store->put_opts(key, SharedBytes::copy_of("m2"), PutOptions::create());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ObjectStoreErrorKind::AlreadyExists);
  // Read back through the other store handle, which shows that the opener reached the same bucket
  // and that the refused second create left the first content in place.
  auto seen = (*bucket_store)->get(key);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bytes.view(), "m1");
}

// A spooled object of `length` bytes: a prefix chunk, then one spool file.
SpooledObject spooled(const testing::ScratchDir& dir, uint64_t length, std::string* content) {
  content->clear();
  // The step of 7 shares no factor with 26, so the letters run through the whole alphabet before
  // they repeat, and bytes read from a slightly wrong offset do not match.
  for (uint64_t i = 0; i < length; ++i) content->push_back(static_cast<char>('a' + (i * 7) % 26));
  // At most 1000 bytes go into the memory chunk and the rest into the file. An object of 10 bytes
  // fits in the chunk and leaves the file empty. The seam at 1000 falls inside the first part of a
  // large upload.
  size_t head = std::min<size_t>(1000, content->size());
  std::vector<SharedBytes> prefix{SharedBytes::copy_of(std::string_view(*content).substr(0, head))};
  std::vector<SpoolFile> files;
  auto f = SpoolFile::create_anonymous(dir.path());
  EXPECT_TRUE(f);
  EXPECT_TRUE(f->write_all(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(content->data()) + head, content->size() - head)));
  files.push_back(std::move(*f));
  return SpooledObject::from_parts(std::move(prefix), std::move(files), length);
}

// A fresh bucket on the emulator named "s3", "gcs" or "azure", or why not.
Result<ObjectStoreHandle, std::string> emulator_store(const std::string& which) {
  // The three emulator helpers return their own result types; the generic lambda turns each into
  // one common type and passes the reason for a failure on.
  auto wrap = [](auto r) -> Result<ObjectStoreHandle, std::string> {
    if (!r) return std::unexpected(r.error());
    return ObjectStoreHandle(*r);
  };
  if (which == "s3") return wrap(testing::emulator_s3_store(1000));
  if (which == "gcs") return wrap(testing::emulator_gcs_store(1000));
  return wrap(testing::emulator_azure_store(1000));
}

// Tests on a fresh bucket of the emulator the parameter names.
class OnEmulator : public ::testing::TestWithParam<const char*> {
 protected:
  // A skip raised here keeps the test body from running, so the tests may use store_ without
  // checking it.
  void SetUp() override {
    auto made = emulator_store(GetParam());
    if (!made) GTEST_SKIP() << made.error();
    store_ = *made;
  }
  // Googletest builds a new fixture object for each test, so spool files and bucket are not shared
  // between tests.
  testing::ScratchDir dir_;
  ObjectStoreHandle store_;
};

// Empty subclasses give the two groups separate suite names, each instantiated for the emulators
// at the end.
class CloudSpooledUpload : public OnEmulator {};
class CloudRefusedWrite : public OnEmulator {};

TEST_P(CloudSpooledUpload, large_object_goes_up_in_parts_and_reads_back) {
  const uint64_t length = kSpoolMinPartBytes * 2 + 12345;  // three parts
  std::string content;
  ObjectPath key = ObjectPath::from_text("ns/sst/big.parquet");
  auto up = upload_spooled_object(*store_, key, spooled(dir_, length, &content));
  ASSERT_TRUE(up) << up.error().to_string();
  auto got = store_->get(key);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->meta.size, length);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both contents, over ten megabytes
  // each, on a failure.
  EXPECT_TRUE(got->bytes.view() == content);
  GetOptions o;
  // Six bytes around the seam of the first two parts, three from each side; parts joined in the
  // wrong order or with a gap would show here. The entity tag pins the read to the object just
  // fetched.
  o.range = ByteRange{kSpoolMinPartBytes - 3, kSpoolMinPartBytes + 3};
  o.if_match = got->meta.e_tag;
  auto across = store_->get_opts(key, o);
  ASSERT_TRUE(across) << across.error().message;
  EXPECT_EQ(across->bytes.view(), std::string_view(content).substr(kSpoolMinPartBytes - 3, 6));
}

TEST_P(CloudSpooledUpload, small_object_is_one_create_only_put) {
  std::string content;
  ObjectPath key = ObjectPath::from_text("ns/small");
  ASSERT_TRUE(upload_spooled_object(*store_, key, spooled(dir_, 4321, &content)));
  // Another length for the same key: had the second upload replaced the object, the size read
  // below would be 10 and not 4321.
  auto again = upload_spooled_object(*store_, key, spooled(dir_, 10, &content));
  ASSERT_FALSE(again);
  EXPECT_EQ(store_->head(key)->size, 4321u);
}

// The services' own refusals of a conditioned write read as puts that stored
// nothing, and the object stays as it was.
TEST_P(CloudRefusedWrite, conditioned_writes_the_service_refuses_stored_nothing) {
  const ObjectPath key = ObjectPath::from_text("ns/k");
  auto first = store_->put_opts(key, SharedBytes::copy_of("first"), PutOptions::create());
  ASSERT_TRUE(first) << first.error().message;
  // A version that the object does not have, in the field that the service compares: a generation
  // for GCS, an entity tag for the other two.
  const UpdateVersion stale = std::string(GetParam()) == "gcs"
                                  ? UpdateVersion{std::nullopt, "1"}
                                  : UpdateVersion{"\"0123456789abcdef\"", std::nullopt};
  // Two ways to be refused: the create fails because the key is taken, the update because its
  // version does not match. Services differ in how they report this, so either error kind is
  // accepted.
  for (const PutOptions& options : {PutOptions::create(), PutOptions::update(stale)}) {
    auto refused = store_->put_opts(key, SharedBytes::copy_of("second"), options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().kind == ObjectStoreErrorKind::AlreadyExists ||
                refused.error().kind == ObjectStoreErrorKind::Precondition)
        << refused.error().message;
    EXPECT_TRUE(refused.error().placed_nothing) << refused.error().message;
  }
  // The verdict that nothing was stored is checked against the service itself and not just against
  // the error.
  EXPECT_EQ(store_->get(key)->bytes.view(), "first");
}

// The last argument names each instance after its emulator, so a failure reads as s3, gcs or azure
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Emulators, CloudSpooledUpload, ::testing::Values("s3", "gcs", "azure"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Emulators, CloudRefusedWrite, ::testing::Values("s3", "gcs", "azure"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
