// Label-scan scenarios over real node SSTs: two SSTs of random records with
// tombstones among them, over disjoint or overlapping key ranges, and
// optionally a memtable and a staged batch writing over some of their nodes;
// the model knows every write. Seeded, so a failure repeats.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "snapshot_model.h"
#include "storage/read/snapshot.h"

namespace tavrin::testing {

struct ScanSpaceOptions {
  bool overlap = false;  // both SSTs over the same ids
  bool memory = false;   // a memtable and a staged batch
  uint64_t rows_per_sst = 700;
  uint64_t sst_stride = 1000;  // the first id of SST k when disjoint: k * stride
  uint64_t row_group_rows = 131072;
  uint64_t memory_ids = 1700;         // memory writes hit ids below this
  uint64_t memtable_lsn_from = 3000;  // memtable LSNs lie in [from, from + 5000)
  // Every staged write at this LSN; otherwise a random one in [1, 9000].
  std::optional<uint64_t> staged_lsn;
};

struct ScanSpace {
  SnapshotNamespace space;
  SnapshotModel model;
  std::shared_ptr<Memtable> memtable = std::make_shared<Memtable>();
  std::shared_ptr<Memtable> staged;

  // A snapshot over the scenario, reading through `store` when given, with
  // `shared` caches when given.
  SnapshotPtr snapshot(ObjectStoreHandle store = nullptr,
                       std::shared_ptr<SharedCache> shared = nullptr) const {
    SnapshotSources src(space.ns, space.view(), model.labels, memtable, staged);
    if (store) src.ns.store = std::move(store);
    src.shared_caches = std::move(shared);
    return Snapshot::create(std::move(src));
  }
};

inline ScanSpace make_scan_space(uint64_t seed, const ScanSpaceOptions& o) {
  std::mt19937_64 rng(seed);
  ScanSpace s;
  uint64_t counter = 0;
  SstOptions sst_options;
  sst_options.row_group_rows = o.row_group_rows;
  s.model.sources = {{}, {}};
  for (uint64_t k = 0; k < 2; ++k) {
    std::vector<ModelWrite> ws;
    const uint64_t from = o.overlap ? 0 : o.sst_stride * k;
    for (uint64_t i = from; i < from + o.rows_per_sst; ++i) {
      ModelWrite w{model_id(i), 1 + rng() % 5000, std::nullopt, ""};
      // Label ids outside the dictionary make label indexes decline; keep
      // them to the overlapping case, where no label index is read.
      if (rng() % 9 != 0) w.record = random_record(rng, counter++, o.overlap);
      ws.push_back(w);
    }
    std::vector<FixtureRow> rows;
    for (const auto& w : ws) rows.push_back(FixtureRow{w.id, w.lsn, w.record});
    s.space.add(rows, sst_options);
    s.model.sources.push_back(ws);
  }
  if (o.memory) {
    std::vector<ModelWrite> staged, mem;
    for (uint64_t i = 0; i < o.memory_ids; i += 37) {
      ModelWrite w{model_id(i), o.memtable_lsn_from + rng() % 5000, std::nullopt, ""};
      if (rng() % 4 != 0) w.record = random_record(rng, counter++);
      mem.push_back(w);
      memtable_write(*s.memtable, w);
    }
    s.staged = std::make_shared<Memtable>();
    for (uint64_t i = 5; i < o.memory_ids; i += 101) {
      ModelWrite w{model_id(i), o.staged_lsn ? *o.staged_lsn : 1 + rng() % 9000, std::nullopt, ""};
      if (rng() % 3 != 0) w.record = random_record(rng, counter++);
      staged.push_back(w);
      memtable_write(*s.staged, w);
    }
    s.model.sources[0] = staged;
    s.model.sources[1] = mem;
  }
  return s;
}

// One line per view: id, LSN, schema version, labels and properties.
inline std::vector<std::string> shown_views(const std::vector<NodeView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) {
    std::string line = v.id.to_string() + " " + std::to_string(v.lsn) + " " +
                       std::to_string(v.schema_version) + " [";
    for (const auto& l : v.labels) line += l + " ";
    out.push_back(line + "] " + Value::map(v.properties).debug_string());
  }
  return out;
}

}  // namespace tavrin::testing
