/*
 * Turns the args tuple and kwargs dict of a Python call into typed C++ values. match_arguments
 * first puts each argument into the slot of its parameter, then the arg_ functions check and
 * convert one slot at a time and name the parameter in their TypeError. The slots are borrowed
 * references, so they hold only while the call's args and kwargs live. The slot of an optional
 * parameter may be null and must be tested before it goes to an arg_ function. A false result
 * comes with a Python error set, so the caller just returns.
 */
#include "py/call_frame.h"

#include "core/text_format.h"
#include "py/convert_from_py.h"
#include "py/errors.h"

namespace tavrin::py {
namespace {

// Two names are joined without a comma, as in 'id' and 'properties'; three become 'a', 'b', and
// 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                     std::vector<PyObject*>& out) {
  const size_t n = sig.names.size();
  out.assign(n, nullptr);
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  if (static_cast<size_t>(given) > n) {
    const char* verb = given == 1 ? "was" : "were";
    std::string text;
    // With one required parameter of two and three arguments given, the text reads "takes from 1
    // to 2 positional arguments but 3 were given".
    if (sig.required == n)
      text = fill("{} takes {} positional arguments but {} {} given",
                  {sig.full_name, dec(n), dec(static_cast<uint64_t>(given)), verb});
    else
      text =
          fill("{} takes from {} to {} positional arguments but {} {} given",
               {sig.full_name, dec(sig.required), dec(n), dec(static_cast<uint64_t>(given)), verb});
    set_error(PyExc_TypeError, text);
    return false;
  }
  auto names = sig.names.begin();
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k;
      if (!PyUnicode_Check(key) || !utf8_of(key, k)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      // n is one past the last parameter, so it can stand for "no such name".
      size_t idx = n;
      for (size_t j = 0; j < n; ++j)
        if (k == names[j]) idx = j;
      if (idx == n) {
        set_error(PyExc_TypeError,
                  fill("{} got an unexpected keyword argument '{}'", {sig.full_name, k}));
        return false;
      }
      // The slot is already filled when a parameter came by position too: upsert_node("A",
      // label="B") finds out[0] set here.
      if (out[idx]) {
        set_error(PyExc_TypeError,
                  fill("{} got multiple values for argument '{}'", {sig.full_name, k}));
        return false;
      }
      out[idx] = value;
    }
  }
  std::vector<std::string> missing;
  // This has to wait until the keywords are placed, since they may fill required slots. Slots from
  // `required` on may stay null.
  for (size_t j = 0; j < sig.required; ++j)
    if (!out[j]) missing.emplace_back(names[j]);
  if (!missing.empty()) {
    std::string text =
        fill("{} missing {} required positional {}: ",
             {sig.full_name, dec(missing.size()), missing.size() == 1 ? "argument" : "arguments"});
    text += quoted_list(missing);
    set_error(PyExc_TypeError, text);
    return false;
  }
  return true;
}

void raise_cannot_convert_value(PyObject* o, const char* expected) {
  std::string type;
  if (!type_name_of(o, type)) return;
  set_error(PyExc_TypeError, fill("'{}' object cannot be converted to '{}'", {type, expected}));
}

void raise_cannot_convert(PyObject* o, const char* name, const char* expected) {
  std::string type;
  if (!type_name_of(o, type)) return;
  set_error(PyExc_TypeError,
            fill("argument '{}': '{}' object cannot be converted to '{}'", {name, type, expected}));
}

bool arg_bool(PyObject* o, const char* name, bool& out) {
  int r = python_bool(o, out);
  if (r == 0) raise_cannot_convert(o, name, "bool");
  return r == 1;
}

bool arg_str(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_cannot_convert(o, name, "str");
    return false;
  }
  return utf8_of(o, out);
}

bool check_labels(std::span<const std::string> labels, const char* name) {
  for (const std::string& label : labels) {
    if (label.empty()) {
      set_error(PyExc_ValueError, fill(kEmptyLabel, {name}));
      return false;
    }
  }
  return true;
}

bool arg_dict(PyObject* o, const char* name) {
  if (PyDict_Check(o)) return true;
  raise_cannot_convert(o, name, "dict");
  return false;
}

bool arg_list(PyObject* o, const char* name) {
  if (PyList_Check(o)) return true;
  raise_cannot_convert(o, name, "list");
  return false;
}

bool arg_u64(PyObject* o, const char* name, uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) {
    // Only a TypeError is reworded; any other exception raised by the object's __index__ goes to
    // the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Fetch hands over three owned references and clears the error, so PyObject_Str below
    // runs with none pending.
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    std::string message;
    PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
    if (!text || !utf8_of(text.get(), message)) {
      PyErr_Clear();
      message = "object cannot be interpreted as an integer";
    }
    set_error(PyExc_TypeError, fill("argument '{}': {}", {name, message}));
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest valid value, 2^64 - 1, equals the error return, so only a pending exception tells
  // the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace tavrin::py
