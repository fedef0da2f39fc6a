/*
 * Carries out the search side of a prepare phase against one fixed basis manifest and collects the
 * results in a CompactionPrepared. prepare_search_work marks the rebuilt indexes as superseded and
 * drops their plans, runs the physical compactions, then adoption, and last records builds for the
 * BasePrefix outputs. That order matters: adoption judges indexes on a manifest projected from the
 * removed ids, new SSTs and superseded keys, so the earlier steps must have filled them. A
 * physical output is recorded only once it has been validated, settled, checked on a projected
 * copy and uploaded. An error returns at once and leaves in `out` what was appended before it.
 */
#include "storage/compaction/search_compactions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/text_format.h"
#include "storage/compaction/input_fetch.h"
#include "storage/compaction/prepare.h"
#include "storage/compaction/search_base_prefix.h"
#include "storage/flush/uploads.h"
#include "storage/object_store/paths.h"
#include "storage/object_store/spooled_object.h"
#include "storage/search/compaction/delta_run_text.h"
#include "storage/search/compaction/delta_run_vector.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/legacy_adoption.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

namespace m = search_prepare_msg;

namespace {

StorageError invariant(std::string text) { return StorageError::invariant(std::move(text)); }

// Kind and name together identify an index, so a vector index and a text index that share a name
// stay apart in the sets built from this key.
SearchIndexKey key_of(const SearchLsmState& s) { return {s.kind, s.index_name}; }

// Only Nodes SSTs count: with Nodes SSTs at max_lsn 40 and 70 and a text segment at 90 the result
// is 70. A manifest without Nodes SSTs gives 0.
uint64_t newest_nodes_lsn(const Manifest& manifest) {
  uint64_t lsn = 0;
  for (const SstDescriptor& d : manifest.ssts)
    if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
  return lsn;
}

// The signature a build record of the index carries: the vector catalog
// signature, or the text descriptor's.
std::optional<std::string> build_signature(const Manifest& m, SearchIndexKind kind,
                                           std::string_view name) {
  if (kind == SearchIndexKind::Vector) {
    for (const VectorIndexDescriptor& v : m.vector_indexes)
      if (v.name == name) return compute_catalog_signature(v, m.schema);
  } else {
    for (const TextIndexDescriptor& t : m.text_indexes)
      if (t.name == name) return text_descriptor_signature(t);
  }
  // The manifest has no descriptor for the index. prepare_search_work takes this as a reason to
  // record no build, not as an error.
  return std::nullopt;
}

// The basis with the output installed in place of its sources, validated.
StorageResult<void> check_projected(const Manifest& basis, const PreparedSearchCompaction& output,
                                    const SearchLsmState& rebased) {
  // The swap is made on a copy, so the basis stays as it was for the outputs checked after this
  // one.
  Manifest copy = basis;
  std::set<Uuid> sources;
  for (const SstDescriptor& d : output.plan.selected_descriptors) sources.insert(d.id);
  std::erase_if(copy.ssts, [&](const SstDescriptor& d) { return sources.contains(d.id); });
  // An output without a segment only takes its sources away, so the projected manifest then simply
  // holds fewer SSTs.
  if (output.output_segment) copy.ssts.push_back(output.output_descriptor);
  auto it = std::find_if(copy.search_lsm.begin(), copy.search_lsm.end(),
                         [&](const SearchLsmState& s) { return key_of(s) == key_of(rebased); });
  // The rebased state may replace an existing one but is never added, so an index whose state is
  // not in the basis ends here with an error.
  if (it == copy.search_lsm.end())
    return std::unexpected(invariant(std::string(m::kGenerationGone)));
  *it = rebased;
  // Validation looks at the SST list and the states together, so both must have been changed by
  // now; either change alone would describe a half-installed output.
  auto valid = SearchLsmState::validate(copy);
  if (!valid)
    return std::unexpected(invariant(fill(m::kProjectedInvalid, {valid.error().to_string()})));
  return {};
}

// The artifact file and the output segment must be both present or both absent. Neither means
// there is nothing to upload; one without the other is an invariant error.
StorageResult<void> upload_artifact(const CompactionBasis& basis,
                                    PreparedSearchCompaction& output) {
  const bool described = output.output_segment.has_value();
  if (!output.artifact_file) {
    if (described) return std::unexpected(invariant(std::string(m::kMissingArtifact)));
    return {};
  }
  if (!described) return std::unexpected(invariant(std::string(m::kFileWithoutDescriptor)));
  struct stat st {};
  if (::fstat(output.artifact_file->fd(), &st) != 0)
    return std::unexpected(StorageError::io(std::strerror(errno)));
  const uint64_t size = output.output_descriptor.size_bytes;
  // The descriptor's size is also the length declared for the upload below, so a file of another
  // length is refused before any byte is sent.
  if (static_cast<uint64_t>(st.st_size) != size)
    return std::unexpected(invariant(std::string(m::kArtifactLength)));
  TRY_ASSIGN(ObjectPath key, object_path_join(basis.ns.location, output.output_descriptor.path));
  std::vector<SpoolFile> files;
  files.push_back(std::move(*output.artifact_file));
  // Moving the file out leaves artifact_file still testing as set, so it is reset to show that the
  // output owns no file any more. A second call for the same output would then fail as missing its
  // artifact.
  output.artifact_file.reset();
  return upload_spooled_object(basis.ns.objects(), key,
                               SpooledObject::from_parts({}, std::move(files), size));
}

// The manifest the adoption step judges indexes against: the basis with
// the phase's changes so far, without the states of rebuilt indexes.
Manifest projected_manifest(const Manifest& basis, const CompactionPrepared& out) {
  // Starts from the basis and replays what the phase has recorded: removed SSTs go, new ones are
  // added, and builds and states follow. It reflects `out` only as it stands at the call.
  Manifest p = basis;
  const std::set<Uuid> removed(out.removed_sst_ids.begin(), out.removed_sst_ids.end());
  std::erase_if(p.ssts, [&](const SstDescriptor& d) { return removed.contains(d.id); });
  p.ssts.insert(p.ssts.end(), out.new_ssts.begin(), out.new_ssts.end());
  // A build record is unique by kind and name, so a rebuilt index overwrites its old record;
  // appending a second one would leave two conflicting records for the same index.
  for (const SearchIndexBuildState& b : out.rebuilt_search_indexes) {
    auto it = std::find_if(
        p.search_index_builds.begin(), p.search_index_builds.end(),
        [&](const SearchIndexBuildState& x) { return x.kind == b.kind && x.name == b.name; });
    if (it != p.search_index_builds.end()) {
      *it = b;
    } else {
      p.search_index_builds.push_back(b);
    }
  }
  const std::set<SearchIndexKey> superseded(out.superseded_search_indexes.begin(),
                                            out.superseded_search_indexes.end());
  // Without its old state a rebuilt index counts as state-less in adopt_legacy_search_indexes, so
  // its new base is considered for adoption in this same pass.
  std::erase_if(p.search_lsm,
                [&](const SearchLsmState& s) { return superseded.contains(key_of(s)); });
  return p;
}

// The decoded state of a barrier candidate, when it is this index's
// barrier, verifies and keeps the catalog valid. It is judged without the
// index's other barrier candidates: an active state's index may hold no
// SST but its segments and its barrier, so a stale candidate left beside
// it would make every install skip the adoption.
std::optional<SearchLsmState> accepted_barrier(const CompactionBasis& basis,
                                               const Manifest& projected, SearchIndexKind kind,
                                               const std::string& name,
                                               const SstDescriptor& candidate,
                                               const std::set<Uuid>& candidates, const Env& env) {
  auto body = fetch_compaction_input(basis.ns, candidate, env);
  if (!body || body->size() != candidate.size_bytes) return std::nullopt;
  const ByteView bytes(body->view().data(), body->view().size());
  auto state = decode_search_lsm_barrier(bytes);
  // The decoded state must name this very index and this very SST, so a barrier filed under
  // another index's scope, or one whose body belongs to a different id, is not accepted.
  if (!state || state->kind != kind || state->index_name != name ||
      state->compat_barrier_sst_id != candidate.id)
    return std::nullopt;
  if (!verify_search_lsm_barrier(*state, bytes)) return std::nullopt;
  Manifest copy = projected;
  // With candidates A, B and C, judging B takes A and C out of the copy and leaves B and the
  // index's segments.
  std::erase_if(copy.ssts, [&](const SstDescriptor& d) {
    return d.id != candidate.id && candidates.contains(d.id);
  });
  // The copy must hold exactly one state for the index. adopt_one is called only for indexes that
  // have none in the projection, so this normally removes nothing.
  std::erase_if(copy.search_lsm,
                [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == name; });
  copy.search_lsm.push_back(*state);
  if (!SearchLsmState::validate(copy)) return std::nullopt;
  return std::move(*state);
}

// Whether the object of `base` begins with the legacy magic of `kind`;
// none when it cannot be read.
std::optional<bool> has_legacy_magic(const CompactionBasis& basis, const SstDescriptor& base,
                                     SearchIndexKind kind) {
  // Only the first 8 bytes are fetched, so the format is known without downloading the base. The
  // caller treats the two negative results differently: an unreadable base is left alone, while
  // one with another magic is listed as unadopted.
  auto key = object_path_join(basis.ns.location, base.path);
  if (!key) return std::nullopt;
  auto head = basis.ns.objects().get_range(*key, ByteRange{0, 8});
  if (!head) return std::nullopt;
  return head->bytes.view() == legacy_base_magic(kind);
}

// One index of the adoption step (the state-less ones).
StorageResult<void> adopt_one(const CompactionBasis& basis, Manifest& projected, uint64_t nodes_lsn,
                              SearchIndexKind kind, const std::string& name,
                              CompactionPrepared& out, const Env& env) {
  const SstKind sst_kind = search_index_sst_kind(kind);
  // The descriptors are copied because projected.ssts is erased from further down, and `accepted`
  // keeps pointers into this vector. It must not grow once the candidates are being judged.
  std::vector<SstDescriptor> barriers;
  for (const SstDescriptor& d : projected.ssts)
    if (d.kind == sst_kind && d.scope == name && is_canonical_barrier_descriptor(d))
      barriers.push_back(d);
  std::set<Uuid> candidates;
  for (const SstDescriptor& b : barriers) candidates.insert(b.id);
  std::vector<std::pair<SearchLsmState, const SstDescriptor*>> accepted;
  for (const SstDescriptor& candidate : barriers) {
    if (auto state = accepted_barrier(basis, projected, kind, name, candidate, candidates, env))
      accepted.emplace_back(std::move(*state), &candidate);
  }
  // Exactly one acceptable barrier already describes the index, so its decoded state is taken over
  // and nothing is uploaded. Of three candidates with one accepted, the other two ids go to
  // removed_sst_ids.
  if (accepted.size() == 1) {
    // The candidates passed over leave with the adoption (see above).
    for (const SstDescriptor& b : barriers)
      if (b.id != accepted[0].second->id) out.removed_sst_ids.push_back(b.id);
    out.legacy_adoptions.push_back(
        LegacySearchAdoption{std::move(accepted[0].first), *accepted[0].second, false});
    return {};
  }
  // None or several: no barrier can be trusted to mirror the index.
  for (const SstDescriptor& b : barriers) out.removed_sst_ids.push_back(b.id);
  // The dropped barriers have the same kind and scope as the base. Left in the projection, they
  // would be counted with it below, and the test for a single own SST would fail.
  std::erase_if(projected.ssts, [&](const SstDescriptor& d) { return candidates.contains(d.id); });

  // The LSN comes from the projected manifest, so Nodes SSTs written or removed by this pass are
  // taken into account. An index whose base is not current is passed over without an error.
  if (!legacy_search_artifact_is_current(projected, kind, name, nodes_lsn)) return {};
  std::vector<const SstDescriptor*> own;
  for (const SstDescriptor& d : projected.ssts)
    if (d.kind == sst_kind && d.scope == name) own.push_back(&d);
  // A legacy index consists of one base SST. With none, or with two or more, there is no single
  // base to register, so the index is left as it is.
  if (own.size() != 1) return {};
  const SstDescriptor base = *own.front();
  const std::optional<bool> magic = has_legacy_magic(basis, base, kind);
  if (!magic) return {};
  if (!*magic) {
    out.unadopted_legacy_indexes.emplace_back(kind, name);
    return {};
  }
  // The barrier's id is chosen before the barrier exists: the state is encoded into the barrier
  // and has to name it already. accepted_barrier compares the two when it meets the object in a
  // later pass.
  const Uuid generation_id = Uuid::now_v7();
  const Uuid barrier_id = Uuid::now_v7();
  auto state =
      register_legacy_search_base(projected, kind, name, base.id, generation_id, barrier_id);
  // A base that cannot be registered does not stop the pass; the index is only listed as
  // unadopted. A barrier that cannot be encoded or uploaded, below, does end the phase.
  if (!state) {
    out.unadopted_legacy_indexes.emplace_back(kind, name);
    return {};
  }
  auto barrier = prepare_search_lsm_barrier(*state, base.level);
  if (!barrier)
    return std::unexpected(invariant(fill(m::kBarrierEncode, {barrier.error().to_string()})));
  TRY_ASSIGN(ObjectPath key, object_path_join(basis.ns.location, barrier->path));
  // The upload comes before the adoption is recorded, so a recorded new barrier has its object in
  // the store. Only the bytes are moved out here; the descriptor is still needed afterwards.
  TRY(upload_bytes(
      basis.ns.objects(), key,
      {SharedBytes::from_string(std::make_shared<const std::string>(std::move(barrier->bytes)))}));
  out.legacy_adoptions.push_back(
      LegacySearchAdoption{std::move(*state), std::move(barrier->descriptor), true});
  return {};
}

}  // namespace

SearchCompactionExecutors default_search_compaction_executors() {
  SearchCompactionExecutors e;
  e.text_delta_run = [](const SearchLsmCompactionPlan& plan, const NamespaceHandle& ns,
                        const Manifest& basis,
                        const Env& env) { return compact_text_delta_run(plan, ns, basis, env); };
  e.vector_delta_run = [](const SearchLsmCompactionPlan& plan, const NamespaceHandle& ns,
                          const Manifest& basis, const Env& env) {
    return compact_vector_delta_run(plan, ns, basis, env);
  };
  e.base_prefix = [](const NamespaceHandle& ns, const Manifest& basis,
                     std::vector<SearchLsmCompactionPlan> plans, const Env& env) {
    // The clock is read when the executor runs, not when it is created, so a set of executors kept
    // for a long time does not carry an old time.
    return run_search_lsm_base_prefixes(ns, basis, std::move(plans), SearchCompactionClock::now(),
                                        env);
  };
  return e;
}

bool search_compaction_has_work(const Manifest& basis, const Env& env) {
  const uint64_t lsn = newest_nodes_lsn(basis);
  for (const VectorIndexDescriptor& v : basis.vector_indexes)
    if (legacy_search_artifact_is_current(basis, SearchIndexKind::Vector, v.name, lsn)) return true;
  for (const TextIndexDescriptor& t : basis.text_indexes)
    if (legacy_search_artifact_is_current(basis, SearchIndexKind::Text, t.name, lsn)) return true;
  const SearchLsmCompactionPolicy policy = SearchLsmCompactionPolicy::from_env_or_defaults(env);
  auto plans = plan_search_lsm_compaction(basis, policy);
  // A failed plan must be tested first, both because it counts as work and because there is then
  // no list to look into.
  return !plans || !plans->empty();
}

// The upload is the last step, so an output that fails a check or is given up leaves no object in
// the store.
StorageResult<bool> check_and_upload_search_output(const CompactionBasis& basis,
                                                   PreparedSearchCompaction& output) {
  TRY(validate_prepared_search_compaction(output));
  TRY_ASSIGN(SearchCompactionSettlement settled,
             settle_physical_search_compaction(basis.manifest, output, output.plan.state));
  const auto* rebased = std::get_if<SearchLsmState>(&settled);
  // A settlement that holds no rebased state means the output no longer applies. That is a normal
  // result, reported as false, and the caller then drops the output.
  if (rebased == nullptr) return false;
  TRY(check_projected(basis.manifest, output, *rebased));
  TRY(upload_artifact(basis, output));
  return true;
}

StorageResult<void> run_physical_search_compactions(const CompactionBasis& basis,
                                                    std::vector<SearchLsmCompactionPlan> plans,
                                                    const SearchCompactionExecutors& executors,
                                                    CompactionPrepared& out, const Env& env) {
  // The BasePrefix plans are split off because their executor takes them as one batch, whereas the
  // delta plans run one at a time.
  std::vector<SearchLsmCompactionPlan> base_plans, delta_plans;
  for (SearchLsmCompactionPlan& p : plans)
    (p.selection == SearchLsmSelection::BasePrefix ? base_plans : delta_plans)
        .push_back(std::move(p));
  std::vector<PreparedSearchCompaction> outputs;
  if (!base_plans.empty() && executors.base_prefix) {
    TRY_ASSIGN(outputs,
               executors.base_prefix(basis.ns, basis.manifest, std::move(base_plans), env));
  }
  for (const SearchLsmCompactionPlan& plan : delta_plans) {
    const auto& run = plan.state.kind == SearchIndexKind::Text ? executors.text_delta_run
                                                               : executors.vector_delta_run;
    if (!run) continue;
    TRY_ASSIGN(PreparedSearchCompaction output, run(plan, basis.ns, basis.manifest, env));
    outputs.push_back(std::move(output));
  }
  // Marks where this call's outputs begin, so that earlier entries are not recorded twice. If the
  // list held 2 and 3 outputs apply, the loop below covers positions 2 to 4.
  const size_t first = out.search_compactions.size();
  for (PreparedSearchCompaction& output : outputs) {
    TRY_ASSIGN(bool applies, check_and_upload_search_output(basis, output));
    if (applies) out.search_compactions.push_back(std::move(output));
  }
  // The SST lists are filled only after every output has been checked and uploaded, so an error
  // above leaves both lists as this call found them.
  for (size_t i = first; i < out.search_compactions.size(); ++i) {
    const PreparedSearchCompaction& c = out.search_compactions[i];
    for (const SstDescriptor& d : c.plan.selected_descriptors) out.removed_sst_ids.push_back(d.id);
    if (c.output_segment) out.new_ssts.push_back(c.output_descriptor);
  }
  return {};
}

StorageResult<void> adopt_legacy_search_indexes(const CompactionBasis& basis,
                                                CompactionPrepared& out, const Env& env) {
  Manifest projected = projected_manifest(basis.manifest, out);
  const uint64_t nodes_lsn = newest_nodes_lsn(projected);
  // The keys are gathered first, so the loop does not walk through a manifest that adopt_one
  // receives as mutable.
  std::vector<SearchIndexKey> indexes;
  for (const VectorIndexDescriptor& v : projected.vector_indexes)
    indexes.emplace_back(SearchIndexKind::Vector, v.name);
  for (const TextIndexDescriptor& t : projected.text_indexes)
    indexes.emplace_back(SearchIndexKind::Text, t.name);
  for (const auto& [kind, name] : indexes) {
    const bool has_state = std::any_of(
        projected.search_lsm.begin(), projected.search_lsm.end(),
        [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == name; });
    // An index that still has a state is already in the Search-LSM catalog and needs no adoption.
    if (has_state) continue;
    TRY(adopt_one(basis, projected, nodes_lsn, kind, name, out, env));
  }
  return {};
}

StorageResult<void> prepare_search_work(const CompactionBasis& basis,
                                        std::vector<SearchLsmCompactionPlan> plans,
                                        const SearchCompactionExecutors& executors,
                                        CompactionPrepared& out, const Env& env) {
  // A rebuilt index's old Search-LSM generation is replaced, not rebased.
  for (const SearchIndexBuildState& b : out.rebuilt_search_indexes) {
    out.superseded_search_indexes.emplace_back(
        b.kind == SstKind::TextIndex ? SearchIndexKind::Text : SearchIndexKind::Vector, b.name);
  }
  const std::set<SearchIndexKey> superseded(out.superseded_search_indexes.begin(),
                                            out.superseded_search_indexes.end());
  // The rebuild has already put this index's basis SSTs among the removed ids. Running its plan as
  // well would compact the same sources for a generation that is being replaced.
  std::erase_if(plans, [&](const SearchLsmCompactionPlan& p) {
    return superseded.contains(key_of(p.state));
  });
  TRY(run_physical_search_compactions(basis, std::move(plans), executors, out, env));
  TRY(adopt_legacy_search_indexes(basis, out, env));
  // Only a pass that rewrites Nodes is held to this check, and it looks at the basis itself, not
  // at the projection.
  if (!out.nodes_rewrites.empty()) {
    auto valid = SearchLsmState::validate(basis.manifest);
    if (!valid)
      return std::unexpected(invariant(fill(m::kInvalidForRewrite, {valid.error().to_string()})));
  }
  // This is the basis LSN, not the projected one, because a BasePrefix output is made from the
  // basis Nodes SSTs. If their newest LSN is 70, the build record claims 70 and nothing later.
  const uint64_t nodes_lsn = newest_nodes_lsn(basis.manifest);
  for (const PreparedSearchCompaction& c : out.search_compactions) {
    if (c.plan.selection != SearchLsmSelection::BasePrefix) continue;
    const SearchLsmState& s = c.plan.state;
    auto signature = build_signature(basis.manifest, s.kind, s.index_name);
    if (!signature) continue;
    out.base_compaction_builds.push_back(SearchIndexBuildState{
        search_index_sst_kind(s.kind), s.index_name, std::move(*signature), nodes_lsn});
  }
  return {};
}

}  // namespace tavrin
