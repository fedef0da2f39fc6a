// A node SST's row groups read on the worker pool ahead of the thread that
// takes them: at most `ahead` reads in flight, handed over in row-group
// order. A failed read is reported when the taker reaches it, so the first
// failure in row-group order is the one returned, whichever thread met its
// own first. Reads run under the creating thread's query context.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "core/worker_pool.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace tavrin {

class RowGroupPrefetch {
 public:
  // Row groups in flight by default: two per thread that can read.
  static size_t default_ahead();

  // `stream` must outlive the prefetch; `read_failure` as
  // NodeSstStream::read_row_group takes it (its text must outlive it too).
  RowGroupPrefetch(const NodeSstStream& stream, std::string_view read_failure,
                   size_t ahead = default_ahead());
  // Waits for the reads still in flight; their results are dropped.
  ~RowGroupPrefetch() = default;
  RowGroupPrefetch(const RowGroupPrefetch&) = delete;
  RowGroupPrefetch& operator=(const RowGroupPrefetch&) = delete;

  // The next row group's batches, nullopt after the last; after a failure
  // the prefetch must not be asked again.
  StorageResult<std::optional<RecordBatchList>> next();
  // Whether next() would answer without waiting for a read.
  bool ready();

 private:
  void top_up();

  const NodeSstStream& stream_;
  std::string_view read_failure_;
  size_t ahead_;
  int next_submit_ = 0;
  int row_groups_;
  std::deque<TaskFuture<StorageResult<RecordBatchList>>> pending_;
};

}  // namespace tavrin
