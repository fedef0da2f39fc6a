// VectorV6ExternalBuilder: writes one vector v6 segment (format.h) from node
// mutations in strictly ascending NodeId order within a memory budget. The
// search flush drives it with push (before and after payloads of each
// flushed node); Search-LSM compaction with push_reconciled (merged version
// records). Both end with finish, which hands back the object in a rewound,
// synced scratch file for the caller to upload.
//
// Memory: one page buffer of page_rows rows (allocated once, exactly), the
// page and version directories, one filter posting at a time (its sparse
// bytes and its bitmap, each at most ceil(rows / 64) x 8 bytes), the footer
// and the filter sorter, which spills to scratch files above max(budget / 4,
// 64 KiB). The version table, pages and postings go to scratch files and the
// object is assembled by streaming copies.
//
// Errors are StorageError Invariant unless the message table says
// Precondition; file errors are Io. A push that fails after its poisoned /
// reconciled check poisons the builder: every later push and finish fail.
// A builder belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/settings.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"
#include "storage/sst/search_delta/version_table_writer.h"
#include "storage/sst/vector/v6/format.h"

namespace tavrin {

// What one live row carries: the vector and its native filter values by
// property name.
struct VectorV6Payload {
  std::vector<float> vector;
  std::map<std::string, FilterValue> filters;
  bool operator==(const VectorV6Payload&) const = default;
};

struct VectorV6BuildContext {
  std::vector<SearchEventRange> event_ranges;
  std::vector<std::string> complete_filter_properties;
  Uuid sst_id;
};

// A finished segment. `file` holds the whole object, synced, at offset 0.
struct VectorV6Segment {
  ScratchFile file;
  uint64_t object_len = 0;
  SearchSegmentRef segment;
  SearchVersionTableRef version_table;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint64_t mutation_count = 0;
  uint64_t page_count = 0;
  uint64_t peak_workspace = 0;  // largest raw page, posting or footer
};

// The fingerprint stored with each live row and its version record.
StorageResult<uint64_t> vector_payload_fingerprint(const VectorV6Payload& payload);

class VectorV6ExternalBuilder {
 public:
  // `reconciled` builders (compaction) take push_reconciled and start from
  // `initial_live_delta`; ordinary ones (the flush) take push and start at 0.
  static StorageResult<VectorV6ExternalBuilder> create(const SearchLsmState& generation,
                                                       const VectorIndexDescriptor& index,
                                                       VectorV6BuildContext context,
                                                       VectorV6BuildBudget budget, bool reconciled,
                                                       int64_t initial_live_delta);

  VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept;
  VectorV6ExternalBuilder& operator=(VectorV6ExternalBuilder&&) noexcept;
  VectorV6ExternalBuilder(const VectorV6ExternalBuilder&) = delete;
  VectorV6ExternalBuilder& operator=(const VectorV6ExternalBuilder&) = delete;
  ~VectorV6ExternalBuilder();

  // One flushed node: writes nothing when both payloads are absent or
  // equal, a suppression when only `before` exists, else a live row.
  StorageResult<void> push(const VectorV6Payload* before, const VectorV6Payload* after,
                           const NodeId& node_id, uint64_t lsn);
  // One merged winner: a suppression without payload and with the canonical
  // suppression fingerprint, or a live record whose payload has the
  // record's fingerprint. The live delta is not changed.
  StorageResult<void> push_reconciled(const SearchVersionRecord& record,
                                      const VectorV6Payload* payload);

  // Nothing when no version was written.
  StorageResult<std::optional<VectorV6Segment>> finish() &&;

  // Validation of one payload against the dimension and filter schema.
  StorageResult<void> stage_payload(const VectorV6Payload& payload) const;

  uint64_t page_rows() const;
  int64_t live_delta() const;
  bool poisoned() const;

 private:
  struct State;
  explicit VectorV6ExternalBuilder(std::unique_ptr<State> s);
  StorageResult<void> push_version(const SearchVersionRecord& record,
                                   const VectorV6Payload* payload);
  StorageResult<void> flush_page();
  std::unique_ptr<State> s_;
};

}  // namespace tavrin
