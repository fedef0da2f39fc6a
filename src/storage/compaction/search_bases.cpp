/*
 * Turns the builders filled by a node merge into new search bases, vector indexes first, then
 * text. Each builder is finished in a compaction CPU task into a scratch file, given an SST
 * descriptor, uploaded, and put in place of the index's SSTs from the basis. An index left without
 * content gets no new base, yet its old SSTs are still dropped and its build is recorded. Results
 * gather in the shared CompactionPrepared, and the first error ends the run, leaving it partly
 * filled and unfit to install.
 */
#include "storage/compaction/search_bases.h"

#include "core/int_parse.h"
#include "core/rfc3339.h"
#include "storage/compaction/cpu_task.h"
#include "storage/flush/built_sst.h"
#include "storage/flush/uploads.h"
#include "storage/object_store/paths.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/object_naming.h"

namespace tavrin {

namespace {

// The descriptor fields every base shares.
SstDescriptor base_descriptor(const SearchBaseTarget& t, SearchIndexKind kind,
                              const std::string& index, uint64_t size) {
  SstDescriptor d;
  // Set before the path, because the object name is made from this id. Row count, key range and
  // kind-specific statistics are left to the caller.
  d.id = Uuid::now_v7();
  d.kind = kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  d.scope = index;
  d.level = t.output_level;
  const SearchObjectSuffix suffix =
      kind == SearchIndexKind::Text ? SearchObjectSuffix::TextBase : SearchObjectSuffix::VectorBase;
  d.path =
      search_object_relative_path(t.output_level, search_object_name(d.id, kind, index, suffix));
  d.size_bytes = size;
  d.created_at = utc_now();
  // The base stands for everything up to the merge's highest input LSN: if that is 75, it covers 0
  // to 75, whatever LSNs the surviving rows carry.
  d.min_lsn = 0;
  d.max_lsn = t.max_input_lsn;
  return d;
}

// A finished segment and the descriptor it gets.
struct FinishedBase {
  SstDescriptor descriptor;
  ScratchFile file;
  // The same value as the descriptor's size_bytes, passed on as the length of the upload.
  uint64_t length = 0;
};

// Uploads the new base (none: the index holds nothing), drops every basis
// SST filed under the index and records the build.
StorageResult<void> replace_index_base(const SearchBaseTarget& t, std::optional<FinishedBase> base,
                                       SearchIndexBuildState record, CompactionPrepared& out) {
  if (base) {
    // The key comes from the descriptor's own relative path, so the stored object and the manifest
    // entry cannot disagree. The descriptor is listed only once the upload has succeeded.
    TRY_ASSIGN(ObjectPath key, object_path_join(t.ns.location, base->descriptor.path));
    std::vector<ScratchFile> files;
    files.push_back(std::move(base->file));
    TRY_ASSIGN(UploadSource source, files_source({}, std::move(files), base->length));
    TRY(upload_sst_artifact(t.ns.objects(), SstArtefact{std::move(key), std::move(source)}));
    out.new_ssts.push_back(std::move(base->descriptor));
  }
  // Kind is compared as well as name, so a text and a vector index sharing a name do not remove
  // each other's SSTs. The loop must run before the record is moved away below.
  for (const SstDescriptor& d : t.basis.ssts)
    if (d.kind == record.kind && d.scope == record.name) out.removed_sst_ids.push_back(d.id);
  out.rebuilt_search_indexes.push_back(std::move(record));
  return {};
}

StorageResult<void> finish_vector(VectorBaseBuilder b, const SearchBaseTarget& t,
                                  CompactionPrepared& out, const Env& env) {
  const VectorV5PageConfig page = vector_v5_build_config(env);
  const VectorIndexDescriptor index = b.index;
  TRY_ASSIGN(std::optional<VectorV5Segment> seg, run_compaction_cpu_task([&] {
               return std::move(b.builder).finish(index.dim, index.metric, page);
             }));
  std::optional<FinishedBase> base;
  if (seg) {
    SstDescriptor d = base_descriptor(t, SearchIndexKind::Vector, index.name, seg->length);
    d.row_count = seg->point_count;
    d.min_key = seg->min_node_id;
    d.max_key = seg->max_node_id;
    // Dimension, metric, point count and root describe the segment as built; r, l_build and alpha
    // are copied from the index definition.
    d.kind_specific = VectorGraphSstStats{.dim = seg->dimension,
                                          .metric = seg->metric,
                                          .point_count = seg->point_count,
                                          .r = index.r,
                                          .l_build = index.l_build,
                                          .alpha = index.alpha,
                                          .entry_medoid = seg->root};
    base = FinishedBase{std::move(d), std::move(seg->file), seg->length};
  }
  // Runs without a segment too, so an empty index still counts as built up to max_input_lsn. The
  // signature uses the basis schema, the one the rows were merged under.
  return replace_index_base(
      t, std::move(base),
      SearchIndexBuildState{SstKind::VectorGraph, index.name,
                            compute_catalog_signature(index, t.basis.schema), t.max_input_lsn},
      out);
}

// Follows the same path as finish_vector, with documents as rows, but needs no page settings and
// signs the record differently.
StorageResult<void> finish_text(TextBaseBuilder b, const SearchBaseTarget& t,
                                CompactionPrepared& out) {
  const TextIndexDescriptor index = b.index;
  TRY_ASSIGN(std::optional<TextV3Artifact> seg,
             run_compaction_cpu_task([&] { return std::move(b.builder).finish(); }));
  std::optional<FinishedBase> base;
  if (seg) {
    SstDescriptor d = base_descriptor(t, SearchIndexKind::Text, index.name, seg->length);
    d.row_count = seg->document_count;
    d.min_key = seg->smallest_node_id;
    d.max_key = seg->largest_node_id;
    d.kind_specific = TextIndexSstStats{.doc_count = seg->document_count,
                                        .term_count = seg->term_count,
                                        .total_len = seg->total_tokens};
    base = FinishedBase{std::move(d), std::move(seg->file), seg->length};
  }
  // Text build records are matched by the descriptor signature (the form
  // without the filter schema), as the legacy currency test and the
  // flush's adoption read them.
  return replace_index_base(
      t, std::move(base),
      SearchIndexBuildState{SstKind::TextIndex, index.name, text_descriptor_signature(index),
                            t.max_input_lsn},
      out);
}

}  // namespace

StorageResult<void> finish_search_bases(SearchBaseBuilders builders, const SearchBaseTarget& target,
                                        CompactionPrepared& out, const Env& env) {
  // Only the build records are reset; new and removed SSTs already in the result stay. A rebuild
  // requires a single Nodes scope, so a pass gets here at most once and no earlier scope's records
  // are lost.
  out.rebuilt_search_indexes.clear();
  // Each index is finished and uploaded before the next begins, so finished segments do not pile
  // up.
  for (VectorBaseBuilder& b : builders.vectors) TRY(finish_vector(std::move(b), target, out, env));
  for (TextBaseBuilder& b : builders.texts) TRY(finish_text(std::move(b), target, out));
  return {};
}

}  // namespace tavrin
