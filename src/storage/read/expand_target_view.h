// What expansion learns about a batch of candidate target nodes at once:
// whether each exists (and carries every required label), or the nodes
// themselves. Flags come from the node SSTs' label indexes without reading a
// node where the layout proves them, otherwise (and whenever a label index
// is doubtful) from one batched node lookup.
//
// The label-index path is taken only when no node is in the memtable or the
// staged batch and the node SSTs are pairwise disjoint; per SST the index's
// recorded counts must be self-consistent. For bare existence the index is
// used only when one label's members are every live row of the SST: the
// index lists (label, node) memberships, so an unlabelled live node would
// read as absent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "storage/node_view.h"
#include "storage/query_error.h"
#include "storage/read/snapshot.h"

namespace tavrin {

inline constexpr std::string_view kEnvExpandTargetViewBudget = "TAVRIN_EXPAND_TARGET_VIEW_BUDGET";
inline constexpr uint64_t kDefaultExpandTargetViewBudget = 250000;
inline constexpr std::string_view kTargetViewMisalignedExistence =
    "batched endpoint existence returned a misaligned result";
inline constexpr std::string_view kTargetViewMisalignedMembership =
    "batched endpoint membership returned a misaligned result";

struct TargetView {
  enum class Kind : uint8_t { Flags = 0, Nodes = 1, None = 2 };
  Kind kind = Kind::None;
  // Flags: every candidate id, 1 when it qualifies.
  std::unordered_map<NodeId, uint8_t> flags;
  // Nodes: the candidates found, shared with the node caches rather than
  // copied (a copy of every property per target dominated wide hops).
  std::unordered_map<NodeId, NodeViewPtr> nodes;
};

// Counters of the view's decisions (relaxed atomics; for tests and tuning).
struct TargetViewStats {
  uint64_t fallbacks = 0;
  uint64_t unknown_labels = 0;
  uint64_t index_probes = 0;
};

// `check`: flags (existence when `labels` is empty, else membership of all
// of them). Otherwise `materialise`: the nodes when ids.size() is within
// TAVRIN_EXPAND_TARGET_VIEW_BUDGET (digits with one optional "+"; anything
// else 250000), else None. Empty ids: empty Flags with `check`, else None.
// A storage Timeout becomes the query Timeout.
QueryResult<TargetView> expand_target_view(const Snapshot& snapshot,
                                           std::span<const std::string> labels,
                                           std::span<const NodeId> ids, bool check,
                                           bool materialise, const Env& env = process_env(),
                                           TargetViewStats* stats = nullptr);

uint64_t expand_target_view_budget(const Env& env = process_env());

}  // namespace tavrin
