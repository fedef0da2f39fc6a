#include "py/arrow_export.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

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

// Typed SST columns read in place; a column of any other declared type is
// decoded to values first.
bool read_in_place(DataTypeKind kind) {
  switch (kind) {
    case DataTypeKind::Bool:
    case DataTypeKind::Int32:
    case DataTypeKind::Int64:
    case DataTypeKind::Float32:
    case DataTypeKind::Float64:
    case DataTypeKind::Utf8:
    case DataTypeKind::LargeUtf8:
    case DataTypeKind::Binary:
      return true;
    default:
      return false;
  }
}

// One property key over one segment: the segment's views, or a typed
// column of its SST rows (none: the key is absent there), read in place or
// decoded.
struct KeyPart {
  const ScanSegment* segment = nullptr;
  const ScanTypedColumn* typed = nullptr;
  std::vector<std::optional<Value>> decoded;
  bool in_place = false;
};

// The key's cells in row order: `on_value(v)` for a view's or a decoded
// cell's value (null: absent), `on_typed(array, kind, row)` for a non-null
// cell read in place, `on_absent()` for a null one. A false answer stops.
template <class OnValue, class OnTyped, class OnAbsent>
bool each_cell(const std::vector<KeyPart>& parts, const std::string& key, OnValue on_value,
               OnTyped on_typed, OnAbsent on_absent) {
  for (const KeyPart& part : parts) {
    const ScanSegment& seg = *part.segment;
    if (!seg.run) {
      for (const NodeView& n : seg.views) {
        auto it = n.properties.find(key);
        if (!on_value(it == n.properties.end() ? nullptr : &it->second)) return false;
      }
      continue;
    }
    const auto& rows = seg.run->rows;
    if (!part.typed || !part.typed->array) {
      for (size_t i = 0; i < rows.size(); ++i)
        if (!on_absent()) return false;
    } else if (part.in_place) {
      const arrow::Array& a = *part.typed->array;
      const DataTypeKind kind = part.typed->def.data_type.kind;
      for (uint32_t row : rows)
        if (!(a.IsNull(row) ? on_absent() : on_typed(a, kind, row))) return false;
    } else {
      for (const auto& cell : part.decoded)
        if (!on_value(cell ? &*cell : nullptr)) return false;
    }
  }
  return true;
}

// How a property column is built natively, when it can be.
enum class Native { None, Null, Bool, Int, Float, Str, Bytes, FloatList };

Native native_kind(const std::vector<KeyPart>& parts, const std::string& key) {
  bool any_bool = false, any_int = false, any_float = false, any_str = false, any_bytes = false,
       any_vec = false, any_nonempty_vec = false, any_inexact_int = false, other = false;
  auto note_int = [&](int64_t v) {
    any_int = true;
    if (!exact_as_double(v)) any_inexact_int = true;
  };
  each_cell(
      parts, key,
      [&](const Value* v) {
        if (!v) return true;
        switch (v->kind()) {
          case ValueKind::Null:
            break;
          case ValueKind::Bool:
            any_bool = true;
            break;
          case ValueKind::I64:
            note_int(v->as_i64());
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
            if (!v->as_vec().empty()) any_nonempty_vec = true;
            break;
          case ValueKind::VecI8:
            any_vec = true;
            if (!v->as_vec_i8().codes.empty()) any_nonempty_vec = true;
            break;
          default:
            other = true;
            return false;
        }
        return true;
      },
      [&](const arrow::Array& a, DataTypeKind kind, int64_t row) {
        switch (kind) {
          case DataTypeKind::Bool:
            any_bool = true;
            break;
          case DataTypeKind::Int32:
            any_int = true;
            break;
          case DataTypeKind::Int64:
            note_int(static_cast<const arrow::Int64Array&>(a).Value(row));
            break;
          case DataTypeKind::Float32:
          case DataTypeKind::Float64:
            any_float = true;
            break;
          case DataTypeKind::Utf8:
          case DataTypeKind::LargeUtf8:
            any_str = true;
            break;
          default:
            any_bytes = true;
            break;
        }
        return true;
      },
      [] { return true; });
  if (other) return Native::None;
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

std::string_view typed_view(const arrow::Array& a, DataTypeKind kind, int64_t row) {
  if (kind == DataTypeKind::LargeUtf8)
    return static_cast<const arrow::LargeStringArray&>(a).GetView(row);
  return static_cast<const arrow::BinaryArray&>(a).GetView(row);
}

double typed_number(const arrow::Array& a, DataTypeKind kind, int64_t row) {
  switch (kind) {
    case DataTypeKind::Int32:
      return static_cast<double>(static_cast<const arrow::Int32Array&>(a).Value(row));
    case DataTypeKind::Int64:
      return static_cast<double>(static_cast<const arrow::Int64Array&>(a).Value(row));
    case DataTypeKind::Float32:
      return static_cast<double>(static_cast<const arrow::FloatArray&>(a).Value(row));
    default:
      return static_cast<const arrow::DoubleArray&>(a).Value(row);
  }
}

std::shared_ptr<arrow::Array> build_native(const std::vector<KeyPart>& parts,
                                           const std::string& key, Native kind, int64_t rows) {
  auto present = [](const Value* v) { return v && !v->is_null(); };
  auto absent = [](auto& b) { return [&b] { return b.AppendNull().ok(); }; };
  switch (kind) {
    case Native::Null:
      return std::make_shared<arrow::NullArray>(rows);
    case Native::Bool: {
      arrow::BooleanBuilder b;
      if (!b.Reserve(rows).ok()) return nullptr;
      const bool ok = each_cell(
          parts, key,
          [&](const Value* v) {
            return (present(v) ? b.Append(v->as_bool()) : b.AppendNull()).ok();
          },
          [&](const arrow::Array& a, DataTypeKind, int64_t row) {
            b.UnsafeAppend(static_cast<const arrow::BooleanArray&>(a).Value(row));
            return true;
          },
          absent(b));
      return ok ? finish(b) : nullptr;
    }
    case Native::Int: {
      arrow::Int64Builder b;
      if (!b.Reserve(rows).ok()) return nullptr;
      const bool ok = each_cell(
          parts, key,
          [&](const Value* v) {
            return (present(v) ? b.Append(v->as_i64()) : b.AppendNull()).ok();
          },
          [&](const arrow::Array& a, DataTypeKind k, int64_t row) {
            b.UnsafeAppend(k == DataTypeKind::Int32
                               ? static_cast<const arrow::Int32Array&>(a).Value(row)
                               : static_cast<const arrow::Int64Array&>(a).Value(row));
            return true;
          },
          absent(b));
      return ok ? finish(b) : nullptr;
    }
    case Native::Float: {
      arrow::DoubleBuilder b;
      if (!b.Reserve(rows).ok()) return nullptr;
      const bool ok = each_cell(
          parts, key,
          [&](const Value* v) {
            if (!present(v)) return b.AppendNull().ok();
            return b
                .Append(v->kind() == ValueKind::I64 ? static_cast<double>(v->as_i64())
                                                    : v->as_f64())
                .ok();
          },
          [&](const arrow::Array& a, DataTypeKind k, int64_t row) {
            b.UnsafeAppend(typed_number(a, k, row));
            return true;
          },
          absent(b));
      return ok ? finish(b) : nullptr;
    }
    case Native::Str:
    case Native::Bytes: {
      std::unique_ptr<arrow::BinaryBuilder> owned;
      if (kind == Native::Str) {
        owned = std::make_unique<arrow::StringBuilder>();
      } else {
        owned = std::make_unique<arrow::BinaryBuilder>();
      }
      arrow::BinaryBuilder& b = *owned;
      if (!b.Reserve(rows).ok()) return nullptr;
      const bool ok = each_cell(
          parts, key,
          [&](const Value* v) {
            if (!present(v)) return b.AppendNull().ok();
            if (kind == Native::Str) return b.Append(v->as_str()).ok();
            const auto& bytes = v->as_bytes();
            return b.Append(bytes.data(), static_cast<int32_t>(bytes.size())).ok();
          },
          [&](const arrow::Array& a, DataTypeKind k, int64_t row) {
            return b.Append(typed_view(a, k, row)).ok();
          },
          absent(b));
      return ok ? finish(b) : nullptr;
    }
    case Native::FloatList: {
      auto values = std::make_shared<arrow::DoubleBuilder>();
      arrow::ListBuilder b(arrow::default_memory_pool(), values);
      // Vectors come only from views and decoded cells.
      const bool ok = each_cell(
          parts, key,
          [&](const Value* v) {
            if (!present(v)) return b.AppendNull().ok();
            if (!b.Append().ok()) return false;
            if (v->kind() == ValueKind::Vec) {
              for (float f : v->as_vec())
                if (!values->Append(static_cast<double>(f)).ok()) return false;
            } else {
              const VecI8& q = v->as_vec_i8();
              for (int8_t c : q.codes)
                if (!values->Append(static_cast<double>(q.scale * static_cast<float>(c))).ok())
                  return false;
            }
            return true;
          },
          [](const arrow::Array&, DataTypeKind, int64_t) { return false; }, absent(b));
      return ok ? finish(b) : nullptr;
    }
    case Native::None:
      break;
  }
  return nullptr;
}

// The column through pyarrow.array on Python values (pyarrow infers).
PyRef python_column(PyObject* pa, const std::vector<KeyPart>& parts, const std::string& key) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  auto append = [&](PyRef v) { return v && PyList_Append(list.get(), v.get()) == 0; };
  auto to_python = [](const Value* v) {
    return v ? property_value_to_python(*v) : PyRef::borrow(Py_None);
  };
  const bool ok = each_cell(
      parts, key, [&](const Value* v) { return append(to_python(v)); },
      [&](const arrow::Array& a, DataTypeKind k, int64_t row) {
        DataType type;
        type.kind = k;
        auto value = property_value_from_array(a, row, type);
        if (!value || !*value) {
          PyErr_SetString(PyExc_MemoryError, "decoding a typed cell failed");
          return false;
        }
        return append(property_value_to_python(**value));
      },
      [&] { return append(PyRef::borrow(Py_None)); });
  if (!ok) return {};
  return PyRef::steal(PyObject_CallMethod(pa, "array", "O", list.get()));
}

// The fixed columns over every row: `on_view(n)` or `on_row(run, i)`.
template <class OnView, class OnRow>
bool each_row(const LabelScanColumns& table, OnView on_view, OnRow on_row) {
  for (const ScanSegment& seg : table.segments) {
    if (!seg.run) {
      for (const NodeView& n : seg.views)
        if (!on_view(n)) return false;
      continue;
    }
    for (size_t i = 0; i < seg.run->rows.size(); ++i)
      if (!on_row(*seg.run, i)) return false;
  }
  return true;
}

std::shared_ptr<arrow::Array> fixed_column(const LabelScanColumns& table, int which) {
  const int64_t rows = static_cast<int64_t>(table.rows);
  auto labels_of = [&](const ScanSstRun& run, size_t i) -> const std::vector<std::string>& {
    return table.label_sets[run.label_sets[i]];
  };
  switch (which) {
    case 0: {
      arrow::StringBuilder b;
      if (!b.Reserve(rows).ok() || !b.ReserveData(rows * 36).ok()) return nullptr;
      char text[36];
      auto add = [&](const uint8_t* id) {
        format_uuid_bytes(id, text);
        b.UnsafeAppend(text, 36);
        return true;
      };
      const bool ok = each_row(
          table, [&](const NodeView& n) { return add(n.id.bytes().data()); },
          [&](const ScanSstRun& run, size_t i) { return add(run.ids->GetValue(run.rows[i])); });
      return ok ? finish(b) : nullptr;
    }
    case 1: {
      arrow::StringBuilder b;
      auto add = [&](const std::vector<std::string>& labels) {
        return b.Append(labels.empty() ? std::string_view() : std::string_view(labels.front()))
            .ok();
      };
      const bool ok = each_row(
          table, [&](const NodeView& n) { return add(sorted_labels(n)); },
          [&](const ScanSstRun& run, size_t i) { return add(labels_of(run, i)); });
      return ok ? finish(b) : nullptr;
    }
    case 2: {
      auto values = std::make_shared<arrow::StringBuilder>();
      arrow::ListBuilder b(arrow::default_memory_pool(), values);
      auto add = [&](const std::vector<std::string>& labels) {
        if (!b.Append().ok()) return false;
        for (const std::string& l : labels)
          if (!values->Append(l).ok()) return false;
        return true;
      };
      const bool ok = each_row(
          table, [&](const NodeView& n) { return add(sorted_labels(n)); },
          [&](const ScanSstRun& run, size_t i) { return add(labels_of(run, i)); });
      return ok ? finish(b) : nullptr;
    }
    default: {
      arrow::Int64Builder b;
      if (!b.Reserve(rows).ok()) return nullptr;
      const bool lsn = which == 3;
      const bool ok = each_row(
          table,
          [&](const NodeView& n) {
            b.UnsafeAppend(static_cast<int64_t>(lsn ? n.lsn : n.schema_version));
            return true;
          },
          [&](const ScanSstRun& run, size_t i) {
            const auto& col = lsn ? *run.lsn : *run.schema_version;
            b.UnsafeAppend(static_cast<int64_t>(col.Value(run.rows[i])));
            return true;
          });
      return ok ? finish(b) : nullptr;
    }
  }
}

// Whether a run's typed column holds a value in one of the kept rows.
bool any_value(const ScanTypedColumn& col, const std::vector<uint32_t>& rows) {
  if (!col.array || rows.empty()) return false;
  if (col.array->null_count() == 0) return true;
  return std::any_of(rows.begin(), rows.end(), [&](uint32_t r) { return col.array->IsValid(r); });
}

// The parts of `key` over the table's segments; a typed column of a kind
// not read in place is decoded here (its cells were checked by the scan).
StorageResult<std::vector<KeyPart>> key_parts(const LabelScanColumns& table,
                                              const std::string& key) {
  std::vector<KeyPart> parts;
  parts.reserve(table.segments.size());
  for (const ScanSegment& seg : table.segments) {
    KeyPart& part = parts.emplace_back();
    part.segment = &seg;
    if (!seg.run) continue;
    for (const auto& col : seg.run->properties)
      if (col.def.name == key) part.typed = &col;
    if (!part.typed || !part.typed->array) continue;
    part.in_place = read_in_place(part.typed->def.data_type.kind);
    if (part.in_place) continue;
    part.decoded.reserve(seg.run->rows.size());
    for (uint32_t row : seg.run->rows) {
      TRY_ASSIGN(auto value,
                 property_value_from_array(*part.typed->array, row, part.typed->def.data_type));
      part.decoded.push_back(std::move(value));
    }
  }
  return parts;
}

}  // namespace

PyRef nodes_to_arrow_table(LabelScanColumns table) {
  std::set<std::string> keys;
  for (const ScanSegment& seg : table.segments) {
    if (!seg.run) {
      for (const NodeView& n : seg.views)
        for (const auto& [k, v] : n.properties) keys.insert(k);
      continue;
    }
    for (const auto& col : seg.run->properties)
      if (any_value(col, seg.run->rows)) keys.insert(col.def.name);
  }

  PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pa) {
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
    auto array = fixed_column(table, i);
    if (!array) {
      PyErr_SetString(PyExc_MemoryError, "building an Arrow column failed");
      return {};
    }
    if (!append(fixed[i], import_array(pa.get(), array))) return {};
  }
  const int64_t rows = static_cast<int64_t>(table.rows);
  for (const std::string& key : keys) {
    auto parts = key_parts(table, key);
    if (!parts) {
      storage_error_value(parts.error()).raise();
      return {};
    }
    Native kind = native_kind(*parts, key);
    PyRef column;
    if (kind != Native::None) {
      auto array = build_native(*parts, key, kind, rows);
      if (!array) {
        PyErr_SetString(PyExc_MemoryError, "building an Arrow column failed");
        return {};
      }
      column = import_array(pa.get(), array);
    } else {
      column = python_column(pa.get(), *parts, key);
    }
    if (!append(key, std::move(column))) return {};
    // The SST cells of a built column are no longer needed.
    for (ScanSegment& seg : table.segments)
      if (seg.run)
        for (auto& col : seg.run->properties)
          if (col.def.name == key) col.array.reset();
  }
  table.segments.clear();
  PyRef table_type = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_type) return {};
  return PyRef::steal(
      PyObject_CallMethod(table_type.get(), "from_arrays", "OO", arrays.get(), names.get()));
}

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match_arguments({"Client.scan_label_arrow()", {"label"}, 1}, args, kwargs, a))
      return nullptr;
    std::string label;
    if (!arg_str(a[0], "label", label)) return nullptr;
    ClientState& state = *client_core(self).state;
    auto table = with_session(state, [&](WriterSession& s) -> StorageResult<LabelScanColumns> {
      if (auto columns = state.services.nodes->scan_label_columns(s, label))
        return std::move(*columns);
      TRY_ASSIGN(auto nodes, state.services.nodes->scan_label(s, label));
      LabelScanColumns out;
      out.rows = nodes.size();
      out.segments.push_back(ScanSegment{std::nullopt, std::move(nodes)});
      return out;
    });
    if (!table) return storage_error_value(table.error()).raise();
    return nodes_to_arrow_table(std::move(*table)).release();
  });
}

}  // namespace tavrin::py
