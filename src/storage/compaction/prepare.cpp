/*
 * Turns a copied manifest into a CompactionPrepared. SSTs are grouped by kind and scope; each
 * Nodes group with a plan is merged, or only has its access bundle rebuilt, and edge groups go
 * through a callback when one is installed. The steps append to one shared result, pairing removed
 * ids with the descriptors that replace them, and the first error discards it whole.
 * compaction_has_work runs the same grouping and planners without fetching anything, so it agrees
 * with what the Nodes and edge steps would rewrite. Groups and plans point into the manifest's SST
 * list, which must stay unchanged meanwhile.
 */
#include "storage/compaction/prepare.h"

#include <algorithm>
#include <map>

#include "core/rfc3339.h"
#include "core/text_format.h"
#include "storage/compaction/compaction_bloom.h"
#include "storage/compaction/cpu_task.h"
#include "storage/compaction/input_fetch.h"
#include "storage/compaction/node_merge.h"
#include "storage/compaction/planning.h"
#include "storage/compaction/search_bases.h"
#include "storage/flush/uploads.h"
#include "storage/object_store/paths.h"
#include "storage/search/compaction/plan.h"

namespace tavrin {

namespace {

using Group = std::vector<const SstDescriptor*>;
using ScopeMap = std::map<std::string, Group, std::less<>>;

// Ordered maps make the scopes run in sorted order, while each group keeps the manifest order that
// the planners expect.
struct Groups {
  ScopeMap nodes, edges_fwd, edges_inv;
};

// Stores pointers to the elements of m.ssts, so the manifest must outlive the result; passing a
// temporary would leave them dangling.
Groups group_ssts(const Manifest& m) {
  Groups g;
  for (const SstDescriptor& d : m.ssts) {
    switch (d.kind) {
      case SstKind::Nodes:
        g.nodes[d.scope].push_back(&d);
        break;
      case SstKind::EdgesFwd:
        g.edges_fwd[d.scope].push_back(&d);
        break;
      case SstKind::EdgesInv:
        g.edges_inv[d.scope].push_back(&d);
        break;
      default:
        break;
    }
  }
  return g;
}

// The typed columns a Nodes SST of `scope` is written with: those the
// reads of that scope decode (the label's declared properties; none for
// the unscoped SSTs, whose properties all live in __overflow_json).
LabelDef column_def_of(const Schema& schema, std::string_view scope) {
  // A label the schema does not declare takes the same fallback as the empty scope: a definition
  // with a name and no typed columns.
  if (auto it = schema.labels.find(scope); it != schema.labels.end()) return it->second;
  LabelDef def;
  def.name = std::string(scope);
  return def;
}

// Uploads in sequence and stops at the first failure. Objects already written then remain, and the
// vector holds moved-from entries, so it must not be retried.
StorageResult<void> upload_all(ObjectStore& store, std::vector<SstArtefact>& artefacts) {
  for (SstArtefact& a : artefacts) TRY(upload_sst_artifact(store, std::move(a)));
  artefacts.clear();
  return {};
}

StorageResult<void> refresh_bundle(const CompactionBasis& basis, const SstDescriptor& parent,
                                   CompactionPrepared& out, const Env& env) {
  TRY_ASSIGN(SharedBytes body, fetch_compaction_input(basis.ns, parent, env));
  const Uuid bundle_id = Uuid::now_v7();
  const LabelDef columns = column_def_of(basis.manifest.schema, parent.scope);
  TRY_ASSIGN(NodeBundleOutput bundle, run_compaction_cpu_task([&] {
               return rebuild_node_access_bundle(basis.ns.location, parent, std::move(body),
                                                 columns.properties, bundle_id, env);
             }));
  // Both counts are checked before any upload: with 500 parent rows, a locator of 500 and pages of
  // 499 fail here with nothing written.
  if (bundle.locator_rows != parent.row_count || bundle.pages_rows != parent.row_count)
    return std::unexpected(StorageError::invariant(prepare_msg::kBundleRows));
  TRY(upload_all(basis.ns.objects(), bundle.artefacts));
  // Only the locator changes, so the refreshed descriptor keeps the parent's id, and that id lands
  // in both the removed and the new list. Removals by id must be applied before additions, or the
  // SST would vanish.
  SstDescriptor refreshed = parent;
  refreshed.node_locator = std::move(bundle.locator);
  out.removed_sst_ids.push_back(parent.id);
  out.nodes_rewrites.push_back(NodesRewrite{{parent}, refreshed});
  out.new_ssts.push_back(std::move(refreshed));
  return {};
}

StorageResult<void> rewrite_nodes_scope(const CompactionBasis& basis, const std::string& scope,
                                        const Group& group, const CompactionPolicy& policy,
                                        bool single_scope, bool force_search_rebuild,
                                        CompactionPrepared& out, const Env& env) {
  const Manifest& m = basis.manifest;
  NodeScopeSchema schema = node_scope_schema(m.schema, scope);
  std::optional<CompactionPlan> plan =
      plan_compaction(group, policy.base_bytes, policy.level_ratio, schema.label.properties,
                      schema.indexes, force_search_rebuild);
  if (!plan) return {};
  // A lone input whose only defect is its bundle needs no merge; its rows stay in place and the
  // plan's output level is ignored. A forced rebuild cannot take this path, because a refresh
  // feeds no rows to the search builders, and stale index side files need the full rewrite.
  if (plan->inputs.size() == 1 && !force_search_rebuild) {
    const SstDescriptor& only = *plan->inputs.front();
    if (!node_access_bundle_is_current(only) &&
        node_index_sidecars_are_current(only, schema.label.properties, schema.indexes)) {
      return refresh_bundle(basis, only, out, env);
    }
  }

  // True when no older version of a node can survive outside the inputs. Bottom-most alone is not
  // enough: with Nodes SSTs in both the empty scope and a label scope, a tombstone in one may
  // still hide a row in the other, so it is kept.
  const bool authoritative = single_scope && plan->bottom_most;
  // A forced plan may still be a leveled one that stops above the bottom. Bases built from it
  // would miss the nodes in deeper levels, so the rebuild is left out of that rewrite.
  const bool rebuild_search = authoritative && force_search_rebuild;
  NodeMergeRequest req;
  uint64_t max_input_lsn = 0;
  for (const SstDescriptor* input : plan->inputs) {
    TRY_ASSIGN(SharedBytes body, fetch_compaction_input(basis.ns, *input, env));
    req.inputs.push_back(NodeMergeInput{std::move(body), input->min_key});
    max_input_lsn = std::max(max_input_lsn, input->max_lsn);
  }
  req.ns = basis.ns.location;
  req.scope = scope;
  req.column_def = column_def_of(m.schema, scope);
  req.node_schema = std::move(schema);
  req.schema = m.schema;
  req.labels = m.label_dict;
  req.output_id = Uuid::now_v7();
  req.output_level = plan->output_level;
  req.drop_tombstones = authoritative;
  if (rebuild_search) {
    req.vector_indexes = m.vector_indexes;
    req.text_indexes = m.text_indexes;
  }
  // Copied out now because the request is moved into the CPU task below, while the bloom step
  // still needs the id.
  const Uuid output_id = req.output_id;
  const uint32_t level = plan->output_level;

  TRY_ASSIGN(NodeMergeOutput merged,
             run_compaction_cpu_task([&] { return run_node_merge(std::move(req), env); }));
  // The bases come before the Nodes outputs, and also when no row is left.
  if (rebuild_search) {
    TRY(finish_search_bases(std::move(merged.search_bases),
                            SearchBaseTarget{basis.ns, m, level, max_input_lsn}, out, env));
  }
  NodesRewrite rewrite;
  for (const SstDescriptor* input : plan->inputs) {
    rewrite.inputs.push_back(*input);
    out.removed_sst_ids.push_back(input->id);
  }
  // Only dropping tombstones can empty a merge of real rows, so an empty result without that right
  // means lost data and is refused. In the authoritative case the inputs are removed and the
  // rewrite is recorded without an output.
  if (merged.row_count == 0) {
    if (!authoritative)
      return std::unexpected(StorageError::invariant(prepare_msg::kEmptyNonAuthoritative));
    out.nodes_rewrites.push_back(std::move(rewrite));
    return {};
  }
  // The body, bloom and side files are all uploaded before the descriptor enters the result, so no
  // listed SST lacks an object.
  TRY(upload_bytes(basis.ns.objects(), sst_path(basis.ns.location, level, merged.name),
                   {merged.body}));
  TRY_ASSIGN(std::optional<BloomDescriptor> bloom,
             write_compaction_bloom(merged.bloom, output_id, "nodes", scope, level, basis.ns));
  TRY(upload_all(basis.ns.objects(), merged.artefacts));

  SstDescriptor d = std::move(merged.descriptor);
  // Taken from the inputs, not the surviving rows: with input maxima of 40 and 75, the output says
  // 75 even if the row at 75 was a dropped tombstone.
  d.max_lsn = max_input_lsn;
  d.created_at = utc_now();
  d.bloom = bloom;
  if (bloom) ++out.bloom_sidecars_written;
  // This must be a copy, since the same descriptor is moved into new_ssts just below.
  rewrite.output = d;
  out.nodes_rewrites.push_back(std::move(rewrite));
  out.new_ssts.push_back(std::move(d));
  return {};
}

// Handles one direction, one edge type at a time. Planning is by level only; the side-file checks
// and the forced rebuild apply to Nodes alone.
StorageResult<void> rewrite_edges(const CompactionBasis& basis, const ScopeMap& groups,
                                  bool inverse, const CompactionPolicy& policy,
                                  const EdgeRewrite& edge_rewrite, CompactionPrepared& out) {
  for (const auto& [edge_type, group] : groups) {
    std::optional<CompactionPlan> plan =
        plan_leveled_compaction(group, policy.base_bytes, policy.level_ratio);
    if (!plan) continue;
    EdgeRewriteRequest req;
    req.ns = basis.ns;
    req.schema = basis.manifest.schema;
    req.edge_type = edge_type;
    req.inverse = inverse;
    for (const SstDescriptor* d : plan->inputs) req.inputs.push_back(*d);
    req.output_level = plan->output_level;
    req.drop_tombstones = plan->bottom_most;
    TRY_ASSIGN(EdgeRewriteResult result, edge_rewrite(req));
    if (result.bloom_written) ++out.bloom_sidecars_written;
    // The callback's ids decide what is removed, not the plan's inputs, and it may return no
    // output at all.
    for (const Uuid& id : result.removed_ids) out.removed_sst_ids.push_back(id);
    if (result.output) out.new_ssts.push_back(std::move(*result.output));
  }
  return {};
}

}  // namespace

// The optional separates "none seen yet" from the empty scope, which counts as a scope of its own:
// SSTs under "" and under a label give false, no Nodes SSTs give true.
bool single_nodes_scope(const Manifest& manifest) {
  std::optional<std::string_view> first;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    if (!first) {
      first = d.scope;
    } else if (*first != d.scope) {
      return false;
    }
  }
  return true;
}

// With several scopes no rewrite is authoritative, so forcing one would rewrite data on each pass
// without ever building a base.
bool force_search_rebuild(const Manifest& manifest) {
  return single_nodes_scope(manifest) && search_lsm_needs_compaction(manifest);
}

// The force flag, schemas and planners must match those of prepare_compaction, or passes would
// start for nothing or not start when needed. `edges` should be true exactly when an edge rewrite
// is installed.
bool compaction_has_work(const Manifest& basis, const CompactionPolicy& policy, bool edges) {
  const Groups g = group_ssts(basis);
  const bool force = force_search_rebuild(basis);
  for (const auto& [scope, group] : g.nodes) {
    const NodeScopeSchema schema = node_scope_schema(basis.schema, scope);
    if (plan_compaction(group, policy.base_bytes, policy.level_ratio, schema.label.properties,
                        schema.indexes, force)) {
      return true;
    }
  }
  if (!edges) return false;
  for (const ScopeMap* map : {&g.edges_fwd, &g.edges_inv}) {
    for (const auto& [scope, group] : *map) {
      if (plan_leveled_compaction(group, policy.base_bytes, policy.level_ratio)) return true;
    }
  }
  return false;
}

StorageResult<CompactionPrepared> prepare_compaction(const CompactionBasis& basis,
                                                     const CompactionPolicy& policy,
                                                     const EdgeRewrite& edge_rewrite,
                                                     const Env& env,
                                                     const SearchCompactionExecutors& search) {
  const Manifest& m = basis.manifest;
  // An equal epoch passes: writer 5 on basis 5 continues, writer 4 is fenced before anything is
  // fetched or uploaded.
  if (basis.writer.epoch < m.epoch)
    return std::unexpected(StorageError::fenced(basis.writer.epoch, m.epoch));
  const Groups g = group_ssts(m);
  CompactionPrepared out;
  // Settings are parsed and search plans made before the rewrites, so an error here leaves no
  // uploaded objects behind.
  TRY_ASSIGN(SearchLsmCompactionPolicy search_policy, SearchLsmCompactionPolicy::from_env(env));
  TRY_ASSIGN(std::vector<SearchLsmCompactionPlan> search_plans,
             plan_search_lsm_compaction(m, search_policy));
  const bool single_scope = single_nodes_scope(m);
  const bool force = force_search_rebuild(m);
  for (const auto& [scope, group] : g.nodes)
    TRY(rewrite_nodes_scope(basis, scope, group, policy, single_scope, force, out, env));
  if (edge_rewrite) {
    TRY(rewrite_edges(basis, g.edges_fwd, false, policy, edge_rewrite, out));
    TRY(rewrite_edges(basis, g.edges_inv, true, policy, edge_rewrite, out));
  }
  TRY(prepare_search_work(basis, std::move(search_plans), search, out, env));
  out.schema = m.schema;
  out.vector_indexes = m.vector_indexes;
  out.text_indexes = m.text_indexes;
  out.search_lsm = m.search_lsm;
  // Records which manifest version the result was derived from, so that an install can tell
  // whether the manifest has moved on.
  out.basis_version = m.version;
  return out;
}

}  // namespace tavrin
