// How failures reach Python: the fixed exception type and text of each error
// of the system, and the guard that keeps C++ exceptions (memory
// exhaustion above all) from crossing into the interpreter.
#pragma once

#include <cxxabi.h>

#include <new>
#include <string>
#include <string_view>

#include "py/py_ref.h"
#include "storage/storage_error.h"

namespace tavrin::py {

// Raised as RuntimeError: the storage error's own text after this prefix.
inline constexpr std::string_view kStorageErrorPrefix = "tavrin storage error: ";
// The text of a storage capability whose subsystem has not landed yet.
inline constexpr std::string_view kNotBuiltYet = "{} is not built yet";

// Raised as RuntimeError by a coroutine method called once the interpreter
// has begun to exit (its workers are being stopped).
inline constexpr std::string_view kBridgeClosed =
    "no coroutine task can start: the interpreter is exiting";

// Raised as ValueError by a staging method given an empty label: the
// argument's name.
inline constexpr std::string_view kEmptyLabel = "argument '{}': label must not be empty";

// Sets a Python error of `type` whose text is `text` in full: a NUL byte
// (from a caller's text, a UUID argument say) is kept rather than ending the
// text, and bytes that are not UTF-8 show as backslash escapes.
void set_error(PyObject* type, std::string_view text);

// A Python exception waiting to be raised: type and text. Bodies return it
// so that no Python object is made away from the interpreter lock.
struct PyErrorValue {
  PyObject* type = nullptr;  // a built-in exception type (immortal)
  std::string text;          // UTF-8; other bytes are raised as backslash escapes

  // Sets it as the current Python error; returns null for convenience.
  PyObject* raise() const;
  // A new exception instance (the interpreter lock must be held).
  PyRef instance() const;
};

PyErrorValue storage_error_value(const StorageError& e);
PyErrorValue value_error(std::string text);
PyErrorValue runtime_error(std::string text);
// The storage error of a capability that is not built yet.
StorageError not_built_yet(std::string_view what);

// Sets a Python error for the C++ exception in flight: MemoryError for
// std::bad_alloc, RuntimeError with the exception's text otherwise.
void set_error_from_current_exception();

// Runs `f` (returning a PyObject* or -1-style int), turning any C++
// exception into a Python error instead of unwinding through the
// interpreter. The one exception let through is the unwinding of a thread
// that the exiting interpreter ends (pthread_exit) where it waits for the
// interpreter lock: swallowing that aborts the process.
template <class R, class F>
R guarded(R on_error, F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return on_error;
  }
}

}  // namespace tavrin::py
