// Side-car descriptors recorded without objects because some key of the SST
// is too long for any side-car: a rebuild of the same rows would record them
// again, so neither compaction nor a read waits for them.
#pragma once

namespace tavrin {

// D: an equality, unique or composite side-car descriptor.
template <class D>
bool recorded_unbuildable(const D& d) {
  return d.paged_build_unsupported && !d.mixed_type_complete && d.path.empty() && !d.paged;
}

}  // namespace tavrin
