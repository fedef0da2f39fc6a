/*
 * Turns stored values, query results and columnar table cells into Python objects, and estimates
 * the memory those objects will take. The builders work bottom up: scalars, dates and float lists
 * feed two recursive converters, one for stored property values and one for runtime query values,
 * and the node, edge, row and table builders wrap their results in dicts and lists. An empty PyRef
 * means failure and is passed straight up, dropping whatever was half built. The builders need the
 * interpreter lock, which also guards the cached dict keys. The size functions follow the same
 * value shapes but make no Python call.
 */
#include "py/convert_to_py.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text_format.h"
#include "py/convert_from_py.h"
#include "py/errors.h"

namespace tavrin::py {
namespace {

// Division that rounds toward negative infinity, where C++ rounds toward zero. The quotient is
// lowered by one when there is a remainder and the signs differ: floor_div(-1, 86400) starts at 0
// and becomes -1. The remainder a caller derives from it is then non-negative for a positive `b`,
// which must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Day 0 is 1970-01-01. Python's date holds years 1 to 9999 only, so day -719162 (0001-01-01)
// converts and -719163, which falls in year 0, is the ValueError kDateOutOfRange.
PyRef date_to_python(int32_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) {
    set_error(PyExc_ValueError, fill(kDateOutOfRange, {dec(days)}));
    return {};
  }
  const DatetimeTypes* c = datetime_types();
  if (!c) return {};
  // The format reads its arguments as one long long and two unsigned ints. The cast on the year
  // matters because int64_t may be a different type from long long in a variadic call.
  return PyRef::steal(PyObject_CallFunction(c->date, "LII", static_cast<long long>(y), m, d));
}

// Splits the count into days, second of day and microseconds, each step rounding down so that
// instants before 1970 get valid clock fields. For -1: seconds is -1, us 999999, days -1 and sod
// 86399, which gives 1969-12-31 23:59:59.999999 UTC.
PyRef date_time_to_python(int64_t micros) {
  const int64_t seconds = floor_div(micros, 1'000'000);
  const int64_t us = micros - seconds * 1'000'000;
  const int64_t days = floor_div(seconds, 86400);
  const int64_t sod = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) {
    set_error(PyExc_ValueError, fill(kDateTimeOutOfRange, {dec(micros)}));
    return {};
  }
  const DatetimeTypes* c = datetime_types();
  if (!c) return {};
  // The outer parentheses make this a tuple of positional arguments. The casts keep each argument
  // the exact width its format letter reads. Here sod is within 0 to 86399, so hour, minute and
  // second are in range.
  PyRef args = PyRef::steal(Py_BuildValue(
      "(LIIiiiL)", static_cast<long long>(y), m, d, static_cast<int>(sod / 3600),
      static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), static_cast<long long>(us)));
  if (!args) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  // The result is always an aware datetime in UTC. Without tzinfo it would be naive, and
  // datetime_value would refuse it if the caller passed it back in.
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "tzinfo", c->utc) < 0) return {};
  return PyRef::steal(PyObject_Call(c->datetime, args.get(), kwargs.get()));
}

PyRef float_list(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (size_t i = 0; i < values.size(); ++i) {
    // A Python float is a double, so the widened value shows the float's own rounding: 0.1f reads
    // as 0.10000000149011612.
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!f) return {};
    // PyList_SetItem takes over the reference to `f`, so it must not be released here. If a later
    // item fails, dropping the list frees the items already set; slots still unset are allowed at
    // that point.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// The key objects of the dicts built here, one per literal, made once and
// kept for the process: every row would otherwise build and intern its keys
// again. Guarded by the GIL.
PyObject* key_object(const char* key) {
  // Holds one strong reference per entry that is never released, so the pointers handed out stay
  // valid and callers only borrow them.
  static std::vector<std::pair<const char*, PyObject*>> made;
  for (const auto& [text, object] : made) {
    // Compares addresses, not characters, so `key` must be a string that lives as long as the
    // process, such as a literal. The same text at another address only adds a second entry for
    // the same interned object.
    if (text == key) return object;
  }
  PyObject* object = PyUnicode_InternFromString(key);
  // A failure is not stored, so a later call tries again.
  if (object) made.emplace_back(key, object);
  return object;
}

// An empty `value` means its builder failed with the Python error already set, so false is
// returned and that error is kept. This lets callers nest a conversion in the call and chain calls
// with ||. The dict takes its own reference; the one in `value` is dropped on return.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value) return false;
  PyObject* k = key_object(key);
  return k && PyDict_SetItem(dict, k, value.get()) == 0;
}

}  // namespace

PyRef node_id_to_python(const NodeId& id) { return py_str(id.to_string()); }

// Returns an owned reference, or an empty PyRef with a Python error set. Lists recurse directly
// and maps through properties_to_python, so one failing element deep inside fails the whole value.
PyRef property_value_to_python(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return PyRef::borrow(Py_None);
    case ValueKind::Bool:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case ValueKind::I64:
      return PyRef::steal(PyLong_FromLongLong(v.as_i64()));
    case ValueKind::F64:
      return PyRef::steal(PyFloat_FromDouble(v.as_f64()));
    case ValueKind::Str:
      return py_str(v.as_str());
    case ValueKind::Bytes: {
      const auto& b = v.as_bytes();
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<Py_ssize_t>(b.size())));
    }
    case ValueKind::Vec:
      return float_list(v.as_vec());
    case ValueKind::VecI8: {
      const VecI8& q = v.as_vec_i8();
      std::vector<float> values(q.codes.size());
      // Each code is scaled back to a float: scale 0.5 and code -3 give -1.5. Python sees the same
      // kind of list as for a Vec.
      for (size_t i = 0; i < values.size(); ++i)
        values[i] = q.scale * static_cast<float>(q.codes[i]);
      return float_list(values);
    }
    case ValueKind::Date:
      return date_to_python(v.as_date());
    case ValueKind::DateTime:
      return date_time_to_python(v.as_date_time());
    case ValueKind::List: {
      const auto& items = v.as_list();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (size_t i = 0; i < items.size(); ++i) {
        PyRef item = property_value_to_python(items[i]);
        if (!item) return {};
        // release() hands the reference over to the list; keeping it in `item` as well would drop
        // it twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case ValueKind::Map:
      return properties_to_python(v.as_map());
  }
  // Every case above returns, so control gets here only for a kind that has no case.
  PyErr_SetString(PyExc_RuntimeError, "unknown value kind");
  return {};
}

PyRef properties_to_python(const ValueMap& properties) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : properties) {
    PyRef key = py_str(name);
    PyRef v = property_value_to_python(value);
    // PyDict_SetItem adds its own references, unlike PyList_SetItem, so `key` and `v` still
    // release theirs at the end of each round.
    if (!key || !v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  return dict;
}

// Works on a copy and leaves the node as it was. Sorting must come first because std::unique drops
// only equal neighbours: {"B", "A", "B"} becomes {"A", "B"}.
std::vector<std::string> sorted_labels(const NodeView& node) {
  std::vector<std::string> labels = node.labels;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// "label" is the first label in sorted order, or an empty string for a node without labels, while
// "labels" holds them all.
PyRef node_to_python(const NodeView& node) {
  std::vector<std::string> labels = sorted_labels(node);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef label_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!label_list) return {};
  for (size_t i = 0; i < labels.size(); ++i) {
    PyRef s = py_str(labels[i]);
    if (!s) return {};
    PyList_SetItem(label_list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  // The chain stops at the first failure and leaves its error set. The order of the calls is also
  // the order of the keys Python sees.
  if (!set_item(dict.get(), "id", node_id_to_python(node.id)) ||
      !set_item(dict.get(), "label", py_str(labels.empty() ? std::string() : labels.front())) ||
      !set_item(dict.get(), "labels", std::move(label_list)) ||
      !set_item(dict.get(), "lsn", PyRef::steal(PyLong_FromUnsignedLongLong(node.lsn))) ||
      !set_item(dict.get(), "schema_version",
                PyRef::steal(PyLong_FromUnsignedLongLong(node.schema_version))) ||
      !set_item(dict.get(), "properties", properties_to_python(node.properties)))
    return {};
  return dict;
}

PyRef edge_to_python(const EdgeRead& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!set_item(dict.get(), "edge_type", py_str(edge.edge_type)) ||
      !set_item(dict.get(), "src", node_id_to_python(edge.src)) ||
      !set_item(dict.get(), "dst", node_id_to_python(edge.dst)) ||
      !set_item(dict.get(), "lsn", PyRef::steal(PyLong_FromUnsignedLongLong(edge.lsn))) ||
      !set_item(dict.get(), "properties", properties_to_python(edge.properties)))
    return {};
  return dict;
}

namespace {

PyRef string_list(std::span<const std::string> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef s = py_str(items[i]);
    if (!s) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

// Serves both lists and paths, so a path reaches Python as a plain list of its converted elements.
PyRef value_list(std::span<const RuntimeValue> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = value_to_python(items[i]);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Calls back into value_to_python for each entry, so maps, lists, nodes and relationships may nest
// in one another.
PyRef runtime_map_to_python(const RuntimeMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : map) {
    PyRef key = py_str(name);
    PyRef v = value_to_python(value);
    if (!key || !v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  return dict;
}

// Unlike node_to_python, this adds "_kind", which tells a node from a relationship in a query
// result, and has no "lsn" or "schema_version".
PyRef query_node_to_python(const NodeValue& node) {
  // Labels of a query node are sorted and free of duplicates already.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!set_item(dict.get(), "_kind", py_str("node")) ||
      !set_item(dict.get(), "id", node_id_to_python(node.id)) ||
      !set_item(dict.get(), "label",
                py_str(node.labels.empty() ? std::string() : node.labels.front())) ||
      !set_item(dict.get(), "labels", string_list(node.labels)) ||
      !set_item(dict.get(), "properties", runtime_map_to_python(node.properties)))
    return {};
  return dict;
}

PyRef query_rel_to_python(const RelValue& rel) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!set_item(dict.get(), "_kind", py_str("rel")) ||
      !set_item(dict.get(), "edge_type", py_str(rel.edge_type)) ||
      !set_item(dict.get(), "src", node_id_to_python(rel.src)) ||
      !set_item(dict.get(), "dst", node_id_to_python(rel.dst)) ||
      !set_item(dict.get(), "properties", runtime_map_to_python(rel.properties)))
    return {};
  return dict;
}

}  // namespace

// The counterpart of property_value_to_python for query results, with the same contract: an owned
// reference, or empty with a Python error set.
PyRef value_to_python(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      return PyRef::borrow(Py_None);
    case RuntimeKind::Bool:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case RuntimeKind::Integer:
      return PyRef::steal(PyLong_FromLongLong(v.as_integer()));
    case RuntimeKind::Float:
      return PyRef::steal(PyFloat_FromDouble(v.as_float()));
    case RuntimeKind::String:
      return py_str(v.as_string());
    case RuntimeKind::List:
      return value_list(v.as_list());
    case RuntimeKind::Map:
      return runtime_map_to_python(v.as_map());
    case RuntimeKind::Node:
      return query_node_to_python(v.as_node());
    case RuntimeKind::Rel:
      return query_rel_to_python(v.as_rel());
    case RuntimeKind::Date:
      return date_to_python(v.as_date());
    case RuntimeKind::DateTime:
      return date_time_to_python(v.as_date_time());
    case RuntimeKind::Bytes: {
      const auto& b = v.as_bytes();
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<Py_ssize_t>(b.size())));
    }
    case RuntimeKind::Vector:
      return float_list(v.as_vector());
    case RuntimeKind::Vector8: {
      const Vector8Value& q = v.as_vector8();
      std::vector<float> values(q.codes.size());
      for (size_t i = 0; i < values.size(); ++i)
        values[i] = q.scale * static_cast<float>(q.codes[i]);
      return float_list(values);
    }
    case RuntimeKind::Path:
      return value_list(v.as_path());
  }
  PyErr_SetString(PyExc_RuntimeError, "unknown value kind");
  return {};
}

namespace {

// A dict of `n` keys: its table grows by doubling from eight slots.
uint64_t python_dict_bytes(size_t n) { return std::max<uint64_t>(232, 96 + 64 * uint64_t{n}); }
uint64_t python_str_bytes(size_t utf8_bytes) { return 64 + uint64_t{utf8_bytes}; }
uint64_t python_list_bytes(size_t n) { return 72 + 8 * uint64_t{n}; }

// Charges the dict, then each key and value. An empty map still costs the dict minimum of 232.
uint64_t python_map_bytes(const RuntimeMap& map) {
  uint64_t n = python_dict_bytes(map.size());
  for (const auto& [k, e] : map) n += python_str_bytes(k.size()) + python_value_bytes(e);
  return n;
}

}  // namespace

// An estimate of what value_to_python would allocate, worked out without building anything. A
// vector of 3 floats counts 72 + 8 * 3 for the list and 32 * 3 for its items, 192 in all.
uint64_t python_value_bytes(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
    case RuntimeKind::Bool:
      return 0;  // shared singletons
    case RuntimeKind::Integer:
    case RuntimeKind::Float:
      return 32;
    case RuntimeKind::String:
      return python_str_bytes(v.as_string().size());
    case RuntimeKind::Bytes:
      return 48 + v.as_bytes().size();
    case RuntimeKind::Date:
    case RuntimeKind::DateTime:
      return 64;
    case RuntimeKind::Vector:
      return python_list_bytes(v.as_vector().size()) + 32 * uint64_t{v.as_vector().size()};
    case RuntimeKind::Vector8:
      return python_list_bytes(v.as_vector8().codes.size()) +
             32 * uint64_t{v.as_vector8().codes.size()};
    case RuntimeKind::List:
    case RuntimeKind::Path: {
      const auto& items = v.is(RuntimeKind::List) ? v.as_list() : v.as_path();
      uint64_t n = python_list_bytes(items.size());
      for (const auto& e : items) n += python_value_bytes(e);
      return n;
    }
    case RuntimeKind::Map:
      return python_map_bytes(v.as_map());
    case RuntimeKind::Node: {
      const NodeValue& node = v.as_node();
      // The 5 is the number of keys query_node_to_python sets, and 36 is the length of a
      // hyphenated UUID text. With no labels and no properties the sum is 416 + 300 + 72 + 232 =
      // 1020.
      uint64_t n = python_dict_bytes(5) + 3 * python_str_bytes(36) +
                   python_list_bytes(node.labels.size()) + python_map_bytes(node.properties);
      for (const auto& l : node.labels) n += python_str_bytes(l.size());
      return n;
    }
    case RuntimeKind::Rel: {
      const RelValue& rel = v.as_rel();
      return python_dict_bytes(5) + 3 * python_str_bytes(36) +
             python_str_bytes(rel.edge_type.size()) + python_map_bytes(rel.properties);
    }
  }
  // A kind without a case adds nothing here; value_to_python raises an error for it.
  return 0;
}

// Follows row_to_python: a column missing from the row costs only its name, as its value will be
// the shared None. One column "n" holding an integer gives 232 + 65 + 32 = 329.
uint64_t python_row_bytes(const Row& row, std::span<const std::string> columns) {
  uint64_t n = python_dict_bytes(columns.size());
  for (const std::string& column : columns) {
    n += python_str_bytes(column.size());
    auto it = row.find(column);
    if (it != row.end()) n += python_value_bytes(it->second);
  }
  return n;
}

// `columns` decides which keys appear and in what order. A column the row lacks becomes None, and
// a row entry not named in `columns` is left out.
PyRef row_to_python(const Row& row, std::span<const std::string> columns) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const std::string& column : columns) {
    auto it = row.find(column);
    PyRef value = it == row.end() ? PyRef::borrow(Py_None) : value_to_python(it->second);
    PyRef key = py_str(column);
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

PyRef nodes_to_python(std::span<const NodeView> nodes) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const NodeView& n : nodes) {
    PyRef d = node_to_python(n);
    // PyList_Append takes its own reference, so `d` keeps and releases its own; no release() here.
    if (!d || PyList_Append(list.get(), d.get()) < 0) return {};
  }
  return list;
}

PyRef edges_to_python(std::span<const EdgeRead> edges) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const EdgeRead& e : edges) {
    PyRef d = edge_to_python(e);
    if (!d || PyList_Append(list.get(), d.get()) < 0) return {};
  }
  return list;
}

// A column either holds Arrow arrays or plain runtime values. locate() maps the table row to an
// array and the index within it; a null array means the plain values, which are indexed by `row`
// itself. The common Arrow types are read in place, and the rest go through a runtime value.
PyRef cell_to_python(const columnar::ResultColumn& column, size_t row) {
  const auto [array, i] = column.locate(row);
  if (!array) return value_to_python(column.values()[row]);
  // Must come before any read of the slot: Arrow leaves the contents of a null slot undefined.
  if (array->IsNull(i)) return PyRef::borrow(Py_None);
  switch (array->type_id()) {
    case arrow::Type::BOOL:
      return PyRef::borrow(static_cast<const arrow::BooleanArray&>(*array).Value(i) ? Py_True
                                                                                    : Py_False);
    case arrow::Type::INT64:
      return PyRef::steal(
          PyLong_FromLongLong(static_cast<const arrow::Int64Array&>(*array).Value(i)));
    case arrow::Type::DOUBLE:
      return PyRef::steal(
          PyFloat_FromDouble(static_cast<const arrow::DoubleArray&>(*array).Value(i)));
    case arrow::Type::STRING:
      return py_str(static_cast<const arrow::StringArray&>(*array).GetView(i));
    default:
      return value_to_python(column.cell(row));
  }
}

// Names and columns are matched by position, so the table needs a column for every name. If a name
// occurs twice, the later column's value replaces the earlier one.
PyRef table_row_to_python(const columnar::ResultTable& table, size_t row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (size_t c = 0; c < table.names.size(); ++c) {
    PyRef value = cell_to_python(table.columns[c], row);
    PyRef key = py_str(table.names[c]);
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

uint64_t python_cell_bytes(const columnar::ResultColumn& column, size_t row) {
  const auto [array, i] = column.locate(row);
  if (!array) return python_value_bytes(column.values()[row]);
  if (array->IsNull(i)) return 0;
  switch (array->type_id()) {
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE:
      return 32;
    case arrow::Type::STRING:
      // Takes the length from the view, which counts UTF-8 bytes, without building a string.
      return python_str_bytes(static_cast<const arrow::StringArray&>(*array).GetView(i).size());
    default:
      return 0;
  }
}

// Adds up the row dict, the column names and the cells. A table with one INT64 column "id" gives
// 232 + 66 + 32 = 330 for a row where it is not null, and 298 where it is.
uint64_t python_table_row_bytes(const columnar::ResultTable& table, size_t row) {
  uint64_t n = python_dict_bytes(table.names.size());
  for (size_t c = 0; c < table.names.size(); ++c)
    n += python_str_bytes(table.names[c].size()) + python_cell_bytes(table.columns[c], row);
  return n;
}

}  // namespace tavrin::py
