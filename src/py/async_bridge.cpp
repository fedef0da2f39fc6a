#include "py/async_bridge.h"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "py/client.h"
#include "py/interruptible_run.h"

namespace tavrin::py {
namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The workers not yet ended, with the flags of their bodies.
struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<uint64_t, CancelFlag> flags;  // guarded by mutex
  uint64_t next = 0;                     // guarded by mutex
  // Set when exit begins to settle the workers: from then on none is
  // started, or a loop that keeps starting them would hold exit up for
  // ever, and one started after the wait would run past the exit.
  bool closed = false;  // guarded by mutex
};

// Never destroyed: a worker may end after exit has destroyed the statics.
// A child of fork() has none of the workers (threads do not survive it), so
// the list is held across fork() and emptied in the child: its exit must
// not wait for them.
LiveWorkers& live_workers() {
  static LiveWorkers* live = [] {
    auto* made = new LiveWorkers();
    pthread_atfork([] { live_workers().mutex.lock(); }, [] { live_workers().mutex.unlock(); },
                   [] {
                     live_workers().flags.clear();
                     live_workers().mutex.unlock();
                   });
    return made;
  }();
  return *live;
}

// The worker's number, or nothing once exit has closed the list.
std::optional<uint64_t> enlist_worker(const CancelFlag& flag) {
  LiveWorkers& live = live_workers();
  std::lock_guard lock(live.mutex);
  if (live.closed) return std::nullopt;
  live.flags.emplace(live.next, flag);
  return live.next++;
}

// Strikes the worker off when its thread ends, however it ends.
struct WorkerListing {
  uint64_t id;
  ~WorkerListing() {
    LiveWorkers& live = live_workers();
    std::lock_guard lock(live.mutex);
    live.flags.erase(id);
    live.ended.notify_all();
  }
};

constexpr const char* kFlagCapsule = "tavrin.cancel_flag";

void free_flag(PyObject* capsule) {
  delete static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kFlagCapsule));
}

// Done-callback of the future: a cancelled future tells the body to stop
// at its next step boundary.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kFlagCapsule));
  if (!flag) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes) (*flag)->store(true);
  Py_RETURN_NONE;
}

// Runs on the loop's thread: (future, value, is_error). Skips a future
// that was cancelled meanwhile.
PyObject* deliver(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *value = nullptr;
  int is_error = 0;
  if (!PyArg_ParseTuple(args, "OOp", &future, &value, &is_error)) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes) Py_RETURN_NONE;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;
  PyRef r = PyRef::steal(
      PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kOnDoneDef = {"_tavrin_on_done", on_done, METH_O, nullptr};
PyMethodDef kDeliverDef = {"_tavrin_deliver", deliver, METH_VARARGS, nullptr};

// What the worker needs of Python; released with the interpreter lock held.
struct Delivery {
  PyRef loop;
  PyRef future;
  PyRef context;
};

// A C++ exception must not leave a worker thread (it would end the process).
BuildResult run_body(BridgeBody& body, const std::atomic<bool>& cancelled) noexcept {
  try {
    return body(cancelled);
  } catch (const std::bad_alloc&) {
    return [] {
      return Result<PyRef, PyErrorValue>(
          std::unexpected(PyErrorValue{PyExc_MemoryError, "out of memory"}));
    };
  } catch (const std::exception& e) {
    std::string text = e.what();
    return [text] { return Result<PyRef, PyErrorValue>(std::unexpected(runtime_error(text))); };
  } catch (...) {
    return [] {
      return Result<PyRef, PyErrorValue>(std::unexpected(runtime_error("unknown C++ exception")));
    };
  }
}

void run_worker(BridgeBody body_arg, CancelFlag flag, Delivery* delivery, uint64_t id) {
  WorkerListing listing{id};
  // Owned here so that what the body holds (its client among it) goes
  // before the worker is struck off.
  BridgeBody body = std::move(body_arg);
  BuildResult build = run_body(body, *flag);
  GilScope gil;
  {
    std::unique_ptr<Delivery> owned(delivery);
    if (flag->load()) return;
    PyRef value;
    bool is_error = false;
    Result<PyRef, PyErrorValue> built = PyRef();
    try {
      built = build();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_error_from_current_exception();
    }
    if (built) {
      value = std::move(*built);
    }
    if (!built || !value) {
      is_error = true;
      if (!built) {
        value = built.error().instance();
      } else {
        PyObject *type = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &v, &tb);
        PyErr_NormalizeException(&type, &v, &tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        value = PyRef::steal(v);
      }
      if (!value) {
        PyErr_Clear();
        return;
      }
    }
    PyRef callback = PyRef::steal(PyCFunction_NewEx(&kDeliverDef, nullptr, nullptr));
    PyRef schedule =
        PyRef::steal(PyObject_GetAttrString(owned->loop.get(), "call_soon_threadsafe"));
    PyRef args = PyRef::steal(Py_BuildValue("(OOOO)", callback.get(), owned->future.get(),
                                            value.get(), is_error ? Py_True : Py_False));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!callback || !schedule || !args || !kwargs ||
        PyDict_SetItemString(kwargs.get(), "context", owned->context.get()) < 0) {
      PyErr_WriteUnraisable(owned->future.get());
      return;
    }
    // A closed loop refuses the call; nobody is left to deliver to.
    PyRef r = PyRef::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!r) PyErr_Clear();
  }
}

}  // namespace

PyObject* spawn_on_bridge(BridgeBody body) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto flag = std::make_shared<std::atomic<bool>>(false);
  PyRef capsule = PyRef::steal(PyCapsule_New(new CancelFlag(flag), kFlagCapsule, free_flag));
  if (!capsule) return nullptr;
  PyRef done_cb = PyRef::steal(PyCFunction_NewEx(&kOnDoneDef, capsule.get(), nullptr));
  if (!done_cb) return nullptr;
  PyRef added =
      PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done_cb.get()));
  if (!added) return nullptr;

  const std::optional<uint64_t> id = enlist_worker(flag);
  if (!id) return runtime_error(std::string(kBridgeClosed)).raise();
  auto* delivery = new Delivery{std::move(loop), PyRef::borrow(future.get()), std::move(context)};
  try {
    // Signals go to the loop's thread, not to the workers' system calls.
    start_thread_without_signals([body = std::move(body), flag = std::move(flag), delivery,
                                  id = *id]() mutable {
      run_worker(std::move(body), std::move(flag), delivery, id);
    }).detach();
  } catch (...) {
    WorkerListing unlisted{*id};
    delete delivery;
    throw;
  }
  return future.release();
}

void settle_bridge_at_exit() {
  LiveWorkers& live = live_workers();
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock lock(live.mutex);
    live.closed = true;
    for (auto& [id, flag] : live.flags) flag->store(true);
    live.ended.wait(lock, [&] { return live.flags.empty(); });
  }
  PyEval_RestoreThread(saved);
}

PyObject* client_acompact(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::shared_ptr<ClientState> state = client_core(self).state;
    return spawn_on_bridge([state](const std::atomic<bool>& cancelled) -> BuildResult {
      auto figures = run_compaction_pass(*state, &cancelled);
      // Both locks are released here: only now may Python be touched.
      return [figures = std::move(figures)]() -> Result<PyRef, PyErrorValue> {
        if (!figures) return std::unexpected(storage_error_value(figures.error()));
        return compaction_report_to_python(*figures);
      };
    });
  });
}

}  // namespace tavrin::py
