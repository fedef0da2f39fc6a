/*
 * Keeps the running byte count in step with the map as entries are inserted, replaced or cleared,
 * lists edge types by seeking from one type to the next, and picks how finely a merged run is
 * split.
 */
#include "storage/memtable/memtable.h"

#include <algorithm>

#include "core/worker_pool.h"

namespace tavrin {

namespace {

constexpr size_t kPiecesPerThread = 4;

uint64_t entry_bytes(const MemKey& key, const WriteValue& value) {
  return key.approx_bytes() + value.approx_bytes() + Memtable::kEntryOverhead;
}

}  // namespace

std::optional<MemEntry> Memtable::insert(MemKey key, uint64_t lsn, WriteValue value) {
  touch_lineage();
  // Measured before the moves below, which may leave key and value empty.
  uint64_t added = entry_bytes(key, value);
  uint64_t key_bytes = key.approx_bytes();
  std::optional<MemEntry> replaced = map_.insert(std::move(key), MemEntry{std::move(value), lsn});
  approx_bytes_ += added;
  if (replaced)
    approx_bytes_ -= key_bytes + replaced->value.approx_bytes() + Memtable::kEntryOverhead;
  return replaced;
}

std::vector<std::string> Memtable::edge_types() const {
  std::vector<std::string> out;
  // The step reads out.back(), the type the body has just pushed, so out is not empty there.
  for (auto it = edges_begin(); it != end(); it = seek(MemKey::edge_type_end(out.back())))
    out.push_back(it->first.edge_type());
  return out;
}

size_t Memtable::merge_pieces(size_t n) {
  // 100,000 entries give 100000 / 32768 = 3 pieces; fewer than 32,768 still give 1.
  return std::clamp<size_t>(n / kMinPieceEntries, 1,
                            kPiecesPerThread * (global_worker_pool().size() + 1));
}

void Memtable::run_merge_pieces(size_t count, const std::function<void(size_t)>& body) {
  parallel_for(count, body);
}

void Memtable::clear() {
  map_.clear();
  approx_bytes_ = 0;
  lineage_.reset();
}

}  // namespace tavrin
