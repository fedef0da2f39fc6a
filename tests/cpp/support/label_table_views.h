// The label table one builder makes of the node scan's views: what every
// columnar read of a label must equal.
#pragma once

#include <optional>
#include <string_view>

#include "storage/read/label_table.h"
#include "storage/read/snapshot.h"

namespace tavrin::testing {

// nullopt when the node scan fails or the builder declines a view.
inline std::optional<LabelTableColumns> table_of_views(const Snapshot& snap,
                                                       std::string_view label) {
  auto views = snap.scan_label(label);
  if (!views) return std::nullopt;
  LabelTableBuilder table;
  for (const auto& v : *views)
    if (!table.add(v)) return std::nullopt;
  return table.finish();
}

}  // namespace tavrin::testing
