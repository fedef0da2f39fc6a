// Uuid: a 16-byte identifier (RFC 9562), with the text forms every stored
// record and API uses, and generation of random (v4) and time-ordered (v7)
// identifiers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace tavrin {

// Fault descriptions of Uuid::parse, indexed by UuidFault. Placeholders:
// kCharacter (the character, its 1-based byte position), kSimpleLength (the
// input length), kGroupCount (groups found), kGroupLength (0-based group
// index, expected length, found length).
enum class UuidFault : uint8_t { kCharacter = 0, kSimpleLength, kGroupCount, kGroupLength };
inline constexpr std::string_view kUuidFaultTexts[] = {
    "invalid character: found `{}` at {}",
    "invalid length: expected length 32 for simple format, found {}",
    "invalid group count: expected 5, found {}",
    "invalid group length in group {}: expected {}, found {}",
};

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The nil UUID (16 zero bytes).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts exactly these forms, hex digits in either case:
  //   32 hex digits                                   (32 bytes)
  //   8-4-4-4-12 hex digits joined by "-"             (36 bytes)
  //   the 36-byte form between "{" and "}"            (38 bytes)
  //   "urn:uuid:" then the 36-byte form               (45 bytes)
  // Anything else fails with one of kUuidFaultTexts, filled.
  static Result<Uuid, std::string> parse(std::string_view text);

  // A random (version 4) UUID from the operating system's entropy source.
  static Uuid random_v4();

  // A time-ordered (version 7) UUID: 48-bit Unix time in milliseconds, the
  // version, a 42-bit counter and 32 random bits. One process-wide generator
  // (thread-safe): successive values are strictly increasing even within one
  // millisecond or when the clock steps back.
  static Uuid now_v7();

  // Lower-case hyphenated text, 36 characters.
  std::string to_string() const;
  // Appends the 36-character text to `out`.
  void append_to(std::string& out) const;

  constexpr const Bytes& bytes() const { return bytes_; }
  constexpr bool is_nil() const { return bytes_ == Bytes{}; }
  // The version nibble (4 for random_v4, 7 for now_v7).
  constexpr int version() const { return bytes_[6] >> 4; }

  // Unsigned byte-string order.
  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

// Fills `out` from the operating system's entropy source (getrandom), falling
// back to std::random_device where that is unavailable.
void fill_random(std::span<uint8_t> out);

// Writes the 36-character lower-case hyphenated form of 16 bytes to `out`.
void format_uuid_bytes(const uint8_t bytes[16], char out[36]);

}  // namespace tavrin

template <>
struct std::hash<tavrin::Uuid> {
  size_t operator()(const tavrin::Uuid& u) const noexcept;
};
