/*
 * Makes error text fit to show in two passes: credentials inside URLs are blanked, then control
 * characters become visible escapes. The redaction pass copies the text forward, stopping at each
 * "://", and rewrites only the user information and the secret query values of the URL found
 * there. The escape pass works byte by byte and looks ahead only for the UTF-8 sequences it
 * replaces. Both build a new string and keep no state between calls.
 */
#include "py/text_escape.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace tavrin::py {
namespace {

void append_hex_escape(std::string& out, uint32_t c, bool braced) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!braced) {
    out += "\\x";
    out += kDigits[(c >> 4) & 0xF];
    out += kDigits[c & 0xF];
    return;
  }
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const uint32_t d = (c >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
  out += '}';
}

// Only the key is lowered, so `word` must already be lowercase.
bool ascii_iequals_suffix(std::string_view key, std::string_view word) {
  if (key.size() < word.size()) return false;
  std::string_view tail = key.substr(key.size() - word.size());
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != word[i]) return false;
  return true;
}

bool secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "signature", "token", "key", "secret", "password", "credential", "sig", "passwd"};
  for (std::string_view w : kWords)
    if (ascii_iequals_suffix(key, w)) return true;
  return false;
}

// Quotes, brackets, commas and whitespace end a URL, so the punctuation around one in a message
// survives. The cast keeps bytes above 0x7F valid for isspace.
bool url_char(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '"' && c != '\'' && c != '`' &&
         c != '<' && c != '>' && c != ')' && c != ']' && c != ',';
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      append_hex_escape(out, b, false);
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8/A9.
    if (b == 0xC2 && i + 1 < text.size()) {
      // After a C2 lead byte the continuation byte equals the code point, so C2 85 is U+0085 and
      // `n` is passed unchanged.
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        append_hex_escape(out, n, true);
        ++i;
        continue;
      }
    }
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto n = static_cast<unsigned char>(text[i + 2]);
      if (n == 0xA8 || n == 0xA9) {
        append_hex_escape(out, 0x2000u + 0x28u + (n - 0xA8u), true);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

std::string redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    out.append(text.substr(i, scheme + 3 - i));
    size_t end = scheme + 3;
    while (end < text.size() && url_char(text[end])) ++end;
    std::string_view url = text.substr(scheme + 3, end - scheme - 3);
    // User information: everything before the last '@' of the authority.
    const size_t slash = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, slash);
    // The last '@' counts, so "u:p@ss@host" becomes "***@host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***@";
      url.remove_prefix(at + 1);
    }
    // Query values under secret keys.
    size_t q = url.find('?');
    if (q == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, q + 1));
      std::string_view query = url.substr(q + 1);
      bool first = true;
      while (true) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        // Splitting at the first '=' blanks a value that itself contains '='; a pair without '='
        // is copied as it is.
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && secret_key(pair.substr(0, eq))) {
          out.append(pair.substr(0, eq + 1));
          out += "***";
        } else {
          out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string safe_error_text(std::string_view text) {
  // Redaction must come first: a raw line feed ends a URL, but its escape, a backslash and an 'n',
  // would pass url_char and join the following text to the URL.
  return escape_control_chars(redact_credentials(text));
}

}  // namespace tavrin::py
