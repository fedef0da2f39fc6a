/*
 * Builds, stores and checks the record that ties an edge SST to its UUID, header and section
 * table. A writer computes it and encodes the result; a reader decodes the stored bytes and passes
 * them to the check, which computes the values again. Decoding tests just length and magic, so a
 * decoded binding proves nothing until it is verified.
 */
#include "storage/sst/edges/identity_binding.h"

#include <cstring>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

StorageResult<IdentityBinding> IdentityBinding::decode(ByteView bytes) {
  if (bytes.size() != kBindingSize) {
    return std::unexpected(edge_corrupted(fill(
        edge_text::kBindingLength, {dec(uint64_t{bytes.size()}), dec(uint64_t{kBindingSize})})));
  }
  if (std::memcmp(bytes.data(), kBindingMagic.data(), 8) != 0) {
    return std::unexpected(edge_corrupted(std::string(edge_text::kBindingMagicMismatch)));
  }
  Uuid::Bytes id;
  std::memcpy(id.data(), bytes.data() + 8, 16);
  IdentityBinding b;
  b.uuid = Uuid(id);
  b.header_checksum = load_le<uint64_t>(bytes.data() + 24);
  b.section_root = load_le<uint64_t>(bytes.data() + 32);
  return b;
}

StorageResult<IdentityBinding> IdentityBinding::compute(const Uuid& uuid, ByteView header,
                                                        const std::vector<SectionRecord>& table) {
  IdentityBinding b;
  b.uuid = uuid;
  b.header_checksum = xxh3_64(header);
  Xxh3Hasher root;
  std::vector<uint8_t> buf;
  for (const auto& s : table) {
    // The root is stored inside the binding section, whose own record carries that section's
    // checksum, so hashing that record would make the root depend on itself.
    if (s.kind == static_cast<uint16_t>(SectionKind::PageChecksums) ||
        s.kind == static_cast<uint16_t>(SectionKind::Binding)) {
      continue;
    }
    // Without the clear, earlier records would be hashed again with each later one.
    buf.clear();
    TRY(s.encode(buf));
    root.update(buf);
  }
  b.section_root = root.digest();
  return b;
}

void IdentityBinding::encode(std::vector<uint8_t>& out) const {
  ByteVectorWriter w(out);
  w.bytes(kBindingMagic);
  w.bytes(uuid.bytes());
  w.u64(header_checksum);
  w.u64(section_root);
}

StorageResult<void> IdentityBinding::verify(const IdentityBinding& binding, ByteView header,
                                            const std::vector<SectionRecord>& table,
                                            const std::optional<Uuid>& path_uuid) {
  // The binding's own UUID goes in, so this result cannot reveal a wrong one; the UUID is compared
  // just when `path_uuid` is given.
  TRY_ASSIGN(IdentityBinding expect, compute(binding.uuid, header, table));
  if (expect.header_checksum != binding.header_checksum) {
    return std::unexpected(edge_corrupted(std::string(edge_text::kBindingHeader)));
  }
  if (expect.section_root != binding.section_root) {
    return std::unexpected(edge_corrupted(std::string(edge_text::kBindingRoot)));
  }
  if (path_uuid && *path_uuid != binding.uuid) {
    return std::unexpected(edge_corrupted(std::string(edge_text::kBindingPath)));
  }
  return {};
}

}  // namespace tavrin
