// Opening the source segments of a DeltaRun. Each source is confirmed
// against its manifest descriptor by a HEAD, read through a range source
// pinned to the generation that HEAD saw (an object replaced later fails
// its reads rather than mixing two bodies), its magic, trailer and footer
// checked and the footer validated against the segment's catalog record,
// its version table opened, and then its whole content verified
// (verify_text_v4.h, verify_vector_v6.h) before the next source is opened.
//
// Errors: open_compaction_source's own (the key's Invariant, the store's
// ObjectStore error, a HEAD that disagrees with the descriptor as Corrupted
// at the joined location, the pinned source's) pass unchanged; every later
// failure, of the framing, the footer, the version table or the content, is
// Corrupted at the descriptor's path with the failure's display text as its
// detail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cache/pinned_range_source.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/text/v4/reader.h"
#include "storage/sst/vector/v6/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kCompactionHeadDisagrees =
    "Search-LSM compaction source HEAD disagrees with descriptor (location={}, size={}, "
    "expected_size={})";

// An opened and fully verified source segment; owned by its DeltaRun.
struct DeltaRunSource {
  std::string path;  // the descriptor's path, where faults are reported
  std::shared_ptr<RangeSource> source;
  uint64_t object_size = 0;
  uint64_t footer_offset = 0;
  std::shared_ptr<TextV4Segment> text;   // a text v4 source: footer and reader
  std::optional<VectorV6Footer> vector;  // a vector v6 source
  SearchVersionTable version_table;

  uint64_t tail_start() const { return object_size - 20; }
};

// HEADs the object at the descriptor's path under the namespace and opens a
// reader pinned to what the HEAD saw; the HEAD must name that location and
// the descriptor's size.
StorageResult<std::shared_ptr<PinnedObjectRangeSource>> open_compaction_source(
    const NamespaceHandle& ns, const SstDescriptor& descriptor);

// A text v4 delta of the captured `generation`, `segment` its catalog entry.
StorageResult<DeltaRunSource> open_text_delta_run_source(const NamespaceHandle& ns,
                                                         const SearchLsmState& generation,
                                                         const SearchSegmentRef& segment,
                                                         const SstDescriptor& descriptor);
// A vector v6 delta of `index`.
StorageResult<DeltaRunSource> open_vector_delta_run_source(const NamespaceHandle& ns,
                                                           const SearchLsmState& generation,
                                                           const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor,
                                                           const VectorIndexDescriptor& index);

// The steps after the HEAD, over an already opened `source` of the
// descriptor's size; errors wrapped as above.
StorageResult<DeltaRunSource> open_text_delta_run_source_at(std::shared_ptr<RangeSource> source,
                                                            const SearchLsmState& generation,
                                                            const SearchSegmentRef& segment,
                                                            const SstDescriptor& descriptor);
StorageResult<DeltaRunSource> open_vector_delta_run_source_at(std::shared_ptr<RangeSource> source,
                                                              const SearchLsmState& generation,
                                                              const SearchSegmentRef& segment,
                                                              const SstDescriptor& descriptor,
                                                              const VectorIndexDescriptor& index);

}  // namespace tavrin
