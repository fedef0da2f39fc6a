/*
 * Implements the Python object that owns one query's outcome and converts it on demand to dicts,
 * Arrow, pandas or polars. make_query_result moves the outcome into a new object, and the methods
 * then read it through outcome_of without changing it. The pandas and polars conversions both go
 * through rows_to_pyarrow_table, which builds one Arrow array per column. Full conversions charge
 * a ConversionBudget as they go and stop with a Python error when it is exceeded. Throughout, an
 * empty PyRef or a null pointer means failure with the Python exception already set, except where
 * native_result_column declines a column. The type must be registered before the first result is
 * made.
 */
#include "py/query_result.h"

#include <functional>
#include <memory>
#include <string>

#include "core/hex.h"
#include "core/text_format.h"
#include "py/arrow_export.h"
#include "py/convert_to_py.h"
#include "py/errors.h"
#include "py/query_run.h"
#include "query/exec/query_memory.h"

namespace tavrin::py {
namespace {

// Instances come from make_query_result alone, since the type's constructor slot raises. The
// outcome is deleted with the object.
struct QueryResultObject {
  PyObject_HEAD QueryOutcome* outcome;  // owned; null only while being built
};

// A strong reference, null until register_query_result_type runs; make_query_result uses it
// without a check.
PyObject* g_query_result_type = nullptr;

// A conversion of a result runs under the query memory budget: the rows the
// result holds and the Python objects made from them count as one query,
// so a result too large to convert fails with the budget's error instead of
// growing the process past it. The objects a caller keeps afterwards are
// its own.
class ConversionBudget {
 public:
  // Starts from what the result already occupies, in whichever of its two forms it is held.
  // Nothing is checked here, as a constructor could not return the failure; the next add() reports
  // a result that is already over the limit.
  explicit ConversionBudget(const QueryOutcome& out) {
    uint64_t bytes = out.table ? out.table->bytes() : 0;
    for (const Row& r : out.rows) bytes += approximate_row_bytes(r);
    held_.add(bytes);
  }
  ConversionBudget(const ConversionBudget&) = delete;
  ConversionBudget& operator=(const ConversionBudget&) = delete;

  // Counts `bytes` more; false with RuntimeError set once they do not fit.
  bool add(uint64_t bytes) {
    // The bytes stay counted when the check fails. Callers give up the conversion at that point,
    // so they do not hand them back.
    held_.add(bytes);
    return fits();
  }
  // Returns bytes counted before (objects handed on or freed).
  void give_back(uint64_t bytes) { held_.give_back(bytes); }
  // False with RuntimeError set when `bytes` more would not fit; nothing is
  // counted.
  bool would_fit(uint64_t bytes) {
    if (auto e = check_value_fits(bytes)) {
      set_error(PyExc_RuntimeError, fill(kExecutionError, {*e}));
      return false;
    }
    return true;
  }

 private:
  bool fits() {
    auto ok = held_.check();
    if (ok) return true;
    set_error(PyExc_RuntimeError, fill(kExecutionError, {ok.error().to_string()}));
    return false;
  }

  // Declared before the charge so that it is constructed first and destroyed last: the charge
  // exists only inside the scope.
  QueryMemoryScope scope_;
  QueryMemoryCharge held_;
};

// The bytes of a pyarrow object's buffers (0 when it does not say).
uint64_t arrow_bytes(PyObject* object) {
  PyRef n = PyRef::steal(PyObject_GetAttrString(object, "nbytes"));
  // A missing attribute, a value that is no integer and a negative number all end below zero, so
  // one test covers them. The error must be cleared because callers treat 0 as an ordinary answer
  // and go on calling Python.
  const long long v = n ? PyLong_AsLongLong(n.get()) : -1;
  if (v < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<uint64_t>(v);
}

// Requires a fully built object, since the pointer is dereferenced unchecked. The reference is
// valid only while `self` is alive.
const QueryOutcome& outcome_of(PyObject* self) {
  return *reinterpret_cast<QueryResultObject*>(self)->outcome;
}

// Refusing construction from Python keeps out objects with a null outcome, which outcome_of would
// dereference.
PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

// An instance of a heap type holds a reference to its type. The type is therefore read before the
// memory is freed, and its reference is dropped last, because the free function comes from it.
void query_result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<QueryResultObject*>(self)->outcome;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// "Type: text" of the exception in flight (cleared), as the import errors
// quote it.
std::string take_error_text() {
  // Fetching clears the error indicator and hands over all three references, which the PyRefs
  // below release. Normalizing makes the value a real exception instance, so that str() on it
  // gives the message, as in "ModuleNotFoundError: No module named 'polars'".
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  std::string name = "Exception";
  if (t) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
    if (!qualname || !PyUnicode_Check(qualname.get()) || !utf8_of(qualname.get(), name))
      PyErr_Clear();
  }
  std::string text;
  PyRef str = v ? PyRef::steal(PyObject_Str(v.get())) : PyRef();
  if (!str || !utf8_of(str.get(), text)) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + text;
}

// Whatever the import raised, even an error from the module's own body, reaches the caller as an
// ImportError whose message quotes the original.
PyRef import_or_raise(const char* module, std::string_view message) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) set_error(PyExc_ImportError, fill(message, {take_error_text()}));
  return m;
}

// One column through pyarrow.array on its cells' Python values (pyarrow
// infers the type); `cell` as for native_result_column.
PyRef python_column(PyObject* array_fn, size_t rows,
                    const std::function<const RuntimeValue*(size_t)>& cell,
                    ConversionBudget& budget) {
  PyRef values = PyRef::steal(PyList_New(0));
  if (!values) return {};
  // The column's Python values live until its array is built.
  uint64_t listed = 0;
  for (size_t i = 0; i < rows; ++i) {
    const RuntimeValue* v = cell(i);
    // Each row is charged before its Python value is made, so the budget fails ahead of the
    // allocation. An absent cell becomes None and costs just the 8 bytes.
    const uint64_t bytes = 8 + (v ? python_value_bytes(*v) : 0);
    listed += bytes;
    if (!budget.add(bytes)) return {};
    PyRef p = v ? value_to_python(*v) : PyRef::borrow(Py_None);
    if (!p || PyList_Append(values.get(), p.get()) < 0) return {};
  }
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(array_fn, values.get(), nullptr));
  // The list is dropped before its charge is returned, and the finished array is charged in its
  // place. If pyarrow failed, the empty reference is returned with pyarrow's exception still set.
  values = PyRef();
  budget.give_back(listed);
  if (array && !budget.add(arrow_bytes(array.get()))) return {};
  return array;
}

// A column of values, as the rows' columns are built: natively when the
// values allow it, else through pyarrow.array.
PyRef values_column(PyObject* pa, PyObject* array_fn, size_t rows,
                    const std::function<const RuntimeValue*(size_t)>& cell,
                    ConversionBudget& budget) {
  // A typed column holds at most a word and a validity bit per row, but
  // for its strings' bytes, counted once it is built.
  if (!budget.would_fit(16 * uint64_t{rows})) return {};
  // The check above reserves nothing: a million rows must have room for 16,000,000 bytes, but only
  // the size of the finished array is counted.
  if (PyRef native = native_result_column(pa, rows, cell)) {
    if (!budget.add(arrow_bytes(native.get()))) return {};
    return native;
  }
  // An empty result has two meanings. With an error set the build failed and must stop; without
  // one the values do not suit a native column, and the slower path through Python objects takes
  // over.
  if (PyErr_Occurred()) return {};
  return python_column(array_fn, rows, cell, budget);
}

// `arrays` and `names` grow in step, one entry per result column, because from_arrays pairs them
// by position.
PyRef rows_to_pyarrow_table(const QueryOutcome& out, ConversionBudget& budget) {
  PyRef pa = import_or_raise("pyarrow", kPyarrowMissing);
  if (!pa) return {};
  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return {};
  PyRef array_fn = PyRef::steal(PyObject_GetAttrString(pa.get(), "array"));
  if (!array_fn) return {};
  for (size_t c = 0; c < out.columns.size(); ++c) {
    const std::string& column = out.columns[c];
    PyRef array;
    if (out.table) {
      const columnar::ResultColumn& held = out.table->columns[c];
      if (held.chunks().size() == 1) {
        // pyarrow shares the column's buffers, which the result holds and
        // the budget counts already.
        array = array_to_pyarrow(pa.get(), held.array());
      } else if (!held.chunks().empty()) {
        array = chunks_to_pyarrow(pa.get(), held.chunks());
      } else {
        // A column without chunks keeps its cells as plain values, so it is built in the same way
        // as a column of rows; here each cell exists and the pointer is never null.
        array = values_column(
            pa.get(), array_fn.get(), held.size(),
            [&](size_t i) -> const RuntimeValue* { return &held.values()[i]; }, budget);
      }
    } else {
      array = values_column(
          pa.get(), array_fn.get(), out.rows.size(),
          [&](size_t i) -> const RuntimeValue* {
            // A row that lacks the binding yields a null pointer, which becomes a null in the
            // column instead of an error.
            auto it = out.rows[i].find(column);
            return it == out.rows[i].end() ? nullptr : &it->second;
          },
          budget);
    }
    PyRef name = py_str(column);
    // PyList_Append takes its own reference, so `array` and `name` still release theirs at the end
    // of each pass. A failed array or name is caught here too, before it is used.
    if (!array || !name || PyList_Append(arrays.get(), array.get()) < 0 ||
        PyList_Append(names.get(), name.get()) < 0)
      return {};
  }
  PyRef table = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table) return {};
  return PyRef::steal(
      PyObject_CallMethod(table.get(), "from_arrays", "OO", arrays.get(), names.get()));
}

PyObject* qr_columns(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& columns = outcome_of(self).columns;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < columns.size(); ++i) {
      PyRef s = py_str(columns[i]);
      if (!s) return nullptr;
      // PyList_SetItem takes over the reference, hence release(). The index is always within the
      // size the list was created with.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list.release();
  });
}

PyObject* qr_rows(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const QueryOutcome& out = outcome_of(self);
    ConversionBudget budget(out);
    const size_t n = out.size();
    // The list's slots are charged before it is allocated: 1,000 rows count 8,000 bytes here,
    // before any row is converted.
    if (!budget.add(8 * uint64_t{n})) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      // Charging row by row, ahead of each conversion, stops an oversized result at the row that
      // crosses the limit. The partly filled list is then released, which is allowed while some
      // slots are still null.
      if (out.table) {
        if (!budget.add(python_table_row_bytes(*out.table, i))) return nullptr;
      } else if (!budget.add(python_row_bytes(out.rows[i], out.columns))) {
        return nullptr;
      }
      PyRef d =
          out.table ? table_row_to_python(*out.table, i) : row_to_python(out.rows[i], out.columns);
      if (!d) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
  });
}

PyObject* qr_first(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const QueryOutcome& out = outcome_of(self);
    // size() answers for both forms. The table must be tested next, because `rows` is empty when a
    // table is held and front() would then be invalid.
    if (out.size() == 0) Py_RETURN_NONE;
    if (out.table) return table_row_to_python(*out.table, 0).release();
    return row_to_python(out.rows.front(), out.columns).release();
  });
}

PyObject* qr_to_arrow(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConversionBudget budget(outcome_of(self));
    // The budget lasts until the table is handed over, and releasing an empty reference passes a
    // failure on as null.
    return rows_to_pyarrow_table(outcome_of(self), budget).release();
  });
}

// A frame made from the table copies it at least once (pandas makes a
// Python object per string besides): that copy must fit beside it.
PyObject* qr_to_pandas(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ConversionBudget budget(outcome_of(self));
    PyRef table = rows_to_pyarrow_table(outcome_of(self), budget);
    if (!table) return nullptr;
    // Only asks for room and counts nothing, since the frame belongs to the caller once this
    // returns.
    if (!budget.would_fit(arrow_bytes(table.get()))) return nullptr;
    return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
  });
}

PyObject* qr_to_polars(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Importing polars first makes a missing package fail before any column is converted. pyarrow
    // is still needed, as the data travels through an Arrow table.
    PyRef pl = import_or_raise("polars", kPolarsMissing);
    if (!pl) return nullptr;
    ConversionBudget budget(outcome_of(self));
    PyRef table = rows_to_pyarrow_table(outcome_of(self), budget);
    if (!table) return nullptr;
    if (!budget.would_fit(arrow_bytes(table.get()))) return nullptr;
    return PyObject_CallMethod(pl.get(), "from_arrow", "O", table.get());
  });
}

// Fills both length slots, so len() works and an empty result is false in a boolean test.
Py_ssize_t qr_len(PyObject* self) { return static_cast<Py_ssize_t>(outcome_of(self).size()); }

PyObject* qr_repr(PyObject* self) {
  return guarded<PyObject*>(
      nullptr, [&]() -> PyObject* { return query_result_repr_text(outcome_of(self)).release(); });
}

// The null setter makes the attribute read-only, and the all-null entry ends the array.
PyGetSetDef query_result_getset[] = {
    {"columns", qr_columns, nullptr,
     "The column names of the result, in projection order (a new list each time).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the part of each text before the "--" line as the method's signature and the rest
// as its docstring, so that layout must be kept.
PyMethodDef query_result_methods[] = {
    {"rows", qr_rows, METH_NOARGS,
     "rows($self)\n--\n\n"
     "The result materialised as a `list[dict[str, Any]]`: one dict per row,\n"
     "keyed by binding name in column order, its values converted from the\n"
     "query's values by the module's Cypher-to-Python value mapping (nodes and\n"
     "relationships as dicts with a \"_kind\" key, paths as lists)."},
    {"first", qr_first, METH_NOARGS,
     "first($self)\n--\n\n"
     "First row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", qr_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "The result materialised as a `pyarrow.Table`. Column types are those\n"
     "`pyarrow.array` infers from the Python-side row values: int, float, bool,\n"
     "str, bytes, `datetime.date` and UTC `datetime.datetime` (a microsecond\n"
     "timestamp in UTC) each become the matching Arrow type; columns of node,\n"
     "relationship, map and path values become pyarrow struct or list types."},
    {"to_pandas", qr_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "A `pandas.DataFrame` view of the result, by way of `to_arrow()` and\n"
     "`pyarrow.Table.to_pandas()`."},
    {"to_polars", qr_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "A `polars.DataFrame` view of the result, by way of `to_arrow()` and\n"
     "`polars.from_arrow(...)`. Needs the optional polars extra:\n"
     "`pip install 'tavrin[polars]'`."},
    {nullptr, nullptr, 0, nullptr},
};

// The allocation and free slots are not listed, so they are inherited; make_query_result and
// query_result_dealloc look them up on the type.
PyType_Slot query_result_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The result of a Cypher query: its rows, exposed to Python as a list\n"
                       "of dicts and as Arrow, pandas and polars tables.")},
    {Py_tp_new, reinterpret_cast<void*>(query_result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {Py_tp_methods, query_result_methods},
    {Py_tp_getset, query_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(qr_repr)},
    {Py_sq_length, reinterpret_cast<void*>(qr_len)},
    {Py_mp_length, reinterpret_cast<void*>(qr_len)},
    {0, nullptr},
};

// Whether the one-character string `ch` is printed as it is in a name.
int printable_char(PyObject* ch, PyObject* category) {
  PyRef printable = PyRef::steal(PyObject_CallMethod(ch, "isprintable", nullptr));
  if (!printable) return -1;
  int yes = PyObject_IsTrue(printable.get());
  // Passes on both answers that need no category lookup: 0 for not printable and -1 for an error.
  if (yes <= 0) return yes;
  PyRef cat = PyRef::steal(PyObject_CallFunctionObjArgs(category, ch, nullptr));
  if (!cat) return -1;
  std::string c;
  if (!utf8_of(cat.get(), c)) return -1;
  // isprintable() accepts combining marks, yet printed alone they would attach to the character
  // before them, such as the opening quote. Their categories start with 'M', so U+0301 (Mn) gives
  // 0 and is escaped.
  return c.empty() || c[0] != 'M';
}

// Appends the name in double quotes with escapes. On false a Python error is set and `out` may
// hold part of the name, so the caller must discard it.
bool append_quoted(std::string& out, const std::string& name, PyObject* category) {
  PyRef s = py_str(name);
  if (!s) {
    // Not UTF-8: each undecodable byte as an escape of its value.
    PyErr_Clear();
    s = PyRef::steal(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
    if (!s) return false;
  }
  // The copy is owned here and freed after the loop, which is why a failure inside the loop goes
  // through `ok` instead of returning.
  Py_UCS4* chars = PyUnicode_AsUCS4Copy(s.get());
  if (!chars) return false;
  const Py_ssize_t n = PyUnicode_GetLength(s.get());
  out += '"';
  bool ok = true;
  for (Py_ssize_t i = 0; i < n && ok; ++i) {
    const Py_UCS4 c = chars[i];
    // `continue` moves on to the next character of the name, so these escapes skip the printable
    // test below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    int printable = 0;
    // Plain ASCII is settled without calling Python. Surrogates skip the call as well and keep
    // printable at 0, so they are always escaped and never reach the UTF-8 encoder.
    if (c >= 0x20 && c < 0x7F) {
      printable = 1;
    } else if (c < 0xD800 || c > 0xDFFF) {
      PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
      printable = ch ? printable_char(ch.get(), category) : -1;
      if (printable < 0) ok = false;
    }
    if (!ok) break;
    if (printable) {
      char buf[4];
      int len = 0;
      // Encodes the code point as one to four UTF-8 bytes. For U+00E9 the two-byte branch gives
      // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      if (c < 0x80) {
        buf[len++] = static_cast<char>(c);
      } else if (c < 0x800) {
        buf[len++] = static_cast<char>(0xC0 | (c >> 6));
        buf[len++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        buf[len++] = static_cast<char>(0xE0 | (c >> 12));
        buf[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        buf[len++] = static_cast<char>(0xF0 | (c >> 18));
        buf[len++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[len++] = static_cast<char>(0x80 | (c & 0x3F));
      }
      out.append(buf, static_cast<size_t>(len));
    } else {
      // A lone surrogate stands for a byte that was not UTF-8.
      const uint32_t shown = (c >= 0xDC80 && c <= 0xDCFF) ? c - 0xDC00 : c;
      // A stray byte 0xFF was decoded as U+DCFF, and 0xDCFF - 0xDC00 = 0xFF is the value shown.
      // Other characters here, such as the control character U+0007, show their own code point.
      out += "\\u{";
      out += hex_digits(shown);
      out += '}';
    }
  }
  PyMem_Free(chars);
  out += '"';
  return ok;
}

}  // namespace

// Without the base-type flag Python code cannot subclass the type. The text before the last dot of
// the name becomes its __module__.
PyType_Spec query_result_spec = {
    "tavrin.QueryResult", sizeof(QueryResultObject), 0, Py_TPFLAGS_DEFAULT, query_result_slots,
};

// Takes a reference of its own, so the type outlives whatever the caller does with its reference.
void register_query_result_type(PyObject* type) { g_query_result_type = Py_NewRef(type); }

PyObject* make_query_result(QueryOutcome outcome) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_query_result_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // Moved to the heap before the Python object is allocated: if the allocation fails, the
  // unique_ptr frees the outcome, and no object is ever left with a null one. Ownership passes
  // over only once the object exists.
  auto owned = std::make_unique<QueryOutcome>(std::move(outcome));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<QueryResultObject*>(self)->outcome = owned.release();
  return self;
}

// Gives text such as QueryResult(rows=2, columns=["a", "b"]) without converting any row. The
// category function is looked up once and shared by all the names.
PyRef query_result_repr_text(const QueryOutcome& out) {
  PyRef unicodedata = PyRef::steal(PyImport_ImportModule("unicodedata"));
  if (!unicodedata) return {};
  PyRef category = PyRef::steal(PyObject_GetAttrString(unicodedata.get(), "category"));
  if (!category) return {};
  std::string text = "QueryResult(rows=" + dec(static_cast<uint64_t>(out.size())) + ", columns=[";
  for (size_t i = 0; i < out.columns.size(); ++i) {
    if (i) text += ", ";
    if (!append_quoted(text, out.columns[i], category.get())) return {};
  }
  text += "])";
  // Strict decoding works here even for names that were not UTF-8, because append_quoted has
  // already replaced their stray bytes with ASCII escapes.
  return py_str(text);
}

}  // namespace tavrin::py
