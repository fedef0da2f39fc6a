// Numbers inside object names (WAL segment stems, manifest pointer names).
// Writers always produce 16 lower-case hex digits; readers accept a wider
// set so that a name written by hand or by an older tool still sorts in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// An unsigned 64-bit hexadecimal number: an optional leading "+", then one or
// more digits 0-9, a-f, A-F, any count as long as the value fits in 64 bits.
// nullopt for anything else (empty, a lone "+", "-", "0x", another byte, an
// overflow).
std::optional<uint64_t> parse_key_hex_u64(std::string_view text);

}  // namespace tavrin
