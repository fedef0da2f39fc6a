// NodeTables: a committed memtable and a staged overlay of node writes,
// written directly, for tests of the reads and deltas over the two; its
// dictionary has the labels A (id 0) and B (id 1).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/write_record.h"
#include "storage/memtable/memtable.h"

namespace tavrin::testing {

inline ValueMap one_property(std::string_view name, Value v) {
  ValueMap m;
  m.emplace(std::string(name), std::move(v));
  return m;
}

// A node record with the label ids (sorted, as decoding yields them).
inline std::shared_ptr<const std::string> node_record_json(std::vector<uint32_t> label_ids,
                                                           ValueMap properties) {
  std::sort(label_ids.begin(), label_ids.end());
  NodeWriteRecord r{std::move(properties), 1, std::move(label_ids)};
  return r.to_json();
}

struct NodeTables {
  LabelDict dict = LabelDict::from_names({"A", "B"});
  Memtable memtable;
  Memtable staged;
  uint64_t next_lsn = 1;

  // `lsn` 0 takes the next of a counter shared by both tables.
  void upsert(Memtable& t, const NodeId& id, std::vector<uint32_t> label_ids, ValueMap p = {},
              uint64_t lsn = 0) {
    t.insert(MemKey::node(id), lsn ? lsn : next_lsn++,
             WriteValue::upsert(SharedBytes::from_string(node_record_json(label_ids, p))));
  }
  void tombstone(Memtable& t, const NodeId& id, uint64_t lsn = 0) {
    t.insert(MemKey::node(id), lsn ? lsn : next_lsn++, WriteValue::tombstone());
  }
};

}  // namespace tavrin::testing
