// UTF-8 as this system accepts it: the standard's well-formed sequences only
// (no overlong forms, no surrogates, nothing above U+10FFFF). Every reader of
// text checks with these, so that what one layer accepts another can store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Length of the well-formed character at `text[i]` (1 to 4), or 0 when the
// bytes there are not one (bad lead byte, missing or bad continuation bytes,
// overlong form, surrogate, above U+10FFFF, cut by the end of text).
// Requires i < text.size().
size_t utf8_char_length(std::string_view text, size_t i);

// True when all of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// The texts of utf8_fault.
inline constexpr std::string_view kUtf8InvalidSequence =
    "invalid utf-8 sequence of {} bytes from index {}";
inline constexpr std::string_view kUtf8IncompleteSequence =
    "incomplete utf-8 byte sequence from index {}";

// nullopt for well-formed text, else its first fault: kUtf8InvalidSequence
// filled with the number of valid bytes of the sequence and the index of its
// first byte, or kUtf8IncompleteSequence when the text ends inside a sequence
// that is valid so far.
std::optional<std::string> utf8_fault(std::string_view text);

// The character at `text[i]` for a message: itself when it is well-formed,
// else U+FFFD, so that messages stay valid UTF-8. Requires i < text.size().
std::string_view utf8_char_or_replacement(std::string_view text, size_t i);

// The code point of the character at `text[i]` and its length. Requires
// utf8_char_length(text, i) != 0.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Char decode_utf8_char(std::string_view text, size_t i);

// Appends the encoding of `cp`, which must be at most U+10FFFF and not a
// surrogate.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tavrin
