// The prepared output of one physical Search-LSM compaction, moved from the
// compaction to the pass: the plan it was made for, the new segment's
// catalog entry and SST descriptor, the spool file holding the built object
// and counters of the work. The pass uploads the file to the descriptor's
// path (after checking its size against size_bytes); validation and the
// install rebase (install_rebase.h) decide whether the segment enters the
// index. Dropping the record closes the spool file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/node_id.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/spooled_object.h"
#include "storage/search/compaction/plan.h"

namespace tavrin {

using SearchCompactionClock = std::chrono::steady_clock;

struct PreparedSearchCompaction {
  SearchLsmCompactionPlan plan;
  // Proof of an empty BasePrefix output (nonzero); none for every DeltaRun.
  std::optional<uint64_t> winner_proof;
  // None only for an empty BasePrefix output.
  std::optional<SearchSegmentRef> output_segment;
  SstDescriptor output_descriptor;
  uint64_t input_bytes = 0;     // sum of the selected descriptors' size_bytes
  uint64_t artifact_bytes = 0;  // length of the built object
  uint64_t total_source_records = 0;
  uint64_t touched_rows = 0;
  uint64_t live_payload_count = 0;
  // Informational counts of the builder (nothing reads them back).
  std::array<uint64_t, 3> builder_counters{};
  uint64_t elapsed_ms = 0;
  uint64_t peak_input_bytes = 0;  // 0 for a DeltaRun
  std::optional<SpoolFile> artifact_file;
};

// What a DeltaRun's builder produced, after its checks passed.
struct DeltaRunArtifact {
  SearchSegmentRef segment;  // the builder's catalog entry; sst_id names the object
  uint64_t artifact_bytes = 0;
  NodeId min_key;  // smallest and largest NodeId of the output
  NodeId max_key;
  uint64_t total_source_records = 0;
  uint64_t touched_rows = 0;
  std::array<uint64_t, 3> builder_counters{};
  uint64_t live_token_count = 0;  // text: the live documents' token total
  std::optional<SpoolFile> artifact_file;
};

// The record of a text or vector DeltaRun over `plan`: descriptor at level
// 1 named "{uuid}-text-index-{name}.ft4" or "{uuid}-vector-graph-{name}.vg6",
// created now, with the text or vector statistics of the output (`vector`
// is the index's declaration; required for a vector plan). `started` is
// when the compaction began.
PreparedSearchCompaction assemble_delta_run_output(SearchLsmCompactionPlan plan,
                                                   DeltaRunArtifact artifact,
                                                   const VectorIndexDescriptor* vector,
                                                   SearchCompactionClock::time_point started);

// The builder counters of a text DeltaRun (peak memory, then the saturating
// sum of the two byte counters twice) and of a vector DeltaRun (the
// builder's counter, then the artifact length twice).
std::array<uint64_t, 3> text_delta_run_counters(uint64_t peak_memory, uint64_t bytes_a,
                                                uint64_t bytes_b);
std::array<uint64_t, 3> vector_delta_run_counters(uint64_t builder_counter,
                                                  uint64_t artifact_bytes);

}  // namespace tavrin
