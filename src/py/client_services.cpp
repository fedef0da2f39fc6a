/*
 * Implements the client's storage interfaces on top of a writer session. Each read takes a
 * snapshot from the session it is handed, runs one storage read on it and returns the result, so
 * the read objects keep no state but the cache set they share. Compaction is split in two: the
 * maintenance object captures a run, and the pass that wraps it carries that run from prepare to
 * install. Storage errors travel back as results.
 */
#include "py/client_services.h"

#include <algorithm>

#include "core/write_record.h"
#include "py/errors.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_type_scan.h"

namespace tavrin::py {
namespace {

// Committed nodes through a snapshot of the committed state, so they
// answer over the memtable and the node SSTs alike. An empty label names no
// label here: the snapshot would read it as "any label".
class SnapshotNodeReads final : public NodeReads {
 public:
  explicit SnapshotNodeReads(std::shared_ptr<SharedCache> caches) : caches_(std::move(caches)) {}

  StorageResult<std::optional<NodeView>> lookup_node(WriterSession& session, std::string_view label,
                                                     const NodeId& id) override {
    if (label.empty()) return std::nullopt;
    return session.snapshot_with_caches(caches_)->lookup_node(label, id);
  }

  StorageResult<std::vector<NodeView>> scan_label(WriterSession& session,
                                                  std::string_view label) override {
    if (label.empty()) return std::vector<NodeView>{};
    return session.snapshot_with_caches(caches_)->scan_label(label);
  }

  bool stream_label(WriterSession& session, std::string_view label,
                    const LabelRowSink& sink) override {
    // True means the stream has answered: the sink is never called and the caller sees zero rows.
    // False would send the caller on to scan_label for the same empty result.
    if (label.empty()) return true;
    // The snapshot handle is a temporary that lasts until this statement ends, so it covers every
    // call to the sink.
    return stream_label_rows(*session.snapshot_with_caches(caches_), label, sink);
  }

  std::optional<LabelTableColumns> scan_label_columns(WriterSession& session,
                                                      std::string_view label) override {
    // Unlike stream_label, this form can only decline here; the empty answer then comes from
    // scan_label.
    if (label.empty()) return std::nullopt;
    // The tavrin:: qualifier is needed, because inside the class the plain name finds this method
    // and hides the free function.
    return tavrin::scan_label_columns(*session.snapshot_with_caches(caches_), label);
  }

 private:
  std::shared_ptr<SharedCache> caches_;
};

// Committed edges through a snapshot of the committed state: memtable,
// edge SSTs (or the adjacency when it is on) and their merge.
class SnapshotEdgeReads final : public EdgeReads {
 public:
  explicit SnapshotEdgeReads(std::shared_ptr<SharedCache> caches) : caches_(std::move(caches)) {}

  StorageResult<std::vector<EdgeRead>> edge_lookup(WriterSession& session,
                                                   std::string_view edge_type, const NodeId& node,
                                                   bool inbound) override {
    // With inbound true, `node` is matched against the edge's destination, otherwise against its
    // source.
    TRY_ASSIGN(auto rows,
               tavrin::edge_lookup(*session.snapshot_with_caches(caches_), edge_type, node,
                                   inbound ? EdgeDirection::In : EdgeDirection::Out));
    return convert(std::move(rows));
  }

  StorageResult<std::vector<EdgeRead>> scan_edge_type(WriterSession& session,
                                                      std::string_view edge_type) override {
    TRY_ASSIGN(auto rows,
               tavrin::scan_edge_type(*session.snapshot_with_caches(caches_), edge_type));
    return convert(std::move(rows));
  }

 private:
  std::shared_ptr<SharedCache> caches_;

  // Takes the rows by value so that their type strings and property maps can be moved out rather
  // than copied; order is kept. The initializer is positional, and src and dst share a type, so
  // swapping them would still compile.
  static std::vector<EdgeRead> convert(std::vector<EdgeRow> rows) {
    std::vector<EdgeRead> out;
    out.reserve(rows.size());
    for (auto& r : rows)
      out.push_back(EdgeRead{std::move(r.edge_type), r.src, r.dst, r.lsn, std::move(r.properties)});
    return out;
  }
};

// A pass of the storage compaction: basis captured at construction (client
// mutex held), prepared without it, installed with it.
class StorageCompactionPass final : public CompactionPass {
 public:
  explicit StorageCompactionPass(CompactionRun run) : run_(std::move(run)) {}
  StorageResult<void> prepare() override { return run_.prepare(); }
  StorageResult<CompactionFigures> install(WriterSession& session) override {
    TRY_ASSIGN(CompactionReport r, run_.install(session));
    // Copied by name: a field added to CompactionFigures stays at its default until it is also
    // assigned here.
    CompactionFigures f;
    f.applied = r.applied;
    f.manifest_version_before = r.manifest_version_before;
    f.manifest_version_after = r.manifest_version_after;
    f.l0_before = r.l0_before;
    f.l0_after = r.l0_after;
    f.source_ssts_removed = r.source_ssts_removed;
    f.new_ssts_written = r.new_ssts_written;
    f.bloom_sidecars_written = r.bloom_sidecars_written;
    return f;
  }

 private:
  CompactionRun run_;
};

class SessionMaintenance final : public Maintenance {
 public:
  StorageResult<void> flush(WriterSession& session) override {
    TRY(session.flush());
    return {};
  }
  StorageResult<std::unique_ptr<CompactionPass>> capture_compaction(
      WriterSession& session) override {
    // The pass owns the run, so the captured basis survives the stretch where the client mutex is
    // released for prepare.
    return std::make_unique<StorageCompactionPass>(CompactionRun::capture(
        session, CompactionOptions{.edge_rewrite = make_edge_rewrite(), .coverage_digest = {}}));
  }
};

}  // namespace

// Both readers hold a reference to the same cache set, which keeps it alive as long as either
// exists.
ClientServices ClientServices::defaults(const std::shared_ptr<SharedCache>& caches) {
  return ClientServices{std::make_shared<SnapshotNodeReads>(caches),
                        std::make_shared<SnapshotEdgeReads>(caches),
                        std::make_shared<SessionMaintenance>()};
}

}  // namespace tavrin::py
