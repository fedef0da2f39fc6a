/*
 * Compares an opened vector v5 base with its manifest descriptor and segment reference. Null and
 * variant tests come first, as later steps dereference their results. Footer values are then
 * matched against both records, and the fingerprint, recomputed from the descriptor, format and
 * property names, is compared last.
 */
#include "storage/search/read/descriptor_check.h"

#include <algorithm>

#include "storage/manifest/search_descriptors.h"
#include "storage/search/lsm/catalog_identity.h"

namespace tavrin {

bool all_complete_filter_properties_indexed(std::span<const std::string> properties,
                                            const VectorV5Reader& base) {
  // The reader keeps the names sorted bytewise, a prefix before its longer names.
  const std::vector<std::string>& names = base.footer().filter_properties;
  // Binary search depends on the sorted names; an empty property list passes.
  return std::all_of(properties.begin(), properties.end(), [&](const std::string& p) {
    return std::binary_search(names.begin(), names.end(), p);
  });
}

bool check_search_index_descriptor(const VectorV5Reader* base, const SstDescriptor& sst,
                                   const SearchSegmentRef& segment) {
  if (!base) return false;
  const auto* graph = std::get_if<VectorGraphSstStats>(&sst.kind_specific);
  const auto* stats = std::get_if<VectorSegmentStats>(&segment.stats);
  if (!graph || !stats) return false;
  const V5Footer& f = base->footer();
  // The live count must be absolute; a signed delta is refused even if its number matches.
  const auto* live = std::get_if<SearchStatAbsolute>(&stats->live_count);
  if (!live || live->value != f.point_count) return false;
  const auto metric = JsonEnumDef<VectorMetric>::names[static_cast<size_t>(base->metric())];
  if (graph->dim != f.dimension || graph->metric != metric) return false;
  // Segment, graph statistics and descriptor rows must all equal the footer's point count.
  if (graph->point_count != f.point_count || sst.row_count != f.point_count) return false;
  if (sst.min_key != f.min_node_id || sst.max_key != f.max_node_id) return false;
  if (!all_complete_filter_properties_indexed(segment.complete_filter_properties, *base))
    return false;
  return segment.content_xxh3 ==
         legacy_base_fingerprint(sst, segment.format, segment.complete_filter_properties);
}

}  // namespace tavrin
