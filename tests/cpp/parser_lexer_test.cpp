/*
 * Runs Lexer::tokenize on short texts and checks token kinds, decoded payloads, byte spans and the
 * diagnostic for malformed input. A successful call gives a TokenList in source order; a failed
 * one gives a single diagnostic and no tokens. The tables pair a text with its expected outcome,
 * and the last test only feeds in raw bytes to see that each call returns. Spans are half-open
 * byte ranges, so a multibyte character counts for more than one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/text_format.h"
#include "query/parser/lexer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using K = TokenKind;

// Keeps just the kinds. If the text is rejected, the failure is recorded with its message and an
// empty list comes back.
std::vector<TokenKind> kinds_of(std::string_view text) {
  auto r = Lexer::tokenize(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  std::vector<TokenKind> out;
  if (r) {
    for (const auto& t : r->tokens) out.push_back(t.kind);
  }
  return out;
}

// Both identifier kinds share one display name, so a message can't tell a quoted name from a plain
// one.
TEST(TokenKind, display_names_follow_the_tag_table) {
  EXPECT_EQ(token_kind_name(K::IntegerLiteral), "integer literal");
  EXPECT_EQ(token_kind_name(K::PlainIdentifier), "identifier");
  EXPECT_EQ(token_kind_name(K::QuotedIdentifier), "identifier");
  EXPECT_EQ(token_kind_name(K::KwMatch), "MATCH");
  EXPECT_EQ(token_kind_name(K::KwEnd), "END");
  EXPECT_EQ(token_kind_name(K::Plus), "+");
  EXPECT_EQ(token_kind_name(K::Pipe), "|");
  EXPECT_EQ(token_kind_name(K::DotDot), "..");
  // These numbers pin the order of the enum at three points. A kind inserted before one of them
  // shifts its value and fails here.
  EXPECT_EQ(static_cast<int>(K::KwMatch), 9);
  EXPECT_EQ(static_cast<int>(K::KwEnd), 45);
  EXPECT_EQ(static_cast<int>(K::DotDot), 73);
}

struct KindsCase {
  const char* text;
  std::vector<TokenKind> kinds;
};

// Keywords match in any case and only as whole words: ASCENDING is KwAsc but ASCENDIN is a plain
// identifier, and backticks turn Match into a name. Words such as call and exists are not keywords
// here, so the parser has to recognise them from identifiers.
TEST(Lexer, splits_text_into_token_kinds) {
  // A dot joins a number only when a digit follows, so "1..3" is integer, DotDot, integer.
  // Operators take the longest match from the left: "<->" gives LeftArrow then Gt, while "-->"
  // gives Minus then Arrow because "--" is no token.
  const KindsCase cases[] = {
      {"match (n) return n",
       {K::KwMatch, K::LParen, K::PlainIdentifier, K::RParen, K::KwReturn, K::PlainIdentifier}},
      {"MATCH (n) RETURN n",
       {K::KwMatch, K::LParen, K::PlainIdentifier, K::RParen, K::KwReturn, K::PlainIdentifier}},
      {"Match `Match`", {K::KwMatch, K::QuotedIdentifier}},
      {"ORDER BY x ascending", {K::KwOrder, K::KwBy, K::PlainIdentifier, K::KwAsc}},
      {"descending DESC asc", {K::KwDesc, K::KwDesc, K::KwAsc}},
      {"n.name <> 'x'",
       {K::PlainIdentifier, K::Dot, K::PlainIdentifier, K::NotEq, K::StringLiteral}},
      {"true FALSE Null", {K::True, K::False, K::Null}},
      {"call yield foreach exists show",
       {K::PlainIdentifier, K::PlainIdentifier, K::PlainIdentifier, K::PlainIdentifier,
        K::PlainIdentifier}},
      {"1..3", {K::IntegerLiteral, K::DotDot, K::IntegerLiteral}},
      {"1.", {K::IntegerLiteral, K::Dot}},
      {"0x1F", {K::IntegerLiteral, K::PlainIdentifier}},
      {"2e3x", {K::FloatLiteral, K::PlainIdentifier}},
      {"a<-b", {K::PlainIdentifier, K::LeftArrow, K::PlainIdentifier}},
      {"a< -b", {K::PlainIdentifier, K::Lt, K::Minus, K::PlainIdentifier}},
      {"<->", {K::LeftArrow, K::Gt}},
      {"-->", {K::Minus, K::Arrow}},
      {"<= >= =~ :: : | ^ % ;",
       {K::Le, K::Ge, K::RegexMatch, K::DoubleColon, K::Colon, K::Pipe, K::Caret, K::Percent,
        K::Semicolon}},
      {"/* comment */ RETURN 1 // trailing", {K::KwReturn, K::IntegerLiteral}},
      {"RETURN/**/1/2", {K::KwReturn, K::IntegerLiteral, K::Slash, K::IntegerLiteral}},
      {"RETURN 1 // a\n// b\n, 2", {K::KwReturn, K::IntegerLiteral, K::Comma, K::IntegerLiteral}},
      {"$0 $1abc $_x", {K::Parameter, K::Parameter, K::Parameter}},
      {"DESCENDINGX ASCENDIN", {K::PlainIdentifier, K::PlainIdentifier}},
  };
  for (const auto& c : cases) {
    // Whole lists are compared, so a missing or extra token fails too. There is no end marker in
    // the list.
    EXPECT_EQ(kinds_of(c.text), c.kinds) << c.text;
  }
}

// The eight tokens at index 0 and the odd indexes up to 13 are followed by the name at 15; commas
// fill the other even places, which makes 16 in all.
TEST(Lexer, carries_payloads_and_byte_spans) {
  auto r = Lexer::tokenize("RETURN 'it\\'s', \"a'b\", `we``ird`, $p1, 42, .5, 1e3, Name");
  ASSERT_TRUE(r.has_value());
  const auto& t = r->tokens;
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t[1].text, "it's");
  // The span measures the source, quotes and backslash included: 7 bytes for a decoded text of 4.
  EXPECT_EQ(t[1].span, (Span{7, 14}));
  EXPECT_EQ(t[3].text, "a'b");
  EXPECT_EQ(t[5].kind, K::QuotedIdentifier);
  EXPECT_EQ(t[5].text, "we`ird");
  // The payload of a parameter leaves out the "$".
  EXPECT_EQ(t[7].text, "p1");
  EXPECT_EQ(t[9].integer, 42);
  EXPECT_EQ(t[11].number, 0.5);
  EXPECT_EQ(t[13].number, 1000.0);
  EXPECT_EQ(t[15].text, "Name");  // case kept
}

TEST(Lexer, decodes_every_supported_escape) {
  auto r = Lexer::tokenize(R"('\'\"\\\`\n\r\t\0x')");
  ASSERT_TRUE(r.has_value());
  // The length 9 is needed because a constructor taking only the pointer would stop at the NUL.
  // The x after it shows that decoding goes on past the zero byte.
  EXPECT_EQ(r->tokens[0].text, std::string("'\"\\`\n\r\t\0x", 9));
}

// Decoded text is no slice of the source, so its storage must stay valid when the list moves. The
// long string needs the heap, while the short one may sit inside a string object, where moving the
// object would move the characters.
TEST(Lexer, decoded_strings_survive_moving_the_token_list) {
  std::string text = "RETURN 'a\\nlonger than the small string buffer', `x``y`";
  auto r = Lexer::tokenize(text);
  ASSERT_TRUE(r.has_value());
  TokenList moved = std::move(*r);
  EXPECT_EQ(moved.tokens[1].text, "a\nlonger than the small string buffer");
  EXPECT_EQ(moved.tokens[3].text, "x`y");
}

// Covers sequences of two, three and four bytes, which must pass through unchanged.
TEST(Lexer, accepts_multibyte_utf8_in_strings_and_backticks) {
  auto r = Lexer::tokenize("RETURN 'héllo ✓ 𝄞', `naïve`");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tokens[1].text, "héllo ✓ 𝄞");
  EXPECT_EQ(r->tokens[3].text, "naïve");
}

// Floats go to the nearest end of their range without an error: 1e999 becomes infinity and 1e-400
// becomes zero, while 5e-324 stays a nonzero denormal. Integers differ: one above INT64_MAX is
// rejected, as the error table shows.
TEST(Lexer, numbers_convert_at_the_edges_of_their_range) {
  auto max = Lexer::tokenize("9223372036854775807");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->tokens[0].integer, INT64_MAX);
  auto inf = Lexer::tokenize("1e999");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->tokens[0].number));
  auto tiny = Lexer::tokenize("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->tokens[0].number, 0.0);
  auto denormal = Lexer::tokenize("5e-324");
  ASSERT_TRUE(denormal.has_value());
  EXPECT_GT(denormal->tokens[0].number, 0.0);
}

// One rejected text with the full diagnostic it must give. text is a std::string because some
// cases hold bytes that are not valid UTF-8.
struct LexErrorCase {
  std::string text;
  DiagnosticKind kind;
  Span span;
  std::string message;
};

TEST(Lexer, reports_the_first_malformed_input) {
  using D = DiagnosticKind;
  namespace t = diag_text;
  // Unclosed strings and comments are reported from their opening mark to the end of input, a bad
  // escape as the backslash plus one character, and bad UTF-8 as its first byte only. "1else"
  // fails at "1e" because the e is taken as an exponent. The minus in front of 9223372036854775808
  // is a separate token, so the digits overflow and the span starts at 8.
  const LexErrorCase cases[] = {
      {"", D::UnexpectedEof, {0, 0}, std::string(t::kQueryEmpty)},
      {"  \n\t ", D::UnexpectedEof, {0, 0}, std::string(t::kQueryEmpty)},
      {"// only a comment", D::UnexpectedEof, {0, 0}, std::string(t::kQueryEmpty)},
      {"/* c */", D::UnexpectedEof, {0, 0}, std::string(t::kQueryEmpty)},
      {"\v", D::UnexpectedToken, {0, 1}, fill(t::kUnexpectedCharacter, {"\v"})},
      {"RETURN 1 /* open", D::UnexpectedEof, {9, 16}, std::string(t::kUnterminatedBlockComment)},
      {"/*/", D::UnexpectedEof, {0, 3}, std::string(t::kUnterminatedBlockComment)},
      {"RETURN 'abc", D::UnterminatedString, {7, 11}, std::string(t::kStringNotClosed)},
      {"RETURN 'abc\\", D::UnterminatedString, {7, 12}, std::string(t::kStringNotClosed)},
      {"RETURN 'a\\qb'", D::InvalidEscape, {9, 11}, fill(t::kUnknownEscape, {"q"})},
      {"RETURN '\\u0041'", D::InvalidEscape, {8, 10}, fill(t::kUnknownEscape, {"u"})},
      {"RETURN 'a\xff'", D::UnexpectedToken, {9, 10}, std::string(t::kInvalidUtf8InString)},
      {"RETURN 'a\xc3'", D::UnexpectedToken, {9, 10}, std::string(t::kInvalidUtf8InString)},
      {"RETURN '\xed\xa0\x80'", D::UnexpectedToken, {8, 9}, std::string(t::kInvalidUtf8InString)},
      {"RETURN '\xc0\xaf'", D::UnexpectedToken, {8, 9}, std::string(t::kInvalidUtf8InString)},
      {"RETURN `abc", D::UnterminatedString, {7, 11}, std::string(t::kBacktickNotClosed)},
      {"RETURN ``", D::UnexpectedToken, {7, 9}, std::string(t::kEmptyBacktick)},
      {"RETURN `a\xfe`", D::UnexpectedToken, {9, 10}, std::string(t::kInvalidUtf8InIdentifier)},
      {"RETURN $ x", D::UnexpectedToken, {7, 8}, std::string(t::kEmptyParameter)},
      {"RETURN n.name != 'x'", D::UnexpectedToken, {14, 15}, fill(t::kUnexpectedCharacter, {"!"})},
      {"RETURN #", D::UnexpectedToken, {7, 8}, fill(t::kUnexpectedCharacter, {"#"})},
      {"RETURN é", D::UnexpectedToken, {7, 8}, fill(t::kUnexpectedCharacter, {"é"})},
      {"RETURN \x80", D::UnexpectedToken, {7, 8}, fill(t::kUnexpectedCharacter, {"\xEF\xBF\xBD"})},
      {"RETURN 1e", D::InvalidNumber, {7, 9}, std::string(t::kExponentNoDigits)},
      {"RETURN 1e+", D::InvalidNumber, {7, 10}, std::string(t::kExponentNoDigits)},
      {"RETURN 1else", D::InvalidNumber, {7, 9}, std::string(t::kExponentNoDigits)},
      {"RETURN 9223372036854775808",
       D::InvalidNumber,
       {7, 26},
       fill(t::kIntegerOverflow, {"9223372036854775808"})},
      {"RETURN -9223372036854775808",
       D::InvalidNumber,
       {8, 27},
       fill(t::kIntegerOverflow, {"9223372036854775808"})},
  };
  for (const auto& c : cases) {
    auto r = Lexer::tokenize(c.text);
    // Has to end the test on success, since the lines below read an error that would not be there.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().span, c.span) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // Lexer diagnostics in this table carry no hint.
    EXPECT_FALSE(r.error().hint.has_value()) << c.text;
  }
}

// Nothing is compared; the test passes when each call returns. With 16 partner bytes that is 256 *
// 33 = 8448 calls.
TEST(Lexer, never_fails_to_answer_on_arbitrary_bytes) {
  // Every single byte and every pair of a few interesting bytes.
  const char interesting[] = {'\'', '"', '`', '\\', '/',    '*',    '$',    '.',
                              'e',  '1', '-', '<',  '\x80', '\xc3', '\xff', '\0'};
  // An int counter is needed, as a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    (void)Lexer::tokenize(s);
    // Both orders matter: the byte in front tests how it starts a token, and the byte behind tests
    // how it continues an opener such as a quote, a backslash or "$".
    for (char x : interesting) {
      (void)Lexer::tokenize(s + x);
      (void)Lexer::tokenize(std::string(1, x) + s);
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
