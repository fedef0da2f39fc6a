#include "core/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>

namespace tavrin {

namespace {

thread_local const WorkerPool* t_pool = nullptr;

WorkerPool* g_pool = nullptr;  // the global pool, once created

}  // namespace

WorkerPool::WorkerPool(size_t threads) {
  // Workers block asynchronous signals so that they go to the application's
  // own threads (Python handles them on its main thread).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        t_pool = this;
        pthread_setname_np(pthread_self(), "tavrin-worker");
        worker_loop();
      });
    }
  } catch (...) {
    // Thread creation refused (resource limits): keep the workers we have.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (threads_.empty()) {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // no worker: enqueue runs every task inline
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::shared_ptr<detail::PoolTask> task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return;
    }
  }
  task->try_run();  // no worker will take it: the caller does the work
}

void WorkerPool::worker_loop() {
  for (;;) {
    std::shared_ptr<detail::PoolTask> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has been taken
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task->try_run();  // false when a waiter already ran it inline
  }
}

void WorkerPool::shutdown() {
  bool abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned = abandoned_;
  }
  cv_.notify_all();
  if (abandoned) return;  // a forked child: the threads do not exist here
  std::call_once(join_once_, [this] {
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  });
}

bool WorkerPool::is_worker_thread() const { return t_pool == this; }

size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// fork() copies only the forking thread. Hold the queue lock across the fork
// so the child's copy is consistent; the child's pool has no workers, so it
// runs tasks inline and never joins.
void worker_pool_prepare_fork() { g_pool->mutex_.lock(); }
void worker_pool_after_fork_parent() { g_pool->mutex_.unlock(); }
void worker_pool_after_fork_child() {
  g_pool->stopping_ = true;
  g_pool->abandoned_ = true;
  g_pool->queue_.clear();
  g_pool->mutex_.unlock();
}

namespace {

void shut_down_global_pool() { g_pool->shutdown(); }

}  // namespace

WorkerPool& global_worker_pool() {
  // Created once and never destroyed (tasks may still reach it during static
  // destruction); its workers are drained and joined at exit.
  static WorkerPool* const pool = [] {
    auto* p = new WorkerPool(available_cores());
    g_pool = p;
    pthread_atfork(worker_pool_prepare_fork, worker_pool_after_fork_parent,
                   worker_pool_after_fork_child);
    std::atexit(shut_down_global_pool);
    return p;
  }();
  return *pool;
}

}  // namespace tavrin
