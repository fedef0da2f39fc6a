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

}  // namespace tavrin
