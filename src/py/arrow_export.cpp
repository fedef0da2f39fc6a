#include "py/arrow_export.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <map>
#include <set>

#include "core/text_format.h"
#include "core/uuid.h"
#include "py/client.h"
#include "py/convert_to_py.h"
#include "py/errors.h"
#include "storage/read/label_table.h"

namespace tavrin::py {
namespace {

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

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
  return PyRef::steal(PyObject_CallMethod(array_type.get(), "_import_from_c_capsule", "OO",
                                          schema_cap.get(), array_cap.get()));
}

template <class Builder>
std::shared_ptr<arrow::Array> finish(Builder& b) {
  std::shared_ptr<arrow::Array> out;
  if (!b.Finish(&out).ok()) return nullptr;
  return out;
}

// Whether `v` survives the conversion to double unchanged, by pyarrow's
// rule: within +-2^53.
bool exact_as_double(int64_t v) {
  constexpr int64_t kLimit = int64_t{1} << 53;
  return v >= -kLimit && v <= kLimit;
}

// How a property column is built natively, when it can be.
enum class Native { None, Null, Bool, Int, Float, Str, Bytes, FloatList };

Native native_kind(std::span<const NodeView> nodes, const std::string& key) {
  bool any_bool = false, any_int = false, any_float = false, any_str = false, any_bytes = false,
       any_vec = false, any_nonempty_vec = false, any_inexact_int = false;
  for (const NodeView& n : nodes) {
    auto it = n.properties.find(key);
    if (it == n.properties.end()) continue;
    switch (it->second.kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Bool:
        any_bool = true;
        break;
      case ValueKind::I64:
        any_int = true;
        if (!exact_as_double(it->second.as_i64())) any_inexact_int = true;
        break;
      case ValueKind::F64:
        any_float = true;
        break;
      case ValueKind::Str:
        any_str = true;
        break;
      case ValueKind::Bytes:
        any_bytes = true;
        break;
      case ValueKind::Vec:
        any_vec = true;
        if (!it->second.as_vec().empty()) any_nonempty_vec = true;
        break;
      case ValueKind::VecI8:
        any_vec = true;
        if (!it->second.as_vec_i8().codes.empty()) any_nonempty_vec = true;
        break;
      default:
        return Native::None;
    }
  }
  const int kinds = any_bool + (any_int || any_float) + any_str + any_bytes + any_vec;
  if (kinds == 0) return Native::Null;
  if (kinds > 1) return Native::None;
  if (any_bool) return Native::Bool;
  // An integer a double cannot hold exactly is left to pyarrow, which
  // refuses it rather than rounding it.
  if (any_float && any_int && any_inexact_int) return Native::None;
  if (any_float) return Native::Float;
  if (any_int) return Native::Int;
  if (any_str) return Native::Str;
  if (any_bytes) return Native::Bytes;
  return any_nonempty_vec ? Native::FloatList : Native::None;
}

std::shared_ptr<arrow::Array> build_native(std::span<const NodeView> nodes, const std::string& key,
                                           Native kind) {
  auto value_of = [&](const NodeView& n) -> const Value* {
    auto it = n.properties.find(key);
    if (it == n.properties.end() || it->second.is_null()) return nullptr;
    return &it->second;
  };
  switch (kind) {
    case Native::Null:
      return std::make_shared<arrow::NullArray>(nodes.size());
    case Native::Bool: {
      arrow::BooleanBuilder b;
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        if (!(v ? b.Append(v->as_bool()) : b.AppendNull()).ok()) return nullptr;
      }
      return finish(b);
    }
    case Native::Int: {
      arrow::Int64Builder b;
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        if (!(v ? b.Append(v->as_i64()) : b.AppendNull()).ok()) return nullptr;
      }
      return finish(b);
    }
    case Native::Float: {
      arrow::DoubleBuilder b;
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        arrow::Status st =
            !v ? b.AppendNull()
               : b.Append(v->kind() == ValueKind::I64 ? static_cast<double>(v->as_i64())
                                                      : v->as_f64());
        if (!st.ok()) return nullptr;
      }
      return finish(b);
    }
    case Native::Str: {
      arrow::StringBuilder b;
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        if (!(v ? b.Append(v->as_str()) : b.AppendNull()).ok()) return nullptr;
      }
      return finish(b);
    }
    case Native::Bytes: {
      arrow::BinaryBuilder b;
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        arrow::Status st =
            v ? b.Append(v->as_bytes().data(), static_cast<int32_t>(v->as_bytes().size()))
              : b.AppendNull();
        if (!st.ok()) return nullptr;
      }
      return finish(b);
    }
    case Native::FloatList: {
      auto values = std::make_shared<arrow::DoubleBuilder>();
      arrow::ListBuilder b(arrow::default_memory_pool(), values);
      for (const NodeView& n : nodes) {
        const Value* v = value_of(n);
        if (!v) {
          if (!b.AppendNull().ok()) return nullptr;
          continue;
        }
        if (!b.Append().ok()) return nullptr;
        if (v->kind() == ValueKind::Vec) {
          for (float f : v->as_vec())
            if (!values->Append(static_cast<double>(f)).ok()) return nullptr;
        } else {
          const VecI8& q = v->as_vec_i8();
          for (int8_t c : q.codes)
            if (!values->Append(static_cast<double>(q.scale * static_cast<float>(c))).ok())
              return nullptr;
        }
      }
      return finish(b);
    }
    case Native::None:
      break;
  }
  return nullptr;
}

// The column through pyarrow.array on Python values (pyarrow infers).
PyRef python_column(PyObject* pa, std::span<const NodeView> nodes, const std::string& key) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const NodeView& n : nodes) {
    auto it = n.properties.find(key);
    PyRef v =
        it == n.properties.end() ? PyRef::borrow(Py_None) : property_value_to_python(it->second);
    if (!v || PyList_Append(list.get(), v.get()) < 0) return {};
  }
  return PyRef::steal(PyObject_CallMethod(pa, "array", "O", list.get()));
}

std::shared_ptr<arrow::Array> fixed_column(std::span<const NodeView> nodes, int which) {
  switch (which) {
    case 0: {
      arrow::StringBuilder b;
      for (const NodeView& n : nodes)
        if (!b.Append(n.id.to_string()).ok()) return nullptr;
      return finish(b);
    }
    case 1: {
      arrow::StringBuilder b;
      for (const NodeView& n : nodes) {
        auto labels = sorted_labels(n);
        if (!b.Append(labels.empty() ? std::string() : labels.front()).ok()) return nullptr;
      }
      return finish(b);
    }
    case 2: {
      auto values = std::make_shared<arrow::StringBuilder>();
      arrow::ListBuilder b(arrow::default_memory_pool(), values);
      for (const NodeView& n : nodes) {
        if (!b.Append().ok()) return nullptr;
        for (const std::string& l : sorted_labels(n))
          if (!values->Append(l).ok()) return nullptr;
      }
      return finish(b);
    }
    default: {
      arrow::Int64Builder b;
      for (const NodeView& n : nodes)
        if (!b.Append(static_cast<int64_t>(which == 3 ? n.lsn : n.schema_version)).ok())
          return nullptr;
      return finish(b);
    }
  }
}

PyRef import_pyarrow() {
  PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (pa) return pa;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string cause = "unknown error";
  if (v) {
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    if (!text || !utf8_of(text.get(), cause)) PyErr_Clear();
  }
  set_error(PyExc_ImportError, fill(kPyarrowMissing, {cause}));
  return {};
}

PyRef table_from_arrays(PyObject* pa, PyObject* arrays, PyObject* names) {
  PyRef table_type = PyRef::steal(PyObject_GetAttrString(pa, "Table"));
  if (!table_type) return {};
  return PyRef::steal(PyObject_CallMethod(table_type.get(), "from_arrays", "OO", arrays, names));
}

// The streamed table handed to pyarrow, each array released once imported.
PyRef streamed_to_arrow_table(LabelTableColumns columns) {
  PyRef pa = import_pyarrow();
  if (!pa) return {};
  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return {};
  for (auto& [name, array] : columns) {
    PyRef imported = import_array(pa.get(), array);
    array.reset();
    PyRef n = py_str(name);
    if (!imported || !n || PyList_Append(arrays.get(), imported.get()) < 0 ||
        PyList_Append(names.get(), n.get()) < 0)
      return {};
  }
  return table_from_arrays(pa.get(), arrays.get(), names.get());
}

}  // namespace

PyRef nodes_to_arrow_table(std::span<const NodeView> nodes) {
  std::set<std::string> keys;
  for (const NodeView& n : nodes)
    for (const auto& [k, v] : n.properties) keys.insert(k);

  PyRef pa = import_pyarrow();
  if (!pa) return {};

  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return {};
  auto append = [&](std::string_view name, PyRef array) {
    PyRef n = py_str(name);
    return array && n && PyList_Append(arrays.get(), array.get()) == 0 &&
           PyList_Append(names.get(), n.get()) == 0;
  };
  const char* fixed[] = {"id", "label", "labels", "lsn", "schema_version"};
  for (int i = 0; i < 5; ++i) {
    auto array = fixed_column(nodes, i);
    if (!array) {
      PyErr_SetString(PyExc_MemoryError, "building an Arrow column failed");
      return {};
    }
    if (!append(fixed[i], import_array(pa.get(), array))) return {};
  }
  for (const std::string& key : keys) {
    Native kind = native_kind(nodes, key);
    PyRef column;
    if (kind != Native::None) {
      auto array = build_native(nodes, key, kind);
      if (!array) {
        PyErr_SetString(PyExc_MemoryError, "building an Arrow column failed");
        return {};
      }
      column = import_array(pa.get(), array);
    } else {
      column = python_column(pa.get(), nodes, key);
    }
    if (!append(key, std::move(column))) return {};
  }
  return table_from_arrays(pa.get(), arrays.get(), names.get());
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
      if (state.services.nodes->stream_label(s, label, [&](NodeView& n) { return table.add(n); }))
        out = table.finish();
      return out;
    });
    if (streamed) return streamed_to_arrow_table(std::move(*streamed)).release();
    auto nodes = with_session(
        state, [&](WriterSession& s) { return state.services.nodes->scan_label(s, label); });
    if (!nodes) return storage_error_value(nodes.error()).raise();
    return nodes_to_arrow_table(*nodes).release();
  });
}

}  // namespace tavrin::py
