// The debug form of text in messages: between double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\0", "\u{1b}"), so a
// message shows exactly which bytes were met. Bytes from 0x80 up are copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// None, or Some("...") with the text in its debug form.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace tavrin
