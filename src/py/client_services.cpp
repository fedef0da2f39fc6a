#include "py/client_services.h"

#include <algorithm>

#include "core/write_record.h"
#include "py/errors.h"
#include "storage/ingest/session_node_reads.h"

namespace tavrin::py {
namespace {

bool has_sst_of(const ManifestView& manifest, std::initializer_list<SstKind> kinds) {
  for (const auto& sst : manifest.manifest().ssts)
    if (std::find(kinds.begin(), kinds.end(), sst.kind) != kinds.end()) return true;
  return false;
}

ReadView committed_view(WriterSession& session) {
  ReadView view = session.read_view();
  if (!view) view = std::make_shared<const Memtable>();
  return view;
}

// Committed nodes as the writer session's memtable holds them; with node
// SSTs in the manifest the session's reads fail instead of answering
// without them.
class MemtableNodeReads final : public NodeReads {
 public:
  StorageResult<std::optional<NodeView>> lookup_node(WriterSession& session,
                                                     std::string_view label,
                                                     const NodeId& id) override {
    ReadView view = committed_view(session);
    LabelDict labels = session.label_dict();
    ManifestView manifest = session.manifest();
    SessionNodeReads reads(*view, nullptr, labels, manifest, nullptr);
    const NodeId ids[] = {id};
    TRY_ASSIGN(auto found, reads.batch_lookup_nodes(ids));
    if (found.empty() || !found[0]) return std::nullopt;
    const auto& node_labels = found[0]->labels;
    if (std::find(node_labels.begin(), node_labels.end(), label) == node_labels.end())
      return std::nullopt;
    return std::move(found[0]);
  }

  StorageResult<std::vector<NodeView>> scan_label(WriterSession& session,
                                                  std::string_view label) override {
    ReadView view = committed_view(session);
    LabelDict labels = session.label_dict();
    ManifestView manifest = session.manifest();
    SessionNodeReads reads(*view, nullptr, labels, manifest, nullptr);
    return reads.scan_label_with_staged(label);
  }
};

class MemtableEdgeReads final : public EdgeReads {
 public:
  StorageResult<std::vector<EdgeRead>> edge_lookup(WriterSession& session,
                                                   std::string_view edge_type, const NodeId& node,
                                                   bool inbound) override {
    return scan(session, edge_type, [&](const MemKey& key) {
      return (inbound ? key.dst() : key.src()) == node;
    });
  }

  StorageResult<std::vector<EdgeRead>> scan_edge_type(WriterSession& session,
                                                      std::string_view edge_type) override {
    return scan(session, edge_type, [](const MemKey&) { return true; });
  }

 private:
  template <class Keep>
  StorageResult<std::vector<EdgeRead>> scan(WriterSession& session, std::string_view edge_type,
                                            Keep keep) {
    if (has_sst_of(session.manifest(), {SstKind::EdgesFwd, SstKind::EdgesInv}))
      return std::unexpected(not_built_yet("reading edges from edge SSTs"));
    ReadView view = committed_view(session);
    std::vector<EdgeRead> out;
    for (auto it = view->seek(MemKey::edge_type_start(edge_type)); it != view->end(); ++it) {
      const MemKey& key = it.key();
      if (!key.is_edge() || key.edge_type() != edge_type) break;
      const MemEntry& entry = it.value();
      if (entry.value.is_tombstone() || !keep(key)) continue;
      TRY_ASSIGN(auto record, EdgeWriteRecord::deserialize(entry.value.record().view()));
      out.push_back(EdgeRead{key.edge_type(), key.src(), key.dst(), entry.lsn,
                             std::move(record.properties)});
    }
    return out;
  }
};

class PendingMaintenance final : public Maintenance {
 public:
  StorageResult<void> flush(WriterSession&) override {
    return std::unexpected(not_built_yet("flush"));
  }
  StorageResult<std::unique_ptr<CompactionPass>> capture_compaction(WriterSession&) override {
    return std::unexpected(not_built_yet("compaction"));
  }
};

}  // namespace

ClientServices ClientServices::defaults() {
  return ClientServices{std::make_shared<MemtableNodeReads>(),
                        std::make_shared<MemtableEdgeReads>(),
                        std::make_shared<PendingMaintenance>()};
}

}  // namespace tavrin::py
