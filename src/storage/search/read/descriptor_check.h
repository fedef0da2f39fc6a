// Whether an opened vector v5 base is the object that the manifest's SST
// descriptor and the Search-LSM segment reference describe: same shape,
// statistics, key range, filter properties and identity fingerprint. A
// false answer means the index cannot be answered from that base; the
// checks never fail with an error and have no side effects.
#pragma once

#include <span>
#include <string>

#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/vector/v5/reader.h"

namespace tavrin {

// Every name of `properties` is among the base's filter property names.
bool all_complete_filter_properties_indexed(std::span<const std::string> properties,
                                            const VectorV5Reader& base);

// `base` is the opened object when it is a vector v5 base and null for any
// other kind of vector index object (which never passes).
bool check_search_index_descriptor(const VectorV5Reader* base, const SstDescriptor& sst,
                                   const SearchSegmentRef& segment);

}  // namespace tavrin
