// Shared Key: the canonical string the signature covers; SAS token parsing.
// That the signature itself is right is shown by the Azurite tests, which
// verify every request's Shared Key.
#include "storage/object_store/cloud/azure_auth.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(AzureAuth, string_to_sign_has_every_field_in_order) {
  HttpRequest r;
  r.method = "PUT";
  r.origin = "http://127.0.0.1:10000";
  r.path = "/devstoreaccount1/cont/a%20b";
  // The query pairs are out of order and one name has capitals; the canonical string lists them in
  // lower case and sorted, as blockid, comp, timeout. The x-ms- headers get the same treatment.
  r.query = {{"comp", "block"}, {"blockid", "QUJD"}, {"Timeout", "30"}};
  r.body = SharedBytes::copy_of("12345");
  r.set_header("Content-Type", "application/octet-stream");
  r.set_header("If-None-Match", "*");
  r.set_header("x-ms-version", "2021-08-06");
  r.set_header("x-ms-date", "Sun, 13 Dec 2026 13:55:26 GMT");
  r.set_header("X-MS-Blob-Type", "BlockBlob");
  // The 5 is the body's length, which no header states. The account appears twice because it is
  // put before the path, and this path already begins with it. The path keeps its %20 encoding.
  EXPECT_EQ(azure_string_to_sign(r, "devstoreaccount1"),
            "PUT\n\n\n5\n\napplication/octet-stream\n\n\n\n*\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Sun, 13 Dec 2026 13:55:26 GMT\n"
            "x-ms-version:2021-08-06\n"
            "/devstoreaccount1/devstoreaccount1/cont/a%20b\nblockid:QUJD\ncomp:block\ntimeout:30");
}

TEST(AzureAuth, zero_length_is_empty_and_range_is_signed) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/c/b";
  r.set_header("If-Match", "\"0x1\"");
  r.set_header("Range", "bytes=0-9");
  // Without a body the length field is empty, not 0. With no x-ms- headers the resource follows
  // the Range line directly.
  EXPECT_EQ(azure_string_to_sign(r, "acct"),
            "GET\n\n\n\n\n\n\n\n\"0x1\"\n\n\nbytes=0-9\n/acct/c/b");
}

TEST(AzureAuth, signing_refuses_a_key_that_is_not_base64_and_lists_secrets) {
  HttpRequest r;
  r.path = "/c/b";
  EXPECT_FALSE(azure_shared_key_sign(r, "acct", "not base64!"));
  ASSERT_TRUE(azure_shared_key_sign(r, "acct", "c2VjcmV0LWtleS1ieXRlcw=="));
  const std::string& auth = *r.header("Authorization");
  ASSERT_TRUE(auth.starts_with("SharedKey acct:"));
  // 15 is the length of "SharedKey acct:", so what remains is the signature alone.
  std::string sig = auth.substr(15);
  EXPECT_EQ(redact_secrets("x " + sig + " c2VjcmV0LWtleS1ieXRlcw==", r.secrets),
            "x REDACTED REDACTED");
}

TEST(AzureAuth, sas_token_pairs_are_decoded_in_order) {
  // The leading question mark is dropped, %2B and %3D decode to + and =, and a name without an
  // equals sign gets an empty value.
  auto pairs = parse_sas_token("?sv=2021-08-06&ss=b&sig=abc%2Bdef%3D&flag");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"sv", "2021-08-06"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"sig", "abc+def="}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
