// Whether a weak reference to a memtable copy was taken from a given read
// view. Caches keyed by a copy hold it weakly so the table is freed as soon
// as no snapshot reads it; comparing control blocks (not addresses) keeps a
// later copy at a reused address from meeting an earlier copy's entry, since
// a live weak reference keeps its control block from being reused.
#pragma once

#include <memory>

#include "storage/memtable/memtable.h"

namespace tavrin {

inline bool same_table(const std::weak_ptr<const Memtable>& seen, const ReadView& table) {
  return !seen.owner_before(table) && !table.owner_before(seen);
}

}  // namespace tavrin
