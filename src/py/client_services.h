// The storage capabilities the client methods call, one narrow interface
// each, so that a method's Python side is complete whatever stage the
// subsystem behind it has reached. Every call runs inside the method body,
// with the client mutex held (compaction: see CompactionPass), and never
// calls into Python.
//
// The defaults of today: node reads go through a snapshot of the committed
// state (memtable and node SSTs) that reads objects through the client's
// own cache set; edge reads likewise (memtable and edge SSTs, or the
// adjacency when TAVRIN_ADJACENCY is on); flush runs the session's flush;
// compaction runs the storage compaction pass over node and edge SSTs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/cache.h"
#include "storage/ingest/writer_session.h"
#include "storage/node_view.h"
#include "storage/read/scan_columns.h"
#include "storage/storage_error.h"

namespace tavrin::py {

// An edge as the edge reads return it.
struct EdgeRead {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  ValueMap properties;
};

class NodeReads {
 public:
  virtual ~NodeReads() = default;
  // The committed node `id` when it is live and carries `label`.
  virtual StorageResult<std::optional<NodeView>> lookup_node(WriterSession& session,
                                                             std::string_view label,
                                                             const NodeId& id) = 0;
  // Every committed live node carrying `label`.
  virtual StorageResult<std::vector<NodeView>> scan_label(WriterSession& session,
                                                          std::string_view label) = 0;
  // The same nodes streamed to `sink` (scan_columns.h); false when that
  // form declines (or the sink stopped) and scan_label must answer.
  virtual bool stream_label(WriterSession&, std::string_view, const LabelRowSink&) { return false; }
  // The same nodes as Arrow columns built without views (scan_columns.h);
  // nullopt when that form declines.
  virtual std::optional<LabelTableColumns> scan_label_columns(WriterSession&, std::string_view) {
    return std::nullopt;
  }
};

class EdgeReads {
 public:
  virtual ~EdgeReads() = default;
  // Live committed edges of `edge_type` whose source (inbound: destination)
  // is `node`.
  virtual StorageResult<std::vector<EdgeRead>> edge_lookup(WriterSession& session,
                                                           std::string_view edge_type,
                                                           const NodeId& node, bool inbound) = 0;
  virtual StorageResult<std::vector<EdgeRead>> scan_edge_type(WriterSession& session,
                                                              std::string_view edge_type) = 0;
};

// What a compaction pass reports to Python.
struct CompactionFigures {
  bool applied = false;
  uint64_t manifest_version_before = 0;
  uint64_t manifest_version_after = 0;
  uint64_t l0_before = 0;
  uint64_t l0_after = 0;
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
};

// One pass, after its basis was captured under the client mutex.
class CompactionPass {
 public:
  virtual ~CompactionPass() = default;
  // The expensive phase: runs WITHOUT the client mutex.
  virtual StorageResult<void> prepare() = 0;
  // Runs with the client mutex held; runs to completion once started.
  virtual StorageResult<CompactionFigures> install(WriterSession& session) = 0;
};

class Maintenance {
 public:
  virtual ~Maintenance() = default;
  // Commits the staged batch and writes the memtable out (client mutex held).
  virtual StorageResult<void> flush(WriterSession& session) = 0;
  // Captures a pass's basis (client mutex held).
  virtual StorageResult<std::unique_ptr<CompactionPass>> capture_compaction(
      WriterSession& session) = 0;
};

struct ClientServices {
  std::shared_ptr<NodeReads> nodes;
  std::shared_ptr<EdgeReads> edges;
  std::shared_ptr<Maintenance> maintenance;

  // The capabilities the engine has today; the reads go through `caches`
  // (the client's own cache set).
  static ClientServices defaults(const std::shared_ptr<SharedCache>& caches);
};

}  // namespace tavrin::py
