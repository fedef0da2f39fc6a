#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, submit_returns_the_value_and_rethrows_failures) {
  WorkerPool pool(2);
  auto a = pool.submit([] { return 40 + 2; });
  auto b = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  auto c = pool.submit([] {});
  EXPECT_EQ(a.get(), 42);
  EXPECT_THROW(b.get(), std::runtime_error);
  c.get();
  EXPECT_FALSE(a.valid());
}

TEST(WorkerPool, global_pool_is_one_pool_with_a_worker_per_core) {
  WorkerPool& a = global_worker_pool();
  WorkerPool& b = global_worker_pool();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.size(), available_cores());
  EXPECT_GE(a.size(), 1u);
  EXPECT_FALSE(a.is_worker_thread());
}

// A task that waits for its own subtasks must not need a free worker: on a
// one-worker pool a naive queue would deadlock here.
int fan_out(WorkerPool& pool, int depth) {
  if (depth == 0) return 1;
  auto left = pool.submit([&pool, depth] { return fan_out(pool, depth - 1); });
  auto right = pool.submit([&pool, depth] { return fan_out(pool, depth - 1); });
  return left.get() + right.get();
}

TEST(WorkerPool, nested_waits_do_not_deadlock_a_small_pool) {
  for (size_t workers : {1u, 2u, 4u}) {
    WorkerPool pool(workers);
    auto root = pool.submit([&pool] { return fan_out(pool, 10); });
    EXPECT_EQ(root.get(), 1024) << workers;
  }
}

TEST(WorkerPool, waiter_runs_an_unstarted_task_itself) {
  WorkerPool pool(1);
  std::atomic<bool> release{false};
  auto blocker = pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  // The only worker is busy: this task can only run on the waiting thread.
  const auto caller = std::this_thread::get_id();
  auto queued = pool.submit([] { return std::this_thread::get_id(); });
  EXPECT_EQ(queued.get(), caller);
  release.store(true);
  blocker.get();
}

TEST(WorkerPool, dropped_future_waits_for_its_task) {
  WorkerPool pool(2);
  int written = 0;
  {
    auto f = pool.submit([&written] {
      std::this_thread::sleep_for(20ms);
      written = 7;
    });
  }
  EXPECT_EQ(written, 7);
}

TEST(WorkerPool, move_assignment_finishes_the_replaced_task) {
  WorkerPool pool(1);
  std::atomic<int> done{0};
  auto f = pool.submit([&] {
    std::this_thread::sleep_for(10ms);
    return ++done;
  });
  f = pool.submit([&] { return ++done; });
  EXPECT_GE(done.load(), 1);  // the replaced task has finished
  f.get();
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkerPool, shutdown_drains_queued_work_then_runs_inline) {
  std::atomic<int> count{0};
  WorkerPool pool(1);
  for (int i = 0; i < 100; ++i) pool.post([&count] { count.fetch_add(1); });
  pool.shutdown();
  EXPECT_EQ(count.load(), 100);
  const auto caller = std::this_thread::get_id();
  auto f = pool.submit([] { return std::this_thread::get_id(); });
  EXPECT_EQ(f.get(), caller);
  pool.post([&count] { count.fetch_add(1); });
  EXPECT_EQ(count.load(), 101);
  pool.shutdown();  // idempotent
}

TEST(WorkerPool, parallel_for_visits_every_index_once) {
  WorkerPool pool(4);
  for (size_t n : {0u, 1u, 2u, 3u, 5u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    parallel_for(
        n, [&](size_t i) { hits[i].fetch_add(1); }, pool);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << i;
  }
}

TEST(WorkerPool, parallel_for_of_one_runs_on_the_caller) {
  WorkerPool pool(4);
  std::thread::id ran;
  parallel_for(
      1, [&](size_t) { ran = std::this_thread::get_id(); }, pool);
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(WorkerPool, parallel_for_rethrows_a_failure_from_any_participant) {
  WorkerPool pool(3);
  for (size_t bad : {0u, 10u, 999u}) {
    EXPECT_THROW(parallel_for(
                     1000,
                     [bad](size_t i) {
                       if (i == bad) throw std::invalid_argument("bad index");
                     },
                     pool),
                 std::invalid_argument)
        << bad;
  }
}

TEST(WorkerPool, parallel_for_hands_out_no_index_after_a_failure) {
  // With the only worker busy, the caller runs the loop alone, so the order is
  // fixed: indices 0..10 run, 10 throws, nothing after it starts.
  WorkerPool pool(1);
  std::atomic<bool> release{false};
  auto blocker = pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::vector<size_t> ran;
  EXPECT_THROW(parallel_for(
                   100,
                   [&](size_t i) {
                     ran.push_back(i);
                     if (i == 10) throw std::invalid_argument("bad index");
                   },
                   pool),
               std::invalid_argument);
  release.store(true);
  blocker.get();
  ASSERT_EQ(ran.size(), 11u);
  EXPECT_EQ(ran.back(), 10u);
}

TEST(WorkerPool, nested_parallel_for_completes_on_one_worker) {
  WorkerPool pool(1);
  std::atomic<int> sum{0};
  parallel_for(
      8,
      [&](size_t) {
        parallel_for(
            8, [&](size_t j) { sum.fetch_add(static_cast<int>(j)); }, pool);
      },
      pool);
  EXPECT_EQ(sum.load(), 8 * 28);
}

// Many producers, nested submissions and parallel loops at once; meant to be
// run under ThreadSanitizer as well.
TEST(WorkerPool, stress_of_concurrent_submitters) {
  WorkerPool pool(4);
  constexpr int kProducers = 6, kTasks = 300;
  std::atomic<long> total{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&pool, &total] {
      std::vector<TaskFuture<long>> futures;
      for (int i = 0; i < kTasks; ++i) {
        futures.push_back(pool.submit([&pool, i] {
          long local = 0;
          if (i % 10 == 0) {
            std::vector<long> parts(16, 0);
            parallel_for(
                16, [&](size_t k) { parts[k] = static_cast<long>(k); }, pool);
            local = std::accumulate(parts.begin(), parts.end(), 0L);  // 120
          } else {
            auto inner = pool.submit([i] { return static_cast<long>(i); });
            local = inner.get() - i + 1;  // 1
          }
          return local;
        }));
      }
      for (auto& f : futures) total.fetch_add(f.get());
    });
  }
  for (auto& t : producers) t.join();
  const long per_producer = (kTasks / 10) * 120 + (kTasks - kTasks / 10) * 1;
  EXPECT_EQ(total.load(), kProducers * per_producer);
}

// Runs `body` in a forked child and reports how it ended: the exit status, or
// -1 when it had not finished within the time limit (a hang).
int run_in_child(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);  // body must exit on its own
  }
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(WorkerPool, forked_child_uses_the_global_pool_inline_and_shuts_down) {
  global_worker_pool();  // exists before the fork, as in a long-lived process
  const int status = run_in_child([] {
    // The child's copy of a pre-fork pool has no workers: tasks run inline.
    auto f = global_worker_pool().submit([] { return 3; });
    if (f.get() != 3) std::exit(1);
    global_worker_pool().post([] {});
    // What the exit handler does: it must not join workers that do not exist
    // here. (_exit rather than exit: sanitizer exit checks are not fork-safe.)
    global_worker_pool().shutdown();
    _exit(0);
  });
  EXPECT_EQ(status, 0);
}

// These run in a re-executed child so that the global pool is created fresh
// there; a hang at exit shows as a test time-out.
TEST(WorkerPoolDeathTest, exit_with_work_in_flight_on_the_global_pool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkerPool& pool = global_worker_pool();
        for (int i = 0; i < 64; ++i) pool.post([] { std::this_thread::sleep_for(1ms); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPoolDeathTest, exit_called_from_a_global_pool_worker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkerPool& pool = global_worker_pool();
        pool.post([] { std::exit(0); });
        std::this_thread::sleep_for(30s);
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
