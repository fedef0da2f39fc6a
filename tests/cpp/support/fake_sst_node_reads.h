// FakeSstNodeReads: an SST layer of fixed live nodes by id for the writer's
// node reads; counts its batch lookups, and can be told to fail them or to
// answer one node short. manifest_with_node_ssts: a manifest view that does
// or does not list a node SST, for reads that must consult the SST layer.
#pragma once

#include <algorithm>
#include <map>
#include <optional>

#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest_view.h"

namespace tavrin::testing {

inline ManifestView manifest_with_node_ssts(bool node_ssts) {
  Manifest m;
  if (node_ssts) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.path = "sst/n.parquet";
    m.ssts.push_back(d);
  }
  return ManifestView(ManifestPointer{}, std::nullopt, std::nullopt, std::move(m));
}

class FakeSstNodeReads final : public SstNodeReads {
 public:
  std::map<NodeId, NodeView> nodes;
  std::optional<StorageError> fail;
  bool answer_short = false;
  int lookups = 0;

  StorageResult<std::vector<NodeView>> scan_label(const ManifestView&,
                                                  std::string_view label) override {
    std::vector<NodeView> out;
    for (const auto& [id, n] : nodes)
      if (std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end()) out.push_back(n);
    return out;
  }
  StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView&, std::string_view, std::string_view,
      std::span<const std::string> values) override {
    return std::vector<std::optional<NodeView>>(values.size());
  }
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(const ManifestView&,
                                                             std::span<const NodeId> ids) override {
    ++lookups;
    if (fail) return std::unexpected(*fail);
    std::vector<NodeViewPtr> out;
    for (const NodeId& id : ids) {
      auto it = nodes.find(id);
      out.push_back(it == nodes.end() ? nullptr : std::make_shared<const NodeView>(it->second));
    }
    if (answer_short && !out.empty()) out.pop_back();
    return out;
  }
};

}  // namespace tavrin::testing
