// A bounded single-producer, single-consumer channel between two threads:
// the sender blocks while `capacity` items wait, the receiver blocks while
// none does. Either end going away is seen by the other: a receiver that
// closes (or is dropped) makes every pending and later send fail, so the
// producer stops; a sender that closes (or is dropped) lets the receiver
// drain what was sent and then see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin {

namespace channel_detail {
template <class T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;        // guarded by mutex
  bool sender_open = true;    // guarded by mutex
  bool receiver_open = true;  // guarded by mutex
  const size_t capacity;
};
}  // namespace channel_detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // Waits for room, then queues `item`. False (the item is dropped) when the
  // receiver is gone or this end was closed.
  bool send(T item) {
    if (!s_) return false;
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->receiver_open || s_->items.size() < s_->capacity; });
    if (!s_->receiver_open || !s_->sender_open) return false;
    s_->items.push_back(std::move(item));
    s_->changed.notify_all();
    return true;
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_open = false;
    }
    s_->changed.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item, waiting for one; none once the sender is gone and every
  // sent item was taken, or after close().
  std::optional<T> receive() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->items.empty() || !s_->sender_open; });
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->changed.notify_all();
    return item;
  }

  // Drops what waits and fails every later send.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_open = false;
      dropped.swap(s_->items);
    }
    s_->changed.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(size_t capacity) {
  auto s = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace tavrin
