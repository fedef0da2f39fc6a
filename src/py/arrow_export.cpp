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

// One property column built while the rows stream in, in the kind
// native_kind would give it over all of them; false from append or finish
// when the column needs pyarrow's own inference (python_column).
class StreamedColumn {
 public:
  explicit StreamedColumn(int64_t rows_before) : size_(rows_before), pending_(rows_before) {}

  bool append(const Value* v) {
    ++size_;
    if (!v || v->is_null()) {
      if (kind_ == Native::Null) {
        ++pending_;
        return true;
      }
      return append_null();
    }
    Native want;
    switch (v->kind()) {
      case ValueKind::Bool:
        want = Native::Bool;
        break;
      case ValueKind::I64:
        want = Native::Int;
        break;
      case ValueKind::F64:
        want = Native::Float;
        break;
      case ValueKind::Str:
        want = Native::Str;
        break;
      case ValueKind::Bytes:
        want = Native::Bytes;
        break;
      case ValueKind::Vec:
      case ValueKind::VecI8:
        want = Native::FloatList;
        break;
      default:
        return false;
    }
    if (kind_ == Native::Null) {
      if (!start(want)) return false;
    } else if (kind_ != want) {
      // Integers beside floats become doubles, unless one would round.
      if (kind_ == Native::Int && want == Native::Float) {
        if (any_inexact_int_ || !ints_to_doubles()) return false;
      } else if (!(kind_ == Native::Float && want == Native::Int)) {
        return false;
      }
    }
    switch (kind_) {
      case Native::Bool:
        return bools_.Append(v->as_bool()).ok();
      case Native::Int:
        if (!exact_as_double(v->as_i64())) any_inexact_int_ = true;
        return ints_.Append(v->as_i64()).ok();
      case Native::Float:
        if (v->kind() == ValueKind::I64) {
          if (!exact_as_double(v->as_i64())) return false;
          return doubles_.Append(static_cast<double>(v->as_i64())).ok();
        }
        return doubles_.Append(v->as_f64()).ok();
      case Native::Str:
        return strs_.Append(v->as_str()).ok();
      case Native::Bytes:
        return bytes_.Append(v->as_bytes().data(), static_cast<int32_t>(v->as_bytes().size())).ok();
      case Native::FloatList:
        return append_vector(*v);
      default:
        return false;
    }
  }

  // Rows the current row did not reach: absent.
  bool fill_to(int64_t rows) {
    while (size_ < rows)
      if (!append(nullptr)) return false;
    return true;
  }

  std::shared_ptr<arrow::Array> finish() {
    switch (kind_) {
      case Native::Null:
        return std::make_shared<arrow::NullArray>(size_);
      case Native::Bool:
        return tavrin::py::finish(bools_);
      case Native::Int:
        return tavrin::py::finish(ints_);
      case Native::Float:
        return tavrin::py::finish(doubles_);
      case Native::Str:
        return tavrin::py::finish(strs_);
      case Native::Bytes:
        return tavrin::py::finish(bytes_);
      case Native::FloatList:
        return any_nonempty_vec_ ? tavrin::py::finish(*vecs_) : nullptr;
      default:
        return nullptr;
    }
  }

 private:
  bool append_null() {
    switch (kind_) {
      case Native::Bool:
        return bools_.AppendNull().ok();
      case Native::Int:
        return ints_.AppendNull().ok();
      case Native::Float:
        return doubles_.AppendNull().ok();
      case Native::Str:
        return strs_.AppendNull().ok();
      case Native::Bytes:
        return bytes_.AppendNull().ok();
      case Native::FloatList:
        return vecs_->AppendNull().ok();
      default:
        return false;
    }
  }

  // The first value's kind; the rows before it are null.
  bool start(Native kind) {
    kind_ = kind;
    if (kind == Native::FloatList)
      vecs_ = std::make_unique<arrow::ListBuilder>(arrow::default_memory_pool(), vec_values_);
    const int64_t nulls = pending_;
    pending_ = 0;
    for (int64_t i = 0; i < nulls; ++i)
      if (!append_null()) return false;
    return true;
  }

  bool ints_to_doubles() {
    auto ints = tavrin::py::finish(ints_);
    if (!ints) return false;
    const auto& a = static_cast<const arrow::Int64Array&>(*ints);
    for (int64_t i = 0; i < a.length(); ++i) {
      const auto st =
          a.IsNull(i) ? doubles_.AppendNull() : doubles_.Append(static_cast<double>(a.Value(i)));
      if (!st.ok()) return false;
    }
    kind_ = Native::Float;
    return true;
  }

  bool append_vector(const Value& v) {
    if (!vecs_->Append().ok()) return false;
    if (v.kind() == ValueKind::Vec) {
      if (!v.as_vec().empty()) any_nonempty_vec_ = true;
      for (float f : v.as_vec())
        if (!vec_values_->Append(static_cast<double>(f)).ok()) return false;
      return true;
    }
    const VecI8& q = v.as_vec_i8();
    if (!q.codes.empty()) any_nonempty_vec_ = true;
    for (int8_t c : q.codes)
      if (!vec_values_->Append(static_cast<double>(q.scale * static_cast<float>(c))).ok())
        return false;
    return true;
  }

  Native kind_ = Native::Null;
  int64_t size_ = 0;     // rows appended, nulls included
  int64_t pending_ = 0;  // nulls before the first value
  bool any_inexact_int_ = false;
  bool any_nonempty_vec_ = false;
  arrow::BooleanBuilder bools_;
  arrow::Int64Builder ints_;
  arrow::DoubleBuilder doubles_;
  arrow::StringBuilder strs_;
  arrow::BinaryBuilder bytes_;
  std::shared_ptr<arrow::DoubleBuilder> vec_values_ = std::make_shared<arrow::DoubleBuilder>();
  std::unique_ptr<arrow::ListBuilder> vecs_;
};

// The table's arrays built as the scan streams its views, so that neither
// the views nor per-column lists of them are held.
class StreamedTable {
 public:
  bool add(NodeView& n) {
    // Views carry their labels sorted and distinct.
    format_uuid_bytes(n.id.bytes().data(), id_text_);
    if (!ids_.Append(id_text_, 36).ok()) return false;
    if (!label_.Append(n.labels.empty() ? std::string_view() : std::string_view(n.labels.front()))
             .ok())
      return false;
    if (!labels_.Append().ok()) return false;
    for (const std::string& l : n.labels)
      if (!label_values_->Append(l).ok()) return false;
    if (!lsn_.Append(static_cast<int64_t>(n.lsn)).ok()) return false;
    if (!schema_version_.Append(static_cast<int64_t>(n.schema_version)).ok()) return false;
    size_t k = 0;
    for (const auto& [key, value] : n.properties) {
      // Rows of one label mostly share their keys: the column of the k-th
      // key of the last row is tried first.
      StreamedColumn* column = nullptr;
      if (k < recent_.size() && recent_[k]->first == key) {
        column = &recent_[k]->second;
      } else {
        auto it = columns_.try_emplace(key, rows_).first;
        if (k < recent_.size()) {
          recent_[k] = it;
        } else {
          recent_.push_back(it);
        }
        column = &it->second;
      }
      ++k;
      if (!column->append(&value)) return false;
    }
    ++rows_;
    for (auto& [key, column] : columns_)
      if (!column.fill_to(rows_)) return false;
    return true;
  }

  // Names and arrays in table order; nullopt when a column needs pyarrow.
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>> finish() {
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> out;
    out.emplace_back("id", tavrin::py::finish(ids_));
    out.emplace_back("label", tavrin::py::finish(label_));
    out.emplace_back("labels", tavrin::py::finish(labels_));
    out.emplace_back("lsn", tavrin::py::finish(lsn_));
    out.emplace_back("schema_version", tavrin::py::finish(schema_version_));
    for (auto& [key, column] : columns_) out.emplace_back(key, column.finish());
    for (const auto& [name, array] : out)
      if (!array) return std::nullopt;
    return out;
  }

 private:
  using Columns = std::map<std::string, StreamedColumn>;
  int64_t rows_ = 0;
  char id_text_[36];
  arrow::StringBuilder ids_;
  arrow::StringBuilder label_;
  std::shared_ptr<arrow::StringBuilder> label_values_ = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder labels_{arrow::default_memory_pool(), label_values_};
  arrow::Int64Builder lsn_;
  arrow::Int64Builder schema_version_;
  Columns columns_;
  std::vector<Columns::iterator> recent_;
};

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
PyRef streamed_to_arrow_table(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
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
    // The scan streamed into columns; when it declines or a column needs
    // pyarrow's inference, the views of scan_label.
    auto streamed = with_session(state, [&](WriterSession& s) {
      StreamedTable table;
      std::optional<std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>> out;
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
