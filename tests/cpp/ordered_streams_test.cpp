#include "storage/flush/ordered_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace std::chrono_literals;

// Each stream sees every item once and in order, whichever of the pool's
// sizes runs it (no worker: every task runs on the publishing thread).
TEST(OrderedStreams, every_stream_takes_every_item_once_in_order) {
  for (const size_t workers : {size_t{0}, size_t{1}, size_t{4}}) {
    WorkerPool pool(workers);
    std::vector<std::vector<size_t>> seen(3);
    {
      OrderedStreams streams(pool);
      for (auto& s : seen) {
        streams.add([&s](size_t k) {
          s.push_back(k);
          return true;
        });
      }
      for (size_t k = 1; k <= 50; ++k) {
        if (k > 3) streams.wait_consumed(k - 3);
        streams.publish(k);
      }
      streams.wait_consumed(50);
    }
    std::vector<size_t> all(50);
    for (size_t k = 0; k < 50; ++k) all[k] = k;
    for (const auto& s : seen) EXPECT_EQ(s, all) << workers;
  }
}

// A slow stream does not hold a fast one to its pace: while the slow one
// is still in its first item, the fast one consumes every published item.
TEST(OrderedStreams, a_fast_stream_runs_ahead_of_a_slow_one) {
  WorkerPool pool(4);
  std::promise<void> fast_done;
  std::shared_future<void> fast_done_f = fast_done.get_future().share();
  std::atomic<bool> ahead{false};
  OrderedStreams streams(pool);
  streams.add([&](size_t k) {
    // Bounded wait: an implementation in lock step fails instead of hanging.
    if (k == 0) ahead = fast_done_f.wait_for(10s) == std::future_status::ready;
    return true;
  });
  streams.add([&](size_t k) {
    if (k == 3) fast_done.set_value();
    return true;
  });
  streams.publish(4);
  streams.wait_consumed(4);
  EXPECT_TRUE(ahead);
}

// A step that returns false stops its stream; the others take every item.
TEST(OrderedStreams, a_stream_whose_step_fails_takes_no_more_items) {
  WorkerPool pool(2);
  std::vector<size_t> stopped, others;
  OrderedStreams streams(pool);
  streams.add([&](size_t k) {
    stopped.push_back(k);
    return k < 2;
  });
  streams.add([&](size_t k) {
    others.push_back(k);
    return true;
  });
  streams.publish(6);
  streams.wait_consumed(6);
  EXPECT_EQ(stopped, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(others, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

// A step that throws stops its stream, and the exception reaches the
// waiting thread once; the other streams take every item. The wait runs
// on a thread of its own, bounded: a stream left hanging by the exception
// fails the test (its objects are then left alive for the stuck thread).
TEST(OrderedStreams, a_throwing_step_rethrows_on_the_waiting_thread) {
  auto* pool = new WorkerPool(2);
  auto* streams = new OrderedStreams(*pool);
  auto* after = new std::vector<size_t>;
  streams->add([](size_t k) -> bool {
    if (k == 1) throw std::runtime_error("step failed");
    return true;
  });
  streams->add([after](size_t k) {
    after->push_back(k);
    return true;
  });
  streams->publish(3);
  auto outcome = std::make_shared<std::promise<int>>();  // 1: rethrown, 2: returned
  std::future<int> got = outcome->get_future();
  std::thread([streams, outcome] {
    int r = 2;
    try {
      streams->wait_consumed(3);
    } catch (const std::runtime_error&) {
      r = 1;
    }
    outcome->set_value(r);
  }).detach();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "the wait never returned";
  EXPECT_EQ(got.get(), 1);
  streams->wait_consumed(3);  // reported once
  EXPECT_EQ(*after, (std::vector<size_t>{0, 1, 2}));
  delete streams;
  delete after;
  delete pool;
}

// With the pool's only worker busy elsewhere, the waiting thread runs the
// streams itself instead of waiting for the worker.
TEST(OrderedStreams, the_waiting_thread_runs_streams_no_worker_has_started) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> worker_busy{true};
  std::promise<void> worker_started;
  auto blocker = pool.submit([&] {
    worker_started.set_value();
    released.wait_for(10s);  // bounded: a waiting implementation fails instead of hanging
    worker_busy = false;
  });
  worker_started.get_future().wait();
  std::vector<size_t> seen;
  {
    OrderedStreams streams(pool);
    streams.add([&](size_t k) {
      seen.push_back(k);
      return true;
    });
    streams.publish(5);
    streams.wait_consumed(5);
    EXPECT_TRUE(worker_busy);
  }
  release.set_value();
  blocker.get();
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
