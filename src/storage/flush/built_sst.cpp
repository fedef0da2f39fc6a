#include "storage/flush/built_sst.h"

#include "core/binary.h"
#include "storage/flush/object_names.h"

namespace tavrin {

std::optional<BloomSidecar> write_bloom_sidecar(const NamespaceLocation& ns, uint32_t level,
                                                const Uuid& id, std::string_view part,
                                                std::string_view scope,
                                                const std::optional<BloomFilter>& bloom) {
  if (!bloom) return std::nullopt;
  const std::string name = bloom_sidecar_name(id, part, scope);
  std::vector<uint8_t> encoded = bloom->encode();
  BloomSidecar out;
  out.descriptor.path = sst_level_key(level, name);
  out.descriptor.size_bytes = static_cast<uint32_t>(encoded.size());
  out.descriptor.bits_per_key = encoded[12];
  out.descriptor.block_count = load_le<uint32_t>(encoded.data() + 16);
  out.descriptor.key_count = load_le<uint64_t>(encoded.data() + 20);
  out.descriptor.xxhash3_64 = load_le<uint64_t>(encoded.data() + encoded.size() - 8);
  out.path = sst_path(ns, level, name);
  out.bytes = SharedBytes::from_vector(std::move(encoded));
  return out;
}

}  // namespace tavrin
