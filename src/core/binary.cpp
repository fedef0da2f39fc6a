/*
 * Implements the reader's prefixed reads with one template for byte strings and one for counts,
 * each taking the prefix width as its type. Both peek at the prefix and advance pos_ last, after
 * the checks have passed.
 */
#include "core/binary.h"

namespace tavrin {

template <class Len>
std::optional<ByteView> BinaryReader::blob() {
  if (sizeof(Len) > remaining()) return std::nullopt;
  uint64_t len = load_le<Len>(data_.data() + pos_);
  // The check above keeps this subtraction from wrapping; len is narrowed to size_t only after it
  // fits.
  if (len > remaining() - sizeof(Len)) return std::nullopt;
  ByteView v = data_.subview(pos_ + sizeof(Len), static_cast<size_t>(len));
  pos_ += sizeof(Len) + static_cast<size_t>(len);
  return v;
}

std::optional<ByteView> BinaryReader::blob_u16() { return blob<uint16_t>(); }
std::optional<ByteView> BinaryReader::blob_u32() { return blob<uint32_t>(); }
std::optional<ByteView> BinaryReader::blob_u64() { return blob<uint64_t>(); }

std::optional<std::string> BinaryReader::string_u32() {
  std::optional<ByteView> v = blob_u32();
  if (!v) return std::nullopt;
  return v->to_string();
}

template <class Count>
std::optional<Count> BinaryReader::count(size_t min_element_bytes) {
  if (sizeof(Count) > remaining()) return std::nullopt;
  Count n = load_le<Count>(data_.data() + pos_);
  size_t after = remaining() - sizeof(Count);
  // With 10 bytes left and elements of 4, a count of 2 passes and 3 fails; zero is taken as 1 to
  // avoid dividing by it.
  size_t each = min_element_bytes == 0 ? 1 : min_element_bytes;
  // n * each <= after, without overflow.
  if (n > after / each) return std::nullopt;
  pos_ += sizeof(Count);
  return n;
}

std::optional<uint32_t> BinaryReader::count_u32(size_t min_element_bytes) {
  return count<uint32_t>(min_element_bytes);
}
std::optional<uint64_t> BinaryReader::count_u64(size_t min_element_bytes) {
  return count<uint64_t>(min_element_bytes);
}

}  // namespace tavrin
