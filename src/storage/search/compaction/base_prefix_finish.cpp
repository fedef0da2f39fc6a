/*
 * Turns fully fed base builds, text or vector, into prepared compaction outputs.
 * finish_base_builds takes the builds in order and hands each to finish_base_build, which picks
 * the text or vector path by the variant's alternative. Both paths consume the builder, check its
 * finished counts against the rows pushed, fill a DeltaRunArtifact and pass it to
 * assemble_delta_run_output. A builder that yields nothing is accepted only when no rows went in;
 * otherwise the path fails with an invariant error.
 */
#include "storage/search/compaction/base_prefix_finish.h"

#include <algorithm>

#include "core/elapsed.h"
#include "core/int_parse.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/object_naming.h"

namespace tavrin {

namespace {

// Unset and unparsable text both end in `fallback`, so callers need no error path.
template <class T>
T env_number(const Env& env, std::string_view name, T fallback) {
  std::optional<std::string> text = env.get(name);
  if (!text) return fallback;
  auto v = parse_int<T>(*text);
  return v ? *v : fallback;
}

namespace m = base_finish_msg;

constexpr uint32_t kBaseLevel = 1;

// Fields not set here keep their defaults, so there is no descriptor or segment to publish.
// Callers move only the plan out of their build, which leaves the proof they pass by reference
// intact.
PreparedSearchCompaction empty_output(SearchLsmCompactionPlan plan, const Xxh3Hasher& proof,
                                      uint64_t total_input_bytes,
                                      SearchCompactionClock::time_point started) {
  PreparedSearchCompaction out;
  out.plan = std::move(plan);
  out.winner_proof = proof.nonzero_digest();
  out.input_bytes = total_input_bytes;
  out.elapsed_ms = elapsed_millis(started);
  return out;
}

StorageResult<PreparedSearchCompaction> finish_text(TextBaseBuild b, uint64_t total_input_bytes,
                                                    SearchCompactionClock::time_point started) {
  // finish() consumes only the builder member; row_count, token_count, plan and winner_proof stay
  // readable afterwards.
  TRY_ASSIGN(std::optional<FinishedTextV4Segment> finished, std::move(b.builder).finish());
  if (!finished) {
    // No segment is valid only for zero rows. With row_count 3 it means three winners vanished,
    // and an empty output would hide that.
    if (b.row_count != 0) return std::unexpected(StorageError::invariant(m::kTextLost));
    return empty_output(std::move(b.plan), b.winner_proof, total_input_bytes, started);
  }
  const SearchSegmentRef& seg = finished->segment;
  const SearchSegmentRef& footer = finished->footer.binding.segment;
  // A base holds no suppressions, so 5 pushed rows require 5 mutations, 5 live payloads and 0
  // suppressions. The footer must repeat those counts and the LSN bounds, and the recorded length
  // must match the file's own. This has to run before the file is moved out below.
  const bool bound = seg.live_payload_count == b.row_count && seg.mutation_count == b.row_count &&
                     seg.suppress_count == 0 && footer.mutation_count == seg.mutation_count &&
                     footer.live_payload_count == seg.live_payload_count &&
                     footer.suppress_count == seg.suppress_count && footer.min_lsn == seg.min_lsn &&
                     footer.max_lsn == seg.max_lsn && finished->length == finished->file.length();
  // Returning drops the finished file, which closes (and so removes) it.
  if (!bound) return std::unexpected(StorageError::invariant(m::kTextBinding));

  const TextV4BuildStats& stats = finished->stats;
  const uint64_t length = finished->length;
  // Only the file member is moved from, so `stats` and the version table keys remain valid below.
  TRY_ASSIGN(SpoolFile file, std::move(finished->file).into_spool_file());
  DeltaRunArtifact artifact;
  artifact.segment = finished->segment;
  artifact.artifact_bytes = length;
  artifact.min_key = finished->version_table.first_node_id;
  artifact.max_key = finished->version_table.last_node_id;
  artifact.total_source_records = b.row_count;
  artifact.touched_rows = b.row_count;
  artifact.builder_counters = text_delta_run_counters(stats.logical_high_water, stats.bytes_spooled,
                                                      stats.sort_buffer_peak);
  artifact.live_token_count = b.token_count;
  artifact.artifact_file = std::move(file);
  // A text run passes no vector index, hence the null pointer. The assembler is not given the
  // input size, so it is set on the result.
  PreparedSearchCompaction out =
      assemble_delta_run_output(std::move(b.plan), std::move(artifact), nullptr, started);
  out.input_bytes = total_input_bytes;
  return out;
}

StorageResult<PreparedSearchCompaction> finish_vector(VectorBaseBuild b, uint64_t total_input_bytes,
                                                      SearchCompactionClock::time_point started,
                                                      const Env& env) {
  // Read before finish() consumes the builder, since the checks below need a count taken
  // independently of the finished segment.
  const uint64_t pushed = b.builder.rows_pushed();
  TRY_ASSIGN(std::optional<VectorV5Segment> finished,
             std::move(b.builder).finish(b.index.dim, b.index.metric, vector_v5_build_config(env)));
  if (!finished) {
    if (pushed != 0) return std::unexpected(StorageError::invariant(m::kVectorCounts));
    return empty_output(std::move(b.plan), b.winner_proof, total_input_bytes, started);
  }
  if (finished->point_count != pushed || finished->stats.input_rows != pushed)
    return std::unexpected(StorageError::invariant(m::kVectorCounts));

  // A base's LSN bounds are those of the Nodes data it covers, not of the
  // pushed rows: a later flush must see every covered event as older.
  uint64_t max_lsn = 0;
  // Coverage maxima of 40, 75 and 60 give 75, even if the newest pushed row is at 52. Without
  // coverage the bound stays 0.
  for (const SearchCoverage& c : b.plan.state.coverage)
    max_lsn = std::max(max_lsn, c.node_sst_max_lsn);

  DeltaRunArtifact artifact;
  // The text builder delivers a complete segment reference, but here it is filled by hand, under a
  // fresh id. `seg` refers into `artifact`, so it must be complete before the artifact is moved
  // into the assembler.
  SearchSegmentRef& seg = artifact.segment;
  seg.sst_id = Uuid::now_v7();
  seg.role = SearchSegmentRole::Base;
  seg.format = SearchSegmentFormat::VectorV5Base;
  seg.payload = SearchSegmentPayload::Complete;
  seg.event_ranges = b.plan.owned_event_ranges;
  seg.min_lsn = 0;
  seg.max_lsn = max_lsn;
  // Rows in a base are all live, so mutations and live payloads are the same number and
  // suppressions are zero, the same rule the text path checks.
  seg.mutation_count = pushed;
  seg.live_payload_count = pushed;
  seg.suppress_count = 0;
  seg.complete_filter_properties = b.filter_properties;
  seg.stats = VectorSegmentStats{SearchStatAbsolute{pushed}};
  seg.equal_lsn_conflict_count = 0;
  artifact.artifact_bytes = finished->length;
  artifact.min_key = finished->min_node_id;
  artifact.max_key = finished->max_node_id;
  artifact.total_source_records = pushed;
  artifact.touched_rows = pushed;
  artifact.builder_counters =
      vector_delta_run_counters(finished->stats.peak_bytes, finished->stats.spool_bytes);
  // Kept for the descriptor, which exists only after assembly.
  const uint32_t root = finished->root;
  TRY_ASSIGN(SpoolFile file, std::move(finished->file).into_spool_file());
  artifact.artifact_file = std::move(file);
  PreparedSearchCompaction out =
      assemble_delta_run_output(std::move(b.plan), std::move(artifact), &b.index, started);
  out.input_bytes = total_input_bytes;
  // `d` refers into `out`, so these edits land in the returned output. The index name comes from
  // out.plan because b.plan has been moved from.
  SstDescriptor& d = out.output_descriptor;
  d.path = search_object_relative_path(
      kBaseLevel, search_object_name(d.id, SearchIndexKind::Vector, out.plan.state.index_name,
                                     SearchObjectSuffix::VectorBase));
  // std::get throws if the descriptor holds another alternative, so this relies on the assembler
  // having produced vector graph stats.
  std::get<VectorGraphSstStats>(d.kind_specific).entry_medoid = root;
  // The fingerprint takes the descriptor as input, so it is computed last, once the path and entry
  // medoid are final.
  out.output_segment->content_xxh3 =
      legacy_base_fingerprint(d, SearchSegmentFormat::VectorV5Base, b.filter_properties);
  return out;
}

}  // namespace

// Each fallback is the member's own initial value, so the defaults are kept in VectorV5PageConfig
// alone.
VectorV5PageConfig vector_v5_build_config(const Env& env) {
  VectorV5PageConfig c;
  c.target_rows_per_page = env_number<uint64_t>(env, kEnvVectorPageRows, c.target_rows_per_page);
  c.branch_factor = env_number<uint64_t>(env, kEnvVectorBranchFactor, c.branch_factor);
  c.zstd_level = env_number<int32_t>(env, kEnvVectorPageZstdLevel, c.zstd_level);
  return c;
}

StorageResult<std::vector<PreparedSearchCompaction>> finish_base_builds(
    std::vector<SearchBaseBuild> builds, uint64_t total_input_bytes,
    SearchCompactionClock::time_point started, const Env& env) {
  std::vector<PreparedSearchCompaction> out;
  out.reserve(builds.size());
  for (SearchBaseBuild& b : builds) {
    // Each output receives the whole total_input_bytes, not a share of it: two builds over 100
    // bytes both report 100, so adding them up would count the input twice.
    TRY_ASSIGN(PreparedSearchCompaction p,
               finish_base_build(std::move(b), total_input_bytes, started, env));
    out.push_back(std::move(p));
  }
  return out;
}

StorageResult<PreparedSearchCompaction> finish_base_build(SearchBaseBuild build,
                                                          uint64_t total_input_bytes,
                                                          SearchCompactionClock::time_point started,
                                                          const Env& env) {
  if (auto* text = std::get_if<TextBaseBuild>(&build))
    return finish_text(std::move(*text), total_input_bytes, started);
  // Whatever is not text is taken to be vector, and std::get throws otherwise; a new alternative
  // needs its own branch above.
  return finish_vector(std::move(std::get<VectorBaseBuild>(build)), total_input_bytes, started,
                       env);
}

}  // namespace tavrin
