// Google Cloud Storage: the service-account key file, the signed token
// (checked against a signature made by the openssl tool with the same key),
// the token exchange and bearer use against a scripted server, the
// requests behind a create-only multipart completion, which the emulator
// cannot show (it ignores preconditions on compose), and puts that fail
// before their write is sent.
#include "storage/object_store/cloud/gcs_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>

#include "core/base64.h"
#include "core/json.h"
#include "support/cloud_emulators.h"
#include "support/tiny_http_server.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TinyHttpServer;

// A throw-away 1024-bit key made for this test only.
const char* kTestKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANuCCOrmS7CZeR+X\n"
    "mN/6A7hCQoAsiwc3ALO0i3FMqkhLI6UOAcEK7a8UDA4r6IGXTt5MH+YoMlUnhaC7\n"
    "Pk1ZvJQANa6pmEPIgG4ZOmLgOo3PfP7krfN0EYTb/b0h0UmD3s3JGy6vQHLMllIF\n"
    "rmVGb4mQHoSjjZXFlyIt/fYDCwyRAgMBAAECgYEAqp0gx0unCyXPAmI3fed7Gq3N\n"
    "uIhmq33x+rvbIn4/YJ+enf0MGfqfkdSYJi+0sX1k3N34cVFPBecJM0w2ebLFIiec\n"
    "g2V3sG78w8xuWmWmaZmt2PHdbDh0ThUxGlqxXkAck38AZ0VDnRJjrrtRSuCDp571\n"
    "qREewZs6uUTz7krVQMECQQDvlCSQSWQ2JpuA+CAxE2xrczl9myWhV3sRkXBZfad9\n"
    "b9EkRMDL9sxTBOa/Tr0+zSXBpjftXO7P4Ee4QBTCTsjpAkEA6o22naraSpgWCuhS\n"
    "p9TcG2z/sjwZXSUKgHmj5IG5ICAYwRopxbPUcwA0A2CDx+/dN6UIVY7vJduokn4F\n"
    "7Q5daQJAM4tX4oMnwE7GHhVEN8rKBMQhlliO3AuKOtljpp1WL7Ki+H6iTD+o7iOb\n"
    "0YULSjuw59zvI25fIvJJ++YtkTCKIQJBALfBBBMrec68rXAoKDEh2rqFvyBUYw6M\n"
    "6VhTc6meU3kujBYkOBuR0duyig0nPLaTXTytxwS4cPS4zKzPnDbmbRkCQDMsSVFj\n"
    "SiS4Y0H55MBLq6333qEQcklG/ZjOx5voAT6jQlDBLz09YFbS+gEdamahSjz7xERB\n"
    "wQOoK6bFMBbyZQA=\n"
    "-----END PRIVATE KEY-----\n";
const char* kTestPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDbggjq5kuwmXkfl5jf+gO4QkKA\n"
    "LIsHNwCztItxTKpISyOlDgHBCu2vFAwOK+iBl07eTB/mKDJVJ4Wguz5NWbyUADWu\n"
    "qZhDyIBuGTpi4DqNz3z+5K3zdBGE2/29IdFJg97NyRsur0ByzJZSBa5lRm+JkB6E\n"
    "o42VxZciLf32AwsMkQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

std::string key_file(const std::string& token_uri) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.string("service_account");
  w.key("client_email");
  w.string("svc@example.iam.gserviceaccount.com");
  w.key("private_key_id");
  w.string("k1");
  w.key("private_key");
  w.string(kTestKey);
  w.key("token_uri");
  w.string(token_uri);
  w.key("project_id");
  w.string("p");
  w.end_object();
  return out;
}

bool verify_rs256(std::string_view signing_input, std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(kTestPublicKey, -1);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::string form_value(const std::string& body, const std::string& name) {
  size_t at = body.find(name + "=");
  if (at == std::string::npos) return {};
  size_t end = body.find('&', at);
  return uri_decode(body.substr(at + name.size() + 1, end == std::string::npos
                                                          ? std::string::npos
                                                          : end - at - name.size() - 1));
}

TEST(GcsAuth, key_file_must_be_a_service_account_and_errors_never_quote_it) {
  auto ok = parse_service_account(key_file("https://oauth2.googleapis.com/token"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->client_email, "svc@example.iam.gserviceaccount.com");
  EXPECT_EQ(ok->private_key_id, "k1");
  const std::string bad[] = {
      "not json",
      R"({"type":"authorized_user","client_email":"a","private_key":"SECRETKEYTEXT"})",
      R"({"type":"service_account","private_key":"SECRETKEYTEXT"})",
      R"({"type":"service_account","client_email":"a","private_key":7})",
      R"({"type":"service_account","client_email":"a","private_key":"SECRETKEYTEXT"} trailing)",
  };
  for (const auto& text : bad) {
    auto r = parse_service_account(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("invalid service account key: ")) << r.error();
    EXPECT_EQ(r.error().find("SECRETKEYTEXT"), std::string::npos) << r.error();
  }
}

TEST(GcsAuth, jwt_matches_the_openssl_signature_of_the_same_input) {
  auto account = parse_service_account(key_file("https://oauth2.googleapis.com/token"));
  ASSERT_TRUE(account);
  auto jwt = gcs_service_account_jwt(*account, 1700000000, kGcsScope);
  ASSERT_TRUE(jwt) << jwt.error();
  std::string header = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";
  std::string claims =
      R"({"iss":"svc@example.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/devstorage.read_write","aud":"https://oauth2.googleapis.com/token","iat":1700000000,"exp":1700003600})";
  EXPECT_EQ(
      *jwt,
      base64url_encode(header) + "." + base64url_encode(claims) + "." +
          "HxxZiuWEAvW754lu0pTKpj4NtZIKl6Ib9PXYbdXNhGp8wU0WqQieG4ZzJWlckTljKkmQywWs8Lx7zyXnnEA8AnTD"
          "2jTqdmF4LIW5RSnhtlkSCpKKV0e5qUSq-Vvyr5CTinEc8Tcq97RjO3OdCcuQ-AbqOfKLKhPJNlfCxGeLcMc");
}

TEST(GcsAuth, a_key_that_is_not_rsa_pem_fails_without_quoting_it) {
  GcsServiceAccount a{"svc@x",
                      "-----BEGIN PRIVATE KEY-----\nSECRETGARBAGE\n-----END PRIVATE KEY-----\n", "",
                      "https://t"};
  auto jwt = gcs_service_account_jwt(a, 1, kGcsScope);
  ASSERT_FALSE(jwt);
  EXPECT_EQ(jwt.error().find("SECRETGARBAGE"), std::string::npos);
}

// A minimal GCS: a token endpoint and one object's metadata and bytes.
struct FakeGcs {
  std::atomic<int> token_requests{0};
  std::string last_assertion;
  std::string expires_in = "3599";
  Reply handle(const SeenRequest& r) {
    if (r.path() == "/token") {
      ++token_requests;
      last_assertion = form_value(r.body, "assertion");
      if (form_value(r.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
        return {400, {}, ""};
      return {200,
              {{"Content-Type", "application/json"}},
              R"({"access_token":"tok-)" + std::to_string(token_requests.load()) +
                  R"(","expires_in":)" + expires_in + R"(,"token_type":"Bearer"})"};
    }
    if (r.header("Authorization") != "Bearer tok-1")
      return {401, {}, R"({"error":{"code":401,"message":"no"}})"};
    if (r.path() == "/storage/v1/b/bk/o/a%2Fb") {
      return {
          200,
          {},
          R"({"name":"a/b","size":"5","generation":"17","etag":"CBE=","updated":"2026-01-02T03:04:05.5Z"})"};
    }
    return {404, {}, R"({"error":{"code":404,"message":"No such object"}})"};
  }
};

GcsConfig config_for(const TinyHttpServer& server) {
  GcsConfig c;
  c.bucket = "bk";
  c.endpoint = server.origin();
  c.http.allow_http = true;
  c.http.retry.max_retries = 0;
  c.service_account = *parse_service_account(key_file(server.origin() + "/token"));
  return c;
}

TEST(GcsStore, exchanges_a_signed_token_once_and_sends_it_as_bearer) {
  FakeGcs fake;
  TinyHttpServer server([&](const SeenRequest& r) { return fake.handle(r); });
  auto store = GcsObjectStore::open(config_for(server));
  ASSERT_TRUE(store);
  auto head = (*store)->head(ObjectPath::from_text("a/b"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->version, "17");
  EXPECT_EQ(head->e_tag, "CBE=");
  EXPECT_EQ(head->last_modified_ns, 1767323045500000000);
  ASSERT_TRUE((*store)->head(ObjectPath::from_text("a/b")));
  EXPECT_EQ(fake.token_requests.load(), 1);
  // The assertion is signed by the account's key, for the token endpoint.
  std::string jwt = fake.last_assertion;
  size_t dot = jwt.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  auto sig = base64url_decode(jwt.substr(dot + 1));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_rs256(jwt.substr(0, dot), *sig));
  auto claims = base64url_decode(jwt.substr(jwt.find('.') + 1, dot - jwt.find('.') - 1));
  ASSERT_TRUE(claims);
  EXPECT_NE(claims->find("\"aud\":\"" + server.origin() + "/token\""), std::string::npos);
  // A missing object is NotFound, and no token reaches the text.
  auto missing = (*store)->head(ObjectPath::from_text("zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_EQ(missing.error().message.find("tok-1"), std::string::npos);
}

TEST(GcsStore, token_lifetime_the_service_gives_decides_reuse) {
  struct Case {
    const char* expires_in;
    int exchanges;  // for two requests
  };
  const Case cases[] = {{"3599", 1}, {"30", 2}, {"-5", 2}, {"9223372036854775807", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    FakeGcs fake;
    fake.expires_in = c.expires_in;
    TinyHttpServer server([&](const SeenRequest& r) { return fake.handle(r); });
    auto store = GcsObjectStore::open(config_for(server));
    ASSERT_TRUE(store);
    (void)(*store)->head(ObjectPath::from_text("a/b"));
    (void)(*store)->head(ObjectPath::from_text("a/b"));
    EXPECT_EQ(fake.token_requests.load(), c.exchanges);
  }
}

TEST(GcsStore, refused_token_exchange_is_unauthenticated) {
  TinyHttpServer server([](const SeenRequest&) {
    return Reply{400, {}, R"({"error":"invalid_grant"})"};
  });
  auto store = GcsObjectStore::open(config_for(server));
  ASSERT_TRUE(store);
  auto r = (*store)->head(ObjectPath::from_text("a/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Unauthenticated);
}

TEST(GcsStore, create_only_completion_composes_with_generation_zero_and_cleans_up) {
  std::atomic<int> generation{100};
  TinyHttpServer server([&](const SeenRequest& r) {
    if (r.method == "GET")
      return Reply{404, {}, R"({"error":{"code":404,"message":"No such object"}})"};
    if (r.method == "DELETE") return Reply{204, {}, ""};
    if (r.path().ends_with("/compose"))
      return Reply{412, {}, R"({"error":{"code":412,"message":"Precondition Failed"}})"};
    // A part upload: echo the object it made.
    size_t at = r.body.find("{\"name\":\"");
    std::string name = r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
    return Reply{200,
                 {},
                 R"({"name":")" + name + R"(","size":"1","generation":")" +
                     std::to_string(generation++) + R"(","etag":"e"})"};
  });
  GcsConfig c = config_for(server);
  c.service_account.reset();
  auto store = GcsObjectStore::open(c);
  ASSERT_TRUE(store);
  auto up = (*store)->put_multipart(ObjectPath::from_text("dst/obj"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(1, SharedBytes::copy_of("b")));
  ASSERT_TRUE((*up)->put_part(0, SharedBytes::copy_of("a")));
  auto done = (*up)->complete(PutMode::Create);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ObjectStoreErrorKind::AlreadyExists) << done.error().message;
  std::vector<SeenRequest> seen = server.requests();
  const SeenRequest* compose = nullptr;
  int deletes = 0;
  for (const auto& r : seen) {
    if (r.path().ends_with("/compose")) compose = &r;
    if (r.method == "DELETE") {
      ++deletes;
      EXPECT_TRUE(r.path().starts_with("/storage/v1/b/bk/o/.tavrin-uploads%2F")) << r.path();
    }
  }
  ASSERT_NE(compose, nullptr);
  EXPECT_EQ(compose->path(), "/storage/v1/b/bk/o/dst%2Fobj/compose");
  EXPECT_EQ(compose->query(), "ifGenerationMatch=0");
  // Parts in number order, each pinned to the generation its upload made.
  size_t p0 = compose->body.find("p0000000000000000\",\"generation\":\"101\"");
  size_t p1 = compose->body.find("p0000000000000001\",\"generation\":\"100\"");
  EXPECT_NE(p0, std::string::npos) << compose->body;
  EXPECT_NE(p1, std::string::npos) << compose->body;
  EXPECT_LT(p0, p1);
  EXPECT_EQ(deletes, 2);
}

TEST(GcsStore, a_write_answered_with_another_objects_resource_is_refused) {
  // Part uploads are answered for the object they made; the final write
  // (an upload, or the compose of the parts) for some other object.
  TinyHttpServer server([](const SeenRequest& r) {
    if (r.method == "DELETE") return Reply{204, {}, ""};
    std::string name = "other";
    if (r.body.find("\"name\":\".tavrin-uploads/") != std::string::npos) {
      size_t at = r.body.find("{\"name\":\"");
      name = r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
    }
    return Reply{200, {}, R"({"name":")" + name + R"(","size":"1","generation":"5","etag":"e"})"};
  });
  GcsConfig c = config_for(server);
  c.service_account.reset();
  auto store = GcsObjectStore::open(c);
  ASSERT_TRUE(store);
  auto put = (*store)->put(ObjectPath::from_text("dst/obj"), SharedBytes::copy_of("a"));
  ASSERT_FALSE(put) << "taken as generation " << put->version.value_or("-");
  EXPECT_NE(put.error().message.find("metadata of another object"), std::string::npos)
      << put.error().message;
  auto up = (*store)->put_multipart(ObjectPath::from_text("dst/obj"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(0, SharedBytes::copy_of("a")));
  auto done = (*up)->complete(PutMode::Overwrite);
  ASSERT_FALSE(done) << "taken as generation " << done->version.value_or("-");
  EXPECT_NE(done.error().message.find("metadata of another object"), std::string::npos)
      << done.error().message;
}

// A put that fails before its write goes out says that it stored nothing:
// a failed token exchange, an update whose check of the current object
// fails or finds another one, a create-only completion that finds the object.
TEST(GcsStore, a_put_that_failed_before_its_write_stored_nothing) {
  const std::string current = R"({"name":"dst/obj","size":"1","generation":"9","etag":"other"})";
  const UpdateVersion tag{"want", std::nullopt};
  struct Case {
    const char* name;
    bool token_fails;  // with a service account whose token exchange gets a 500
    Reply metadata;    // the answer to a read of the object's metadata
    bool multipart;    // a create-only multipart completion, else put_opts
    PutOptions options;
    ObjectStoreErrorKind kind;
  };
  const Case cases[] = {
      {"token exchange fails", true, Reply{404, {}, ""}, false, PutOptions::create(),
       ObjectStoreErrorKind::Unauthenticated},
      {"metadata read fails", false, Reply{500, {}, ""}, false, PutOptions::update(tag),
       ObjectStoreErrorKind::Generic},
      {"another object is there", false, Reply{200, {}, current}, false, PutOptions::update(tag),
       ObjectStoreErrorKind::Precondition},
      {"a version that is no generation", false, Reply{404, {}, ""}, false,
       PutOptions::update({std::nullopt, "v1"}), ObjectStoreErrorKind::Precondition},
      {"completion finds the object", false, Reply{200, {}, current}, true, PutOptions::create(),
       ObjectStoreErrorKind::AlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> final_writes{0};
    TinyHttpServer server([&](const SeenRequest& r) {
      if (r.path() == "/token") return Reply{500, {}, ""};
      if (r.method == "GET") return c.metadata;
      if (r.method == "DELETE") return Reply{204, {}, ""};
      if (r.path().ends_with("/compose") ||
          r.body.find("\"name\":\"dst/obj\"") != std::string::npos)
        ++final_writes;
      size_t at = r.body.find("{\"name\":\"");
      std::string name = r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
      return Reply{200, {}, R"({"name":")" + name + R"(","size":"1","generation":"5","etag":"e"})"};
    });
    GcsConfig config = config_for(server);
    if (!c.token_fails) config.service_account.reset();
    auto store = GcsObjectStore::open(config);
    ASSERT_TRUE(store);
    const ObjectPath key = ObjectPath::from_text("dst/obj");
    StoreResult<PutResult> r;
    if (c.multipart) {
      auto up = (*store)->put_multipart(key);
      ASSERT_TRUE(up);
      ASSERT_TRUE((*up)->put_part(0, SharedBytes::copy_of("a")));
      r = (*up)->complete(c.options.mode);
    } else {
      r = (*store)->put_opts(key, SharedBytes::copy_of("a"), c.options);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_TRUE(r.error().placed_nothing) << r.error().message;
    EXPECT_EQ(final_writes.load(), 0);
  }
}

TEST(GcsStore, many_parts_compose_in_rounds_and_leave_no_temporary_objects) {
  auto made = testing::emulator_gcs_store(1000);
  if (!made) GTEST_SKIP() << made.error();
  auto store = *made;
  auto up = store->put_multipart(ObjectPath::from_text("big/obj"));
  ASSERT_TRUE(up);
  std::string want;
  for (uint32_t i = 0; i < 70; ++i) {
    std::string piece = "<" + std::to_string(i) + ">";
    want += piece;
    ASSERT_TRUE((*up)->put_part(i, SharedBytes::copy_of(piece)));
  }
  auto done = (*up)->complete(PutMode::Create);
  ASSERT_TRUE(done) << done.error().message;
  auto got = store->get(ObjectPath::from_text("big/obj"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), want);
  EXPECT_EQ(got->meta.version, done->version);
  auto temps = store->list(ObjectPath::from_text(std::string(kGcsUploadPrefix)));
  ASSERT_TRUE(temps);
  EXPECT_TRUE(temps->empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
