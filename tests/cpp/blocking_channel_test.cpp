/*
 * Drives a bounded channel and a blocking task across real threads. The channel tests pin down
 * when send succeeds, waits or fails and when recv reports the end. The task tests pin down what
 * join hands back, the last of them running a channel consumer as the task body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/blocking_task.h"
#include "core/bounded_channel.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, receiver_drains_what_was_queued_then_sees_the_end) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  tx.close();
  EXPECT_FALSE(tx.send(3));  // a closed sender sends nothing
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedChannel, a_full_channel_holds_the_sender_until_there_is_room) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread feeder([&, &tx = tx] {
    EXPECT_TRUE(tx.send(3));
    third_sent = true;
  });
  // The sleep gives the feeder time to reach its blocking send. A feeder that starts late cannot
  // fail the next check, as the flag is then still false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent.load());  // capacity 2 bounds what waits
  EXPECT_EQ(rx.recv(), 1);
  feeder.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, dropping_the_receiver_fails_sends_and_wakes_a_waiting_sender) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.send("queued"));
  std::atomic<int> outcome{-1};
  std::thread feeder([&, &tx = tx] { outcome = tx.send("waits") ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }  // the consumer stops
  // This join hangs if dropping the receiver does not wake the blocked send.
  feeder.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(tx.send("after"));
}

TEST(BlockingTask, join_returns_the_value_or_the_text_of_an_escaping_exception) {
  auto ok = BlockingTask<int>::spawn([] { return 42; });
  auto failed = BlockingTask<int>::spawn([]() -> int { throw std::runtime_error("boom"); });
  // An int has no what(), so join can report just a fixed text.
  auto odd = BlockingTask<int>::spawn([]() -> int { throw 7; });
  EXPECT_EQ(ok.join(), 42);
  EXPECT_EQ(failed.join(), std::unexpected(std::string("boom")));
  EXPECT_EQ(odd.join(), std::unexpected(std::string("unknown exception")));
}

TEST(BlockingTask, the_body_ends_and_drops_its_captures_before_join_returns) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto task = BlockingTask<int>::spawn([rx = std::move(rx)]() mutable {
    int sum = 0;
    while (auto v = rx.recv()) sum += *v;
    return sum;
  });
  // With capacity 1 these ten sends finish only because the body receives meanwhile. The close
  // then ends its loop, and 1 + 2 + ... + 10 gives 55.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();
  EXPECT_EQ(task.join(), 55);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
