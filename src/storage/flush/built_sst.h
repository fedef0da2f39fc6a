// BuiltSst: one level-0 SST a flush built, with everything still to upload:
// its manifest descriptor, its body, its bloom side-car (encoded, in
// memory) and its other side objects in upload order. Dropping one closes
// every spool file it owns, so a failed build leaves no local file behind.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/flush/uploads.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/paths.h"
#include "storage/sst/bloom.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/scratch_file.h"

namespace tavrin {

struct BloomSidecar {
  BloomDescriptor descriptor;
  ObjectPath path;  // full object path
  SharedBytes bytes;
};

struct BuiltSst {
  SstDescriptor descriptor;
  SstArtefact body;
  std::optional<BloomSidecar> bloom;
  std::vector<SstArtefact> artefacts;
};

// The bloom side-car of SST `id`: "{uuid}-{part}-{scope}.bloom" at `level`,
// its descriptor read back from the encoded bytes. nullopt without a
// filter.
std::optional<BloomSidecar> write_bloom_sidecar(const NamespaceLocation& ns, uint32_t level,
                                                const Uuid& id, std::string_view part,
                                                std::string_view scope,
                                                const std::optional<BloomFilter>& bloom);

// An upload of `prefix` (in memory) followed by the `scratch` files,
// `length` bytes in all.
StorageResult<UploadSource> files_source(std::vector<SharedBytes> prefix,
                                         std::vector<ScratchFile> scratch, uint64_t length);

// Records the label index of the Nodes SST `d` at `level` in its descriptor
// and appends the index object to `artefacts`.
StorageResult<void> add_label_index(const NamespaceLocation& ns, uint32_t level,
                                    LabelIndexBuild index, SstDescriptor& d,
                                    std::vector<SstArtefact>& artefacts);

// Appends the node locator object of `located` (for the SST or bundle
// `id` at `level`) to `artefacts` and returns its descriptor, without
// property pages.
StorageResult<NodeLocatorDescriptor> add_node_locator(const NamespaceLocation& ns, uint32_t level,
                                                      const Uuid& id,
                                                      SpooledNodeLocatorBuild located,
                                                      std::vector<SstArtefact>& artefacts);

}  // namespace tavrin
