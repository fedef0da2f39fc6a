// The one UTF-8 check every text reader uses: which byte sequences are
// well-formed (overlong forms, surrogates, code points above U+10FFFF and cut
// sequences are not), where the first fault is reported, and the encoder and
// decoder against each other over every scalar value.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Expected message for a malformed sequence that starts at byte offset at. In the cases below
// valid_bytes counts the bytes up to the one that breaks the sequence and is at least 1: F0 9F 98
// followed by z gives 3, a lone 80 gives 1.
std::string invalid(size_t valid_bytes, size_t at) {
  return fill(kUtf8InvalidSequence, {dec(uint64_t{valid_bytes}), dec(uint64_t{at})});
}
// Expected message when the text ends inside a sequence that was good so far; only its start
// offset is given.
std::string incomplete(size_t at) { return fill(kUtf8IncompleteSequence, {dec(uint64_t{at})}); }

struct Case {
  std::string bytes;
  std::optional<std::string> fault;  // absent: well-formed
  const char* what;
};

TEST(Utf8, well_formed_sequences_and_the_first_fault) {
  const std::string ascii16 = "0123456789abcdef";  // past the eight-byte ASCII scan
  // U+0000 is built with a length, because a "\0" literal would become an empty string. A hex
  // escape swallows every hex digit after it, so the plain characters placed right after escapes
  // are ones such as z and x that are not hex digits. In the last case the cut lead byte sits at
  // 16 + 2 + 16 = 34.
  const Case cases[] = {
      {"", std::nullopt, "empty"},
      {std::string(1, '\0'), std::nullopt, "U+0000"},
      {"\x7F", std::nullopt, "U+007F"},
      {"\xC2\x80", std::nullopt, "U+0080, the shortest two-byte form"},
      {"\xDF\xBF", std::nullopt, "U+07FF"},
      {"\xE0\xA0\x80", std::nullopt, "U+0800, the shortest three-byte form"},
      {"\xED\x9F\xBF", std::nullopt, "U+D7FF, below the surrogates"},
      {"\xEE\x80\x80", std::nullopt, "U+E000, above the surrogates"},
      {"\xEF\xBF\xBF", std::nullopt, "U+FFFF"},
      {"\xF0\x90\x80\x80", std::nullopt, "U+10000, the shortest four-byte form"},
      {"\xF4\x8F\xBF\xBF", std::nullopt, "U+10FFFF, the last code point"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", std::nullopt, "mixed"},
      {"\x80", invalid(1, 0), "lone continuation byte"},
      {"\xC0\x80", invalid(1, 0), "overlong NUL"},
      {"\xC1\xBF", invalid(1, 0), "overlong two-byte form"},
      {"\xE0\x9F\xBF", invalid(1, 0), "overlong three-byte form"},
      {"\xF0\x8F\xBF\xBF", invalid(1, 0), "overlong four-byte form"},
      {"\xED\xA0\x80", invalid(1, 0), "surrogate U+D800"},
      {"\xED\xBF\xBF", invalid(1, 0), "surrogate U+DFFF"},
      {"\xF4\x90\x80\x80", invalid(1, 0), "U+110000"},
      {"\xF5\x80\x80\x80", invalid(1, 0), "lead byte above U+10FFFF"},
      {"\xF8\x88\x80\x80\x80", invalid(1, 0), "five-byte form"},
      {"\xFF", invalid(1, 0), "0xFF"},
      {"\xC3\x28", invalid(1, 0), "bad first continuation byte"},
      {"a\xE2\x82z", invalid(2, 1), "bad second continuation byte"},
      {"\xF0\x9F\x98z", invalid(3, 0), "bad third continuation byte"},
      {"ab\xC3", incomplete(2), "cut after the lead byte"},
      {"\xE2\x82", incomplete(0), "cut three-byte sequence"},
      {"\xF0\x9F\x98", incomplete(0), "cut four-byte sequence"},
      {"\xE2x", invalid(1, 0), "a byte follows, so not cut"},
      {ascii16 + "\xED\xA0\x80", invalid(1, 16), "fault after a long ASCII run"},
      {ascii16 + "\xC3\xA9" + ascii16 + "\xC3", incomplete(34), "cut after long runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_fault(c.bytes), c.fault);
    // The yes/no check has to agree with the fault report on each input.
    EXPECT_EQ(is_utf8(c.bytes), !c.fault.has_value());
  }
}

TEST(Utf8, char_length_and_replacement_for_messages) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\x80\xF0\x9F";
  // One entry per byte: the length of a whole character at its first byte, 0 elsewhere. Offsets 10
  // to 13 are 0 too, as C0 80 is overlong and F0 9F is cut short.
  const size_t lengths[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utf8_char_length(text, i), lengths[i]);
    // Where no character starts, the result must be EF BF BD, the UTF-8 form of U+FFFD, so a
    // message built from bad bytes stays well-formed.
    EXPECT_EQ(utf8_char_or_replacement(text, i),
              lengths[i] ? text.substr(i, lengths[i]) : std::string("\xEF\xBF\xBD"));
  }
}

TEST(Utf8, every_scalar_value_round_trips_through_the_encoder) {
  std::string out;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values, so the loop jumps over D800 to DFFF and goes on with E000
    // in the same pass.
    if (cp == 0xD800) cp = 0xE000;
    // append_utf8 adds to the string, so the bytes of the previous code point must go first.
    out.clear();
    append_utf8(out, cp);
    // The shortest form is required: 7F takes one byte, 80 two, 800 three and 10000 four.
    const size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // ASSERT stops at the first bad code point, where EXPECT could print over a million failures.
    ASSERT_EQ(out.size(), want) << std::hex << cp;
    ASSERT_EQ(utf8_char_length(out, 0), want) << std::hex << cp;
    ASSERT_TRUE(is_utf8(out)) << std::hex << cp;
    const Utf8Char c = decode_utf8_char(out, 0);
    // Brace initialisation compiles only if code_point converts to uint32_t without narrowing.
    ASSERT_EQ(uint32_t{c.code_point}, cp);
    ASSERT_EQ(c.length, want);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
