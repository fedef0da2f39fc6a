// Synchronous calls that Ctrl-C can stop. While the work runs on the
// calling thread (which keeps the interpreter lock, as every synchronous
// call does), a SIGINT handler is chained in front of the interpreter's
// own: it sets the work's cancellation flag at once and hands the signal
// on. Once the work has returned (a cancelled run stops at its next check),
// the interpreter's handlers run: on the main thread Ctrl-C's
// KeyboardInterrupt is what the call raises; on any other thread the call
// returns the cancelled run's error, and the main thread, which could not
// run its handler while this thread held the interpreter lock, raises
// KeyboardInterrupt as soon as it gets the lock. While SIGINT is ignored or
// left to its default action the work runs unchanged.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "py/py_ref.h"

namespace tavrin::py {

// Starts `fn` on a new thread that blocks every asynchronous signal, so that
// signals never break the work's system calls there.
std::thread start_thread_without_signals(std::function<void()> fn);

// Runs `body(cancelled)` as above, for a body that never touches Python.
// Returns the body's result, or nullopt with the signal handler's Python
// error set. An exception thrown by the body is thrown again here.
template <class R>
std::optional<R> run_interruptible(const std::function<R(const std::atomic<bool>*)>& body);

// The shared half: runs `work` (which must not throw) with the chained
// handler setting `cancelled`. False with the Python handler's error set.
bool run_with_ctrl_c(const std::function<void()>& work, std::atomic<bool>& cancelled);

template <class R>
std::optional<R> run_interruptible(const std::function<R(const std::atomic<bool>*)>& body) {
  std::atomic<bool> cancelled{false};
  std::optional<R> result;
  std::exception_ptr thrown;
  const bool completed = run_with_ctrl_c(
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
