/*
 * Packs a finished DeltaRun into the record handed to the pass. The plan supplies the index
 * identity and the inputs, the artifact supplies the segment, key range and counts, and the two
 * together fill the output's SST descriptor. The plan, segment and spool file are moved into the
 * record at the end, after the fields derived from them have been read.
 */
#include "storage/search/compaction/prepared_output.h"

#include <limits>
#include <string>

#include "core/elapsed.h"
#include "core/rfc3339.h"
#include "storage/search/lsm/object_naming.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

namespace {

constexpr uint32_t kDeltaRunLevel = 1;

// Pins the sum at the largest uint64_t instead of wrapping, because the functions using it return
// plain values and have no way to report an overflow.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

PreparedSearchCompaction assemble_delta_run_output(SearchLsmCompactionPlan plan,
                                                   DeltaRunArtifact artifact,
                                                   const VectorIndexDescriptor* vector,
                                                   SearchCompactionClock::time_point started) {
  // A reference into `artifact`, valid for reading only until the segment is moved out near the
  // end.
  const SearchSegmentRef& seg = artifact.segment;
  const SearchIndexKind kind = plan.state.kind;
  const std::string name = search_object_name(
      seg.sst_id, kind, plan.state.index_name,
      kind == SearchIndexKind::Text ? SearchObjectSuffix::TextV4 : SearchObjectSuffix::VectorV6);
  PreparedSearchCompaction out;
  SstDescriptor& d = out.output_descriptor;
  d.id = seg.sst_id;
  d.scope = plan.state.index_name;
  d.path = search_object_relative_path(kDeltaRunLevel, name);
  d.kind = search_index_sst_kind(kind);
  d.level = kDeltaRunLevel;
  d.size_bytes = artifact.artifact_bytes;
  d.row_count = seg.mutation_count;
  d.created_at = utc_now();
  d.min_key = artifact.min_key;
  d.max_key = artifact.max_key;
  d.min_lsn = seg.min_lsn;
  d.max_lsn = seg.max_lsn;
  // The artifact carries a token total but no term count, so term_count is set to zero for a text
  // output.
  if (kind == SearchIndexKind::Text) {
    d.kind_specific = TextIndexSstStats{.doc_count = seg.live_payload_count,
                                        .term_count = 0,
                                        .total_len = artifact.live_token_count};
  } else {
    // With a null `vector` the declared build parameters keep their default values, and just the
    // point count and medoid are set.
    VectorGraphSstStats v;
    if (vector != nullptr) {
      v.dim = vector->dim;
      // The metric is stored by name, with the enum value used as the index into the names table,
      // so that table must stay in the order of the enumerators.
      v.metric = std::string(JsonEnumDef<VectorMetric>::names[static_cast<size_t>(vector->metric)]);
      v.r = vector->r;
      v.l_build = vector->l_build;
      v.alpha = vector->alpha;
    }
    v.point_count = seg.live_payload_count;
    v.entry_medoid = 0;
    d.kind_specific = std::move(v);
  }

  // Has to run before `plan` is moved into the record below.
  for (const SstDescriptor& s : plan.selected_descriptors)
    out.input_bytes = saturating_add(out.input_bytes, s.size_bytes);
  out.artifact_bytes = artifact.artifact_bytes;
  out.total_source_records = artifact.total_source_records;
  out.touched_rows = artifact.touched_rows;
  out.live_payload_count = seg.live_payload_count;
  out.builder_counters = artifact.builder_counters;
  out.peak_input_bytes = 0;
  // From here on `seg` refers to a moved-from segment; a new field that needs it must be filled
  // above this line.
  out.output_segment = std::move(artifact.segment);
  out.artifact_file = std::move(artifact.artifact_file);
  out.plan = std::move(plan);
  out.elapsed_ms = elapsed_millis(started);
  return out;
}

std::array<uint64_t, 3> text_delta_run_counters(uint64_t peak_memory, uint64_t bytes_a,
                                                uint64_t bytes_b) {
  // The saturated sum fills both trailing slots, so an overflow shows as the largest uint64_t in
  // each.
  const uint64_t sum = saturating_add(bytes_a, bytes_b);
  return {peak_memory, sum, sum};
}

std::array<uint64_t, 3> vector_delta_run_counters(uint64_t builder_counter,
                                                  uint64_t artifact_bytes) {
  return {builder_counter, artifact_bytes, artifact_bytes};
}

}  // namespace tavrin
