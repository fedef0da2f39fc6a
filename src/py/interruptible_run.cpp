#include "py/interruptible_run.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace tavrin::py {
namespace {

// True on the interpreter's main thread, the one that runs signal handlers.
bool on_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) {
    PyErr_Clear();
    return false;
  }
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (!ident) {
    PyErr_Clear();
    return false;
  }
  const unsigned long main_id = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return main_id == PyThread_get_thread_ident();
}

}  // namespace

std::thread start_thread_without_signals(std::function<void()> fn) {
  sigset_t all, previous;
  sigfillset(&all);
  // Faults stay deliverable to the thread that causes them.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

bool wait_interruptibly(const std::function<void()>& work, std::atomic<bool>& cancelled) {
  if (!on_main_thread()) {
    work();
    return true;
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  std::thread worker = start_thread_without_signals([&] {
    work();
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  bool interrupted = false;
  {
    std::unique_lock lock(mutex);
    while (!done) {
      if (ended.wait_for(lock, kSignalPoll, [&] { return done; })) break;
      if (interrupted) continue;
      lock.unlock();
      // Runs the Python handlers of the signals that arrived meanwhile.
      if (PyErr_CheckSignals() < 0) {
        interrupted = true;
        cancelled.store(true);
      }
      lock.lock();
    }
  }
  worker.join();
  return !interrupted;
}

}  // namespace tavrin::py
