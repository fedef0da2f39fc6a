/*
 * Runs the bounded channel once with a producer thread, to see it block, and once on a single
 * thread, to see it drain. Closing the sender leaves queued items readable, while closing the
 * receiver fails a waiting send and leaves nothing to receive.
 */
#include "core/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, a_sender_runs_at_most_capacity_items_ahead_and_stops_when_the_receiver_goes) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 4; ++i) {
      if (!tx.send(i)) {
        refused = true;
        return;
      }
      ++sent;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Gives a sender that ignored the capacity of 2 time to run on, so a count still at 2 means it
  // is blocked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(rx.receive(), std::optional<int>(0));
  while (sent < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent.load(), 3);
  rx.close();  // wakes the blocked fourth send
  producer.join();
  EXPECT_TRUE(refused.load());
  // Items 1 and 2 were accepted but never received; after close they are no longer handed out.
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(BoundedChannel, the_receiver_drains_what_a_closed_sender_sent) {
  auto [tx, rx] = make_bounded_channel<std::string>(2);
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  tx.close();
  EXPECT_FALSE(tx.send("c"));
  EXPECT_EQ(rx.receive(), std::optional<std::string>("a"));
  EXPECT_EQ(rx.receive(), std::optional<std::string>("b"));
  EXPECT_EQ(rx.receive(), std::nullopt);
}

}  // namespace
}  // namespace tavrin
