/*
 * Runs each stream as a pool task that loops over published items until it catches up, stops or
 * the object closes. publish starts a task only for a stream without an active one, and
 * wait_consumed blocks on progress or runs an unstarted task itself. Steps run without the mutex,
 * so streams advance independently.
 */
#include "storage/flush/ordered_streams.h"

#include <utility>

namespace tavrin {

OrderedStreams::~OrderedStreams() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  for (Stream& s : streams_) s.tasks.clear();
}

void OrderedStreams::add(Step step) {
  streams_.emplace_back();
  streams_.back().step = std::move(step);
}

void OrderedStreams::publish(size_t count) {
  std::vector<Stream*> wake;
  {
    std::lock_guard lock(mutex_);
    ready_ = count;
    for (Stream& s : streams_) {
      if (s.active || s.stopped || s.consumed >= ready_) continue;
      s.active = true;
      s.started.store(false, std::memory_order_relaxed);
      wake.push_back(&s);
    }
  }
  // Submitted without the lock: a pool without workers runs the task here.
  for (Stream* s : wake) {
    std::erase_if(s->tasks, [](const TaskFuture<void>& t) { return t.ready(); });
    s->tasks.push_back(pool_.submit([this, s] { run(*s); }));
  }
}

void OrderedStreams::wait_consumed(size_t count) {
  for (Stream& s : streams_) {
    std::unique_lock lock(mutex_);
    while (!s.stopped && s.consumed < count) {
      if (s.started.load(std::memory_order_acquire)) {
        progress_.wait(lock);
        continue;
      }
      // No worker has started it: wait() runs it here.
      lock.unlock();
      // The lock must be released first, since run takes the same mutex.
      s.tasks.back().wait();
      lock.lock();
    }
    // Clearing the error makes it surface once; later waits pass over the stopped stream.
    if (s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
  }
}

void OrderedStreams::run(Stream& s) {
  s.started.store(true, std::memory_order_release);
  std::unique_lock lock(mutex_);
  while (!s.stopped && !closing_ && s.consumed < ready_) {
    const size_t k = s.consumed;
    lock.unlock();
    bool ok = false;
    std::exception_ptr error;
    try {
      ok = s.step(k);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    ++s.consumed;
    if (!ok) s.stopped = true;
    if (error) s.error = error;
    progress_.notify_all();
  }
  // Cleared under the same lock as the last check of ready_, so a concurrent publish either feeds
  // this loop or sees the stream idle and submits a new task.
  s.active = false;
  progress_.notify_all();
}

}  // namespace tavrin
