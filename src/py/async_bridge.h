// The coroutine bridge: a coroutine method's body runs on a worker thread
// and its result reaches an asyncio future on the caller's loop through
// loop.call_soon_threadsafe. The worker holds no interpreter lock while the
// body runs and takes it only after the body has released the client mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "py/errors.h"
#include "py/py_ref.h"

namespace tavrin::py {

// What a body hands back: the Python result, built with the interpreter
// lock held, or the error to set on the future.
using BuildResult = std::function<Result<PyRef, PyErrorValue>()>;
// The body: runs without the interpreter lock; `cancelled` turns true when
// the future was cancelled. Returns how to build its Python result.
using BridgeBody = std::function<BuildResult(const std::atomic<bool>& cancelled)>;

// Captures the running loop (the RuntimeError of get_running_loop without
// one, nothing started), creates the future, starts the body on a worker
// thread and returns the future. Once exit has begun to settle the workers,
// nothing is started: RuntimeError kBridgeClosed.
PyObject* spawn_on_bridge(BridgeBody body);

// For the interpreter's exit, called with the interpreter lock held: tells
// every body still running to stop at its next step (as a cancelled future
// does) and waits, with the lock let go so that they can deliver, until
// each worker has ended; no worker starts from then on. A worker left
// running would go on using the process's statics (the allocators among
// them) while exit destroys them.
void settle_bridge_at_exit();

}  // namespace tavrin::py
