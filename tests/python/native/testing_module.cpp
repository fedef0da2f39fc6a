// tavrin._testing: hooks for the Python tests, built only with the C++
// tests. They reach what the public API cannot reach yet: the parameter
// conversions (no query method exists), stored dates that no writer makes,
// declaring unique constraints in a namespace's schema, and reading and
// writing a namespace's objects through its store.
#include "py/call_frame.h"
#include "py/convert_from_py.h"
#include "py/convert_to_py.h"
#include "py/errors.h"
#include "py/py_ref.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/paths.h"

namespace tavrin::py {
namespace {

// param_value(obj): the parameter conversion, shown back as Python values
// (dates and date-times included).
PyObject* param_value(PyObject*, PyObject* obj) {
  Value v;
  if (!python_to_param_value(obj, v)) return nullptr;
  return property_value_to_python(v).release();
}

PyObject* param_kind(PyObject*, PyObject* obj) {
  Value v;
  if (!python_to_param_value(obj, v)) return nullptr;
  return py_str(kValueKindNames[static_cast<size_t>(v.kind())]).release();
}

// stored_date(days) / stored_date_time(micros): a stored value's Python form.
PyObject* stored_date(PyObject*, PyObject* arg) {
  long long days = PyLong_AsLongLong(arg);
  if (days == -1 && PyErr_Occurred()) return nullptr;
  return property_value_to_python(Value::date(static_cast<int32_t>(days))).release();
}

PyObject* stored_date_time(PyObject*, PyObject* arg) {
  long long micros = PyLong_AsLongLong(arg);
  if (micros == -1 && PyErr_Occurred()) return nullptr;
  return property_value_to_python(Value::date_time(micros)).release();
}

PyObject* stored_vec_i8(PyObject*, PyObject* args) {
  PyObject* codes = nullptr;
  double scale = 0;
  if (!PyArg_ParseTuple(args, "Od", &codes, &scale)) return nullptr;
  VecI8 q;
  q.scale = static_cast<float>(scale);
  for (Py_ssize_t i = 0; i < PyList_Size(codes); ++i)
    q.codes.push_back(static_cast<int8_t>(PyLong_AsLong(PyList_GetItem(codes, i))));
  return property_value_to_python(Value::vec_i8(std::move(q))).release();
}

// declare_unique(uri, label, properties): publishes a schema version in
// which `label` declares `properties` unique (one property: the property's
// unique flag; several: a composite constraint).
PyObject* declare_unique(PyObject*, PyObject* args) {
  const char* uri = nullptr;
  const char* label = nullptr;
  PyObject* props = nullptr;
  if (!PyArg_ParseTuple(args, "ssO", &uri, &label, &props)) return nullptr;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_Size(props); ++i) {
    std::string n;
    if (!utf8_of(PyList_GetItem(props, i), n)) return nullptr;
    names.push_back(n);
  }
  auto opened = open_object_store(uri);
  if (!opened) return runtime_error(opened.error().to_string()).raise();
  auto session =
      WriterSession::open(NamespaceHandle{{opened->prefix, opened->namespace_name}, opened->store});
  if (!session) return storage_error_value(session.error()).raise();
  Schema schema = (*session)->manifest().manifest().schema;
  LabelDef& def = schema.labels[label];
  def.name = label;
  for (const std::string& n : names) {
    PropertyDef* p = nullptr;
    for (auto& existing : def.properties)
      if (existing.name == n) p = &existing;
    if (!p) {
      def.properties.push_back(
          PropertyDef{n, DataType::of(DataTypeKind::Utf8), true, false, false});
      p = &def.properties.back();
    }
    if (names.size() == 1) p->unique = true;
  }
  if (names.size() > 1) {
    Constraint c;
    c.name = "uniq_" + std::string(label);
    c.label = label;
    c.properties = names;
    schema.constraints.push_back(std::move(c));
  }
  schema.version += 1;
  auto published = (*session)->publish_manifest_update(std::move(schema));
  if (!published) return storage_error_value(published.error()).raise();
  Py_RETURN_NONE;
}

// The object key of `relative` below the namespace root of `uri`.
std::optional<std::pair<OpenedStore, ObjectPath>> object_of(const char* uri, const char* relative) {
  auto opened = open_object_store(uri);
  if (!opened) {
    runtime_error(opened.error().to_string()).raise();
    return std::nullopt;
  }
  ObjectPath key = namespace_path({opened->prefix, opened->namespace_name}, relative);
  return std::pair<OpenedStore, ObjectPath>(std::move(*opened), std::move(key));
}

// get_object(uri, relative_key) -> bytes: one object of the namespace.
PyObject* get_object(PyObject*, PyObject* args) {
  const char* uri = nullptr;
  const char* relative = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &uri, &relative)) return nullptr;
  auto target = object_of(uri, relative);
  if (!target) return nullptr;
  auto got = target->first.store->get(target->second);
  if (!got) return storage_error_value(StorageError(got.error())).raise();
  std::string_view bytes = got->bytes.view();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// put_object(uri, relative_key, data): writes (or replaces) one object of
// the namespace with the store's own put.
PyObject* put_object(PyObject*, PyObject* args) {
  const char* uri = nullptr;
  const char* relative = nullptr;
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "ssy#", &uri, &relative, &data, &size)) return nullptr;
  auto target = object_of(uri, relative);
  if (!target) return nullptr;
  auto put = target->first.store->put(
      target->second, SharedBytes::copy_of(std::string_view(data, static_cast<size_t>(size))));
  if (!put) return storage_error_value(StorageError(put.error())).raise();
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"param_value", param_value, METH_O, nullptr},
    {"param_kind", param_kind, METH_O, nullptr},
    {"stored_date", stored_date, METH_O, nullptr},
    {"stored_date_time", stored_date_time, METH_O, nullptr},
    {"stored_vec_i8", stored_vec_i8, METH_VARARGS, nullptr},
    {"declare_unique", declare_unique, METH_VARARGS, nullptr},
    {"get_object", get_object, METH_VARARGS, nullptr},
    {"put_object", put_object, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_testing", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tavrin::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__testing(void) {
  return PyModule_Create(&tavrin::py::module_def);
}
