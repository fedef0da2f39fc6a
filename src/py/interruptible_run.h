// Synchronous calls that Ctrl-C can stop: the work runs on a helper thread
// while the calling thread, which keeps the interpreter lock (synchronous
// calls hold it for their whole run), waits for it and looks for signals
// every kSignalPoll. When a signal handler raises (Ctrl-C's
// KeyboardInterrupt), the work's cancellation flag is set, the call waits
// until the work has returned, and the handler's exception is what the call
// raises. Only the main thread runs signal handlers: elsewhere the work runs
// in place.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "py/py_ref.h"

namespace tavrin::py {

inline constexpr std::chrono::milliseconds kSignalPoll{50};

// Starts `fn` on a new thread that blocks every asynchronous signal, so that
// they reach the thread that waits on the interpreter's behalf and never
// break the work's system calls.
std::thread start_thread_without_signals(std::function<void()> fn);

// Runs `body(cancelled)` as above, for a body that never touches Python.
// Returns the body's result, or nullopt with the signal handler's Python
// error set. An exception thrown by the body is thrown again here.
template <class R>
std::optional<R> run_interruptible(const std::function<R(const std::atomic<bool>*)>& body);

// The waiting half, shared by every result type: runs `work` (which must
// not throw) on a helper thread on the main thread, in place elsewhere, and
// sets `cancelled` when a signal handler raises. False with the handler's
// error set.
bool wait_interruptibly(const std::function<void()>& work, std::atomic<bool>& cancelled);

template <class R>
std::optional<R> run_interruptible(const std::function<R(const std::atomic<bool>*)>& body) {
  std::atomic<bool> cancelled{false};
  std::optional<R> result;
  std::exception_ptr thrown;
  const bool completed = wait_interruptibly(
      [&] {
        try {
          result.emplace(body(&cancelled));
        } catch (...) {
          thrown = std::current_exception();
        }
      },
      cancelled);
  if (!completed) return std::nullopt;
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace tavrin::py
