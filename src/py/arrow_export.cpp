/*
 * Builds pyarrow tables and arrays from node views, scanned columns and query cells.
 * client_scan_label_arrow tries ready-made columns, then a streamed scan, then
 * nodes_to_arrow_table, which chooses per property between a native column and pyarrow's own
 * inference. Native arrays reach Python through import_array, which wraps them in capsules, and
 * PyColumns gathers names and arrays until the table is made. An empty PyRef signals failure,
 * usually with the Python error set, though native_result_column also returns one to ask for
 * another way of building the column.
 */
#include "py/arrow_export.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <set>

#include "core/text_format.h"
#include "py/client.h"
#include "py/convert_to_py.h"
#include "py/errors.h"
#include "storage/read/label_table.h"

namespace tavrin::py {
namespace {

// These names belong to the Arrow PyCapsule protocol. PyCapsule_GetPointer also compares them, so
// creating and releasing a capsule must use the same constant.
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

// Runs when the capsule is destroyed. A consumer that took over the contents has set `release` to
// null, so they are not released twice, but the heap struct itself still has to be deleted.
void release_schema_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (s && s->release) s->release(s);
  delete s;
}

void release_array_capsule(PyObject* capsule) {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, kArrayCapsule));
  if (a && a->release) a->release(a);
  delete a;
}

bool raise_arrow(const arrow::Status& status) {
  set_error(PyExc_RuntimeError, status.ToString());
  return false;
}

// Hands a C++ array to pyarrow through the C data interface.
PyRef import_array(PyObject* pa, const std::shared_ptr<arrow::Array>& array) {
  // The unique_ptrs own the structs until a capsule takes over. They free only the struct memory,
  // so every exit after a successful export must also call `release` on what no capsule owns yet.
  auto schema = std::make_unique<ArrowSchema>();
  auto c_array = std::make_unique<ArrowArray>();
  schema->release = nullptr;
  c_array->release = nullptr;
  if (auto st = arrow::ExportArray(*array, c_array.get(), schema.get()); !st.ok()) {
    raise_arrow(st);
    return {};
  }
  PyRef schema_cap =
      PyRef::steal(PyCapsule_New(schema.get(), kSchemaCapsule, release_schema_capsule));
  if (!schema_cap) {
    schema->release(schema.get());
    c_array->release(c_array.get());
    return {};
  }
  // From here the capsule's destructor frees the schema. That is why the next failure branch
  // releases only the array.
  schema.release();
  PyRef array_cap =
      PyRef::steal(PyCapsule_New(c_array.get(), kArrayCapsule, release_array_capsule));
  if (!array_cap) {
    c_array->release(c_array.get());
    return {};
  }
  c_array.release();
  PyRef array_type = PyRef::steal(PyObject_GetAttrString(pa, "Array"));
  if (!array_type) return {};
  // pyarrow moves the contents out of both capsules, after which their destructors merely delete
  // the emptied structs.
  return PyRef::steal(PyObject_CallMethod(array_type.get(), "_import_from_c_capsule", "OO",
                                          schema_cap.get(), array_cap.get()));
}

// A property column built as the label scan builds it; null when it needs
// pyarrow's inference.
std::shared_ptr<arrow::Array> native_column(std::span<const NodeView> nodes,
                                            const std::string& key) {
  PropertyColumnBuilder column(0, static_cast<int64_t>(nodes.size()));
  for (const NodeView& n : nodes) {
    auto it = n.properties.find(key);
    // A node without the property appends a null. The first value the builder refuses gives up the
    // whole column, and the caller starts again with python_column.
    if (!column.append(it == n.properties.end() ? nullptr : &it->second)) return nullptr;
  }
  return column.finish();
}

// The column through pyarrow.array on Python values (pyarrow infers).
PyRef python_column(PyObject* pa, std::span<const NodeView> nodes, const std::string& key) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const NodeView& n : nodes) {
    auto it = n.properties.find(key);
    PyRef v =
        it == n.properties.end() ? PyRef::borrow(Py_None) : property_value_to_python(it->second);
    // PyList_Append takes its own reference, so `v` can drop its one at the end of each round.
    if (!v || PyList_Append(list.get(), v.get()) < 0) return {};
  }
  return PyRef::steal(PyObject_CallMethod(pa, "array", "O", list.get()));
}

// The five identity columns, built as the label scan builds them.
std::optional<LabelTableColumns> identity_columns(std::span<const NodeView> nodes) {
  // Returns nullopt without setting a Python error; the caller has to raise one.
  LabelTableBuilder table;
  if (!table.reserve(static_cast<int64_t>(nodes.size()))) return std::nullopt;
  for (const NodeView& n : nodes)
    if (!table.begin_row(n.id, sorted_labels(n), n.lsn, n.schema_version) || !table.end_row())
      return std::nullopt;
  return table.finish();
}

PyRef import_pyarrow() {
  PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (pa) return pa;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error and hands over its three references, which the PyRefs then
  // own. The original message is carried into a new ImportError that explains the broken
  // environment.
  PyErr_Fetch(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string cause = "unknown error";
  if (v) {
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    // If the error's text cannot be read, that second error is cleared so it does not get in the
    // way of the ImportError set next.
    if (!text || !utf8_of(text.get(), cause)) PyErr_Clear();
  }
  set_error(PyExc_ImportError, fill(kPyarrowMissing, {cause}));
  return {};
}

// The identity columns keep their names; a property named like one of them
// becomes "property.<name>", with "_" appended while another column has
// that name, so that no two columns share a name (pyarrow refuses to
// select a repeated one).
std::vector<std::string> distinct_column_names(std::vector<std::string> names) {
  // All original names are known up front, so a renamed column cannot take the name of a later
  // one. With properties "id" and "property.id", the first becomes "property.id_" and the second
  // stays as it is.
  const std::set<std::string> given(names.begin(), names.end());
  std::set<std::string> used;
  for (size_t i = 0; i < names.size(); ++i) {
    // The identity columns must come first in the list, because position alone exempts them from
    // renaming.
    if (i < kIdentityColumns || used.insert(names[i]).second) {
      used.insert(names[i]);
      continue;
    }
    std::string name = std::string(kCollidingPropertyPrefix) + names[i];
    while (given.count(name) || used.count(name)) name += '_';
    used.insert(name);
    names[i] = std::move(name);
  }
  return names;
}

// Names and pyarrow arrays gathered for pyarrow.Table.from_arrays.
class PyColumns {
 public:
  // False with the Python error set when pyarrow or a list is missing.
  bool open() {
    pa_ = import_pyarrow();
    if (!pa_) return false;
    arrays_ = PyRef::steal(PyList_New(0));
    return static_cast<bool>(arrays_);
  }

  PyObject* pa() const { return pa_.get(); }

  // `column` null: the error its maker set stands.
  bool add(std::string_view name, PyRef column) {
    if (!column || PyList_Append(arrays_.get(), column.get()) != 0) return false;
    names_.emplace_back(name);
    return true;
  }

  // A column of one chunk becomes an array, one of several a chunked array
  // of the same chunks (nothing copied); each column is released as soon
  // as pyarrow holds it.
  bool add(LabelTableColumns& columns) {
    for (auto& [name, column] : columns) {
      PyRef imported = column->num_chunks() == 1 ? import_array(pa_.get(), column->chunk(0))
                                                 : chunks_to_pyarrow(pa_.get(), column->chunks());
      // Drops this side's reference as soon as the import has been tried; on success pyarrow keeps
      // the shared buffers alive.
      column.reset();
      if (!add(name, std::move(imported))) return false;
    }
    return true;
  }

  PyRef table() {
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names) return {};
    // Names are made distinct only now, because renaming has to know the full list.
    for (const std::string& name : distinct_column_names(names_)) {
      PyRef n = py_str(name);
      if (!n || PyList_Append(names.get(), n.get()) != 0) return {};
    }
    PyRef table_type = PyRef::steal(PyObject_GetAttrString(pa_.get(), "Table"));
    if (!table_type) return {};
    return PyRef::steal(
        PyObject_CallMethod(table_type.get(), "from_arrays", "OO", arrays_.get(), names.get()));
  }

 private:
  PyRef pa_, arrays_;
  std::vector<std::string> names_;
};

PyRef streamed_to_arrow_table(LabelTableColumns columns) {
  PyColumns out;
  if (!out.open() || !out.add(columns)) return {};
  return out.table();
}

}  // namespace

PyRef array_to_pyarrow(PyObject* pa, const std::shared_ptr<arrow::Array>& array) {
  return import_array(pa, array);
}

PyRef chunks_to_pyarrow(PyObject* pa, const std::vector<std::shared_ptr<arrow::Array>>& chunks) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& chunk : chunks) {
    PyRef array = import_array(pa, chunk);
    if (!array || PyList_Append(list.get(), array.get()) < 0) return {};
  }
  return PyRef::steal(PyObject_CallMethod(pa, "chunked_array", "O", list.get()));
}

// Gives up at the first cell the builder cannot take. Kinds without a case leave `ok` false, so
// they return an empty ref with no Python error set here, and the caller can turn to
// pyarrow.array.
PyRef native_result_column(PyObject* pa, size_t rows,
                           const std::function<const RuntimeValue*(size_t)>& cell) {
  PropertyColumnBuilder builder(0, static_cast<int64_t>(rows));
  for (size_t i = 0; i < rows; ++i) {
    const RuntimeValue* found = cell(i);
    bool ok = false;
    if (!found) {
      ok = builder.append_null();
    } else {
      const RuntimeValue& v = *found;
      switch (v.kind()) {
        case RuntimeKind::Null:
          ok = builder.append_null();
          break;
        case RuntimeKind::Bool:
          ok = builder.append_bool(v.as_bool());
          break;
        case RuntimeKind::Integer:
          ok = builder.append_i64(v.as_integer());
          break;
        case RuntimeKind::Float:
          ok = builder.append_f64(v.as_float());
          break;
        case RuntimeKind::String:
          ok = builder.append_str(v.as_string());
          break;
        default:
          break;
      }
    }
    if (!ok) return {};
  }
  auto array = builder.finish();
  if (!array) return {};
  return import_array(pa, array);
}

PyRef nodes_to_arrow_table(std::span<const NodeView> nodes) {
  // The sorted set gives the union of all nodes' property names, so the column order does not
  // depend on the order of nodes, and a key held by a single node still gets a column.
  std::set<std::string> keys;
  for (const NodeView& n : nodes)
    for (const auto& [k, v] : n.properties) keys.insert(k);

  PyColumns out;
  if (!out.open()) return {};
  auto identity = identity_columns(nodes);
  if (!identity) {
    PyErr_SetString(PyExc_MemoryError, "building an Arrow column failed");
    return {};
  }
  if (!out.add(*identity)) return {};
  for (const std::string& key : keys) {
    auto array = native_column(nodes, key);
    // The fallback applies only when no native array could be built. If importing a finished array
    // fails, its error stands and python_column is not tried.
    PyRef column = array ? import_array(out.pa(), array) : python_column(out.pa(), nodes, key);
    array.reset();
    if (!out.add(key, std::move(column))) return {};
  }
  return out.table();
}

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match_arguments({"Client.scan_label_arrow()", {"label"}, 1}, args, kwargs, a))
      return nullptr;
    std::string label;
    if (!arg_str(a[0], "label", label)) return nullptr;
    ClientState& state = *client_core(self).state;
    // The columns built straight from the SSTs' batches; else the scan
    // streamed into columns; when both decline or a column needs pyarrow's
    // inference, the views of scan_label.
    auto streamed = with_session(state, [&](WriterSession& s) {
      std::optional<LabelTableColumns> out = state.services.nodes->scan_label_columns(s, label);
      if (out) return out;
      LabelTableBuilder table;
      // Columns are taken only if the stream ran to its end. When it declines or `add` refuses a
      // node, the partly filled builder is discarded and `out` stays empty.
      if (state.services.nodes->stream_label(s, label, [&](NodeView& n) { return table.add(n); }))
        out = table.finish();
      return out;
    });
    // Python objects are created only after with_session has returned; inside it the work is on
    // C++ columns.
    if (streamed) return streamed_to_arrow_table(std::move(*streamed)).release();
    // Reads the label again from the start. The two earlier attempts do not say why they declined,
    // so a storage error is raised from this scan.
    auto nodes = with_session(
        state, [&](WriterSession& s) { return state.services.nodes->scan_label(s, label); });
    if (!nodes) return storage_error_value(nodes.error()).raise();
    return nodes_to_arrow_table(*nodes).release();
  });
}

}  // namespace tavrin::py
