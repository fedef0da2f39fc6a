#include "py/convert_from_py.h"

#include <algorithm>
#include <climits>

#include "core/text_format.h"
#include "core/uuid.h"
#include "py/call_frame.h"
#include "py/errors.h"

namespace tavrin::py {
namespace {

// After a failed type test: clears the error when it is one a type test may
// swallow and returns true; returns false (error kept) otherwise.
bool clear_test_failure() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// Test outcome: matched, did not match, or an error that must propagate.
enum class Test { Yes, No, Error };

Test test_bool(PyObject* o, bool& out) {
  bool candidate = PyBool_Check(o);
  if (!candidate) {
    std::string name;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    if (!type_name_of(o, name)) return clear_test_failure() ? Test::No : Test::Error;
    if (name != "bool_" && name != "bool") return Test::No;
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) return clear_test_failure() ? Test::No : Test::Error;
    std::string m;
    if (!PyUnicode_Check(module.get()) || !utf8_of(module.get(), m)) {
      if (PyErr_Occurred() && !clear_test_failure()) return Test::Error;
      return Test::No;
    }
    if (m != "numpy") return Test::No;
  }
  int truth = PyObject_IsTrue(o);
  if (truth < 0) return clear_test_failure() ? Test::No : Test::Error;
  out = truth != 0;
  return Test::Yes;
}

Test test_int(PyObject* o, int64_t& out) {
  PyRef index;
  PyObject* n = o;
  if (!PyLong_Check(o)) {
    index = PyRef::steal(PyNumber_Index(o));
    if (!index) return clear_test_failure() ? Test::No : Test::Error;
    n = index.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  if (overflow != 0) return Test::No;
  if (v == -1 && PyErr_Occurred()) return clear_test_failure() ? Test::No : Test::Error;
  out = v;
  return Test::Yes;
}

Test test_float(PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return clear_test_failure() ? Test::No : Test::Error;
  out = v;
  return Test::Yes;
}

Test test_text(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return Test::No;
  if (!utf8_of(o, out)) return clear_test_failure() ? Test::No : Test::Error;
  return Test::Yes;
}

Test test_bytes(PyObject* o, std::vector<uint8_t>& out) {
  if (!PyBytes_Check(o)) return Test::No;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0)
    return clear_test_failure() ? Test::No : Test::Error;
  out.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
  return Test::Yes;
}

// A memoryview that cannot be walked item by item (a multi-dimensional one
// raises NotImplementedError) is no float sequence. The same error raised
// by any other object's own hooks is the caller's and propagates.
bool clear_walk_failure(PyObject* o) {
  if (PyMemoryView_Check(o) && PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
    PyErr_Clear();
    return true;
  }
  return clear_test_failure();
}

Test test_float_sequence(PyObject* o, std::vector<float>& out) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return Test::No;
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return clear_walk_failure(o) ? Test::No : Test::Error;
  out.clear();
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    double d = PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) return clear_test_failure() ? Test::No : Test::Error;
    out.push_back(static_cast<float>(d));
  }
  if (PyErr_Occurred()) return clear_walk_failure(o) ? Test::No : Test::Error;
  return Test::Yes;
}

// A dict that conversion hooks resized cannot be walked on.
bool same_size(PyObject* dict, Py_ssize_t size) {
  if (PyDict_Size(dict) == size) return true;
  set_error(PyExc_RuntimeError, kDictResized);
  return false;
}

bool raise_unsupported(PyObject* o, std::string_view tmpl) {
  std::string name;
  if (!type_name_of(o, name)) return false;
  set_error(PyExc_ValueError, fill(tmpl, {name}));
  return false;
}

// The scalar tests both value kinds begin with, in order: None, bool,
// integer, float, str, bytes.
Test scalar_value(PyObject* o, Value& out) {
  if (o == Py_None) {
    out = Value::null();
    return Test::Yes;
  }
  // Exact str, int and float answer the same as the ordered tests below,
  // which would look up type names and raise and clear an exception for
  // every earlier test a str fails.
  if (PyUnicode_CheckExact(o)) {
    std::string s;
    if (!utf8_of(o, s)) return clear_test_failure() ? Test::No : Test::Error;
    out = Value::str(std::move(s));
    return Test::Yes;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      out = Value::i64(v);
      return Test::Yes;
    }
    if (PyErr_Occurred() && !clear_test_failure()) return Test::Error;
    // Too big for 64 bits: the float test decides, as below.
  } else if (PyFloat_CheckExact(o)) {
    out = Value::f64(PyFloat_AsDouble(o));  // cannot fail on an exact float
    return Test::Yes;
  }
  bool b = false;
  if (Test t = test_bool(o, b); t != Test::No) {
    if (t == Test::Yes) out = Value::boolean(b);
    return t;
  }
  int64_t i = 0;
  if (Test t = test_int(o, i); t != Test::No) {
    if (t == Test::Yes) out = Value::i64(i);
    return t;
  }
  double d = 0;
  if (Test t = test_float(o, d); t != Test::No) {
    if (t == Test::Yes) out = Value::f64(d);
    return t;
  }
  std::string s;
  if (Test t = test_text(o, s); t != Test::No) {
    if (t == Test::Yes) out = Value::str(std::move(s));
    return t;
  }
  std::vector<uint8_t> bytes;
  if (Test t = test_bytes(o, bytes); t != Test::No) {
    if (t == Test::Yes) out = Value::bytes(std::move(bytes));
    return t;
  }
  return Test::No;
}

// Whether converting `o` surely runs no Python code: None and the exact
// scalar types, whose conversion reads them directly.
bool runs_no_code(PyObject* o) {
  return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyBool_Check(o);
}

// Whether every key `dict` holds now is one the walk converted into `out` or
// left out by `skip`: a hook that replaced a key already walked by a new
// one leaves the dict's size, and the walk's count, as they were.
bool same_keys(PyObject* dict, const ValueMap& out, std::initializer_list<std::string_view> skip) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    if (!PyUnicode_Check(key) || !utf8_of(key, name)) {
      PyErr_Clear();
      set_error(PyExc_RuntimeError, kDictKeysChanged);
      return false;
    }
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    if (!out.contains(name)) {
      set_error(PyExc_RuntimeError, kDictKeysChanged);
      return false;
    }
  }
  return true;
}

// Walks a dict whose keys must be str, converting each value with
// `convert(value, converted)` into `out`; keys in `skip` are left out.
template <class Convert>
bool dict_to_map(PyObject* dict, ValueMap& out, Convert convert,
                 std::initializer_list<std::string_view> skip = {}) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t visited = 0;
  bool hooks_ran = false;  // some value's conversion may have run Python code
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!same_size(dict, size)) return false;
    ++visited;
    // Conversion hooks may run Python code that drops the dict's items.
    PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
    hooks_ran = hooks_ran || !runs_no_code(value);
    if (!PyUnicode_Check(key)) {
      raise_cannot_convert_value(key, "str");
      return false;
    }
    std::string name;
    if (!utf8_of(key, name)) return false;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    Value converted;
    if (!convert(v.get(), converted)) return false;
    out.insert_or_assign(std::move(name), std::move(converted));
  }
  // The last value's hooks may have emptied the dict, which ends the walk
  // before its items: those must not be dropped without a word. A walk of
  // as many items as the dict holds may still have seen a key that a hook
  // removed after it was converted, when another was added.
  if (!same_size(dict, size)) return false;
  if (visited != size) {
    set_error(PyExc_RuntimeError, kDictKeysChanged);
    return false;
  }
  return !hooks_ran || same_keys(dict, out, skip);
}

bool int_attr(PyObject* o, const char* name, int64_t& out) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  if (!v) return false;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) return false;
  out = x;
  return true;
}

// The calendar fields of a date or datetime, read through its attributes,
// which a subclass may override. A field that is no integer or lies outside
// the range the datetime type itself keeps is refused (kUnsupportedParam):
// the day arithmetic would overflow on it or give a date the object does not
// hold. An attribute that raises anything else fails the call with that.
struct CalendarFields {
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

bool read_calendar(PyObject* o, bool with_time, CalendarFields& f) {
  struct Field {
    const char* name;
    int64_t* out;
    int64_t lo, hi;
  };
  const Field fields[] = {
      {"year", &f.year, 1, 9999},
      {"month", &f.month, 1, 12},
      {"day", &f.day, 1, 31},
      {"hour", &f.hour, 0, 23},
      {"minute", &f.minute, 0, 59},
      {"second", &f.second, 0, 59},
      {"microsecond", &f.microsecond, 0, 999'999},
  };
  for (const Field& field : fields) {
    if (!with_time && field.out == &f.hour) break;
    if (!int_attr(o, field.name, *field.out)) {
      // Not an integer of 64 bits: no field the type itself could hold.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        return false;
      PyErr_Clear();
      return raise_unsupported(o, kUnsupportedParam);
    }
    if (*field.out < field.lo || *field.out > field.hi)
      return raise_unsupported(o, kUnsupportedParam);
  }
  return true;
}

// A datetime as the instant it names: an aware one becomes a DateTime of
// microseconds since 1970-01-01T00:00:00 UTC, whatever its zone; a naive one
// names no instant and is refused (ValueError kNaiveDatetime) rather than
// read in some zone or cut to its calendar day. No: not a datetime.
Test datetime_value(PyObject* o, Value& out, std::string_view unsupported) {
  const DatetimeTypes* types = datetime_types();
  if (!types) return Test::Error;
  int is_datetime = PyObject_IsInstance(o, types->datetime);
  if (is_datetime < 0) return Test::Error;
  if (!is_datetime) return Test::No;
  PyRef offset = PyRef::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) return Test::Error;
  if (offset.get() == Py_None) {
    set_error(PyExc_ValueError, kNaiveDatetime);
    return Test::Error;
  }
  CalendarFields f;
  if (!read_calendar(o, true, f)) return Test::Error;
  // utcoffset() is a timedelta of less than a day either way.
  int64_t off_days = 0, off_seconds = 0, off_micros = 0;
  if (!int_attr(offset.get(), "days", off_days) ||
      !int_attr(offset.get(), "seconds", off_seconds) ||
      !int_attr(offset.get(), "microseconds", off_micros)) {
    if (clear_test_failure()) raise_unsupported(o, unsupported);
    return Test::Error;
  }
  if (off_days < -1 || off_days > 0) {
    raise_unsupported(o, unsupported);
    return Test::Error;
  }
  const int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  const int64_t wall =
      (days * 86400 + f.hour * 3600 + f.minute * 60 + f.second) * 1'000'000 + f.microsecond;
  const int64_t shift = (off_days * 86400 + off_seconds) * 1'000'000 + off_micros;
  out = Value::date_time(wall - shift);
  return Test::Yes;
}

bool param_value(PyObject* o, Value& out, uint32_t depth);

bool param_list(PyObject* o, Value& out, uint32_t depth) {
  std::vector<Value> items;
  const Py_ssize_t initial = PyList_Size(o);
  for (Py_ssize_t i = 0; i < initial && i < PyList_Size(o); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(o, i));
    if (!item) return false;
    Value v;
    if (!param_value(item.get(), v, depth + 1)) return false;
    items.push_back(std::move(v));
  }
  out = Value::list(std::move(items));
  return true;
}

bool param_map(PyObject* o, ValueMap& out, uint32_t depth) {
  return dict_to_map(o, out, [depth](PyObject* v, Value& converted) {
    return param_value(v, converted, depth + 1);
  });
}

bool param_value(PyObject* o, Value& out, uint32_t depth) {
  if (depth > kMaxParamDepth) {
    set_error(PyExc_ValueError, fill(kParamTooDeep, {dec(kMaxParamDepth)}));
    return false;
  }
  switch (scalar_value(o, out)) {
    case Test::Yes:
      return true;
    case Test::Error:
      return false;
    case Test::No:
      break;
  }
  if (Test t = datetime_value(o, out, kUnsupportedParam); t != Test::No) return t == Test::Yes;
  const DatetimeTypes* types = datetime_types();
  if (!types) return false;
  int is_date = PyObject_IsInstance(o, types->date);
  if (is_date < 0) return false;
  if (is_date) {
    CalendarFields f;
    if (!read_calendar(o, false, f)) return false;
    out = Value::date(static_cast<int32_t>(
        days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day))));
    return true;
  }
  if (PyList_Check(o)) return param_list(o, out, depth);
  if (PyDict_Check(o)) {
    ValueMap map;
    if (!param_map(o, map, depth)) return false;
    out = Value::map(std::move(map));
    return true;
  }
  return raise_unsupported(o, kUnsupportedParam);
}

}  // namespace

int python_bool(PyObject* o, bool& out) {
  switch (test_bool(o, out)) {
    case Test::Yes:
      return 1;
    case Test::No:
      return 0;
    case Test::Error:
      break;
  }
  return -1;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool python_to_property_value(PyObject* o, Value& out) {
  switch (scalar_value(o, out)) {
    case Test::Yes:
      return true;
    case Test::Error:
      return false;
    case Test::No:
      break;
  }
  if (Test t = datetime_value(o, out, kUnsupportedValue); t != Test::No) return t == Test::Yes;
  std::vector<float> vec;
  switch (test_float_sequence(o, vec)) {
    case Test::Yes:
      out = Value::vec(std::move(vec));
      return true;
    case Test::Error:
      return false;
    case Test::No:
      break;
  }
  return raise_unsupported(o, kUnsupportedValue);
}

bool python_dict_to_properties(PyObject* dict, ValueMap& out,
                               std::initializer_list<std::string_view> skip) {
  return dict_to_map(dict, out, python_to_property_value, skip);
}

bool python_to_param_value(PyObject* o, Value& out) { return param_value(o, out, 0); }

bool python_dict_to_params(PyObject* dict, ValueMap& out) { return param_map(dict, out, 0); }

bool parse_node_id_arg(const std::string& text, NodeId& out) {
  auto parsed = Uuid::parse(text);
  if (!parsed) {
    set_error(PyExc_ValueError, fill(kInvalidUuid, {text, parsed.error()}));
    return false;
  }
  out = NodeId(*parsed);
  return true;
}

const DatetimeTypes* datetime_types() {
  static DatetimeTypes types;
  if (types.utc) return &types;
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return nullptr;
  PyRef dt = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  PyRef d = PyRef::steal(PyObject_GetAttrString(module.get(), "date"));
  PyRef tz = PyRef::steal(PyObject_GetAttrString(module.get(), "timezone"));
  if (!dt || !d || !tz) return nullptr;
  PyRef utc = PyRef::steal(PyObject_GetAttrString(tz.get(), "utc"));
  if (!utc) return nullptr;
  types.datetime = dt.release();
  types.date = d.release();
  types.utc = utc.release();
  return &types;
}

}  // namespace tavrin::py
