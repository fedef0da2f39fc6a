// Between node property pages and the manifest: the descriptor a flush or
// compaction records for a finished object, and the open request a read
// derives from a node SST's descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "core/uuid.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/paths.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/reader.h"

namespace tavrin {

// "sst/level{level}/{uuid}-nodes.npp": the key of SST `sst_id`'s object,
// relative to the namespace root.
std::string node_property_pages_relative_key(uint32_t level, const Uuid& sst_id);

// The record of `output`, built for the node SST whose UUID is its
// object_uuid, at `level`. The caller uploads the parts first and checks that
// output.node_count is the SST's row count.
NodePropertyPagesDescriptor node_property_pages_descriptor(const NodePropertyPagesOutput& output,
                                                           uint32_t level);

// What NodePropertyReader::open needs from `sst` (its kind, id, row count,
// node locator and the property pages record inside it) and where the
// namespace lives.
NodePropertyOpenRequest node_property_open_request(const SstDescriptor& sst,
                                                   const NamespaceLocation& ns);

}  // namespace tavrin
