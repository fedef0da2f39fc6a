/*
 * Tests a weight-bounded LRU cache through its public calls: admission, eviction order, listener
 * notifications, and fetches shared between threads. Many of the tests take their options from
 * by_length, under which an entry weighs its key length plus its value length, so expected usage
 * can be worked out from the literals. Where an event vector is passed in, the listener appends to
 * it and the test then checks which entries left, in what order and why. The threaded tests sleep
 * inside the fetch to keep it in flight while other callers arrive.
 */
#include "core/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Cache = WeightedLruCache<std::string, std::string, std::string>;

struct Event {
  LeaveReason reason;
  std::string key;
};

// Builds options for a single shard, so the whole capacity shares one recency order and evictions
// are predictable. The listener keeps the raw `events` pointer, so the vector must outlive the
// cache; the callers declare it first. It is appended to without a lock, which suits tests that
// use the cache from one thread.
Cache::Options by_length(uint64_t capacity, std::vector<Event>* events = nullptr) {
  Cache::Options o;
  o.shard_capacities = {capacity};
  o.weigher = [](const std::string& k, const std::string& v) { return k.size() + v.size(); };
  if (events) {
    o.listener = [events](LeaveReason r, const std::string& k, const std::string&) {
      events->push_back({r, k});
    };
  }
  return o;
}

TEST(WeightedLru, entry_of_exactly_capacity_fits_one_more_byte_does_not) {
  Cache c(by_length(10));
  EXPECT_TRUE(c.insert("k", "123456789"));  // 10
  EXPECT_EQ(c.usage(), 10u);
  EXPECT_FALSE(c.insert("k2", "123456789"));  // 11
  EXPECT_TRUE(c.contains("k"));               // a refused insert evicts nothing
  // The new value weighs 1 + 10 = 11 by itself, so it is refused even though the old entry would
  // have made room.
  EXPECT_FALSE(c.insert("k", "1234567890"));  // refused replacement keeps the old value
  EXPECT_EQ(*c.get("k"), "123456789");
}

TEST(WeightedLru, evicts_least_recently_used_until_the_new_entry_fits) {
  std::vector<Event> ev;
  Cache c(by_length(12, &ev));
  c.insert("a", "111");      // 4
  c.insert("b", "222");      // 4
  c.insert("c", "333");      // 4
  ASSERT_TRUE(c.get("a"));   // a is now newest; b is oldest
  // Usage is 12 before this insert. Dropping b leaves 8, and 8 + 8 = 16 is still too much;
  // dropping c as well leaves 4, and 4 + 8 = 12 fits exactly.
  c.insert("d", "4444444");  // 8: evicts b and c
  EXPECT_TRUE(c.contains("a"));
  EXPECT_FALSE(c.contains("b"));
  EXPECT_FALSE(c.contains("c"));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].key, "b");
  EXPECT_EQ(ev[0].reason, LeaveReason::Evicted);
  EXPECT_EQ(ev[1].key, "c");
  EXPECT_EQ(c.usage(), 12u);
}

TEST(WeightedLru, a_scan_does_not_flush_entries_read_again) {
  Cache::Options o;
  o.shard_capacities = {10};  // weight 1 each: ten entries, nine in the high pool
  Cache c(std::move(o));
  for (const char* k : {"a", "b", "c", "d", "e"}) c.insert(k, "v");
  // This second touch is what sets the five apart. The scan entries are inserted but not read, so
  // they push each other out instead of a to e.
  for (const char* k : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(c.get(k));
  for (int i = 0; i < 50; ++i) c.insert("scan" + std::to_string(i), "v");
  for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(c.contains(k)) << k;
  // With a to e kept, a full cache of ten has room for five scan entries.
  EXPECT_EQ(c.size(), 10u);
  // The high pool holds at most nine: a tenth promoted entry demotes the oldest.
  for (int i = 40; i < 50; ++i) c.get("scan" + std::to_string(i));
  // The cache is full, so a new entry of weight 1 must push one out; usage stays at 10 even after
  // the pools were rebalanced.
  c.insert("new", "v");
  EXPECT_EQ(c.usage(), 10u);
}

TEST(WeightedLru, listener_learns_replacement_removal_and_clear) {
  std::vector<Event> ev;
  Cache c(by_length(100, &ev));
  c.insert("a", "1");
  c.insert("a", "2");
  c.insert("b", "3");
  EXPECT_TRUE(c.remove("b"));
  EXPECT_FALSE(c.remove("b"));
  c.clear();
  // One event each for the replaced "1", the removed b, and the a that clear finds still cached.
  // The second remove of b finds nothing and reports nothing.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].reason, LeaveReason::Replaced);
  EXPECT_EQ(ev[1].reason, LeaveReason::Removed);
  EXPECT_EQ(ev[2].reason, LeaveReason::Cleared);
  EXPECT_EQ(c.usage(), 0u);
}

TEST(WeightedLru, listener_may_call_back_into_the_cache) {
  // Runs after the shard lock is released: re-entering would deadlock otherwise.
  Cache* self = nullptr;
  int seen = 0;
  // Each entry below weighs 2, so two fill the cache and the third insert evicts a, the one
  // departure the test counts.
  Cache::Options o = by_length(4);
  o.listener = [&](LeaveReason, const std::string&, const std::string&) {
    ++seen;
    EXPECT_FALSE(self->contains("zz"));
    self->get("b");
  };
  Cache c(std::move(o));
  // The options are moved into the cache before its address is known, so the listener captures
  // `self` by reference and it is set here, ahead of the first insert.
  self = &c;
  c.insert("a", "1");
  c.insert("b", "1");
  c.insert("c", "1");
  EXPECT_EQ(seen, 1);
}

TEST(WeightedLru, filter_refuses_and_split_capacity_spreads_the_remainder) {
  Cache::Options o = by_length(100);
  o.filter = [](const std::string& k, const std::string&, uint64_t) { return k != "no"; };
  Cache c(std::move(o));
  EXPECT_FALSE(c.insert("no", "x"));
  EXPECT_TRUE(c.insert("yes", "x"));
  // 10 / 3 gives 3 with remainder 1, which goes to the first shard. 7 / 8 gives 0 with remainder
  // 7, so seven shards get 1 and the last gets 0.
  EXPECT_EQ(Cache::split_capacity(10, 3), (std::vector<uint64_t>{4, 3, 3}));
  EXPECT_EQ(Cache::split_capacity(7, 8), (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(WeightedLru, concurrent_misses_share_one_fetch) {
  Cache c(by_length(1 << 20));
  std::atomic<int> fetches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, from_memory{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto r =
          c.get_or_fetch("page", [&]() -> Result<std::pair<std::string, ValueSource>, std::string> {
            ++fetches;
            // Holds the fetch open so that the other threads, released together by `go`, miss
            // while it is in flight.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return std::pair<std::string, ValueSource>("bytes", ValueSource::Fetch);
          });
      if (r && r->first == "bytes") ++ok;
      if (r && r->second == ValueSource::Memory) ++from_memory;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Holds for late threads too: one that arrives after the fetch has ended finds the value in
  // memory.
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(ok.load(), 64);
  auto again =
      c.get_or_fetch("page", []() -> Result<std::pair<std::string, ValueSource>, std::string> {
        ADD_FAILURE() << "cached key fetched again";
        return std::unexpected(std::string("x"));
      });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, ValueSource::Memory);
}

TEST(WeightedLru, a_failed_fetch_is_shared_and_not_cached) {
  Cache c(by_length(1 << 20));
  std::atomic<int> fetches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r =
          c.get_or_fetch("k", [&]() -> Result<std::pair<std::string, ValueSource>, std::string> {
            ++fetches;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return std::unexpected(std::string("boom"));
          });
      // The kind is tested first because the error pointer is dereferenced next, and the fetch's
      // own error belongs to the External kind.
      if (!r && r.error().kind == FetchFailure<std::string>::Kind::External &&
          *r.error().error == "boom") {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 16);
  // Not exactly 1: there is no start gate, and a failure is not cached, so a thread that starts
  // after one flight has ended begins another.
  EXPECT_LT(fetches.load(), 16);
  EXPECT_FALSE(c.contains("k"));
}

TEST(WeightedLru, waiters_of_a_fetch_that_unwinds_see_a_closed_channel) {
  Cache c(by_length(1 << 20));
  std::atomic<bool> leader_in{false};
  std::optional<FetchFailure<std::string>> waiter_failure;
  std::thread leader([&] {
    try {
      (void)c.get_or_fetch("k", [&]() -> Result<std::pair<std::string, ValueSource>, std::string> {
        leader_in = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        throw std::runtime_error("unwound");
      });
    } catch (const std::runtime_error&) {
    }
  });
  while (!leader_in.load()) std::this_thread::yield();
  auto r = c.get_or_fetch("k", []() -> Result<std::pair<std::string, ValueSource>, std::string> {
    return std::pair<std::string, ValueSource>("late", ValueSource::Fetch);
  });
  leader.join();
  // The waiter either joined the doomed flight or came after it ended.
  if (!r)
    EXPECT_EQ(r.error().kind, FetchFailure<std::string>::Kind::ChannelClosed);
  else
    EXPECT_EQ(r->first, "late");
}

TEST(WeightedLru, sharded_cache_keeps_each_shard_within_its_capacity) {
  Cache::Options o = by_length(0);
  // Replaces the zero capacity with eight shards of 100. Entries weigh from 14 ("key0" plus 10) to
  // 16 ("key999" plus 10), so the 1000 inserts far exceed 800 and shards must evict.
  o.shard_capacities = Cache::split_capacity(800, 8);
  Cache c(std::move(o));
  for (int i = 0; i < 1000; ++i) c.insert("key" + std::to_string(i), std::string(10, 'v'));
  EXPECT_LE(c.usage(), 800u);
  EXPECT_GT(c.size(), 8u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
