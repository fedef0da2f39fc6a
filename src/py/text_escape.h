// Texts that reach Python from a query: control characters written as
// escapes (so a text is one line and cannot drive a terminal) and
// credentials inside URLs blanked.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::py {

// Tab, carriage return, line feed and NUL as \t, \r, \n, \0; any other C0
// control and DEL as \xHH; C1 controls and the line and paragraph
// separators as \u{HEX}. Other bytes, invalid UTF-8 included, are kept.
std::string escape_control_chars(std::string_view text);

// The user information of every "scheme://user:secret@" becomes "***", and
// the value of every URL query key that carries a secret (signature,
// token, key, secret, password, credential, sig; any case, any prefix such
// as X-Amz-) becomes "***".
std::string redact_credentials(std::string_view text);

// Both of the above: the form of every query error text.
std::string safe_error_text(std::string_view text);

}  // namespace tavrin::py
