// Compaction planning: which SSTs of one (kind, scope) group a pass rewrites,
// into which level, and whether that level is the group's bottom. Pure
// functions of the descriptors, the schema and the two policy settings.
//
// Level 0 holds flush outputs; level j >= 1 holds compaction outputs and
// has capacity base_bytes * level_ratio^(j-1) (saturating). The leveled
// plan takes every level-0 SST plus whole levels 1..j, the first j whose
// total fits; when none fits before the deepest level, every SST goes one
// level below the deepest. Nodes groups also get a rewrite plan (all SSTs,
// into max(level, 1)) when a side file is out of date or a rebuild is forced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/sst_descriptor.h"

namespace tavrin {

inline constexpr std::string_view kEnvCompactionBaseBytes = "TAVRIN_COMPACTION_BASE_BYTES";
inline constexpr std::string_view kEnvCompactionLevelRatio = "TAVRIN_COMPACTION_LEVEL_RATIO";
inline constexpr uint64_t kDefaultCompactionBaseBytes = 8388608;
inline constexpr uint64_t kDefaultCompactionLevelRatio = 10;
// The smallest property pages object (header plus footer of an empty one).
inline constexpr uint64_t kMinPropertyPagesBytes = 272;

// Read at each call: an optional "+" then decimal digits within 64 bits, no
// trimming. Anything else, and 0, gives the default.
uint64_t compaction_base_bytes(const Env& env = process_env());
// The same parsing; values below 2 give the default.
uint64_t compaction_level_ratio(const Env& env = process_env());

// Capacity of level `level` (>= 1), saturating at 2^64 - 1.
uint64_t level_capacity(uint32_t level, uint64_t base_bytes, uint64_t level_ratio);

struct CompactionPlan {
  std::vector<const SstDescriptor*> inputs;  // into the group's manifest
  uint32_t output_level = 1;
  bool bottom_most = false;
};

// `group`: one (kind, scope) group in manifest order; pointers must outlive
// the plan.
std::optional<CompactionPlan> plan_leveled_compaction(std::span<const SstDescriptor* const> group,
                                                      uint64_t base_bytes, uint64_t level_ratio);

// The node schema a Nodes scope is planned and rewritten with: a label
// scope is that label's definition (no composite indexes); the empty scope
// is every property some label declares unique or indexed, marked indexed
// (the flush's side-car definition), with all of the schema's indexes.
struct NodeScopeSchema {
  LabelDef label;
  std::vector<IndexDef> indexes;
};
NodeScopeSchema node_scope_schema(const Schema& schema, std::string_view scope);

// Conditions 1-3 of currency: a ".nloc2" locator whose property pages are
// bound to this SST and count its rows, or that records that the SST's rows
// exceed the pages' limits (property_pages_unsupported).
bool node_access_bundle_is_current(const SstDescriptor& sst);
// Condition 4: every side file the scope's schema asks for exists in its
// current form.
bool node_index_sidecars_are_current(const SstDescriptor& sst,
                                     std::span<const PropertyDef> properties,
                                     std::span<const IndexDef> indexes);
bool nodes_sst_is_current(const SstDescriptor& sst, std::span<const PropertyDef> properties,
                          std::span<const IndexDef> indexes);

// The leveled plan, else a rewrite plan of the whole group when a
// descriptor is not current or `force` is set (and the group not empty).
std::optional<CompactionPlan> plan_compaction(std::span<const SstDescriptor* const> group,
                                              uint64_t base_bytes, uint64_t level_ratio,
                                              std::span<const PropertyDef> properties,
                                              std::span<const IndexDef> indexes, bool force);

}  // namespace tavrin
