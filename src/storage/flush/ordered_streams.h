// OrderedStreams: consumers that each take a sequence of published items
// (the batches of a build) in order, one at a time, on a worker pool, each
// at its own pace. A stream runs as one pool task while items wait for it
// and ends when it has caught up; publishing wakes the streams that ended.
//
// One thread publishes and waits. It never waits on a task that no worker
// has started: such a stream task is run on the waiting thread instead, so
// a pool whose workers are all busy (or that has none) still makes
// progress. A step that throws stops its stream; wait_consumed rethrows
// the exception on the publishing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "core/worker_pool.h"

namespace tavrin {

class OrderedStreams {
 public:
  // Consumes item k; false stops the stream (it failed; the step keeps
  // its own error).
  using Step = std::function<bool(size_t k)>;

  explicit OrderedStreams(WorkerPool& pool) : pool_(pool) {}
  OrderedStreams(const OrderedStreams&) = delete;
  OrderedStreams& operator=(const OrderedStreams&) = delete;
  // Stops handing out items and waits for the running steps.
  ~OrderedStreams();

  // Adds a stream; only before the first publish.
  void add(Step step);

  // Items [0, count) are ready (count never decreases).
  void publish(size_t count);

  // Returns when every stream has consumed items [0, count) or stopped;
  // count is at most the published count. Rethrows the exception of a
  // step that threw.
  void wait_consumed(size_t count);

 private:
  struct Stream {
    Step step;
    size_t consumed = 0;       // guarded by mutex_
    bool stopped = false;      // guarded by mutex_
    bool active = false;       // a task is on its way; guarded by mutex_
    std::exception_ptr error;  // guarded by mutex_
    std::atomic<bool> started{false};
    std::vector<TaskFuture<void>> tasks;  // the publishing thread's only
  };

  void run(Stream& s);

  WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable progress_;
  size_t ready_ = 0;      // guarded by mutex_
  bool closing_ = false;  // guarded by mutex_
  std::deque<Stream> streams_;
};

}  // namespace tavrin
