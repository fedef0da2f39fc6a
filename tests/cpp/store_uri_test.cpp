/*
 * Checks how a store URI becomes a namespace, a prefix and an open store. parse_store_uri turns
 * the text and an environment into a plain description without touching the disk, and
 * open_object_store goes on to create directories or build a back end. Cloud cases mostly swap in
 * a factory that records the configuration it is given and returns a memory store. The process
 * environment, the working directory and that factory outlive a single test, so tests that change
 * them put them back. The last tests cover the redaction of secrets in errors and URIs.
 */
#include "storage/object_store/store_uri.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>

#include "core/env.h"
#include "core/text_format.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/store_identity.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;

// Looks up the message template by the numeric value of the kind, so the table must keep the order
// of the enum. The tests pass the result to fill to get the full expected text.
std::string text_of(StoreUriErrorKind k) {
  return std::string(kStoreUriErrorTexts[static_cast<int>(k)]);
}

// Sets or unsets one environment variable for the length of a scope and then restores what was
// there, so a setting from the shell or from another test neither leaks in nor gets lost.
class EnvGuard {
 public:
  // A null value means the variable is to be absent during the scope, which is not the same as set
  // but empty.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty when the variable did not exist, in which case the destructor removes it instead of
  // setting it to an empty text.
  std::optional<std::string> old_;
};

TEST(StoreUri, memory_uri_opens_a_fresh_store_per_call) {
  auto a = open_object_store("memory://acme");
  auto b = open_object_store("memory://acme");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->namespace_name, "acme");
  EXPECT_EQ(a->prefix, "");
  // Both stores are still alive here, so different addresses prove different objects. The put that
  // follows shows that they share no contents either.
  EXPECT_NE(a->store.get(), b->store.get());
  ASSERT_TRUE(a->store->put(ObjectPath::from_text("k"), SharedBytes::copy_of("v")));
  EXPECT_FALSE(b->store->head(ObjectPath::from_text("k")));
}

// One URI that must be refused, with the kind and the complete message, placeholders already
// filled in.
struct UriFailure {
  const char* uri;
  StoreUriErrorKind kind;
  std::string expected_text;
};

TEST(StoreUri, malformed_uris_fail_with_exact_texts) {
  // The table also fixes which check speaks first. Schemes are case-sensitive. A memory URI has no
  // query, so all the text after the slashes is taken as the namespace and the '?' is a bad
  // character in it. An empty namespace parameter is a bad namespace, not a missing parameter. A
  // non-ASCII character is quoted whole rather than as its first byte.
  const UriFailure cases[] = {
      {"memory://", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"memory://", "memory:// requires a namespace (e.g. memory://acme)"})},
      {"memory://Acme", StoreUriErrorKind::BadNamespace,
       fill(text_of(StoreUriErrorKind::BadNamespace),
            {"Acme", "invalid identifier: namespace 'Acme' must start with [a-z0-9]"})},
      {"memory://acme?ns=x", StoreUriErrorKind::BadNamespace,
       fill(text_of(StoreUriErrorKind::BadNamespace),
            {"acme?ns=x",
             "invalid identifier: namespace 'acme?ns=x' contains invalid char '?' (allowed: "
             "[a-z0-9-])"})},
      {"memory://a_b", StoreUriErrorKind::BadNamespace,
       fill(
           text_of(StoreUriErrorKind::BadNamespace),
           {"a_b",
            "invalid identifier: namespace 'a_b' contains invalid char '_' (allowed: [a-z0-9-])"})},
      {"memory://-x", StoreUriErrorKind::BadNamespace,
       fill(text_of(StoreUriErrorKind::BadNamespace),
            {"-x", "invalid identifier: namespace '-x' must start with [a-z0-9]"})},
      {"memory://aé", StoreUriErrorKind::BadNamespace,
       fill(text_of(StoreUriErrorKind::BadNamespace),
            {"aé",
             "invalid identifier: namespace 'aé' contains invalid char 'é' (allowed: [a-z0-9-])"})},
      {"MEMORY://acme", StoreUriErrorKind::UnsupportedScheme,
       fill(text_of(StoreUriErrorKind::UnsupportedScheme), {"MEMORY://acme"})},
      {"gcs://bucket?ns=acme", StoreUriErrorKind::UnsupportedScheme,
       fill(text_of(StoreUriErrorKind::UnsupportedScheme), {"gcs://bucket?ns=acme"})},
      {"", StoreUriErrorKind::UnsupportedScheme,
       fill(text_of(StoreUriErrorKind::UnsupportedScheme), {""})},
      {"file:/x", StoreUriErrorKind::UnsupportedScheme,
       fill(text_of(StoreUriErrorKind::UnsupportedScheme), {"file:/x"})},
      {"file://", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"file://",
             "file:// requires a directory path (e.g. file:///var/lib/tavrin?ns=acme or "
             "file://./data?ns=acme)"})},
      {"file://?ns=acme", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri), {"file://?ns=acme", "file:// path is empty"})},
      {"file:///nonexistent-tavrin-dir", StoreUriErrorKind::MissingParameter,
       fill(text_of(StoreUriErrorKind::MissingParameter),
            {"file:///nonexistent-tavrin-dir", "ns"})},
      {"file:///nonexistent-tavrin-dir?namespace=", StoreUriErrorKind::BadNamespace,
       fill(text_of(StoreUriErrorKind::BadNamespace),
            {"", "invalid identifier: namespace '' has invalid length (1..=63)"})},
      {"s3://?ns=acme", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"s3://?ns=acme", "s3:// requires a bucket name"})},
      {"gs:///p?ns=acme", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"gs:///p?ns=acme", "gs:// requires a bucket name"})},
      {"az://?ns=acme", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"az://?ns=acme", "az:// requires a storage account"})},
      {"az://acct?ns=acme", StoreUriErrorKind::InvalidUri,
       fill(text_of(StoreUriErrorKind::InvalidUri),
            {"az://acct?ns=acme",
             "az:// requires a container: `az://<account>/<container>?ns=<ns>`"})},
      {"s3://bucket", StoreUriErrorKind::MissingParameter,
       fill(text_of(StoreUriErrorKind::MissingParameter), {"s3://bucket", "ns"})},
  };
  for (const auto& c : cases) {
    auto r = open_object_store(c.uri);
    // Stops here on an unexpected success, since the lines below read the error, which exists only
    // on failure.
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().kind, c.kind) << c.uri;
    EXPECT_EQ(r.error().to_string(), c.expected_text) << c.uri;
  }
  // Two cases name this directory with a missing or bad namespace. It must not exist afterwards,
  // so the namespace has to be checked before any directory is made.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-tavrin-dir"));
}

// 63 characters is the longest accepted length and 64 the first refused. The message here lacks
// the "invalid identifier: " lead that the URI errors above carry in front of the same kind of
// text.
TEST(StoreUri, namespace_length_limits) {
  EXPECT_TRUE(validate_namespace(std::string(63, 'a')));
  auto r = validate_namespace(std::string(64, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidId);
  EXPECT_EQ(r.error().message,
            "namespace '" + std::string(64, 'a') + "' has invalid length (1..=63)");
  EXPECT_TRUE(validate_namespace("0-a-9"));
}

TEST(StoreUri, file_uri_creates_directory_and_hidden_directory_and_registers_local) {
  ScratchDir dir;
  // Neither level exists yet, so the open has to create the parents as well as the hidden
  // directory inside.
  std::string root = (dir.path() / "data" / "deep").string();
  auto r = open_object_store("file://" + root + "?ns=acme");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->namespace_name, "acme");
  EXPECT_EQ(r->prefix, "");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.tavrin"));
  EXPECT_EQ(r->store->display(), "LocalFileObjectStore { root: \"" + root + "\" }");
  // Opening a file URI also enters the store in the local registry, which a memory store opened
  // the same way must not be.
  EXPECT_TRUE(LocalStoreRegistry::contains(r->store));
  auto mem = open_object_store("memory://acme");
  EXPECT_FALSE(LocalStoreRegistry::contains(mem->store));
}

TEST(StoreUri, file_uri_relative_path_and_last_namespace_wins) {
  ScratchDir dir;
  // A relative URI resolves against the working directory, which belongs to the whole process. It
  // is put back right after the open and before the assertions, because a failed ASSERT returns
  // from the test at once and would leave later tests in the scratch directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = open_object_store("file://./data?ns=first&namespace=second");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().to_string();
  // "ns" and "namespace" are two names for the same parameter, and the later one wins whichever
  // name it uses.
  EXPECT_EQ(r->namespace_name, "second");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / ".tavrin"));
}

TEST(StoreUri, file_uri_under_a_regular_file_is_a_backend_error) {
  ScratchDir dir;
  // The temporary stream closes at the end of this statement, so the regular file is on disk
  // before the open tries to make a directory beneath it.
  std::ofstream(dir.path() / "f") << "x";
  auto r = open_object_store("file://" + (dir.path() / "f" / "sub").string() + "?ns=acme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreUriErrorKind::Backend);
  // Only the stable part of the message is compared, not the rest of the back end's text.
  EXPECT_NE(r.error().to_string().find("Generic LocalFileObjectStore error"), std::string::npos);
}

TEST(StoreUri, file_uri_directory_from_host_and_path) {
  struct Case {
    const char* uri;
    const char* directory;
    const char* ns;
  };
  // "localhost" is dropped as a host only when a slash comes right after it; "localhostx/a" and
  // "data/sub" keep their first part as a directory name. Opening these URIs would try to create
  // directories such as /var/lib/x, so the cases are only parsed.
  const Case cases[] = {
      {"file://localhost/var/lib/x?ns=acme", "/var/lib/x", "acme"},
      {"file://localhost/?ns=acme", "/", "acme"},
      // Without a slash after it, "localhost" is a relative directory name.
      {"file://localhost?ns=acme", "localhost", "acme"},
      {"file://localhostx/a?ns=acme", "localhostx/a", "acme"},
      {"file://data/sub?ns=acme", "data/sub", "acme"},
      {"file:///var/lib/x?ns=acme", "/var/lib/x", "acme"},
      // The path is verbatim, the query decoded.
      {"file:///a%20b?ns=a%2Db", "/a%20b", "a-b"},
  };
  for (const Case& c : cases) {
    auto r = parse_store_uri(c.uri);
    ASSERT_TRUE(r) << c.uri << ": " << r.error().to_string();
    EXPECT_EQ(r->directory, c.directory) << c.uri;
    EXPECT_EQ(r->namespace_name, c.ns) << c.uri;
  }
}

TEST(StoreUri, parsing_creates_nothing_and_keeps_what_the_opener_needs) {
  ScratchDir dir;
  std::string root = (dir.path() / "not" / "yet").string();
  auto file = parse_store_uri("file://" + root + "?ns=acme");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->scheme, StoreUriScheme::File);
  EXPECT_EQ(file->directory, root);
  EXPECT_EQ(file->namespace_name, "acme");
  // Checks the upper of the two levels, so that not even a parent directory was made by parsing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "not"));

  // An Azure path splits in two: the first segment is the container and the rest is the prefix,
  // here "x" with its trailing slash removed.
  auto cloud = parse_store_uri("az://acct/cont/x/?ns=acme&use_emulator=1");
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  EXPECT_EQ(cloud->scheme, StoreUriScheme::Cloud);
  EXPECT_EQ(cloud->cloud.scheme, CloudScheme::Azure);
  EXPECT_EQ(cloud->cloud.container, "cont");
  EXPECT_TRUE(cloud->cloud.use_emulator);
  EXPECT_EQ(cloud->prefix, "x");

  auto memory = parse_store_uri("memory://acme");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->scheme, StoreUriScheme::Memory);
  EXPECT_EQ(memory->namespace_name, "acme");
}

// A cloud URI with the prefix and namespace it must open with.
struct CloudCase {
  const char* uri;
  const char* prefix;
  const char* ns;
};

TEST(StoreUri, cloud_uris_are_validated_then_reach_the_factory) {
  std::vector<CloudStoreConfig> seen;
  // Stands in for the real back ends, so the cases need no cloud service, and keeps a copy of each
  // configuration for the checks below.
  set_cloud_store_factory([&](const CloudStoreConfig& c) -> StoreResult<ObjectStoreHandle> {
    seen.push_back(c);
    return std::make_shared<InMemoryObjectStore>();
  });
  // Without a path the prefix is "tenants"; a given path loses its trailing slash, so "/a/b/"
  // becomes "a/b". A doubled slash after an S3 bucket still gives the default, while after an
  // Azure container it gives an empty prefix.
  const CloudCase cases[] = {
      {"s3://bucket?ns=acme", "tenants", "acme"},     {"s3://bucket/a/b/?ns=acme", "a/b", "acme"},
      {"s3://bucket?ns=a&ns=b", "tenants", "b"},      {"s3://bucket//?ns=acme", "tenants", "acme"},
      {"gs://bucket?ns=acme", "tenants", "acme"},     {"az://acct/cont?ns=acme", "tenants", "acme"},
      {"az://acct/cont/?ns=acme", "tenants", "acme"}, {"az://acct/cont/x/y?ns=acme", "x/y", "acme"},
      {"az://acct/cont//?ns=acme", "", "acme"},
  };
  for (const auto& c : cases) {
    auto r = open_object_store(c.uri);
    ASSERT_TRUE(r) << c.uri << ": " << r.error().to_string();
    EXPECT_EQ(r->prefix, c.prefix) << c.uri;
    EXPECT_EQ(r->namespace_name, c.ns) << c.uri;
  }
  // Each open must have called the factory exactly once. That keeps seen in step with cases, so
  // index 5 below is the first Azure URI, whose account is held in the bucket field.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].bucket, "bucket");
  EXPECT_EQ(seen[5].bucket, "acct");
  EXPECT_EQ(seen[5].container, "cont");
  // The installed lambda refers to the local vector, so it is taken out before that vector goes
  // away.
  set_cloud_store_factory(nullptr);
}

// The cloud settings come from the environment handed to the parser, never
// from the process environment behind its back.
TEST(StoreUri, cloud_settings_come_from_the_given_environment) {
  // The process environment gets values unlike those in the map: a leak would show up as 9 seconds
  // or 9 retries instead of 250 ms and 3.
  EnvGuard t("TAVRIN_STORE_REQUEST_TIMEOUT", "9s");
  EnvGuard mr("TAVRIN_STORE_MAX_RETRIES", "9");
  EnvGuard rt("TAVRIN_STORE_RETRY_TIMEOUT", nullptr);
  MapEnv env{{"TAVRIN_STORE_REQUEST_TIMEOUT", "250ms"}, {"TAVRIN_STORE_MAX_RETRIES", "3"}};
  auto parsed = parse_store_uri("s3://b?ns=acme", env);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cloud.request_timeout, std::chrono::milliseconds(250));
  ASSERT_TRUE(parsed->cloud.retry);
  EXPECT_EQ(parsed->cloud.retry->max_retries, 3u);

  // The guards are still in force here, so an empty map that yields no timeout and no retry
  // settings proves that nothing falls back to the process environment.
  auto bare = parse_store_uri("s3://b?ns=acme", MapEnv{});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->cloud.request_timeout);
  EXPECT_FALSE(bare->cloud.retry);
}

TEST(StoreUri, cloud_switches_and_timeouts) {
  std::vector<CloudStoreConfig> seen;
  set_cloud_store_factory([&](const CloudStoreConfig& c) -> StoreResult<ObjectStoreHandle> {
    seen.push_back(c);
    return std::make_shared<InMemoryObjectStore>();
  });
  // No environment is passed to the opens below, so these process variables are the ones read. The
  // padded " +3 " must still be taken as 3.
  EnvGuard t("TAVRIN_STORE_REQUEST_TIMEOUT", "250ms");
  EnvGuard rt("TAVRIN_STORE_RETRY_TIMEOUT", nullptr);
  EnvGuard mr("TAVRIN_STORE_MAX_RETRIES", " +3 ");
  ASSERT_TRUE(open_object_store("s3://b?ns=acme&allow_http=TRUE&region=eu-west-1"));
  ASSERT_TRUE(
      open_object_store("s3://b?ns=acme&allow_http=1&endpoint=http%3A%2F%2F127.0.0.1%3A9000"));
  ASSERT_TRUE(open_object_store("az://a/c?ns=acme&use_emulator=yes"));
  // Guards the indexing below; the entries follow the order of the three opens.
  ASSERT_EQ(seen.size(), 3u);
  // allow_http does not take "TRUE" but does take "1", whereas use_emulator is switched on by
  // "yes".
  EXPECT_FALSE(seen[0].allow_http);
  EXPECT_EQ(seen[0].region, "eu-west-1");
  EXPECT_TRUE(seen[1].allow_http);
  // Query values are percent-decoded, so %3A and %2F come back as the colons and slashes of the
  // endpoint.
  EXPECT_EQ(seen[1].endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(seen[1].request_timeout, std::chrono::milliseconds(250));
  ASSERT_TRUE(seen[1].retry);
  EXPECT_EQ(seen[1].retry->max_retries, 3u);
  // Setting only the retry count is enough to produce a retry configuration, and the timeout then
  // takes its default of 180 seconds.
  EXPECT_EQ(seen[1].retry->retry_timeout, std::chrono::milliseconds(180'000));
  EXPECT_TRUE(seen[2].use_emulator);
  set_cloud_store_factory(nullptr);
}

TEST(StoreUri, cloud_uris_build_the_real_back_ends_without_a_test_factory) {
  // Makes sure no recording factory is in place, whatever ran before, so the opens below reach the
  // real back ends; their display texts prove it.
  set_cloud_store_factory(nullptr);
  auto s3 = open_object_store("s3://bucket/a/b?ns=acme&region=eu-west-1");
  ASSERT_TRUE(s3) << s3.error().to_string();
  EXPECT_EQ(s3->store->display(), "AmazonS3(bucket)");
  EXPECT_EQ(s3->prefix, "a/b");
  auto az = open_object_store("az://devstoreaccount1/cont?ns=acme&use_emulator=1");
  ASSERT_TRUE(az) << az.error().to_string();
  EXPECT_EQ(az->store->display(), "MicrosoftAzure(devstoreaccount1/cont)");
  // A plain-http endpoint needs allow_http; the failure is a Backend error.
  auto plain = open_object_store("s3://bucket?ns=acme&endpoint=http://127.0.0.1:1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, StoreUriErrorKind::Backend);
  // The same endpoint opens once allow_http is given, so the refusal above was due to that switch
  // and not to the address.
  EXPECT_TRUE(open_object_store("s3://bucket?ns=acme&endpoint=http://127.0.0.1:1&allow_http=1"));
  // The key file does not exist, and that already fails while the store is being built, not at the
  // first request.
  auto gs = open_object_store("gs://bucket?ns=acme&service_account=/nonexistent/key.json");
  ASSERT_FALSE(gs);
  EXPECT_EQ(gs.error().kind, StoreUriErrorKind::Backend);
  EXPECT_EQ(open_object_store("s3://bucket?ns=Bad").error().kind, StoreUriErrorKind::BadNamespace);
}

// A number without a unit counts as seconds, so "30", "30s" and " 30 s " are all 30 * 1000 = 30000
// ms. Spaces around the number and unit and a leading plus are allowed; fractions, negative
// numbers, upper-case units and a unit without a number are refused. "250ms" also ends in "s", so
// it catches a reader that tries the shorter unit first.
TEST(StoreUri, env_duration_grammar) {
  struct Case {
    const char* value;
    // Empty when the text must be refused. Zero is a valid duration and has to stay distinct from
    // that.
    std::optional<int64_t> ms;
  };
  const Case cases[] = {{"250ms", 250}, {" 30 s ", 30'000}, {"30s", 30'000}, {"30", 30'000},
                        {"+5", 5'000},  {"0", 0},           {"1.5s", {}},    {"10S", {}},
                        {"-1", {}},     {"", {}},           {"ms", {}},      {"5 ms", 5},
                        {"abc", {}}};
  for (const auto& c : cases) {
    MapEnv env{{"TAVRIN_TEST_DURATION", c.value}};
    auto d = env_duration("TAVRIN_TEST_DURATION", env);
    if (c.ms) {
      ASSERT_TRUE(d) << c.value;
      EXPECT_EQ(d->count(), *c.ms) << c.value;
    } else {
      EXPECT_FALSE(d) << c.value;
    }
  }
  // An unset variable gives the same empty result as a malformed one, so a caller cannot tell the
  // two apart.
  EXPECT_FALSE(env_duration("TAVRIN_TEST_DURATION", MapEnv{}));
}

TEST(StoreUri, retry_config_only_when_a_variable_is_set) {
  // No variable means no configuration at all, rather than one full of defaults; with one variable
  // set, the other fields take the defaults checked below.
  EXPECT_FALSE(store_retry_config(MapEnv{}));
  auto r = store_retry_config(MapEnv{{"TAVRIN_STORE_RETRY_TIMEOUT", "7s"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->retry_timeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(r->max_retries, 10u);
  EXPECT_EQ(r->backoff_initial, std::chrono::milliseconds(100));
  EXPECT_EQ(r->backoff_max, std::chrono::milliseconds(15'000));
}

TEST(StoreUri, errors_never_quote_credentials) {
  auto r =
      open_object_store("s3://AKIAKEY:hunter2@bucket?ns=Bad&X-Amz-Signature=deadbeef&token=t0k");
  ASSERT_FALSE(r);
  std::string t = r.error().to_string();
  // This URI has no namespace parameter, and the missing-parameter message quotes the URI itself,
  // so the user-info and the signature in it must be masked.
  auto u = open_object_store("s3://user:hunter2@bucket?X-Amz-Signature=deadbeef&sig=abc");
  ASSERT_FALSE(u);
  std::string t2 = u.error().to_string();
  for (const std::string& s : {t, t2}) {
    EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
    EXPECT_EQ(s.find("deadbeef"), std::string::npos) << s;
    EXPECT_EQ(s.find("t0k"), std::string::npos) << s;
  }
  // Masking keeps the parameter names and the harmless values, so the message still shows which
  // store was meant.
  EXPECT_EQ(redact_uri("s3://u:p@b/x?ns=acme&sig=1&region=r"),
            "s3://REDACTED@b/x?ns=acme&sig=REDACTED&region=r");
  // For a memory URI the query is part of the rejected namespace, so the token would reach the
  // message by way of the namespace text instead of a parsed parameter.
  auto m = open_object_store("memory://acme?token=secretvalue");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string().find("secretvalue"), std::string::npos);
}

// One pass of the redaction hides everything a second pass would: a second
// pass changes nothing, however authorities, '@', '=' and secret names mix
// across the query.
TEST(StoreUri, redaction_is_stable_and_hides_user_info_anywhere) {
  struct Case {
    std::string uri;
    std::string want;
  };
  const Case cases[] = {
      {"s3://u:p@b/x?ns=acme&sig=1&region=r", "s3://REDACTED@b/x?ns=acme&sig=REDACTED&region=r"},
      // An authority inside the query: its user-info goes, and the '@' it
      // ends at stays, so a later pass finds the same authority.
      {"memory:acme?endpoint=http://u:pw@h/x", "memory:acme?endpoint=http://REDACTED@h/x"},
      {"m:?a=h://x/&token=c/&v=@x", "m:?a=h://x/&token=REDACTED&v=@x"},
      // A user-info that swallows a piece's '=' leaves a secret name.
      {"m:?x://a=b@token=zz", "m:?x://REDACTED@token=REDACTED"},
      {"m:?auth==ze&re://@e&reauth==h://t/3s://@e",
       "m:?auth=REDACTED&re://REDACTED@e&reauth=REDACTED"},
      {"s3://b?h://key:pw@x=1", "s3://b?h://REDACTED@x=REDACTED"},
      {"a://b@c://d@e/f", "a://REDACTED@c://REDACTED@e/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string once = redact_uri(c.uri);
    EXPECT_EQ(once, c.want);
    // The masked text goes through again and must come out unchanged, which would fail if a
    // replacement exposed a new name or authority.
    EXPECT_EQ(redact_uri(once), once);
  }
  // The input that found the fault, as the fuzz corpus holds it.
  const std::string found = "gS:?onauth==ze=\xc3\xff\xff\xff?ze=e&reonnauth\x01" +
                            std::string(1, '\0') + "U\xd8[-|\xf2=" + std::string(41, '\xd4') +
                            "=z/ut/e&reonauth==zeeutht/3s://@e&re://@e&rebc";
  const std::string once = redact_uri(found);
  // Only stability is checked for this input; no expected text is pinned.
  EXPECT_EQ(redact_uri(once), once);
  // Random texts over the characters that steer the redaction.
  std::mt19937_64 rng(7);
  // Holds the separators and the letters of "key" and "auth", so random texts often mix
  // authorities with secret-looking names.
  const std::string_view alphabet = ":/@=&?#+%6Bkeytoauth";
  // The fixed seed gives the same texts on every run, so a failure can be repeated. Lengths run
  // from 0 to 39, which includes the empty URI.
  for (int i = 0; i < 20000; ++i) {
    std::string uri;
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) uri.push_back(alphabet[rng() % alphabet.size()]);
    const std::string r = redact_uri(uri);
    // Stops at the first failing text and prints it, instead of reporting up to 20000 of them.
    ASSERT_EQ(redact_uri(r), r) << uri;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
