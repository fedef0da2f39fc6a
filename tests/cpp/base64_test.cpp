/*
 * Checks both Base64 alphabets in both directions: the standard one with padding and the URL-safe
 * one without. Encoding is compared with fixed vectors and decoded back to the same bytes. The
 * decoders accept just the one canonical spelling of a value, and the refusal tests compare the
 * complete error text, built from the same table of texts by the fault helper.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The enum value is the index into the text table, so the two must keep the same order. The
// arguments fill the text's placeholders: a length, or a symbol and its zero-based position.
std::string fault(Base64Fault f, std::initializer_list<std::string_view> args = {}) {
  return fill(kBase64FaultTexts[static_cast<size_t>(f)], args);
}

TEST(Base64, encodes_and_decodes_the_rfc4648_vectors) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
      // A 16-byte key: always 24 characters ending in "==".
      {std::string("\x67\xe5\x50\x44\x10\xb1\x42\x6f\x92\x47\xbb\x68\x0e\x5f\xe0\xc8", 16),
       "Z+VQRBCxQm+SR7toDl/gyA==", "Z-VQRBCxQm-SR7toDl_gyA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
  // 256 bytes leave one over after groups of three, so this round trip also passes through the
  // shortest final group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, standard_decoder_refuses_non_canonical_text) {
  struct Case {
    const char* text;
    std::string fault;
  };
  // Length is checked before symbols: "Zm9v Yg==" is refused for its 9 characters, not for the
  // blank. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte, so they
  // must be zero, as in the g (32) of "Zg==". Unprintable symbols are shown in hex.
  const Case cases[] = {
      {"Zg", fault(Base64Fault::kLength, {"2"})},  // padding missing
      {"Zm9vY", fault(Base64Fault::kLength, {"5"})},
      {"Zg=", fault(Base64Fault::kLength, {"3"})},
      {"Z===", fault(Base64Fault::kPadding)},
      {"====", fault(Base64Fault::kPadding)},
      {"Zg==Zg==", fault(Base64Fault::kPadding)},  // padding inside
      {"Z=g=", fault(Base64Fault::kPadding)},
      {"Zh==", fault(Base64Fault::kLastSymbol, {"'h'", "1"})},  // unused bits set
      {"Zm9=", fault(Base64Fault::kLastSymbol, {"'9'", "2"})},
      {"Zm9v Yg==", fault(Base64Fault::kLength, {"9"})},
      {"Zm9#", fault(Base64Fault::kSymbol, {"'#'", "3"})},
      {"Zm9\n", fault(Base64Fault::kSymbol, {"0x0a", "3"})},
      {"Zm-v", fault(Base64Fault::kSymbol, {"'-'", "2"})},  // URL-safe symbol
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

TEST(Base64, url_safe_decoder_refuses_padding_and_standard_symbols) {
  struct Case {
    const char* text;
    std::string fault;
  };
  // Without padding a length of 2 or 3 past a multiple of four is fine, but one symbol left over
  // holds just 6 bits, less than a byte, so lengths 1 and 5 are refused. An equals sign is
  // reported as a padding fault, not as an unknown symbol.
  const Case cases[] = {
      {"Zg==", fault(Base64Fault::kPadding)},
      {"Z", fault(Base64Fault::kLength, {"1"})},
      {"Zm9vY", fault(Base64Fault::kLength, {"5"})},
      {"Zm+v", fault(Base64Fault::kSymbol, {"'+'", "2"})},
      {"Zh", fault(Base64Fault::kLastSymbol, {"'h'", "1"})},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
