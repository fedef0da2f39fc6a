#include "storage/sst/edges/edge_errors.h"

#include "core/text_format.h"

namespace tavrin {

StorageError edge_corrupted(std::string message) {
  return StorageError::corrupted(std::string(kEdgesLocation), std::move(message));
}

StorageError relabel_corruption(StorageError error, std::string_view label) {
  if (error.kind() != StorageErrorKind::Corrupted) return error;
  return StorageError::corrupted(std::string(label), error.detail());
}

std::string hex_fixed(uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(out.size()) < digits) out.insert(0, digits - out.size(), '0');
  return out;
}

std::string utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fill("invalid utf-8 sequence of {} bytes from index {}", {"1", dec(uint64_t{i})});
    }
    // Count the valid continuation bytes that follow.
    size_t good = 1;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        return fill("incomplete utf-8 byte sequence from index {}", {dec(uint64_t{i})});
      }
      uint8_t b = p[i + k];
      bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        return fill("invalid utf-8 sequence of {} bytes from index {}",
                    {dec(uint64_t{good}), dec(uint64_t{i})});
      }
      ++good;
    }
    i += width;
  }
  return {};
}

}  // namespace tavrin
