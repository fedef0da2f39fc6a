// BoundedChannel: a blocking single-producer, single-consumer queue of at
// most `capacity` messages, split into a Sender and a Receiver. It carries
// work from a feeding thread to a builder thread while bounding what waits
// in memory. Dropping (or close()-ing) either end is the signal:
//   - a dropped Sender lets the Receiver drain what is queued and then see
//     the end of the stream;
//   - a dropped Receiver makes every later send fail at once (and wakes a
//     send that waits for room), so a feeder stops when its consumer has.
// Both ends are move-only; each may be used by one thread at a time, and
// the two ends by different threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin {

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;        // guarded by mutex
  bool sender_open = true;    // guarded by mutex
  bool receiver_open = true;  // guarded by mutex
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // Queues `value`, waiting while the channel is full. False (and `value`
  // dropped) when the receiver is gone or this end was closed.
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(
        lock, [&] { return !core_->receiver_open || core_->queue.size() < core_->capacity; });
    if (!core_->receiver_open) return false;
    core_->queue.push_back(std::move(value));
    core_->changed.notify_all();
    return true;
  }

  // Ends the stream; idempotent.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_open = false;
    }
    core_->changed.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next message, waiting while the channel is empty and the sender
  // open; nullopt once the sender is gone and the queue drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(lock, [&] { return !core_->queue.empty() || !core_->sender_open; });
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->changed.notify_all();
    return value;
  }

  // Refuses further sends and drops what is queued; idempotent.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_open = false;
      dropped.swap(core_->queue);
    }
    core_->changed.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel holding at most `capacity` (at least 1) queued messages.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace tavrin
