// Base-prefix Search-LSM compaction: every BasePrefix plan of a compaction pass rebuilt
// into a new base from the captured Nodes SSTs, all plans in one pass over
// the Nodes data. Each Nodes SST is fetched once and handed over a bounded
// channel (two bodies at most in flight); the build activates an input only
// when the merge reaches its min_key and releases it once exhausted, so the
// resident input is bounded by the overlap of the inputs' key ranges.
//
// Merge order: NodeId ascending, then LSN descending, then input position
// (manifest order) ascending: at equal LSNs the earlier SST in the manifest
// wins, the same rule as the DeltaRun merge (choose_search_version_winner).
// Only the first row of a NodeId is materialised and offered to every build
// (base_feed.h); older versions just advance their cursors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_channel.h"
#include "core/env.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/schema.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kBaseFetchChannelCapacity = 2;
inline constexpr std::string_view kBaseInputLocation = "<search-lsm-compaction-input>";

namespace base_prefix_msg {
// Invariant.
inline constexpr std::string_view kFetchEnded =
    "Search-LSM base fetch stream ended before all planned Nodes SSTs arrived";
inline constexpr std::string_view kFetchOrder =
    "Search-LSM base fetch delivery disagrees with activation order";
inline constexpr std::string_view kEmptyInput =
    "manifest references an empty Nodes SST during Search-LSM compaction";
inline constexpr std::string_view kInactiveSource = "Search-LSM merge popped an inactive source";
inline constexpr std::string_view kPanicked = "Search-LSM base compaction build panicked: {}";
inline constexpr std::string_view kInputBytesOverflow =
    "Search-LSM compaction input bytes overflow";
// Corrupted at kBaseInputLocation.
inline constexpr std::string_view kFirstKey = "Nodes SST first key disagrees with manifest min_key";
// Precondition.
inline constexpr std::string_view kNoNodesInputs =
    "active Search-LSM BasePrefix compaction has no Nodes SST inputs";
}  // namespace base_prefix_msg

// One Nodes SST of the captured manifest.
struct NodesBaseInput {
  LabelDef label;     // the schema's record of the SST's label (no properties if undeclared)
  std::string scope;  // the descriptor's scope
  NodeId min_key;
  uint64_t size_bytes = 0;
};

// One fetched body: the input's position in the input list and its bytes.
struct NodesBaseBody {
  size_t position = 0;
  SharedBytes body;
};
using NodesBaseSender = ChannelSender<NodesBaseBody>;
using NodesBaseReceiver = ChannelReceiver<NodesBaseBody>;

// The inputs of `manifest`: one per Nodes SST, in manifest order, with the
// descriptors they come from (same order).
struct NodesBaseInputs {
  std::vector<NodesBaseInput> inputs;
  std::vector<SstDescriptor> descriptors;
  uint64_t total_bytes = 0;  // Invariant kInputBytesOverflow past u64
};
StorageResult<NodesBaseInputs> nodes_base_inputs(const Manifest& manifest);

// The order in which the inputs are activated, hence fetched: min_key
// (unsigned bytes), then position.
std::vector<size_t> base_activation_order(std::span<const NodesBaseInput> inputs);

// The build: blocks its thread on `fetch`, which must deliver every input
// once, in activation order. Returns one prepared record per plan, in plan
// order (see base_prefix_finish.h), each with the peak summed size of the
// active inputs. `fetch` is closed on return, which stops the sender. Any
// failure ends the whole build (base_prefix_msg, the builds' and the
// cursors' errors); spool files of unfinished builds are released.
StorageResult<std::vector<PreparedSearchCompaction>> build_search_lsm_base_prefixes(
    Manifest manifest, std::vector<SearchLsmCompactionPlan> plans,
    std::vector<NodesBaseInput> inputs, NodesBaseReceiver fetch, uint64_t total_input_bytes,
    SearchCompactionClock::time_point started, const Env& env = process_env());

// The fetch stage: each descriptor's body read once (fetch_compaction_input)
// and sent in `order`; stops without error when the receiver is gone. The
// first fetch error is returned (and the sender closed).
StorageResult<void> fetch_search_base_inputs(const NamespaceHandle& ns,
                                             std::span<const SstDescriptor> descriptors,
                                             std::span<const size_t> order, NodesBaseSender sender,
                                             const Env& env = process_env());

// Every BasePrefix plan of a pass (`plans`, in planning order, BasePrefix
// only) built from `manifest`'s Nodes SSTs: the build on a thread of its
// own, fed by the fetch stage on this one. A fetch error wins over the
// build's; an exception escaping the build is Invariant kPanicked. No plan:
// nothing. Precondition kNoNodesInputs when the manifest lists no Nodes SST.
StorageResult<std::vector<PreparedSearchCompaction>> run_search_lsm_base_prefixes(
    const NamespaceHandle& ns, const Manifest& manifest, std::vector<SearchLsmCompactionPlan> plans,
    SearchCompactionClock::time_point started, const Env& env = process_env());

}  // namespace tavrin
