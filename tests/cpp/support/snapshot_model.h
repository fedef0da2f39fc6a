// A model of the node reads for snapshot tests: every write of a scenario
// (staged batch, memtable, node SSTs in manifest order), the winner of each
// node by the merge rule (highest LSN; on equal LSNs the source met first),
// and the NodeViews the reads must return. Scenarios are random but seeded.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "node_sst_fixture.h"
#include "storage/memtable/memtable.h"
#include "storage/node_view.h"

namespace tavrin::testing {

inline NodeId model_id(uint64_t i) {
  NodeId::Bytes b{};
  b[0] = 0x40;
  for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return NodeId(b);
}

struct ModelWrite {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeWriteRecord> record;
  std::string fallback;  // the SST's scope for SST rows
};

struct SnapshotModel {
  LabelDict labels = LabelDict::from_names({"A", "B", "C"});
  // Sources in merge order: staged, memtable, then each SST.
  std::vector<std::vector<ModelWrite>> sources;
  mutable std::optional<std::map<NodeId, ModelWrite>> winners_;

  // Computed once: fill `sources` before the first read.
  const std::map<NodeId, ModelWrite>& winners() const {
    if (winners_) return *winners_;
    std::map<NodeId, ModelWrite> out;
    for (const auto& source : sources)
      for (const auto& w : source) {
        auto it = out.find(w.id);
        if (it == out.end() || it->second.lsn < w.lsn) out[w.id] = w;
      }
    winners_ = std::move(out);
    return *winners_;
  }
  std::optional<NodeView> view(const ModelWrite& w) const {
    if (!w.record) return std::nullopt;
    NodeView v;
    v.id = w.id;
    for (uint32_t l : w.record->labels)
      if (auto n = labels.name_of(l)) v.labels.emplace_back(*n);
    std::sort(v.labels.begin(), v.labels.end());
    v.labels.erase(std::unique(v.labels.begin(), v.labels.end()), v.labels.end());
    if (v.labels.empty() && !w.fallback.empty()) v.labels.push_back(w.fallback);
    v.properties = w.record->properties;
    v.lsn = w.lsn;
    v.schema_version = w.record->schema_version;
    return v;
  }
  std::optional<NodeView> expected(const NodeId& id, std::string_view label = {}) const {
    const auto& all = winners();
    auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    auto v = view(it->second);
    if (v && !label.empty() &&
        std::find(v->labels.begin(), v->labels.end(), label) == v->labels.end())
      return std::nullopt;
    return v;
  }
  std::vector<NodeView> scan(std::optional<std::string_view> label) const {
    std::vector<NodeView> out;
    for (const auto& [id, w] : winners()) {
      auto v = view(w);
      if (!v) continue;
      if (label && std::find(v->labels.begin(), v->labels.end(), *label) == v->labels.end())
        continue;
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// A random record: labels from {A, B, C} (sometimes none, sometimes, with
// `unknown_labels`, an id outside the dictionary), an integer "n", a string
// "s", sometimes a list.
inline NodeWriteRecord random_record(std::mt19937_64& rng, uint64_t n, bool unknown_labels = true) {
  NodeWriteRecord r;
  r.schema_version = 1 + rng() % 3;
  const uint64_t pick = rng() % 10;
  if (pick < 8) r.labels.push_back(static_cast<uint32_t>(pick % 3));
  if (pick == 7) r.labels.push_back(2);
  if (pick == 8 && unknown_labels) r.labels.push_back(9);  // outside the dictionary
  r.properties["n"] = Value::i64(static_cast<int64_t>(n));
  if (rng() % 3 != 0) r.properties["s"] = Value::str("s" + std::to_string(rng() % 50));
  if (rng() % 5 == 0) r.properties["tags"] = Value::list({Value::str("x"), Value::i64(2)});
  std::sort(r.labels.begin(), r.labels.end());
  return r;
}

inline void memtable_write(Memtable& t, const ModelWrite& w) {
  if (w.record) {
    t.insert(MemKey::node(w.id), w.lsn,
             WriteValue::upsert(SharedBytes::from_string(w.record->to_json())));
  } else {
    t.insert(MemKey::node(w.id), w.lsn, WriteValue::tombstone());
  }
}

}  // namespace tavrin::testing
