// Identity binding of an edge SST (section kind 9, unnamed, codec 0): ties the
// object to the UUID in its object name, to its header bytes and to its
// section table, so a header or table from another object, or an object
// stored under another object's name, fails its check.
//
//   offset  size  field
//   0       8     magic "ZQEBND02"
//   8       16    uuid (made by the writer; the caller names the object with it)
//   24      8     XXH3-64 of the object's 64 header bytes
//   32      8     section_root: one streaming XXH3-64 over the encoded section
//                 records (29 + name bytes each), in table order, of every
//                 section whose kind is neither 8 nor 9
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/uuid.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kBindingMagic = {'Z', 'Q', 'E', 'B', 'N', 'D', '0', '2'};
inline constexpr size_t kBindingSize = 40;

struct IdentityBinding {
  Uuid uuid;
  uint64_t header_checksum = 0;
  uint64_t section_root = 0;

  // Corrupted at "<edges>" for a wrong length or magic.
  static StorageResult<IdentityBinding> decode(ByteView bytes);
  // Invariant when a record name is too long to encode.
  static StorageResult<IdentityBinding> compute(const Uuid& uuid, ByteView header,
                                                const std::vector<SectionRecord>& table);
  void encode(std::vector<uint8_t>& out) const;

  // Recomputes from the object's first 64 bytes and its full section table
  // and compares; when `path_uuid` is given (the UUID taken from the object's
  // name) it must equal the binding's. Corrupted at "<edges>" on a mismatch.
  static StorageResult<void> verify(const IdentityBinding& binding, ByteView header,
                                    const std::vector<SectionRecord>& table,
                                    const std::optional<Uuid>& path_uuid);
};

namespace edge_text {
inline constexpr std::string_view kBindingLength = "edge SST binding length {} != {}";
inline constexpr std::string_view kBindingMagicMismatch = "edge SST binding magic mismatch";
inline constexpr std::string_view kBindingHeader = "edge SST binding header checksum mismatch";
inline constexpr std::string_view kBindingRoot = "edge SST binding section-root mismatch";
inline constexpr std::string_view kBindingPath =
    "edge SST binding UUID does not match immutable object path";
}  // namespace edge_text

}  // namespace tavrin
