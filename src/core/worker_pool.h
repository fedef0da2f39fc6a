// The process-wide worker pool: a fixed set of threads (one per available
// core) for parallel I/O and CPU-heavy builds. The calling thread does the
// work where it can; the pool only adds parallelism.
//
// Rule against deadlock. A task may wait for tasks it submitted itself
// (TaskFuture::get / wait, parallel_for). Such a wait never depends on a free
// worker: a task that no thread has started yet is claimed and run inline by
// the waiter, and a task that has started is running on some thread and will
// finish by the same rule. So nested waits from inside pool tasks are safe.
// What is NOT safe from inside a pool task is blocking on anything whose
// progress needs a queued task to be picked up by a worker (a condition
// variable or semaphore fed by a posted task, a std::future from elsewhere).
//
// Lifetime. global_worker_pool() is created on first use and never destroyed;
// at process exit its workers finish the queued tasks and are joined, so
// static objects created before the pool outlive every task. Process-wide
// state that pool tasks touch must not be destroyed at exit (leak it).
// Tasks must be finite: exit waits for the ones running.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

namespace detail {

// A unit of pool work that runs exactly once, on whichever thread claims it
// first (a worker, or a waiter that finds it unstarted).
class PoolTask {
 public:
  virtual ~PoolTask() = default;

  // Runs the body unless another thread has claimed it; returns whether this
  // call ran it.
  bool try_run() {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    run();
    return true;
  }

 private:
  virtual void run() = 0;
  std::atomic<bool> claimed_{false};
};

template <class R, class F>
class FnTask final : public PoolTask {
 public:
  explicit FnTask(F fn) : fn_(std::move(fn)) {}
  std::future<R> future() { return promise_.get_future(); }

 private:
  // The callable (and what it captured) is destroyed before the result is
  // published, so a waiter never races with those destructors.
  void run() override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
        fn_.reset();
        promise_.set_value();
      } else {
        R r = (*fn_)();
        fn_.reset();
        promise_.set_value(std::move(r));
      }
    } catch (...) {
      fn_.reset();
      promise_.set_exception(std::current_exception());
    }
  }

  std::optional<F> fn_;
  std::promise<R> promise_;
};

}  // namespace detail

// The result of a submitted task. get() / wait() run the task on the calling
// thread when no worker has started it, else block until it is done. The
// destructor waits the same way, so a task never outlives the future of the
// scope that submitted it (references it captured stay valid). Not copyable.
template <class T>
class TaskFuture {
 public:
  TaskFuture() = default;
  TaskFuture(std::shared_ptr<detail::PoolTask> task, std::future<T> future)
      : task_(std::move(task)), future_(std::move(future)) {}
  TaskFuture(TaskFuture&&) noexcept = default;
  TaskFuture& operator=(TaskFuture&& other) noexcept {
    if (this != &other) {
      finish_quietly();
      task_ = std::move(other.task_);
      future_ = std::move(other.future_);
    }
    return *this;
  }
  TaskFuture(const TaskFuture&) = delete;
  TaskFuture& operator=(const TaskFuture&) = delete;
  ~TaskFuture() { finish_quietly(); }

  bool valid() const { return future_.valid(); }

  // The task's result, or its exception rethrown. Precondition: valid().
  // Leaves the future invalid.
  T get() {
    task_->try_run();
    task_.reset();
    return future_.get();
  }

  // Whether the task has finished (never runs it). Precondition: valid().
  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Blocks until the task has run. Precondition: valid().
  void wait() {
    task_->try_run();
    future_.wait();
  }

 private:
  void finish_quietly() noexcept {
    if (task_) {
      task_->try_run();
      task_.reset();
    }
    if (future_.valid()) future_.wait();
  }

  std::shared_ptr<detail::PoolTask> task_;
  std::future<T> future_;
};

class WorkerPool {
 public:
  // Starts up to `threads` workers. If the system refuses to start a thread
  // the pool runs with those it has; with none, every task runs inline.
  explicit WorkerPool(size_t threads);
  // shutdown(). Must not be called from one of this pool's workers.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Number of running workers.
  size_t size() const { return threads_.size(); }

  // Queues `fn` and returns its future. After shutdown the task runs inline,
  // before submit returns.
  template <class F>
  auto submit(F fn) -> TaskFuture<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "pool tasks return values");
    auto task = std::make_shared<detail::FnTask<R, F>>(std::move(fn));
    auto future = task->future();
    enqueue(task);
    return TaskFuture<R>(std::move(task), std::move(future));
  }

  // Queues `fn` with nobody to wait for it: `fn` must own everything it uses.
  // An exception escaping it is dropped.
  template <class F>
  void post(F fn) {
    enqueue(std::make_shared<detail::FnTask<void, F>>(std::move(fn)));
  }

  // Stops taking new work: workers run what is queued, then exit and are
  // joined (a worker calling this is detached instead). Idempotent and safe to
  // call from several threads.
  void shutdown();

  // True when the calling thread is one of this pool's workers.
  bool is_worker_thread() const;

 private:
  friend void worker_pool_prepare_fork();
  friend void worker_pool_after_fork_parent();
  friend void worker_pool_after_fork_child();

  void enqueue(std::shared_ptr<detail::PoolTask> task);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::PoolTask>> queue_;  // guarded by mutex_
  bool stopping_ = false;                                // guarded by mutex_
  bool abandoned_ = false;  // set in a forked child, whose copy has no workers
  std::once_flag join_once_;
  std::vector<std::thread> threads_;  // written by the constructor and shutdown only
};

// Number of cores this process may run on (at least 1).
size_t available_cores();

// The one process-wide pool, available_cores() workers, created on first use.
WorkerPool& global_worker_pool();

// Calls body(i) for every i in [0, count), on the calling thread and up to
// pool.size() workers at once; returns when all calls have finished. The first
// exception thrown by a body stops the hand-out of further indices and is
// rethrown here. Safe to nest inside pool tasks (see the rule above).
template <class F>
void parallel_for(size_t count, F&& body, WorkerPool& pool = global_worker_pool()) {
  if (count == 0) return;
  const size_t helpers = std::min(pool.size(), count - 1);
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;  // guarded by error_mutex
  } shared;
  auto work = [&shared, &body, count] {
    for (;;) {
      if (shared.failed.load(std::memory_order_relaxed)) return;
      const size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(shared.error_mutex);
        if (!shared.error) shared.error = std::current_exception();
        shared.failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  {
    std::vector<TaskFuture<void>> futures;
    futures.reserve(helpers);
    for (size_t k = 0; k < helpers; ++k) futures.push_back(pool.submit(work));
    work();
    for (auto& f : futures) f.wait();  // unstarted helpers run inline and find no work
  }
  if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace tavrin
