// Scan answers rendered one node per line, so that two scans compare as
// lists of text: the node scan's views and the column scan's batches.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/read/column_scan.h"
#include "storage/read/snapshot.h"

namespace tavrin::testing {

// One node per line: id, then `name=value` for each property it holds.
using Rendered = std::vector<std::string>;

inline std::string render(const NodeId& id, const std::vector<std::string>& names,
                          const std::vector<std::optional<Value>>& values) {
  std::string out = id.to_string();
  for (size_t k = 0; k < names.size(); ++k)
    if (values[k]) out += " " + names[k] + "=" + values[k]->debug_string();
  return out;
}

inline Rendered by_node_scan(const Snapshot& snap, std::optional<std::string_view> label,
                             std::span<const PropertyPredicate> predicates,
                             const std::vector<std::string>& names) {
  auto views = snap.scan_label(label, predicates, names);
  EXPECT_TRUE(views.has_value()) << views.error().to_string();
  Rendered out;
  if (!views) return out;
  for (const auto& v : *views) {
    std::vector<std::optional<Value>> values;
    for (const auto& n : names) {
      auto it = v.properties.find(n);
      values.push_back(it == v.properties.end() ? std::nullopt : std::optional<Value>(it->second));
    }
    out.push_back(render(v.id, names, values));
  }
  return out;
}

// The column scan's rows; with `stop_after`, the sink stops once it has
// taken that many batches.
inline Rendered by_column_scan(const Snapshot& snap, std::optional<std::string_view> label,
                               std::span<const PropertyPredicate> predicates,
                               const std::vector<std::string>& names,
                               const ColumnRowTest* test = nullptr,
                               std::optional<size_t> stop_after = std::nullopt) {
  Rendered out;
  size_t batches = 0;
  auto r = scan_label_columns(
      snap, label, predicates, names,
      [&](ColumnBatch& batch) -> StorageResult<bool> {
        EXPECT_FALSE(stop_after && batches >= *stop_after) << "a batch after the stop";
        EXPECT_LE(batch.size(), kColumnBatchRows);
        EXPECT_GT(batch.size(), 0u);
        for (size_t i = 0; i < batch.size(); ++i) {
          std::vector<std::optional<Value>> values;
          for (auto& c : batch.columns) values.push_back(c.value(i));
          out.push_back(render(batch.ids[i], names, values));
        }
        return !stop_after || ++batches < *stop_after;
      },
      test);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return out;
}

}  // namespace tavrin::testing
