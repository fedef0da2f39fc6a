/*
 * Converts node ids between raw bytes, UUID text and hash values, writing text straight into
 * strings sized beforehand for its 36 characters.
 */
#include "core/node_id.h"

#include <cstring>

namespace tavrin {

std::optional<NodeId> NodeId::from_bytes(ByteView bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 16);
  return NodeId(b);
}

CoreResult<NodeId> NodeId::parse(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::unexpected(CoreError::invalid_id("NodeId: " + uuid.error()));
  return NodeId(*uuid);
}

std::string NodeId::to_string() const {
  std::string s(36, '\0');
  format_uuid_bytes(bytes_.data(), s.data());
  return s;
}

void NodeId::append_to(std::string& out) const {
  // Taken before the resize because it marks where the new text starts: after "NodeId(" it is 7,
  // and out grows to 43.
  size_t at = out.size();
  out.resize(at + 36);
  format_uuid_bytes(bytes_.data(), out.data() + at);
}

std::string NodeId::debug_string() const {
  std::string s = "NodeId(";
  append_to(s);
  s.push_back(')');
  return s;
}

}  // namespace tavrin

size_t std::hash<tavrin::NodeId>::operator()(const tavrin::NodeId& id) const noexcept {
  // Both halves matter: time-ordered ids share their high half.
  uint64_t h = id.high() * 0x9E3779B97F4A7C15ull;
  h ^= (h >> 32) ^ id.low();
  h *= 0xD6E8FEB86659FD93ull;
  // Multiplication carries bits only upward, so this last fold brings the high ones down to the
  // low bits, which PersistentHashMap consumes first.
  return static_cast<size_t>(h ^ (h >> 32));
}
