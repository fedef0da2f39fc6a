// The flush: the memtable becomes level-0 SSTs (node_build.h, edge_build.h)
// recorded in the next manifest version, whose WAL list is empty. The
// writer session runs the protocol around it (commit the staged batch
// first, publish the manifest change the flusher returns, empty the
// memtable only after the publication); SstFlusher does the rest, in this
// order:
//
//   1. fence check: a manifest epoch above the writer's fails with Fenced
//      before anything is built;
//   2. the process-wide build gate (one permit, shared with the search
//      flush), waited for at most TAVRIN_FLUSH_BUILD_GATE_TIMEOUT_SECS;
//   3. the build, holding the permit until it ends (the Nodes SST, which
//      reads the memtable's node rows batch by batch, and the edge SSTs,
//      which read each type's memtable range in place, are built at once
//      on the worker pool);
//   4. the search flush of the Nodes SST (through SearchFlushHook);
//   5. the uploads, at most kFlushUploadsInFlight at a time, every one run
//      to its end; the first failure in order of completion fails the
//      flush;
//   6. the manifest change: descriptors appended in build order, then the
//      search update applied, then the WAL list emptied.
//
// On any failure nothing is published: the session keeps its memtable and
// manifest, and objects already uploaded stay unreferenced for the orphan
// sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <set>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/flush/built_sst.h"
#include "storage/flush/edge_build.h"
#include "storage/flush/node_build.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_store.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/namespace_handle.h"

namespace tavrin {

inline constexpr std::string_view kEnvFlushBuildGateTimeoutSecs =
    "TAVRIN_FLUSH_BUILD_GATE_TIMEOUT_SECS";
inline constexpr uint64_t kDefaultFlushBuildGateTimeoutSecs = 600;
inline constexpr size_t kFlushUploadsInFlight = 4;

namespace flush_msg {
// Precondition.
inline constexpr std::string_view kGateSaturated =
    "flush build gate saturated for {}s: another corpus-sized build is still running (possibly "
    "wedged on local spool I/O); this flush attempt is abandoned and will be retried";
// Invariant.
inline constexpr std::string_view kBuildFailed = "flush SST build task failed: {}";
}  // namespace flush_msg

// The gate's time-out: the variable as digits with one optional leading
// "+", untrimmed, within 64 bits and not 0; anything else gives 600.
uint64_t flush_build_gate_timeout_secs(const Env& env = process_env());

// The process-wide gate of CPU- and spool-heavy builds (flush and search
// flush): one permit.
class FlushBuildGate {
 public:
  class Permit {
   public:
    explicit Permit(FlushBuildGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (gate_) gate_->semaphore_.release();
    }

   private:
    FlushBuildGate* gate_;
  };

  // The permit, or nullopt when `timeout` passed first.
  std::optional<Permit> acquire(std::chrono::milliseconds timeout);

 private:
  std::counting_semaphore<1> semaphore_{1};
};

FlushBuildGate& global_flush_build_gate();

// What the search flush adds to the next manifest.
struct SearchFlushUpdate {
  std::vector<SstDescriptor> ssts;     // to append
  std::set<Uuid> superseded;           // SST ids to remove
  std::vector<SearchLsmState> states;  // replace the state of the same kind and index
};

struct SearchFlushResult {
  SearchFlushUpdate update;
  std::vector<SstArtefact> artefacts;  // uploaded after the flush's own
};

// The search subsystems' part of a flush, run after the build with no
// permit held (an implementation takes the gate itself for its builds).
class SearchFlushHook {
 public:
  virtual ~SearchFlushHook() = default;
  // `table` is the memtable being flushed (its node entries come first).
  virtual StorageResult<SearchFlushResult> flush(const Memtable& table, const BuiltSst& nodes,
                                                 const ManifestView& base) = 0;
};

// Until the search subsystems exist: nothing to add.
class NoSearchFlush final : public SearchFlushHook {
 public:
  StorageResult<SearchFlushResult> flush(const Memtable&, const BuiltSst&,
                                         const ManifestView&) override {
    return SearchFlushResult{};
  }
};

void apply_search_flush_update(SearchFlushUpdate update, Manifest& manifest);

// The memtable's node entries (they come first) as flush rows; the
// memtable must outlive them.
std::vector<FlushNodeRow> memtable_node_rows(const Memtable& table);

// The memtable's entries as flush inputs: node rows, edge ranges. The
// memtable must outlive the rows.
struct FlushRows {
  std::vector<FlushNodeRow> nodes;
  FlushEdgeRows edges;
};
FlushRows group_memtable(const Memtable& table);

// Every level-0 SST of `rows`: the Nodes SST first (when there are node
// rows), then forward and inverse SST per edge type. An exception of the
// build (allocation failure included) is Invariant kBuildFailed.
StorageResult<std::vector<BuiltSst>> build_l0_ssts(const NamespaceLocation& ns,
                                                   const FlushRows& rows, const Schema& schema,
                                                   const LabelDict& labels,
                                                   const Env& env = process_env());
// The same straight from `table`: its node rows are read while the Nodes SST
// is built (never gathered), its edges by range as above.
StorageResult<std::vector<BuiltSst>> build_l0_ssts(const NamespaceLocation& ns,
                                                   const Memtable& table, const Schema& schema,
                                                   const LabelDict& labels,
                                                   const Env& env = process_env());

// Uploads every object of `built` and then `extra`, in list order, at most
// kFlushUploadsInFlight at a time; every upload runs to its end.
StorageResult<void> upload_flush_objects(ObjectStore& store, std::vector<BuiltSst>& built,
                                         std::vector<SstArtefact> extra);

class SstFlusher final : public MemtableFlusher {
 public:
  // `env` and `gate` must outlive the flusher.
  SstFlusher(NamespaceHandle ns, WriterIdentity writer,
             std::shared_ptr<SearchFlushHook> search = std::make_shared<NoSearchFlush>(),
             const Env& env = process_env(), FlushBuildGate& gate = global_flush_build_gate());

  StorageResult<ManifestUpdate> write_ssts(const Memtable& table,
                                           const ManifestView& base) override;

 private:
  NamespaceHandle ns_;
  WriterIdentity writer_;
  std::shared_ptr<SearchFlushHook> search_;
  const Env& env_;
  FlushBuildGate& gate_;
};

}  // namespace tavrin
