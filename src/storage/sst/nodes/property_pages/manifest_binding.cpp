/*
 * Connects a finished property pages object to the manifest in both directions: build output
 * becomes a descriptor, and the descriptor stored under a node SST's locator becomes an open
 * request. The object shares its SST's UUID, so id, parent and file name all come from that one
 * value.
 */
#include "storage/sst/nodes/property_pages/manifest_binding.h"

#include "storage/sst/nodes/property_pages/format.h"

namespace tavrin {

std::string node_property_pages_relative_key(uint32_t level, const Uuid& sst_id) {
  return sst_level_key(level, node_property_pages_object_name(sst_id));
}

NodePropertyPagesDescriptor node_property_pages_descriptor(const NodePropertyPagesOutput& output,
                                                           uint32_t level) {
  NodePropertyPagesDescriptor d;
  d.id = output.object_uuid;
  d.parent_sst_id = output.object_uuid;
  d.path = node_property_pages_relative_key(level, output.object_uuid);
  d.size_bytes = output.object_len;
  d.format_version = kNodePropertyFormatVersion;
  d.node_count = output.node_count;
  d.cell_count = output.cell_count;
  d.property_count = output.property_count;
  d.page_count = output.page_count;
  d.content_xxh3 = output.header_digest;
  return d;
}

NodePropertyOpenRequest node_property_open_request(const SstDescriptor& sst,
                                                   const NamespaceLocation& ns) {
  NodePropertyOpenRequest req;
  req.is_nodes_sst = sst.kind == SstKind::Nodes;
  req.sst_id = sst.id;
  req.sst_row_count = sst.row_count;
  req.has_node_locator = sst.node_locator.has_value();
  req.ns = ns;
  // An SST may have a locator without property pages; has_node_locator is then true while
  // req.pages is left as constructed.
  if (sst.node_locator && sst.node_locator->property_pages) {
    const NodePropertyPagesDescriptor& d = *sst.node_locator->property_pages;
    // The values go in by position, so their order must follow the members of
    // NodePropertyPagesRecord.
    req.pages = NodePropertyPagesRecord{
        d.id,         d.parent_sst_id, d.path,           d.size_bytes, d.format_version,
        d.node_count, d.cell_count,    d.property_count, d.page_count, d.content_xxh3};
  }
  return req;
}

}  // namespace tavrin
