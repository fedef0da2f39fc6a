// ByteView: a borrowed, read-only run of bytes. Hashes, codecs and the binary
// reader take one, so callers can pass a std::string, a string_view, a
// std::vector<uint8_t>, a std::array<uint8_t, N> or a span without copying.
// The viewed bytes must outlive the view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ByteView(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  ByteView(std::string_view s)  // NOLINT: implicit by design
      : data_(reinterpret_cast<const uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const std::string& s)  // NOLINT
      : ByteView(std::string_view(s)) {}
  ByteView(const char* s)  // NOLINT: a NUL-terminated text
      : ByteView(std::string_view(s)) {}
  constexpr ByteView(std::span<const uint8_t> s)  // NOLINT
      : data_(s.data()), size_(s.size()) {}
  ByteView(const std::vector<uint8_t>& v)  // NOLINT
      : data_(v.data()), size_(v.size()) {}
  template <size_t N>
  constexpr ByteView(const std::array<uint8_t, N>& a)  // NOLINT
      : data_(a.data()), size_(N) {}

  constexpr const uint8_t* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr uint8_t operator[](size_t i) const { return data_[i]; }
  constexpr const uint8_t* begin() const { return data_; }
  constexpr const uint8_t* end() const { return data_ + size_; }

  // Precondition: offset + count <= size().
  constexpr ByteView subview(size_t offset, size_t count) const {
    return ByteView(data_ + offset, count);
  }
  std::string_view as_chars() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string to_string() const { return std::string(as_chars()); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavrin
