/*
 * Checks how a workspace pool rounds, grants, queues and refuses reservations of query memory. A
 * request becomes 4096-byte permits; it fails at once when larger than the pool's capacity, and
 * otherwise waits until enough permits are free or its query context ends the wait. The lease
 * gives its permits back when it is released or destroyed, which is why some leases sit in inner
 * scopes. The threaded tests watch the pool's count of waiters to know that a request is queued
 * before they take the next step, so arrival order does not depend on thread scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/cancel.h"
#include "storage/search/workspace/workspace_pool.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

// Waits until `pool` has `n` queued requests.
void wait_for_queue(const SearchWorkspacePool& pool, size_t n) {
  while (pool.waiting() < n) std::this_thread::sleep_for(1ms);
}

TEST(SearchWorkspacePool, capacity_bounds_and_rounding) {
  SearchWorkspacePool pool(kWorkspaceDefaultBytes);
  EXPECT_EQ(pool.capacity(), 268435456u);
  {
    auto all = pool.acquire("test op", 268435456);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->permits(), 65536u);
  }
  auto over = pool.acquire("exact full-text fallback", 268435457);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
  EXPECT_EQ(over.error().to_string(),
            "exact full-text fallback requires 268435457 bytes of query workspace, but "
            "TAVRIN_SEARCH_WORKSPACE_MAX_BYTES provides 268435456 bytes");
  // The error carries the byte count as asked. Rounding this value up to a page would overflow 64
  // bits, so the refusal has to come out with the count intact.
  EXPECT_EQ(pool.acquire("x", UINT64_MAX).error().first(), UINT64_MAX);
  {
    auto one = pool.acquire("x", 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->bytes(), 4096u);
    EXPECT_EQ(one->permits(), 1u);
    EXPECT_EQ(pool.stats().reserved_bytes, 4096u);
  }
  EXPECT_EQ(pool.stats().reserved_bytes, 0u);
  // A zero-byte request takes no permits but still counts as a grant: with the whole-pool and
  // one-byte leases that makes 3 grants, against 2 rejections.
  auto zero = pool.acquire("x", 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->permits(), 0u);
  const SearchWorkspaceStats s = pool.stats();
  EXPECT_EQ(s.grants, 3u);
  EXPECT_EQ(s.rejections, 2u);
  EXPECT_EQ(s.high_water_bytes, 268435456u);

  // Capacity rounds down to whole pages, so 4095 bytes leave nothing to lend except empty leases.
  // At the other end permits stop at 2^32 - 1, and 4294967295 * 4096 is 17592186040320.
  SearchWorkspacePool tiny(4095);
  EXPECT_EQ(tiny.capacity(), 0u);
  EXPECT_FALSE(tiny.acquire("x", 1).has_value());
  EXPECT_TRUE(tiny.acquire("x", 0).has_value());
  SearchWorkspacePool huge(UINT64_MAX);
  EXPECT_EQ(huge.capacity(), 17592186040320ull);
}

TEST(SearchWorkspacePool, global_pool_reads_its_setting_once) {
  MapEnv env{{"TAVRIN_SEARCH_WORKSPACE_MAX_BYTES", "+8192x"}};  // unparsable: the default
  SearchWorkspacePool& g = SearchWorkspacePool::global(env);
  EXPECT_EQ(g.capacity(), kWorkspaceDefaultBytes);
  // This setting would parse, but the pool already exists, so the call returns the same object and
  // ignores the new environment.
  MapEnv other{{"TAVRIN_SEARCH_WORKSPACE_MAX_BYTES", "8192"}};
  EXPECT_EQ(&SearchWorkspacePool::global(other), &g);
  EXPECT_EQ(g.capacity(), kWorkspaceDefaultBytes);
}

TEST(SearchWorkspacePool, second_large_request_waits_for_the_first) {
  SearchWorkspacePool pool(256 * kMiB);
  auto first = pool.acquire("a", 200 * kMiB);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto second = pool.acquire("b", 200 * kMiB);
    EXPECT_TRUE(second.has_value());
    got = true;
  });
  wait_for_queue(pool, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  // The wait is counted when the request queues, not when it is granted, so the number is already
  // 1 here and stays 1 after the release.
  EXPECT_EQ(pool.stats().waits, 1u);
  first->release();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.stats().waits, 1u);
}

// A large request at the head holds back a small one behind it, which fits.
TEST(SearchWorkspacePool, waiters_are_served_in_arrival_order) {
  SearchWorkspacePool pool(16 * 4096);
  auto held = pool.acquire("held", 12 * 4096);
  ASSERT_TRUE(held.has_value());
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> threads;
  // Each whole-pool request runs alone, so the grants are strictly ordered.
  const uint64_t sizes[] = {16 * 4096, 4096, 16 * 4096, 4096};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto lease = pool.acquire("w", sizes[i]);
      ASSERT_TRUE(lease.has_value());
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      std::this_thread::sleep_for(5ms);
    });
    // Starting the next thread only after this one is queued fixes the arrival order as 0, 1, 2,
    // 3.
    wait_for_queue(pool, static_cast<size_t>(i + 1));
  }
  // 4 permits are free: the one-permit request behind the head still waits.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(order.empty());
  held->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SearchWorkspacePool, cancelled_or_late_waiter_frees_its_place) {
  SearchWorkspacePool pool(8 * 4096);
  auto held = pool.acquire("held", 6 * 4096);
  ASSERT_TRUE(held.has_value());
  CancelFlag flag = make_cancel_flag();
  StorageResult<SearchWorkspaceLease> head = std::unexpected(StorageError::invariant("unset"));
  std::thread big([&] {
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    head = pool.acquire("big", 8 * 4096);  // at the head, blocks the next
  });
  wait_for_queue(pool, 1);
  std::atomic<bool> small_got{false};
  std::thread small([&] {
    auto lease = pool.acquire("small", 2 * 4096);
    EXPECT_TRUE(lease.has_value());
    small_got = true;
  });
  wait_for_queue(pool, 2);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(small_got.load());
  // `held` keeps 6 of the 8 permits throughout, so `small` can succeed only through `big` leaving
  // the queue: the 2 permits it needs were free all along.
  flag->store(true);
  big.join();
  small.join();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), StorageErrorKind::Cancelled);
  EXPECT_TRUE(small_got.load());
  EXPECT_EQ(pool.waiting(), 0u);

  // A deadline ends the wait with Timeout and reserves nothing.
  QueryContextScope scope(
      QueryContext{nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)});
  auto late = pool.acquire("late", 8 * 4096);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), StorageErrorKind::Timeout);
  EXPECT_EQ(pool.waiting(), 0u);
  EXPECT_EQ(pool.stats().reserved_bytes, 6u * 4096);
}

// Many threads contend; every lease is granted, none is lost, and the
// reserved total never passes the capacity.
TEST(SearchWorkspacePool, no_lost_wakeups_with_128_threads) {
  SearchWorkspacePool pool(64 * 4096);
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> over{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 128; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        // Sizes run from 1 to 40 pages of a 64-page pool, so two large ones cannot overlap. Odd k
        // asks one byte less and still rounds up to the same page count: i = 0, k = 1 asks for
        // 8191 bytes and takes 2 permits.
        const uint64_t bytes = uint64_t((i * 7 + k) % 40 + 1) * 4096 - (k % 2);
        auto lease = pool.acquire("stress", bytes);
        if (!lease.has_value()) return;
        if (pool.stats().reserved_bytes > pool.capacity()) over.fetch_add(1);
        if (k % 17 == 0) std::this_thread::yield();
      }
      done.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 128u);
  EXPECT_EQ(over.load(), 0u);
  const SearchWorkspaceStats s = pool.stats();
  EXPECT_EQ(s.reserved_bytes, 0u);
  EXPECT_EQ(s.grants, 128u * 200);
  EXPECT_LE(s.high_water_bytes, pool.capacity());
  EXPECT_EQ(pool.waiting(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
