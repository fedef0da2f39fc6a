// Little-endian fixed-width serialisation: a writer that appends to a byte
// buffer and a bounds-checked reader over a byte view. Each binary format
// module lays out its fields with these; neither knows any format.
//
// The reader never reads past its view: every read that does not fit returns
// nullopt (or false) and leaves the position where it was, so truncated or
// hostile input is reported, never undefined behaviour. Lengths and counts
// read from the input are checked against the bytes that remain before they
// can size anything.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/bytes.h"

namespace tavrin {

// A little-endian integer at a raw pointer, for fields read or written in
// place. The caller guarantees sizeof(T) bytes at `p`.
template <class T>
inline T load_le(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
inline void store_le(uint8_t* p, T v) {
  static_assert(std::is_integral_v<T>);
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Appends little-endian fields to `Buffer` (std::string or
// std::vector<uint8_t>). The buffer must outlive the writer.
template <class Buffer>
class BasicBinaryWriter {
 public:
  explicit BasicBinaryWriter(Buffer& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(static_cast<typename Buffer::value_type>(v)); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void i16(int16_t v) { put(static_cast<uint16_t>(v)); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v)); }
  // IEEE 754 bit patterns, NaN payloads and -0.0 kept.
  void f32(float v) { put(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { put(std::bit_cast<uint64_t>(v)); }
  void bytes(ByteView b) {
    const auto* p = reinterpret_cast<const typename Buffer::value_type*>(b.data());
    out_.insert(out_.end(), p, p + b.size());
  }
  // Length-prefixed byte strings. blob_u16 / blob_u32 write nothing and
  // return false when `b` is longer than the prefix can say.
  [[nodiscard]] bool blob_u16(ByteView b) {
    if (b.size() > UINT16_MAX) return false;
    u16(static_cast<uint16_t>(b.size()));
    bytes(b);
    return true;
  }
  [[nodiscard]] bool blob_u32(ByteView b) {
    if (b.size() > UINT32_MAX) return false;
    u32(static_cast<uint32_t>(b.size()));
    bytes(b);
    return true;
  }
  void blob_u64(ByteView b) {
    u64(b.size());
    bytes(b);
  }

  // Overwrites 4 bytes written earlier, for lengths and checksums known only
  // later. Precondition: pos + 4 <= size().
  void patch_u32(size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out_[pos + i] = static_cast<typename Buffer::value_type>(v >> (8 * i));
  }
  void patch_u64(size_t pos, uint64_t v) {
    for (int i = 0; i < 8; ++i)
      out_[pos + i] = static_cast<typename Buffer::value_type>(v >> (8 * i));
  }

  size_t size() const { return out_.size(); }
  Buffer& buffer() { return out_; }

 private:
  template <class T>
  void put(T v) {
    static_assert(std::is_unsigned_v<T>);
    typename Buffer::value_type b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      b[i] = static_cast<typename Buffer::value_type>(v >> (8 * i));
    out_.insert(out_.end(), b, b + sizeof(T));
  }

  Buffer& out_;
};

using BinaryWriter = BasicBinaryWriter<std::string>;
using ByteVectorWriter = BasicBinaryWriter<std::vector<uint8_t>>;

// Reads little-endian fields from a view. The viewed bytes must outlive the
// reader and every view it returns. On failure a read returns nullopt/false
// and the position does not move.
class BinaryReader {
 public:
  explicit BinaryReader(ByteView data) : data_(data) {}

  std::optional<uint8_t> u8() { return get<uint8_t>(); }
  std::optional<uint16_t> u16() { return get<uint16_t>(); }
  std::optional<uint32_t> u32() { return get<uint32_t>(); }
  std::optional<uint64_t> u64() { return get<uint64_t>(); }
  std::optional<int8_t> i8() { return as<int8_t>(get<uint8_t>()); }
  std::optional<int16_t> i16() { return as<int16_t>(get<uint16_t>()); }
  std::optional<int32_t> i32() { return as<int32_t>(get<uint32_t>()); }
  std::optional<int64_t> i64() { return as<int64_t>(get<uint64_t>()); }
  std::optional<float> f32() { return as<float>(get<uint32_t>()); }
  std::optional<double> f64() { return as<double>(get<uint64_t>()); }

  // The next `n` bytes as a view (no copy).
  std::optional<ByteView> bytes(size_t n) {
    if (n > remaining()) return std::nullopt;
    ByteView v = data_.subview(pos_, n);
    pos_ += n;
    return v;
  }

  // A length prefix of 2, 4 or 8 bytes, then that many bytes, as a view. The
  // length is checked against remaining() before anything else happens; when
  // it does not fit, the prefix is not consumed either.
  std::optional<ByteView> blob_u16();
  std::optional<ByteView> blob_u32();
  std::optional<ByteView> blob_u64();
  // blob_u32() copied into an owned string (allocated only after the check).
  std::optional<std::string> string_u32();

  // A u32 element count followed by elements of at least `min_element_bytes`
  // each (> 0): the count is returned only when that many elements could fit
  // in what remains, so a caller may reserve() it. Position moves past the
  // count only on success.
  std::optional<uint32_t> count_u32(size_t min_element_bytes);
  std::optional<uint64_t> count_u64(size_t min_element_bytes);

  // Moves forward `n` bytes; false (and no move) when fewer remain.
  [[nodiscard]] bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // Moves to absolute position `pos`; false (and no move) beyond the end.
  [[nodiscard]] bool seek(size_t pos) {
    if (pos > data_.size()) return false;
    pos_ = pos;
    return true;
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  size_t size() const { return data_.size(); }
  bool at_end() const { return pos_ == data_.size(); }
  // The unread bytes.
  ByteView rest() const { return data_.subview(pos_, remaining()); }

 private:
  template <class T>
  std::optional<T> get() {
    if (sizeof(T) > remaining()) return std::nullopt;
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  template <class To, class From>
  static std::optional<To> as(std::optional<From> v) {
    if (!v) return std::nullopt;
    return std::bit_cast<To>(*v);
  }
  template <class Len>
  std::optional<ByteView> blob();
  template <class Count>
  std::optional<Count> count(size_t min_element_bytes);

  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace tavrin
