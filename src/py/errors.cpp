/*
 * Turns failures into Python errors. Code away from the interpreter lock hands back a
 * PyErrorValue, just a type pointer and a text, and raise() or instance() makes the Python objects
 * once the lock is held. Both decode through error_text, so odd bytes cannot stop the error
 * itself. C++ exceptions take another path, from the catch block of guarded to
 * set_error_from_current_exception.
 */
#include "py/errors.h"

#include <exception>
#include <stdexcept>

#include "core/text_format.h"

namespace tavrin::py {

bool type_name_of(PyObject* o, std::string& out) {
  PyRef name =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "type __name__ is not a str");
    return false;
  }
  return utf8_of(name.get(), out);
}

bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return false;
  // The UTF-8 buffer belongs to the str, so it is copied out here; the explicit length keeps
  // embedded NUL bytes.
  out.assign(p, static_cast<size_t>(n));
  return true;
}

namespace {

// An error's text as a str. The text may quote bytes of outside input (a
// Parquet column name, say) that are not UTF-8: they show as escapes, so the
// error itself is still raised.
PyRef error_text(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

}  // namespace

void set_error(PyObject* type, std::string_view text) {
  PyRef msg = error_text(text);
  // If the message cannot be made, the error from that failure stays set instead.
  if (msg) PyErr_SetObject(type, msg.get());
}

PyObject* PyErrorValue::raise() const {
  set_error(type, text);
  return nullptr;
}

PyRef PyErrorValue::instance() const {
  PyRef msg = error_text(text);
  if (!msg) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr));
}

PyErrorValue storage_error_value(const StorageError& e) {
  std::string text(kStorageErrorPrefix);
  text += e.to_string();
  return {PyExc_RuntimeError, std::move(text)};
}

PyErrorValue value_error(std::string text) { return {PyExc_ValueError, std::move(text)}; }
PyErrorValue runtime_error(std::string text) { return {PyExc_RuntimeError, std::move(text)}; }

StorageError not_built_yet(std::string_view what) {
  return StorageError::precondition(fill(kNotBuiltYet, {what}));
}

void set_error_from_current_exception() {
  try {
    // Rethrows the exception being handled, so this must be called from a catch block; elsewhere a
    // bare throw ends the process.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace tavrin::py
