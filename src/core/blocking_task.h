// BlockingTask: one long-running body on a thread of its own, for work that
// blocks on a feed from the caller (a builder draining a BoundedChannel).
// The worker pool is no place for it: a pool task may not wait on progress
// that another thread must make (worker_pool.h), and a feeder waiting for
// room in the channel would then wait on a task no worker has started.
//
// join() returns the body's value or, when the body ended abnormally (an
// exception escaped it, or the thread could not be started so the body
// never ran), the display text of that failure. Dropping an unjoined task
// joins it, so the body must end on its own (a closed channel ends a
// builder). Move-only.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin {

template <class R>
class BlockingTask {
 public:
  // Starts `body` (a callable returning R) on a new thread. The callable is
  // moved in; it and what it owns are destroyed on that thread before join
  // returns, or at once when the thread cannot be started.
  template <class F>
  static BlockingTask spawn(F body) {
    BlockingTask task;
    task.outcome_ = std::make_shared<Outcome>();
    try {
      task.thread_ = std::thread([outcome = task.outcome_, fn = std::move(body)]() mutable {
        try {
          outcome->value.emplace(fn());
        } catch (const std::exception& e) {
          outcome->failure = e.what();
        } catch (...) {
          outcome->failure = "unknown exception";
        }
      });
    } catch (const std::system_error& e) {
      task.outcome_->failure = std::string("task was not started: ") + e.what();
    }
    return task;
  }

  BlockingTask() = default;
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&& other) noexcept {
    if (this != &other) {
      wait();
      thread_ = std::move(other.thread_);
      outcome_ = std::move(other.outcome_);
    }
    return *this;
  }
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;
  ~BlockingTask() { wait(); }

  // Waits for the body; its value, or the text of its abnormal end.
  // Precondition: spawned and not yet joined.
  std::expected<R, std::string> join() {
    wait();
    std::shared_ptr<Outcome> outcome = std::move(outcome_);
    if (outcome->value) return std::move(*outcome->value);
    return std::unexpected(outcome->failure);
  }

 private:
  struct Outcome {
    std::optional<R> value;
    std::string failure;
  };
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tavrin
