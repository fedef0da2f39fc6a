// SigV4 against the published examples: the S3 documentation's GET and PUT
// object requests, the signature test suite's "get-vanilla" request and the
// signing-key derivation example.
#include "storage/object_store/cloud/sigv4.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "storage/object_store/cloud/crypto.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

const AwsCredentials kS3DocKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                               std::nullopt};
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string signature_of(const HttpRequest& r) {
  const std::string* auth = r.header("Authorization");
  if (!auth) return {};
  size_t at = auth->find("Signature=");
  return at == std::string::npos ? std::string() : auth->substr(at + 10);
}

TEST(SigV4, s3_documentation_get_object_with_range) {
  HttpRequest r;
  r.method = "GET";
  r.origin = "https://examplebucket.s3.amazonaws.com";
  r.path = "/test.txt";
  r.set_header("Range", "bytes=0-9");
  sigv4_sign(r, kS3DocKey, {"us-east-1", "s3", "20130524T000000Z"}, kEmptyHash, true);
  EXPECT_EQ(*r.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, s3_documentation_put_object_with_escaped_key) {
  HttpRequest r;
  r.method = "PUT";
  r.origin = "https://examplebucket.s3.amazonaws.com";
  r.path = "/" + uri_encode("test$file.text", true);
  r.body = SharedBytes::copy_of("Welcome to Amazon S3.");
  r.set_header("Date", "Fri, 24 May 2013 00:00:00 GMT");
  r.set_header("x-amz-storage-class", "REDUCED_REDUNDANCY");
  std::string hash = hex_encode(sha256(r.body.view()));
  EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  sigv4_sign(r, kS3DocKey, {"us-east-1", "s3", "20130524T000000Z"}, hash, true);
  EXPECT_EQ(signature_of(r), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, test_suite_get_vanilla) {
  HttpRequest r;
  r.method = "GET";
  r.origin = "https://example.amazonaws.com";
  r.path = "/";
  AwsCredentials key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  SigV4Scope scope{"us-east-1", "service", "20150830T123600Z"};
  CanonicalRequest creq = sigv4_canonical_request(
      [&] {
        HttpRequest c = r;
        c.set_header("X-Amz-Date", scope.amz_date);
        return c;
      }(),
      kEmptyHash);
  EXPECT_EQ(creq.text,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  sigv4_sign(r, key, scope, kEmptyHash, false);
  EXPECT_EQ(*r.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, signing_key_derivation_example) {
  SigV4Scope scope{"us-east-1", "iam", "20120215T000000Z"};
  EXPECT_EQ(hex_encode(sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", scope)),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, query_is_sorted_and_encoded_and_values_folded) {
  HttpRequest r;
  r.method = "GET";
  r.origin = "http://127.0.0.1:9000";
  r.path = "/b";
  r.query = {{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x=y"}};
  r.set_header("X-Custom", "  one   two  ");
  CanonicalRequest c = sigv4_canonical_request(r, "UNSIGNED-PAYLOAD");
  EXPECT_EQ(c.text,
            "GET\n/b\ncontinuation-token=x%3Dy&list-type=2&prefix=a%20b%2Fc\n"
            "host:127.0.0.1:9000\nx-custom:one two\n\nhost;x-custom\nUNSIGNED-PAYLOAD");
}

TEST(SigV4, signature_secret_and_token_are_listed_for_redaction) {
  HttpRequest r;
  r.origin = "https://b.s3.amazonaws.com";
  AwsCredentials key{"AKID", "very-secret-key", std::string("session-token-value")};
  sigv4_sign(r, key, {"us-east-1", "s3", "20240101T000000Z"}, kEmptyHash, true);
  std::string text = "sig " + signature_of(r) + " key very-secret-key token session-token-value";
  std::string red = redact_secrets(text, r.secrets);
  EXPECT_EQ(red, "sig REDACTED key REDACTED token REDACTED");
  EXPECT_EQ(*r.header("x-amz-security-token"), "session-token-value");
}

TEST(SigV4, amz_date_format) { EXPECT_EQ(amz_date(1369353600), "20130524T000000Z"); }

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
