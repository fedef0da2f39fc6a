#include "py/interruptible_run.h"

#include <pthread.h>
#include <signal.h>

namespace tavrin::py {
namespace {

// The flag of the run the chained handler cancels, and the handler it
// hands the signal on to; written only by the run that holds the
// interpreter lock, before and after it runs.
std::atomic<std::atomic<bool>*> g_sigint_target{nullptr};
struct sigaction g_sigint_next;

void on_sigint(int sig, siginfo_t* info, void* context) {
  // Async-signal-safe: a lock-free store and the next handler, itself one.
  if (std::atomic<bool>* flag = g_sigint_target.load()) flag->store(true);
  if (g_sigint_next.sa_flags & SA_SIGINFO) {
    g_sigint_next.sa_sigaction(sig, info, context);
  } else if (g_sigint_next.sa_handler != SIG_IGN && g_sigint_next.sa_handler != SIG_DFL) {
    g_sigint_next.sa_handler(sig);
  }
}

bool handled_by_interpreter(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) || (a.sa_handler != SIG_IGN && a.sa_handler != SIG_DFL);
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

bool run_with_ctrl_c(const std::function<void()>& work, std::atomic<bool>& cancelled) {
  struct sigaction current {};
  // A run inside another (from a handler) leaves the outer one's chain be.
  // Any thread's run is chained: the process's one SIGINT handler serves
  // every thread, and a run holds the interpreter lock throughout, so no
  // other run starts meanwhile.
  if (g_sigint_target.load() != nullptr || sigaction(SIGINT, nullptr, &current) != 0 ||
      !handled_by_interpreter(current)) {
    work();
    return true;
  }
  g_sigint_next = current;
  g_sigint_target.store(&cancelled);
  struct sigaction chained {};
  chained.sa_sigaction = on_sigint;
  chained.sa_flags = SA_SIGINFO | SA_RESTART | (current.sa_flags & SA_ONSTACK);
  sigemptyset(&chained.sa_mask);
  const bool installed = sigaction(SIGINT, &chained, nullptr) == 0;
  work();
  if (installed) sigaction(SIGINT, &current, nullptr);
  g_sigint_target.store(nullptr);
  // The interpreter's handler saw the signal too: on the main thread it
  // runs now (off it, the main thread runs it; this run fails cancelled).
  return !(cancelled.load() && PyErr_CheckSignals() < 0);
}

}  // namespace tavrin::py
