/*
 * Turns the finished side objects of an SST into a manifest descriptor and a pending upload each,
 * without uploading anything itself. For the bloom and the label index, the descriptor's level key
 * and the upload's full path are made from one name, so they agree. Scratch files pass through
 * files_source, which moves their ownership from the build into the upload.
 */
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
  // These fields are read at fixed offsets of the encoded filter: 12, 16 and 20, with the hash in
  // the last 8 bytes. A change to the layout that encode() writes must be matched here.
  out.descriptor.bits_per_key = encoded[12];
  out.descriptor.block_count = load_le<uint32_t>(encoded.data() + 16);
  out.descriptor.key_count = load_le<uint64_t>(encoded.data() + 20);
  out.descriptor.xxhash3_64 = load_le<uint64_t>(encoded.data() + encoded.size() - 8);
  out.path = sst_path(ns, level, name);
  // This empties `encoded`, so it has to follow every read above.
  out.bytes = SharedBytes::from_vector(std::move(encoded));
  return out;
}

StorageResult<UploadSource> files_source(std::vector<SharedBytes> prefix,
                                         std::vector<ScratchFile> scratch, uint64_t length) {
  std::vector<SpoolFile> files;
  for (auto& f : scratch) {
    TRY_ASSIGN(SpoolFile spool, std::move(f).into_spool_file());
    files.push_back(std::move(spool));
  }
  return UploadSource::spooled(
      SpooledObject::from_parts(std::move(prefix), std::move(files), length));
}

StorageResult<void> add_label_index(const NamespaceLocation& ns, uint32_t level,
                                    LabelIndexBuild index, SstDescriptor& d,
                                    std::vector<SstArtefact>& artefacts) {
  LabelIndexDescriptor ld;
  ld.path = sst_level_key(level, index.name);
  ld.size_bytes = index.size;
  ld.label_count = index.label_count;
  ld.posting_count = index.posting_count;
  ld.format = SidecarFormat::PagedV1;
  ld.per_label_counts = index.per_label_counts;
  d.label_index = std::move(ld);
  std::vector<ScratchFile> files;
  files.push_back(std::move(index.object));
  // The descriptor is already set when this can fail, so after an error `d` names an object that
  // no artefact carries and must not be used.
  TRY_ASSIGN(UploadSource source, files_source({}, std::move(files), index.size));
  artefacts.push_back(SstArtefact{sst_path(ns, level, index.name), std::move(source)});
  return {};
}

StorageResult<NodeLocatorDescriptor> add_node_locator(const NamespaceLocation& ns, uint32_t level,
                                                      const Uuid& id,
                                                      SpooledNodeLocatorBuild located,
                                                      std::vector<SstArtefact>& artefacts) {
  // The key and size are worked out from `located` before the next step moves its parts away.
  const NodeLocatorObject object = node_locator_object_key(ns, level, id, located);
  TRY_ASSIGN(UploadSource source, files_source({}, std::move(located.parts), object.size));
  artefacts.push_back(SstArtefact{object.path, std::move(source)});
  NodeLocatorDescriptor nd;
  nd.path = object.relative_key;
  nd.size_bytes = object.size;
  nd.entry_count = object.entry_count;
  return nd;
}

}  // namespace tavrin
