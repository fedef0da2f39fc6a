// Small RAII helpers over CPython's limited API: an owned reference and a
// scope that holds the interpreter lock from a thread that may not have it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::py {

// Set once the interpreter has begun to exit (the module's atexit hook).
// From then on a thread may be ended where it waits for the interpreter
// lock (a daemon thread, or one inside a call that let the lock go), and
// the unwinding runs the destructors of its frames without the lock, while
// the interpreter tears its objects down: references are then left to the
// exiting process instead of being released.
inline std::atomic<bool> g_interpreter_exiting{false};

// One strong reference, released on destruction.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed: a failed call).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(o_);
      o_ = std::exchange(o.o_, nullptr);
    }
    return *this;
  }
  ~PyRef() {
    if (o_ != nullptr && !g_interpreter_exiting.load(std::memory_order_relaxed)) Py_DECREF(o_);
  }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Holds the interpreter lock for its scope (from any thread).
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;
  ~GilScope() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

inline PyRef py_str(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The __name__ of an object's type; empty with a Python error set on failure.
bool type_name_of(PyObject* o, std::string& out);

// UTF-8 text of a str; false with the interpreter's error (for example a
// UnicodeEncodeError for lone surrogates) set.
bool utf8_of(PyObject* str, std::string& out);

}  // namespace tavrin::py
