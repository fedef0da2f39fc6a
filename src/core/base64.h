// Base64 (RFC 4648): the standard alphabet with "=" padding (keys in stored
// records), and the URL-safe alphabet without padding (JSON Web Tokens).
// Decoding is strict: only the canonical text of some byte string decodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace tavrin {

// Decoder faults, indexed by Base64Fault. Placeholders: kSymbol and
// kLastSymbol (the character, shown quoted or as 0xNN; its 0-based offset),
// kLength (the input length).
enum class Base64Fault : uint8_t { kSymbol = 0, kLength, kLastSymbol, kPadding };
inline constexpr std::string_view kBase64FaultTexts[] = {
    "invalid symbol {} at offset {}",
    "invalid input length {}",
    "invalid last symbol {} at offset {}: unused bits are not zero",
    "invalid padding",
};

// Standard alphabet (A-Z a-z 0-9 + /), padded to a multiple of 4 with "=".
std::string base64_encode(ByteView data);
// Inverse of base64_encode. Refuses a length that is not a multiple of 4,
// characters outside the alphabet, "=" anywhere but the one or two final
// places of the last group, and unused bits that are not zero.
Result<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(ByteView data);
// Inverse of base64url_encode. Refuses "=", characters outside the alphabet,
// a length of 4k+1 and unused bits that are not zero.
Result<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace tavrin
