// NodeId: the 16-byte identifier of a node, a UUID. Ordered as an unsigned
// byte string (equivalently: two big-endian 64-bit halves, high first), the
// order of every sorted node structure. Text form: 36-character lower-case
// hyphenated UUID; debug form "NodeId(<text>)".
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/core_error.h"
#include "core/uuid.h"

namespace tavrin {

class NodeId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The all-zero identifier.
  constexpr NodeId() = default;
  constexpr explicit NodeId(const Bytes& bytes) : bytes_(bytes) {}
  constexpr explicit NodeId(const Uuid& uuid) : bytes_(uuid.bytes()) {}

  // Exactly 16 bytes, else nullopt.
  static std::optional<NodeId> from_bytes(ByteView bytes);
  // From the two big-endian halves: bytes 0..7 = high, 8..15 = low.
  static NodeId from_halves(uint64_t high, uint64_t low) {
    Bytes b;
    store_be(b.data(), high);
    store_be(b.data() + 8, low);
    return NodeId(b);
  }

  // Any text form Uuid::parse accepts; otherwise CoreError InvalidId with
  // "NodeId: " followed by the UUID parser's fault description.
  static CoreResult<NodeId> parse(std::string_view text);

  // A fresh random (version 4) identifier.
  static NodeId random() { return NodeId(Uuid::random_v4()); }

  const Bytes& bytes() const { return bytes_; }
  Uuid uuid() const { return Uuid(bytes_); }
  uint64_t high() const { return load_be(bytes_.data()); }
  uint64_t low() const { return load_be(bytes_.data() + 8); }

  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // "NodeId(" + to_string() + ")".
  std::string debug_string() const;

  auto operator<=>(const NodeId&) const = default;
  bool operator==(const NodeId&) const = default;

 private:
  // A big-endian half at `p` (the id's byte order), as one load or store.
  static uint64_t load_be(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  static void store_be(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }

  Bytes bytes_{};
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::NodeId> {
  size_t operator()(const tavrin::NodeId& id) const noexcept;
};
