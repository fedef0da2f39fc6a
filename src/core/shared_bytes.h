// SharedBytes: an immutable byte buffer shared by reference. Slicing shares
// the storage and copies nothing, so a cached page can be handed to many
// readers, and a sub-range of it returned, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class SharedBytes {
 public:
  SharedBytes() = default;

  // Takes ownership of `bytes` without copying.
  static SharedBytes from_vector(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    SharedBytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  // Views `size` bytes at `data` kept alive by `owner` (for example a memory
  // mapping that unmaps itself when the last holder lets go).
  static SharedBytes from_owner(std::shared_ptr<const void> owner, const uint8_t* data,
                                size_t size) {
    SharedBytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }
  // Shares the storage of `text` without copying. Precondition: not null.
  static SharedBytes from_string(std::shared_ptr<const std::string> text) {
    SharedBytes b;
    b.data_ = reinterpret_cast<const uint8_t*>(text->data());
    b.size_ = text->size();
    b.owner_ = std::move(text);
    return b;
  }
  static SharedBytes copy_of(std::span<const uint8_t> bytes) {
    return from_vector(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The bytes [start, end) of this buffer, sharing its storage.
  // Precondition: start <= end <= size().
  SharedBytes slice(size_t start, size_t end) const {
    SharedBytes b;
    b.owner_ = owner_;
    b.data_ = data_ + start;
    b.size_ = end - start;
    return b;
  }

  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavrin
