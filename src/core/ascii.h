// ASCII-only text helpers for protocol and setting words (header names,
// keywords, switches, numbers in variables): case folding and trimming that
// leave every byte outside ASCII letters and blanks as it is.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// `s` with A-Z turned into a-z.
std::string ascii_lower(std::string_view s);

// Equality with A-Z and a-z taken as the same.
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace tavrin
