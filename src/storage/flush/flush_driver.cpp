/*
 * Turns a memtable into level-0 SSTs, uploads them and hands back a manifest change for the caller
 * to apply. SstFlusher::write_ssts drives it: it checks the writer's epoch, waits for a build
 * permit, builds the Nodes SST beside the edge SSTs, lets the search hook work from the Nodes SST,
 * then uploads everything. The returned change is a closure over the new descriptors, so nothing
 * here edits the base manifest. Errors travel as StorageResult values, and the build and upload
 * steps turn standard exceptions into them.
 */
#include "storage/flush/flush_driver.h"

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <optional>

#include "core/int_parse.h"
#include "core/text_format.h"
#include "core/worker_pool.h"

namespace tavrin {

// An unset, non-UTF-8, unparsable or zero setting gives the default, so the gate is never tried
// with a zero wait.
uint64_t flush_build_gate_timeout_secs(const Env& env) {
  const auto raw = env.get(kEnvFlushBuildGateTimeoutSecs);
  if (!raw || !Env::is_utf8(*raw)) return kDefaultFlushBuildGateTimeoutSecs;
  auto parsed = parse_u64(*raw);
  if (!parsed || *parsed == 0) return kDefaultFlushBuildGateTimeoutSecs;
  return *parsed;
}

// Blocks for up to `timeout`; an empty result means no slot came free in that time. The permit
// points back at this gate, which must therefore outlive it.
std::optional<FlushBuildGate::Permit> FlushBuildGate::acquire(std::chrono::milliseconds timeout) {
  if (!semaphore_.try_acquire_for(timeout)) return std::nullopt;
  return Permit(this);
}

FlushBuildGate& global_flush_build_gate() {
  // Never destroyed: a build may still hold the permit at exit.
  static FlushBuildGate* gate = new FlushBuildGate();
  return *gate;
}

// Removals come before additions: a state replaces the one with the same kind and index name, and
// appending first would let that erase drop the new state as well.
void apply_search_flush_update(SearchFlushUpdate update, Manifest& manifest) {
  if (!update.superseded.empty() && !manifest.ssts.empty()) {
    std::erase_if(manifest.ssts,
                  [&](const SstDescriptor& d) { return update.superseded.contains(d.id); });
  }
  for (const auto& state : update.states) {
    std::erase_if(manifest.search_lsm, [&](const SearchLsmState& s) {
      return s.kind == state.kind && s.index_name == state.index_name;
    });
  }
  for (auto& d : update.ssts) manifest.ssts.push_back(std::move(d));
  for (auto& s : update.states) manifest.search_lsm.push_back(std::move(s));
}

// Relies on node keys sorting ahead of edge keys, since the scan stops at the first key that is
// not a node. A deleted node still yields a row, with no payload, so that the deletion reaches the
// SST.
std::vector<FlushNodeRow> memtable_node_rows(const Memtable& table) {
  std::vector<FlushNodeRow> rows;
  for (auto it = table.begin(); it != table.end() && it.key().is_node(); ++it) {
    const MemEntry& entry = it.value();
    std::optional<SharedBytes> payload;
    if (entry.value.is_upsert()) payload = entry.value.record();
    rows.push_back(FlushNodeRow{std::move(payload), it.key().node_id(), entry.lsn});
  }
  return rows;
}

FlushRows group_memtable(const Memtable& table) {
  FlushRows rows;
  rows.nodes = memtable_node_rows(table);
  // Edges stay in the memtable: the edge build reads them by range.
  rows.edges = memtable_edge_inputs(table);
  return rows;
}

namespace {

// `build_nodes` null: no node rows.
template <class BuildNodes>
StorageResult<std::vector<BuiltSst>> build_all(const NamespaceLocation& ns,
                                               const FlushEdgeRows& edge_rows, const Schema& schema,
                                               const Env& env, BuildNodes* build_nodes) {
  try {
    // The Nodes SST and the edge SSTs share nothing: built at once.
    std::optional<TaskFuture<StorageResult<BuiltSst>>> nodes_task;
    if (build_nodes) nodes_task = global_worker_pool().submit([&] { return (*build_nodes)(); });
    std::vector<BuiltSst> edges;
    // Held rather than returned at once: the node result is collected first, so when both builds
    // fail the node error is the one reported.
    const StorageResult<void> edges_built = build_l0_edge_ssts(ns, edge_rows, schema, edges, env);
    std::vector<BuiltSst> built;
    if (nodes_task) {
      TRY_ASSIGN(BuiltSst nodes, nodes_task->get());
      // The Nodes SST must lead the list, because write_ssts looks for it only at the front.
      built.push_back(std::move(nodes));
    }
    TRY(edges_built);
    for (auto& e : edges) built.push_back(std::move(e));
    return built;
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::invariant(fill(flush_msg::kBuildFailed, {e.what()})));
  } catch (...) {
    return std::unexpected(
        StorageError::invariant(fill(flush_msg::kBuildFailed, {"unknown exception"})));
  }
}

}  // namespace

StorageResult<std::vector<BuiltSst>> build_l0_ssts(const NamespaceLocation& ns,
                                                   const FlushRows& rows, const Schema& schema,
                                                   const LabelDict& labels, const Env& env) {
  auto nodes = [&] { return build_l0_nodes_sst(ns, rows.nodes, schema, labels, env); };
  return build_all(ns, rows.edges, schema, env, rows.nodes.empty() ? nullptr : &nodes);
}

StorageResult<std::vector<BuiltSst>> build_l0_ssts(const NamespaceLocation& ns,
                                                   const Memtable& table, const Schema& schema,
                                                   const LabelDict& labels, const Env& env) {
  // Nodes sort first, so the first key alone tells whether the table has any.
  const bool has_nodes = table.begin() != table.end() && table.begin().key().is_node();
  auto nodes = [&] { return build_l0_nodes_sst(ns, table, schema, labels, env); };
  const FlushEdgeRows edges = memtable_edge_inputs(table);
  return build_all(ns, edges, schema, env, has_nodes ? &nodes : nullptr);
}

// Moves the bodies and artefacts out of `built`, leaving the descriptors in place. A failed upload
// does not stop the rest: the remaining jobs are still tried, and one error is returned at the
// end.
StorageResult<void> upload_flush_objects(ObjectStore& store, std::vector<BuiltSst>& built,
                                         std::vector<SstArtefact> extra) {
  // The uploads in list order; each is taken by exactly one worker.
  struct Job {
    // Each job starts with exactly one of these two set; the worker takes `bytes` when there is no
    // artefact.
    std::optional<SstArtefact> artefact;
    std::optional<std::pair<ObjectPath, SharedBytes>> bytes;
  };
  std::vector<Job> jobs;
  for (auto& b : built) {
    jobs.push_back(Job{std::move(b.body), std::nullopt});
    if (b.bloom) jobs.push_back(Job{std::nullopt, std::make_pair(b.bloom->path, b.bloom->bytes)});
    for (auto& a : b.artefacts) jobs.push_back(Job{std::move(a), std::nullopt});
    b.artefacts.clear();
  }
  for (auto& a : extra) jobs.push_back(Job{std::move(a), std::nullopt});

  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<StorageError> first_failure;  // guarded by mutex
  auto worker = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      StorageResult<void> r;
      try {
        Job& job = jobs[i];
        if (job.artefact) {
          r = upload_sst_artifact(store, std::move(*job.artefact));
          // Lets go of the artefact once its upload ends, instead of keeping it until the whole
          // list is done.
          job.artefact.reset();
        } else {
          r = upload_bytes(store, job.bytes->first, {job.bytes->second});
        }
      } catch (const std::exception& e) {
        r = std::unexpected(StorageError::invariant(e.what()));
      }
      if (!r) {
        std::lock_guard lock(mutex);
        // First in time, not in list order, as the workers run side by side.
        if (!first_failure) first_failure = std::move(r.error());
      }
    }
  };
  // The calling thread is a worker too, hence the one less: three jobs under a limit of three or
  // more start two helpers. With no jobs nothing is subtracted, which keeps the unsigned result
  // from wrapping.
  const size_t helpers = std::min(kFlushUploadsInFlight, jobs.size()) - (jobs.empty() ? 0 : 1);
  std::vector<std::future<void>> running;
  for (size_t i = 0; i < helpers; ++i) running.push_back(std::async(std::launch::async, worker));
  worker();
  // Once every helper has been joined, `first_failure` can be read without the mutex.
  for (auto& f : running) f.get();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

SstFlusher::SstFlusher(NamespaceHandle ns, WriterIdentity writer,
                       std::shared_ptr<SearchFlushHook> search, const Env& env,
                       FlushBuildGate& gate)
    : ns_(std::move(ns)), writer_(writer), search_(std::move(search)), env_(env), gate_(gate) {}

StorageResult<ManifestUpdate> SstFlusher::write_ssts(const Memtable& table,
                                                     const ManifestView& base) {
  const Manifest& current = base.manifest();
  // A newer epoch in the manifest means another writer has taken over: writer epoch 4 against
  // manifest epoch 5 is refused before anything is built, while equal epochs pass.
  if (current.epoch > writer_.epoch) {
    return std::unexpected(StorageError::fenced(writer_.epoch, current.epoch));
  }
  if (table.empty()) {
    return ManifestUpdate([](Manifest&) -> StorageResult<void> { return {}; });
  }

  const uint64_t timeout = flush_build_gate_timeout_secs(env_);
  // Capped far beyond any real wait so the deadline cannot overflow.
  const std::chrono::milliseconds wait(std::min<uint64_t>(timeout, 1'000'000'000ull) * 1000);
  std::optional<FlushBuildGate::Permit> permit = gate_.acquire(wait);
  if (!permit) {
    return std::unexpected(
        StorageError::precondition(fill(flush_msg::kGateSaturated, {dec(timeout)})));
  }
  auto built = build_l0_ssts(ns_.location, table, current.schema, current.label_dict, env_);
  // The permit covers the build alone, so another flush can start building while this one runs its
  // search step and uploads.
  permit.reset();
  if (!built) return std::unexpected(std::move(built.error()));

  SearchFlushResult search;
  // A table holding only edges skips the search step, leaving `search` empty. The step has to
  // precede the upload, which moves the SST bodies away.
  if (!built->empty() && built->front().descriptor.kind == SstKind::Nodes) {
    TRY_ASSIGN(search, search_->flush(table, built->front(), base));
  }
  std::vector<SstDescriptor> descriptors;
  for (const auto& b : *built) descriptors.push_back(b.descriptor);
  // Finishes before the change is returned, so a manifest never gains descriptors from a flush
  // whose upload failed.
  TRY(upload_flush_objects(ns_.objects(), *built, std::move(search.artefacts)));

  auto update = std::make_shared<SearchFlushUpdate>(std::move(search.update));
  auto added = std::make_shared<std::vector<SstDescriptor>>(std::move(descriptors));
  // Works from shared state that it copies and does not consume, so applying it again to another
  // manifest gives the same additions.
  return ManifestUpdate([update, added](Manifest& next) -> StorageResult<void> {
    for (const auto& d : *added) next.ssts.push_back(d);
    apply_search_flush_update(*update, next);
    next.wal_segments.clear();
    return {};
  });
}

}  // namespace tavrin
