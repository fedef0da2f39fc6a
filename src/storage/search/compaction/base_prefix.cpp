/*
 * Builds search bases by merging all Nodes SSTs of a manifest into one stream of newest node
 * versions. The calling thread fetches the bodies in order of smallest key and sends them over a
 * bounded channel, while a second thread merges them and feeds each winner to all builds. An input
 * is opened only when the merge reaches its smallest key, and its cursor is dropped once its rows
 * run out, which limits the data held at a time. Fetcher and merge share one ordering rule,
 * smallest key and then position, and the merge checks each arrival against it.
 */
#include "storage/search/compaction/base_prefix.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <thread>

#include "core/text_format.h"
#include "storage/compaction/input_fetch.h"
#include "storage/compaction/node_merge_cursor.h"
#include "storage/search/compaction/base_feed.h"
#include "storage/search/compaction/base_prefix_finish.h"

namespace tavrin {

namespace {

namespace m = base_prefix_msg;

// Sticks at the maximum instead of wrapping, as a wrapped sum would make the reported peak look
// small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

// An input not yet opened. Ties on min_key go to the lower position, which must agree with
// base_activation_order(); otherwise the bodies would arrive in a different order from the one
// expected here.
struct Waiting {
  NodeId min_key;
  size_t position;
  bool operator>(const Waiting& o) const {
    if (min_key != o.min_key) return min_key > o.min_key;
    return position > o.position;
  }
};

// The row an open input currently stands on. An input has at most one such entry in the queue, and
// its next row is pushed only after this one was popped.
struct Current {
  NodeId id;
  uint64_t lsn;
  size_t position;
  // Smallest first: id ascending, LSN descending, position ascending.
  bool operator>(const Current& o) const {
    if (id != o.id) return id > o.id;
    if (lsn != o.lsn) return lsn < o.lsn;
    return position > o.position;
  }
};

template <class T>
using MinQueue = std::priority_queue<T, std::vector<T>, std::greater<>>;

// The merge over the inputs, activating each when the stream reaches it.
class BaseMerge {
 public:
  BaseMerge(std::span<const NodesBaseInput> inputs, NodesBaseReceiver& fetch)
      : inputs_(inputs), fetch_(fetch), sources_(inputs.size()) {
    for (size_t p = 0; p < inputs.size(); ++p) waiting_.push(Waiting{inputs[p].min_key, p});
  }

  // Offers every winner to `offer` in NodeId order.
  StorageResult<void> run(
      const std::function<StorageResult<void>(const MergedNodeRecord&, std::string_view)>& offer) {
    std::optional<NodeId> previous;
    while (true) {
      // Must run before each pop: an input that starts at the current id may hold a newer version
      // of it.
      TRY(activate_due());
      if (current_.empty()) return {};
      const Current top = current_.top();
      current_.pop();
      std::optional<NodeMergeCursor>& source = sources_[top.position];
      if (!source) return std::unexpected(StorageError::invariant(m::kInactiveSource));
      // The first row popped for an id has its highest LSN and is the winner. With id A at LSN 9
      // in one input and 7 in another, 9 is offered; 7 is passed over without being materialized,
      // but its cursor still advances.
      if (!(previous && *previous == top.id)) {
        TRY_ASSIGN(MergedNodeRecord winner, source->materialize());
        TRY(offer(winner, inputs_[top.position].scope));
        previous = top.id;
      }
      TRY(source->advance());
      if (source->has_row()) {
        current_.push(Current{source->node_id(), source->lsn(), top.position});
      } else {
        // Frees the exhausted input. The subtraction stops at 0, since a saturated sum may be less
        // than the sizes that went into it.
        source.reset();
        const uint64_t size = inputs_[top.position].size_bytes;
        active_bytes_ = active_bytes_ > size ? active_bytes_ - size : 0;
      }
    }
  }

  uint64_t peak_active_bytes() const { return peak_bytes_; }

 private:
  // Every waiting input whose min_key the merge has reached, so that all
  // versions of a NodeId are in the queue before it is popped.
  StorageResult<void> activate_due() {
    // Continues while the smallest waiting key is at or below the current top. With the top at id
    // 5, an input starting at 5 is opened and one starting at 6 waits. With no open input, the
    // next one is opened regardless of its key.
    while (!waiting_.empty() &&
           (current_.empty() || !(current_.top().id < waiting_.top().min_key))) {
      const Waiting due = waiting_.top();
      waiting_.pop();
      // Bodies carry no key, only their position, so an arrival out of turn would be read as the
      // wrong input; the check below rejects it.
      std::optional<NodesBaseBody> msg = fetch_.recv();
      if (!msg) return std::unexpected(StorageError::invariant(m::kFetchEnded));
      if (msg->position != due.position)
        return std::unexpected(StorageError::invariant(m::kFetchOrder));
      const NodesBaseInput& input = inputs_[due.position];
      TRY_ASSIGN(NodeMergeCursor cursor,
                 NodeMergeCursor::open(std::move(msg->body), input.label.properties));
      // Counted before the cursor is activated, so the peak includes this input. These are the
      // sizes the descriptors declare, not measured memory.
      active_bytes_ = saturating_add(active_bytes_, input.size_bytes);
      peak_bytes_ = std::max(peak_bytes_, active_bytes_);
      TRY(cursor.activate());
      if (!cursor.has_row()) return std::unexpected(StorageError::invariant(m::kEmptyInput));
      // The activation order relies on the declared min_key. If the first row were smaller, the
      // merge might already have passed its id, and winners would no longer ascend.
      if (cursor.node_id() != due.min_key) {
        return std::unexpected(
            StorageError::corrupted(std::string(kBaseInputLocation), std::string(m::kFirstKey)));
      }
      current_.push(Current{cursor.node_id(), cursor.lsn(), due.position});
      sources_[due.position].emplace(std::move(cursor));
    }
    return {};
  }

  std::span<const NodesBaseInput> inputs_;
  NodesBaseReceiver& fetch_;
  std::vector<std::optional<NodeMergeCursor>> sources_;
  MinQueue<Waiting> waiting_;
  MinQueue<Current> current_;
  uint64_t active_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

}  // namespace

StorageResult<NodesBaseInputs> nodes_base_inputs(const Manifest& manifest) {
  NodesBaseInputs out;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    NodesBaseInput in;
    const auto label = manifest.schema.labels.find(d.scope);
    if (label != manifest.schema.labels.end()) {
      in.label = label->second;
    } else {
      // A scope the schema does not know gets a label with only its name set, so its rows are
      // still merged rather than dropped.
      in.label.name = d.scope;
    }
    in.scope = d.scope;
    in.min_key = d.min_key;
    in.size_bytes = d.size_bytes;
    if (__builtin_add_overflow(out.total_bytes, d.size_bytes, &out.total_bytes))
      return std::unexpected(StorageError::invariant(m::kInputBytesOverflow));
    // Both lists grow together, so a position means the same SST in each. The fetcher indexes the
    // descriptors and the merge the inputs.
    out.inputs.push_back(std::move(in));
    out.descriptors.push_back(d);
  }
  return out;
}

std::vector<size_t> base_activation_order(std::span<const NodesBaseInput> inputs) {
  std::vector<size_t> order(inputs.size());
  for (size_t p = 0; p < order.size(); ++p) order[p] = p;
  // Stability keeps equal keys in position order. Smallest keys {C, A, A} at positions 0, 1, 2
  // give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return inputs[a].min_key < inputs[b].min_key; });
  return order;
}

StorageResult<std::vector<PreparedSearchCompaction>> build_search_lsm_base_prefixes(
    Manifest manifest, std::vector<SearchLsmCompactionPlan> plans,
    std::vector<NodesBaseInput> inputs, NodesBaseReceiver fetch, uint64_t total_input_bytes,
    SearchCompactionClock::time_point started, const Env& env) {
  TRY_ASSIGN(std::vector<SearchBaseBuild> builds,
             create_search_base_builds(manifest, std::move(plans), env));
  BaseMerge merge(inputs, fetch);
  TRY(merge.run([&](const MergedNodeRecord& winner, std::string_view scope) -> StorageResult<void> {
    for (SearchBaseBuild& b : builds) TRY(offer_base_winner(b, winner, scope));
    return {};
  }));
  TRY_ASSIGN(std::vector<PreparedSearchCompaction> out,
             finish_base_builds(std::move(builds), total_input_bytes, started, env));
  // All bases come from the same merge, so each reports the same peak.
  for (PreparedSearchCompaction& p : out) p.peak_input_bytes = merge.peak_active_bytes();
  fetch.close();
  return out;
}

StorageResult<void> fetch_search_base_inputs(const NamespaceHandle& ns,
                                             std::span<const SstDescriptor> descriptors,
                                             std::span<const size_t> order, NodesBaseSender sender,
                                             const Env& env) {
  for (const size_t p : order) {
    TRY_ASSIGN(SharedBytes body, fetch_compaction_input(ns, descriptors[p], env));
    // A refused send means that the build has stopped receiving. This counts as success here,
    // because the build's own result tells why.
    if (!sender.send(NodesBaseBody{p, std::move(body)})) return {};
  }
  return {};
}

StorageResult<std::vector<PreparedSearchCompaction>> run_search_lsm_base_prefixes(
    const NamespaceHandle& ns, const Manifest& manifest, std::vector<SearchLsmCompactionPlan> plans,
    SearchCompactionClock::time_point started, const Env& env) {
  if (plans.empty()) return std::vector<PreparedSearchCompaction>{};
  TRY_ASSIGN(NodesBaseInputs inputs, nodes_base_inputs(manifest));
  if (inputs.inputs.empty())
    return std::unexpected(StorageError::precondition(std::string(m::kNoNodesInputs)));
  const std::vector<size_t> order = base_activation_order(inputs.inputs);
  auto [sender, receiver] = bounded_channel<NodesBaseBody>(kBaseFetchChannelCapacity);

  // Written by the build thread and read only after join(), so it needs no lock.
  std::optional<StorageResult<std::vector<PreparedSearchCompaction>>> built;
  auto task = [&, receiver = std::move(receiver)]() mutable {
    // An exception leaving a thread function would terminate the process, so it is turned into an
    // error result.
    try {
      built.emplace(build_search_lsm_base_prefixes(manifest, std::move(plans),
                                                   std::move(inputs.inputs), std::move(receiver),
                                                   inputs.total_bytes, started, env));
    } catch (const std::exception& e) {
      built.emplace(std::unexpected(StorageError::invariant(fill(m::kPanicked, {e.what()}))));
    } catch (...) {
      built.emplace(
          std::unexpected(StorageError::invariant(fill(m::kPanicked, {"unknown exception"}))));
    }
  };
  std::thread build;
  try {
    build = std::thread(std::move(task));
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::invariant(fill(m::kPanicked, {e.what()})));
  }
  // The sender is handed over for good and goes away with this call. That lets a build still
  // waiting for a body see the end of the channel instead of blocking join().
  StorageResult<void> fetched =
      fetch_search_base_inputs(ns, inputs.descriptors, order, std::move(sender), env);
  build.join();
  // The fetch error goes first: after a failed fetch the build would typically report only that
  // the channel ended early, which hides the cause.
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(*built);
}

}  // namespace tavrin
