// The client mutex: a mutex whose waiters are served in arrival order.
//
// Lock order: a synchronous method keeps the interpreter lock while it waits
// for the client mutex, so a thread that holds the client mutex without the
// interpreter lock must never wait for the interpreter lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrin::py {

// The client mutex: waiters are served in arrival order.
class FairMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  // The holder and the waiters (for tests).
  uint64_t queued() {
    std::lock_guard l(m_);
    return next_ - serving_;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // guarded by m_
  uint64_t serving_ = 0;  // guarded by m_
};

}  // namespace tavrin::py
