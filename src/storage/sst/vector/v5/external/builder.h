// VectorV5ExternalBuilder: turns the winning rows of one vector index, in
// ascending NodeId order, into one vector v5 segment within a memory budget.
// push appends each row to an anonymous spool file (ScratchFile) and keeps
// counters only; finish partitions the spooled rows into a centroid tree
// (split along the dimension of largest variance at quantiles of a
// deterministic hash sample, by position when that cannot progress), writes
// each leaf as a navigation and an exact block, then the footer and the
// tail, and hands back the output file open at offset 0.
//
// Spool file: "TV5SPL01", dimension u32, then rows: payload length u32,
// payload, CRC-32 of the payload. Payload: NodeId, dimension x f32, filter
// count u32, per pair (property length u32, property, value length u32,
// value "b:0" / "b:1" / "s:<text>"), properties ascending, nulls omitted.
//
// Memory is estimated, never measured (logical bytes); every check names
// the estimate and the budget. One thread at a time; spool files are
// deleted when their owner ends, on success and failure alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "core/vector_metric.h"
#include "storage/settings.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/vector/v5/format.h"

namespace tavrin {

inline constexpr std::string_view kV5SpoolMagic = "TV5SPL01";

// Layout settings passed to finish.
struct VectorV5PageConfig {
  uint64_t target_rows_per_page = 512;
  uint64_t branch_factor = 8;
  int32_t zstd_level = 3;
};

struct VectorV5BuildStats {
  uint64_t input_rows = 0;
  uint64_t point_count = 0;
  uint64_t page_count = 0;
  uint64_t partition_count = 0;
  uint64_t max_depth = 0;
  uint64_t max_sample_rows = 0;
  uint64_t peak_bytes = 0;
  uint64_t workspace_bytes = 0;
  uint64_t tree_bytes = 0;
  uint64_t spool_bytes = 0;
  uint64_t object_bytes = 0;
  uint64_t page_rows = 0;
};

struct VectorV5Segment {
  ScratchFile file;  // open at offset 0
  uint64_t length = 0;
  std::string metric;
  uint64_t point_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint32_t dimension = 0;
  uint32_t root = 0;
  VectorV5BuildStats stats;
};

// The row check push applies: a non-empty vector of finite components whose
// length equals `expected_dimension` when one is given. Compaction applies
// it before pushing so that one bad node skips that row instead of failing
// the whole build.
StorageResult<void> check_vector_v5_row(std::span<const float> components,
                                        std::optional<uint32_t> expected_dimension);

// Rows pushed so far must be strictly NodeId-ascending.
class VectorV5ExternalBuilder {
 public:
  // prepare_vector_v5_spool_dir, then an anonymous spool file in spool_dir.
  static StorageResult<VectorV5ExternalBuilder> create(VectorV5BuildConfig config);

  VectorV5ExternalBuilder(VectorV5ExternalBuilder&&) noexcept = default;
  VectorV5ExternalBuilder& operator=(VectorV5ExternalBuilder&&) noexcept = default;
  VectorV5ExternalBuilder(const VectorV5ExternalBuilder&) = delete;
  VectorV5ExternalBuilder& operator=(const VectorV5ExternalBuilder&) = delete;

  // `filters` holds every native filter property of the index (Null when
  // the node has none). A failure leaves the builder as it was.
  StorageResult<void> push(const NodeId& node_id, std::span<const float> components,
                           const std::map<std::string, Value>& filters);

  // Consumes the builder: nullopt when no row is stored (none pushed, or
  // every row a zero vector of a cosine index).
  StorageResult<std::optional<VectorV5Segment>> finish(uint32_t dimension, VectorMetric metric,
                                                       const VectorV5PageConfig& page) &&;

  uint64_t rows_pushed() const { return rows_; }

 private:
  VectorV5ExternalBuilder(VectorV5BuildConfig config, ScratchFile spool)
      : config_(std::move(config)), spool_(std::move(spool)) {}

  VectorV5BuildConfig config_;
  ScratchFile spool_;
  std::optional<uint32_t> dimension_;
  uint64_t rows_ = 0;
  std::set<std::string> schema_;
  uint64_t schema_bytes_ = 0;
  uint64_t largest_frame_ = 0;
  uint64_t peak_payload_ = 0;
  uint64_t spool_bytes_ = 0;
  std::optional<NodeId> last_;
};

// The page row limit for a budget: min(target, max(1, (budget - fixed) /
// (largest_frame + dimension + 212))) with fixed = 16 x dimension + 2 x
// largest_frame; fails when the budget does not exceed fixed.
StorageResult<uint64_t> effective_page_rows(uint64_t target, uint64_t dimension,
                                            uint64_t largest_frame, uint64_t budget);

// One spooled row read back.
struct V5SpoolRow {
  NodeId node_id;
  std::vector<float> components;
  std::vector<std::pair<std::string, std::string>> filters;
  std::vector<uint8_t> payload;
};

// Reads the next row of a spool whose header was checked; nullopt at the
// end. `limit` is the memory budget (payload + 8 must not exceed it).
StorageResult<std::optional<V5SpoolRow>> read_v5_spool_row(ScratchFile& file, uint32_t dimension,
                                                           uint64_t limit);
StorageResult<void> check_v5_spool_header(ScratchFile& file, uint32_t dimension);

}  // namespace tavrin
