// Client construction and the synchronous methods: arguments are matched and
// converted on the calling thread, then one body runs under the client
// mutex on the same thread (which keeps the interpreter lock), and its
// result is converted back.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/text_format.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "markdown/vault_load.h"
#include "py/client.h"
#include "py/convert_from_py.h"
#include "py/convert_to_py.h"
#include "py/errors.h"
#include "query/exec/upsert_unique_check.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/parquet_loader/parquet_loader.h"

namespace tavrin::py {
namespace {

// The slots take the label, the property name and the debug text of the shared value, in that
// order.
inline constexpr std::string_view kInBatchDuplicate =
    "{}.{} = {} appears on two ids in the same merge_nodes batch (unique constraint)";

// A body returns its failure as a value instead of raising it. The Python error is set by finish,
// after with_session has let go of the client mutex.
template <class T>
using Outcome = Result<T, PyErrorValue>;

// The to_python step for bodies without a result; it returns a new reference to None, as a method
// must.
PyObject* none() { Py_RETURN_NONE; }

bool match(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
  return match_arguments(sig, args, kwargs, out);
}

// A node row of merge_nodes, read on the calling thread.
struct NodeRow {
  // Parsed from the row's 'id' text while the rows are read, so a malformed id stops the call
  // before any row is staged.
  NodeId id;
  ValueMap properties;
};
// An edge row of merge_edges. Both endpoints are already parsed, so the body under the mutex needs
// nothing more from Python.
struct EdgeRow {
  NodeId src;
  NodeId dst;
  ValueMap properties;
};

// Returns false in every case, so that a reader can set the error and leave in one statement. The
// index counts from zero: a bad second row is reported as "row #1".
bool row_error(std::string_view tmpl, Py_ssize_t i) {
  set_error(PyExc_ValueError, fill(tmpl, {dec(static_cast<uint64_t>(i))}));
  return false;
}

// Each dict of the list `rows` through `read_one(row, index, out_row)`, for
// node and edge rows alike; a list that conversion hooks shorten ends early.
template <class Row, class ReadOne>
bool read_rows(PyObject* rows, std::vector<Row>& out, ReadOne read_one) {
  // The length is taken once, so rows that a conversion hook appends during the loop are not read
  // and cannot keep it going. The loop condition asks for the size again because the list may also
  // shrink.
  const Py_ssize_t initial = PyList_Size(rows);
  out.reserve(static_cast<size_t>(std::max<Py_ssize_t>(initial, 0)));
  for (Py_ssize_t i = 0; i < initial && i < PyList_Size(rows); ++i) {
    // An own reference is needed: converting the row may run Python code that takes it out of the
    // list, and the list's reference could be the last one.
    PyRef row = PyRef::borrow(PyList_GetItem(rows, i));
    if (!row) return false;
    if (!PyDict_Check(row.get())) return row_error("row #{} is not a dict", i);
    Row r;
    // The first bad row ends the reading. The callers then return before with_session, so the good
    // rows read ahead of it are not staged either.
    if (!read_one(row.get(), i, r)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

// The row's value under `key` (new reference), null when absent; false on
// a failing lookup.
bool row_get(PyObject* row, const char* key, PyRef& out) {
  PyRef k = py_str(key);
  if (!k) return false;
  // The lookup returns null both for an absent key and for a failure such as a raising __eq__;
  // only the pending exception tells them apart. The result is borrowed from the dict, so it is
  // turned into an own reference before other Python code can run.
  PyObject* v = PyDict_GetItemWithError(row, k.get());
  if (!v && PyErr_Occurred()) return false;
  out = PyRef::borrow(v);
  return true;
}

// Reads the rows of merge_nodes. A missing id and an id of the wrong type have separate
// ValueErrors: an absent key gives "is missing the required 'id' key", while {"id": None} has the
// key and gives "'id' is not a string". The properties are converted last, after the id has
// parsed.
bool read_node_rows(PyObject* rows, std::vector<NodeRow>& out) {
  return read_rows(rows, out, [](PyObject* row, Py_ssize_t i, NodeRow& r) {
    PyRef id;
    if (!row_get(row, "id", id)) return false;
    if (!id) return row_error("row #{} is missing the required 'id' key (UUID string)", i);
    if (!PyUnicode_Check(id.get())) return row_error("row #{} 'id' is not a string", i);
    std::string text;
    if (!utf8_of(id.get(), text)) return false;
    if (!parse_node_id_arg(text, r.id)) return false;
    return python_dict_to_properties(row, r.properties, {"id"});
  });
}

// The TypeError carries no argument name, because the value sits inside a row and is not a
// parameter itself. Node rows differ: there a wrong id type is a ValueError with the row's number.
bool endpoint_is_str(PyObject* v) {
  if (PyUnicode_Check(v)) return true;
  raise_cannot_convert_value(v, "str");
  return false;
}

// Expects a str, which endpoint_is_str has checked before; text that does not encode as UTF-8 or
// does not parse as an id fails here.
bool endpoint(PyObject* v, NodeId& out) {
  std::string text;
  return utf8_of(v, text) && parse_node_id_arg(text, out);
}

// Reads the rows of merge_edges. Both keys are looked up before either type is checked, so a row
// with src=5 and no dst is reported as missing 'dst' and not as a wrong type for src.
bool read_edge_rows(PyObject* rows, std::vector<EdgeRow>& out) {
  return read_rows(rows, out, [](PyObject* row, Py_ssize_t i, EdgeRow& r) {
    PyRef src, dst;
    if (!row_get(row, "src", src)) return false;
    if (!src) return row_error("row #{} is missing 'src'", i);
    if (!row_get(row, "dst", dst)) return false;
    if (!dst) return row_error("row #{} is missing 'dst'", i);
    // Both types are checked before either text is parsed.
    if (!endpoint_is_str(src.get()) || !endpoint_is_str(dst.get())) return false;
    if (!endpoint(src.get(), r.src) || !endpoint(dst.get(), r.dst)) return false;
    return python_dict_to_properties(row, r.properties, {"src", "dst"});
  });
}

// The node upsert of the API: the unique check (the node itself excluded),
// then the staging, which claims the node's unique keys.
Outcome<void> stage_node(WriterSession& session, const std::string& label, const NodeId& id,
                         const ValueMap& properties) {
  // The check takes a list of labels, so the single label is wrapped in an array of one.
  const std::string labels[] = {label};
  if (auto violation = check_unique_constraints_for_upserts(session, labels, properties, id))
    return std::unexpected(value_error(std::move(*violation)));
  auto staged = session.upsert_node(label, id, properties, 0);
  if (!staged) return std::unexpected(storage_error_value(staged.error()));
  return {};
}

Outcome<void> stage_node_with_labels(WriterSession& session, const std::vector<std::string>& names,
                                     const NodeId& id, const ValueMap& properties) {
  // The check comes first, so a violation returns before a sequence number is taken or a label is
  // interned.
  if (auto violation = check_unique_constraints_for_upserts(session, names, properties, id))
    return std::unexpected(value_error(std::move(*violation)));
  const uint64_t lsn = session.take_lsn();
  std::vector<std::pair<uint32_t, std::string_view>> ids;
  // Each label is paired with its interned id so that sorting and removing duplicates go by id
  // while the name stays at hand for the claim. The views point into `names`, which outlives them.
  for (const std::string& name : names) ids.emplace_back(session.intern_label(name), name);
  // unique() drops only neighbours that are equal, so the sort has to come first. Labels ["B",
  // "A", "B"] with ids B=7 and A=3 become 3, 7, 7 and then 3, 7. The record's label ids are
  // therefore ascending and distinct, whatever order the caller gave.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            ids.end());
  // The properties have to pass this before they are serialised into the record; a refusal leaves
  // the function before anything is staged.
  if (auto ok = validate_storable(properties); !ok)
    return std::unexpected(storage_error_value(StorageError(ok.error())));
  NodeWriteRecord record;
  record.properties = properties;
  record.schema_version = 0;
  std::vector<std::string_view> claim_labels;
  // Fills both lists from the same pairs: the record stores the label ids, the unique index is
  // given the names. With no labels both stay empty.
  for (const auto& [label_id, name] : ids) {
    record.labels.push_back(label_id);
    claim_labels.push_back(name);
  }
  WalEntry entry{MemKey::node(id), WriteValue::upsert(SharedBytes::from_string(record.to_json())),
                 lsn};
  if (auto ok = session.stage(std::move(entry)); !ok)
    return std::unexpected(storage_error_value(ok.error()));
  // The entry was built and staged by hand here, so the unique keys have to be claimed by hand as
  // well. Without the claim, a later check against the index would not see this node's values. The
  // claim follows the staging, so an entry that stage() refuses claims nothing.
  if (auto ok = session.unique_index()->claim_node(id, claim_labels, properties); !ok)
    return std::unexpected(storage_error_value(ok.error()));
  return {};
}

// Converts a body's outcome: raises its error or hands back its value.
template <class T, class F>
PyObject* finish(Outcome<T>&& outcome, F&& to_python) {
  // The callers run this after with_session has returned, so both raising the error and building
  // the Python result happen without the client mutex.
  if (!outcome) return outcome.error().raise();
  // A void outcome has no value to pass on, so its converter is called without an argument; the
  // choice has to be made at compile time because the other call would not compile for void.
  if constexpr (std::is_void_v<T>)
    return to_python();
  else
    return to_python(std::move(*outcome));
}

// Checks the type and parses in one go. It suits methods whose id is the last argument; where more
// arguments follow, the methods take the texts first and parse afterwards, so that a wrong type is
// reported ahead of a malformed id.
bool parse_id(PyObject* o, const char* name, NodeId& out) {
  std::string text;
  return arg_str(o, name, text) && parse_node_id_arg(text, out);
}

}  // namespace

// Opens the store and the writer session and builds the whole core before the Python object is
// allocated. A failure in any of these steps therefore leaves no half-built object behind, only
// C++ values that free themselves.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.__new__()", {"uri", "cache_bytes"}, 1}, args, kwargs, a)) return nullptr;
    std::string uri;
    if (!arg_str(a[0], "uri", uri)) return nullptr;
    std::optional<uint64_t> cache_bytes;
    // None counts as absent here, and for_client then gets an empty optional. An explicit 0 is
    // different: it arrives there as a present value of 0.
    if (a[1] && a[1] != Py_None) {
      uint64_t v = 0;
      if (!arg_u64(a[1], "cache_bytes", v)) return nullptr;
      cache_bytes = v;
    }
    auto opened = open_object_store(uri);
    if (!opened) {
      const StoreUriError& e = opened.error();
      // A failure of the backend is a RuntimeError; every other kind of store URI error is a
      // ValueError.
      set_error(e.kind == StoreUriErrorKind::Backend ? PyExc_RuntimeError : PyExc_ValueError,
                e.to_string());
      return nullptr;
    }
    NamespaceLocation location{opened->prefix, opened->namespace_name};
    // The handle gets copies of the location and the store, because both are needed again below
    // for the core.
    auto session = WriterSession::open(NamespaceHandle{location, opened->store});
    if (!session) return storage_error_value(session.error()).raise();
    auto state = std::make_shared<ClientState>();
    state->session = std::move(*session);
    auto core = std::make_unique<ClientCore>();
    // The cache is made before the services, which are built on it. The core keeps it too, so that
    // client_cache_stats can read the same cache.
    core->caches = SharedCache::for_client(cache_bytes);
    state->services = ClientServices::defaults(core->caches);
    core->state = std::move(state);
    core->store = opened->store;
    core->location = std::move(location);

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    // On a failed allocation the unique_ptr still owns the core and frees it, and with it the
    // session.
    if (!self) return nullptr;
    // From here the Python object owns the core; client_dealloc deletes it.
    reinterpret_cast<ClientObject*>(self)->core = core.release();
    return self;
  });
}

// Deleting the core drops only this object's share of the ClientState: a coroutine worker that
// holds its own shared_ptr keeps the session alive until it is done.
void client_dealloc(PyObject* self) {
  // The type is read first because `self` must not be touched once it is freed.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ClientObject*>(self)->core;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to its type. It is given back last, since the
  // type may go away with it; leaving it out would keep the type alive for ever.
  Py_DECREF(type);
}

// Stages one node under one label. Everything that can run Python code, the conversion of the
// properties above all, is finished before with_session takes the mutex: such code may let go of
// the interpreter lock, and a holder of the mutex must not wait for that lock.
PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.upsert_node()", {"label", "id", "properties"}, 3}, args, kwargs, a))
      return nullptr;
    std::string label, id_text;
    // All three types are checked before any content, so a malformed UUID together with a non-dict
    // `properties` is reported as the TypeError.
    if (!arg_str(a[0], "label", label) || !arg_str(a[1], "id", id_text) ||
        !arg_dict(a[2], "properties"))
      return nullptr;
    NodeId id;
    ValueMap props;
    if (!parse_node_id_arg(id_text, id) || !python_dict_to_properties(a[2], props) ||
        !check_labels({&label, 1}, "label"))
      return nullptr;
    auto outcome = with_session(*client_core(self).state,
                                [&](WriterSession& s) { return stage_node(s, label, id, props); });
    return finish(std::move(outcome), none);
  });
}

// Stages one node under several labels. An empty sequence passes: check_labels has nothing to
// refuse, and the node is staged without labels. Repeated labels are allowed too and are reduced
// to one in stage_node_with_labels.
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.upsert_node_with_labels()", {"labels", "id", "properties"}, 3}, args,
               kwargs, a))
      return nullptr;
    // A str is itself a sequence and has to be refused by name: "Person" would otherwise become
    // the six labels P, e, r, s, o and n. Sets and dicts fail the sequence check.
    if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) {
      raise_cannot_convert(a[0], "labels", "Sequence[str]");
      return nullptr;
    }
    std::vector<std::string> labels;
    {
      // Copies the sequence into a new list, so tuples and other sequence types are read in the
      // same way and the caller's object is not looked at again.
      PyRef items = PyRef::steal(PySequence_List(a[0]));
      if (!items) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        std::string name;
        if (!arg_str(item, "labels", name)) return nullptr;
        labels.push_back(std::move(name));
      }
    }
    std::string id_text;
    if (!arg_str(a[1], "id", id_text) || !arg_dict(a[2], "properties")) return nullptr;
    NodeId id;
    ValueMap props;
    // The empty-label check is the last one, so a bad id or property is reported ahead of an empty
    // label.
    if (!parse_node_id_arg(id_text, id) || !python_dict_to_properties(a[2], props) ||
        !check_labels(labels, "labels"))
      return nullptr;
    auto outcome = with_session(*client_core(self).state, [&](WriterSession& s) {
      return stage_node_with_labels(s, labels, id, props);
    });
    return finish(std::move(outcome), none);
  });
}

// Nothing follows the id in the argument list, so parse_id can check and parse it at once. The
// tombstone itself goes by the id alone.
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.tombstone_node()", {"label", "id"}, 2}, args, kwargs, a)) return nullptr;
    std::string label;
    NodeId id;
    if (!arg_str(a[0], "label", label) || !parse_id(a[1], "id", id)) return nullptr;
    auto outcome = with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<void> {
      if (auto r = s.tombstone_node(id); !r) return std::unexpected(storage_error_value(r.error()));
      return {};
    });
    return finish(std::move(outcome), none);
  });
}

// Stages one edge. check_labels is a rule for node labels only, so the edge type goes to the
// session as given.
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.upsert_edge()", {"edge_type", "src", "dst", "properties"}, 4}, args, kwargs,
               a))
      return nullptr;
    std::string type, src_text, dst_text;
    // The types of all four arguments are settled here, before the first UUID is parsed: a
    // malformed `src` with a number for `dst` raises the TypeError for `dst`.
    if (!arg_str(a[0], "edge_type", type) || !arg_str(a[1], "src", src_text) ||
        !arg_str(a[2], "dst", dst_text) || !arg_dict(a[3], "properties"))
      return nullptr;
    NodeId src, dst;
    ValueMap props;
    if (!parse_node_id_arg(src_text, src) || !parse_node_id_arg(dst_text, dst) ||
        !python_dict_to_properties(a[3], props))
      return nullptr;
    auto outcome = with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<void> {
      if (auto r = s.upsert_edge(type, src, dst, props, 0); !r)
        return std::unexpected(storage_error_value(r.error()));
      return {};
    });
    return finish(std::move(outcome), none);
  });
}

PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.tombstone_edge()", {"edge_type", "src", "dst"}, 3}, args, kwargs, a))
      return nullptr;
    // Every argument's type is checked before any UUID is parsed.
    std::string type, src_text, dst_text;
    if (!arg_str(a[0], "edge_type", type) || !arg_str(a[1], "src", src_text) ||
        !arg_str(a[2], "dst", dst_text))
      return nullptr;
    NodeId src, dst;
    if (!parse_node_id_arg(src_text, src) || !parse_node_id_arg(dst_text, dst)) return nullptr;
    // The edge is named by its type and both endpoints, so all three reach the session.
    auto outcome = with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<void> {
      if (auto r = s.tombstone_edge(type, src, dst); !r)
        return std::unexpected(storage_error_value(r.error()));
      return {};
    });
    return finish(std::move(outcome), none);
  });
}

// Stages a list of nodes under one label in a single hold of the client mutex, so no other body
// gets between the rows. The rows are read in full beforehand. In the body the first failing row
// ends the call with its error, and nothing here takes back the rows staged before it.
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.merge_nodes()", {"label", "rows"}, 2}, args, kwargs, a)) return nullptr;
    std::string label;
    if (!arg_str(a[0], "label", label) || !arg_list(a[1], "rows")) return nullptr;
    std::vector<NodeRow> rows;
    if (!read_node_rows(a[1], rows) || !check_labels({&label, 1}, "label")) return nullptr;
    auto outcome =
        with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<uint64_t> {
          // The names are copied out so that the manifest view can be dropped before the loop
          // starts to stage. A label the schema does not know leaves the list empty, and the
          // in-batch check then does nothing.
          std::vector<std::string> unique_props;
          {
            ManifestView manifest = s.manifest();
            const Schema& schema = manifest.manifest().schema;
            if (auto def = schema.labels.find(label); def != schema.labels.end())
              for (const PropertyDef& p : def->second.properties)
                if (p.unique) unique_props.push_back(p.name);
          }
          // Per unique property: value debug text -> the id of the last row
          // carrying it.
          std::vector<std::unordered_map<std::string, NodeId>> in_batch(unique_props.size());
          for (auto& table : in_batch) table.reserve(rows.size());
          // Each row is checked and staged before the next is looked at, so the session's check
          // for a row runs with the earlier rows already staged.
          for (const NodeRow& row : rows) {
            const std::string labels[] = {label};
            if (auto violation =
                    check_unique_constraints_for_upserts(s, labels, row.properties, row.id))
              return std::unexpected(value_error(std::move(*violation)));
            for (size_t p = 0; p < unique_props.size(); ++p) {
              const std::string& name = unique_props[p];
              auto it = row.properties.find(name);
              // An absent or null value does not take part in uniqueness: any number of rows may
              // leave the property out.
              if (it == row.properties.end() || it->second.is_null()) continue;
              // try_emplace keeps an existing entry and returns it, so `slot` shows the id that
              // had the value first. If row A carries the value x and row B brings x again,
              // `fresh` is false and the ids differ, which is the error; a second row for A with x
              // passes.
              auto [slot, fresh] = in_batch[p].try_emplace(it->second.debug_string(), row.id);
              if (!fresh && slot->second != row.id)
                return std::unexpected(
                    value_error(fill(kInBatchDuplicate, {label, name, slot->first})));
              slot->second = row.id;
            }
            if (auto r = s.upsert_node(label, row.id, row.properties, 0); !r)
              return std::unexpected(storage_error_value(r.error()));
          }
          // Counts the rows given, not the distinct nodes: two rows with the same id return 2.
          return rows.size();
        });
    return finish(std::move(outcome), [](uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
  });
}

// Stages the edges in row order in a single hold of the client mutex. There is no unique check as
// in client_merge_nodes; the first edge the session refuses ends the call, and on success the
// number of rows is returned.
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.merge_edges()", {"edge_type", "rows"}, 2}, args, kwargs, a)) return nullptr;
    std::string type;
    if (!arg_str(a[0], "edge_type", type) || !arg_list(a[1], "rows")) return nullptr;
    std::vector<EdgeRow> rows;
    if (!read_edge_rows(a[1], rows)) return nullptr;
    auto outcome =
        with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<uint64_t> {
          for (const EdgeRow& row : rows)
            if (auto r = s.upsert_edge(type, row.src, row.dst, row.properties, 0); !r)
              return std::unexpected(storage_error_value(r.error()));
          return rows.size();
        });
    return finish(std::move(outcome), [](uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
  });
}

namespace {

// The common part of both parquet loaders. `first` is the name of the first parameter, used for
// matching and for the error texts alike, and `name_is_label` turns on the empty-label check that
// applies to nodes but not to edge types. The client mutex is held for the whole load, so other
// bodies wait until it ends.
template <class Load>
PyObject* load_parquet(PyObject* self, PyObject* args, PyObject* kwargs, const char* full_name,
                       const char* first, bool name_is_label, Load load) {
  std::vector<PyObject*> a;
  if (!match({full_name, {first, "path", "commit_every"}, 2}, args, kwargs, a)) return nullptr;
  std::string name, path;
  uint64_t commit_every = 0;
  if (!arg_str(a[0], first, name) || !arg_str(a[1], "path", path)) return nullptr;
  // Left out, `commit_every` stays 0. None is not taken as absent, unlike `cache_bytes` in
  // client_new: it reaches arg_u64 and is refused with a TypeError.
  if (a[2] && !arg_u64(a[2], "commit_every", commit_every)) return nullptr;
  if (name_is_label && !check_labels({&name, 1}, first)) return nullptr;
  auto outcome = with_session(*client_core(self).state, [&](WriterSession& s) -> Outcome<uint64_t> {
    auto stats = load(s, name, path, commit_every);
    if (!stats) return std::unexpected(storage_error_value(stats.error()));
    return stats->rows;
  });
  return finish(std::move(outcome), [](uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

}  // namespace

// Passes true for `name_is_label`, so an empty label is refused before the file is opened.
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return load_parquet(self, args, kwargs, "Client.load_parquet_nodes()", "label", true,
                        [](WriterSession& s, const std::string& label, const std::string& path,
                           uint64_t every) { return load_parquet_nodes(s, label, path, every); });
  });
}

// Passes false for `name_is_label`: the first argument is an edge type, for which check_labels is
// not meant.
PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return load_parquet(self, args, kwargs, "Client.load_parquet_edges()", "edge_type", false,
                        [](WriterSession& s, const std::string& type, const std::string& path,
                           uint64_t every) { return load_parquet_edges(s, type, path, every); });
  });
}

// Only `path` is required. Arguments are written straight into the options, so those left out keep
// the defaults of VaultLoadOptions.
PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.load_vault()",
                {"path", "label", "edge_type", "commit_every", "prune", "placeholders"},
                1},
               args, kwargs, a))
      return nullptr;
    std::string path;
    markdown::VaultLoadOptions options;
    if (!arg_str(a[0], "path", path)) return nullptr;
    if (a[1] && !arg_str(a[1], "label", options.label)) return nullptr;
    if (a[2] && !arg_str(a[2], "edge_type", options.edge_type)) return nullptr;
    if (a[3] && !arg_u64(a[3], "commit_every", options.commit_every)) return nullptr;
    if (a[4] && !arg_bool(a[4], "prune", options.prune)) return nullptr;
    if (a[5] && !arg_bool(a[5], "placeholders", options.placeholders)) return nullptr;
    // As for every staging method: the reads take an empty label as "no
    // label", so a prune under it would tombstone every unlabelled node.
    if (!check_labels({&options.label, 1}, "label")) return nullptr;
    auto outcome = with_session(*client_core(self).state,
                                [&](WriterSession& s) -> Outcome<markdown::VaultLoadCounters> {
                                  auto r = markdown::load_vault(s, path, options);
                                  if (r) return *r;
                                  // The loader's error either carries a storage error, which is
                                  // translated as in the other methods, or only a text, which
                                  // becomes a RuntimeError.
                                  if (r.error().storage)
                                    return std::unexpected(storage_error_value(*r.error().storage));
                                  return std::unexpected(runtime_error(std::move(r.error().text)));
                                });
    return finish(std::move(outcome), [](const markdown::VaultLoadCounters& c) -> PyObject* {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [name, value] : c.report()) {
        PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
        // The dict takes its own reference to each value, so `v` may let go of its own at the end
        // of every round.
        if (!v || PyDict_SetItemString(dict.get(), name, v.get()) != 0) return nullptr;
      }
      return dict.release();
    });
  });
}

// Returns the last sequence number of the committed batch, or None when commit_batch gave no
// receipt.
PyObject* client_commit(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto outcome = with_session(*client_core(self).state,
                                [](WriterSession& s) -> Outcome<std::optional<uint64_t>> {
                                  auto receipt = s.commit_batch();
                                  // Two layers are tested in turn: the outer one tells whether the
                                  // commit failed, the inner one whether there is a receipt at
                                  // all. No receipt is a success and must not become an error.
                                  if (!receipt)
                                    return std::unexpected(storage_error_value(receipt.error()));
                                  if (!*receipt) return std::nullopt;
                                  return (*receipt)->last_lsn;
                                });
    return finish(std::move(outcome), [](std::optional<uint64_t> lsn) -> PyObject* {
      if (!lsn) Py_RETURN_NONE;
      return PyLong_FromUnsignedLongLong(*lsn);
    });
  });
}

// Runs the flush under the client mutex, since it works on the writer session like the staging
// methods do.
PyObject* client_flush(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ClientState& state = *client_core(self).state;
    auto outcome = with_session(state, [&](WriterSession& s) -> Outcome<void> {
      if (auto r = state.services.maintenance->flush(s); !r)
        return std::unexpected(storage_error_value(r.error()));
      return {};
    });
    return finish(std::move(outcome), none);
  });
}

// Shared by client_compact and the coroutine in async_bridge.cpp. It needs the interpreter lock,
// and an empty PyRef means that a Python error is set.
PyRef compaction_report_to_python(const CompactionFigures& f) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  const std::pair<const char*, uint64_t> counts[] = {
      {"manifest_version_before", f.manifest_version_before},
      {"manifest_version_after", f.manifest_version_after},
      {"l0_before", f.l0_before},
      {"l0_after", f.l0_after},
      {"source_ssts_removed", f.source_ssts_removed},
      {"new_ssts_written", f.new_ssts_written},
      {"bloom_sidecars_written", f.bloom_sidecars_written},
  };
  // A dict keeps insertion order, so "applied" comes first and the counts follow in the order of
  // the array. Py_True and Py_False may be passed as they are, because the dict takes its own
  // reference.
  if (PyDict_SetItemString(dict.get(), "applied", f.applied ? Py_True : Py_False) < 0) return {};
  for (const auto& [key, n] : counts) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(n));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return {};
  }
  return dict;
}

// Does not go through with_session: the pass takes the client mutex itself, and only for parts of
// its work. The null pointer means there is no cancel flag, so this pass cannot be stopped the way
// the coroutine's can.
PyObject* client_compact(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::shared_ptr<ClientState> state = client_core(self).state;
    auto figures = run_compaction_pass(*state, nullptr);
    if (!figures) return storage_error_value(figures.error()).raise();
    return compaction_report_to_python(*figures).release();
  });
}

// Returns the node, or None when the lookup finds nothing; a missing node is not an error. The
// label is not passed to check_labels, because reads accept the empty text as "no label".
PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.lookup_node()", {"label", "id"}, 2}, args, kwargs, a)) return nullptr;
    std::string label;
    NodeId id;
    if (!arg_str(a[0], "label", label) || !parse_id(a[1], "id", id)) return nullptr;
    ClientState& state = *client_core(self).state;
    auto outcome = with_session(state, [&](WriterSession& s) -> Outcome<std::optional<NodeView>> {
      auto found = state.services.nodes->lookup_node(s, label, id);
      if (!found) return std::unexpected(storage_error_value(found.error()));
      return std::move(*found);
    });
    return finish(std::move(outcome), [](std::optional<NodeView> node) -> PyObject* {
      if (!node) Py_RETURN_NONE;
      return node_to_python(*node).release();
    });
  });
}

namespace {

// Serves both directions. `inbound` picks the method name and the parameter name, so in_edges is
// called with `dst` and out_edges with `src`, and error texts name the same one. The flag then
// goes on to the lookup itself.
PyObject* edge_lookup(PyObject* self, PyObject* args, PyObject* kwargs, bool inbound) {
  std::vector<PyObject*> a;
  const char* node_name = inbound ? "dst" : "src";
  if (!match({inbound ? "Client.in_edges()" : "Client.out_edges()", {"edge_type", node_name}, 2},
             args, kwargs, a))
    return nullptr;
  std::string type;
  NodeId node;
  if (!arg_str(a[0], "edge_type", type) || !parse_id(a[1], node_name, node)) return nullptr;
  ClientState& state = *client_core(self).state;
  auto outcome = with_session(state, [&](WriterSession& s) -> Outcome<std::vector<EdgeRead>> {
    auto edges = state.services.edges->edge_lookup(s, type, node, inbound);
    if (!edges) return std::unexpected(storage_error_value(edges.error()));
    return std::move(*edges);
  });
  return finish(std::move(outcome),
                [](std::vector<EdgeRead> edges) { return edges_to_python(edges).release(); });
}

}  // namespace

PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return edge_lookup(self, args, kwargs, false); });
}

PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return edge_lookup(self, args, kwargs, true); });
}

// Collects all nodes of the label under the client mutex and builds the Python list after it is
// released, so other bodies do not wait for the conversion. As in client_lookup_node, an empty
// label is not refused.
PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.scan_label()", {"label"}, 1}, args, kwargs, a)) return nullptr;
    std::string label;
    if (!arg_str(a[0], "label", label)) return nullptr;
    ClientState& state = *client_core(self).state;
    auto outcome = with_session(state, [&](WriterSession& s) -> Outcome<std::vector<NodeView>> {
      auto nodes = state.services.nodes->scan_label(s, label);
      if (!nodes) return std::unexpected(storage_error_value(nodes.error()));
      return std::move(*nodes);
    });
    return finish(std::move(outcome),
                  [](std::vector<NodeView> nodes) { return nodes_to_python(nodes).release(); });
  });
}

// The same path as client_scan_label, but for edges: the whole result is gathered under the mutex
// and converted outside it.
PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<PyObject*> a;
    if (!match({"Client.scan_edge_type()", {"edge_type"}, 1}, args, kwargs, a)) return nullptr;
    std::string type;
    if (!arg_str(a[0], "edge_type", type)) return nullptr;
    ClientState& state = *client_core(self).state;
    auto outcome = with_session(state, [&](WriterSession& s) -> Outcome<std::vector<EdgeRead>> {
      auto edges = state.services.edges->scan_edge_type(s, type);
      if (!edges) return std::unexpected(storage_error_value(edges.error()));
      return std::move(*edges);
    });
    return finish(std::move(outcome),
                  [](std::vector<EdgeRead> edges) { return edges_to_python(edges).release(); });
  });
}

// Returns the tuple (hits, misses, inserts, usage_bytes); callers depend on that order. The
// session is not touched, so the client mutex is not taken.
PyObject* client_cache_stats(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    CacheStats stats = client_core(self).caches->stats();
    // Each K reads an unsigned long long from the variable arguments, where nothing converts the
    // type, so the casts have to match the format.
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats.hits),
                         static_cast<unsigned long long>(stats.misses),
                         static_cast<unsigned long long>(stats.inserts),
                         static_cast<unsigned long long>(stats.usage_bytes));
  });
}

// Built from the location saved in client_new; it needs neither the session nor the client mutex
// and so does not wait for a running body.
PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return py_str(namespace_path(client_core(self).location).str()).release();
  });
}

// Reads only the store handle in the core, again without the client mutex.
PyObject* client_store_repr(PyObject* self, PyObject*) {
  return guarded<PyObject*>(
      nullptr, [&]() -> PyObject* { return py_str(client_core(self).store->display()).release(); });
}

}  // namespace tavrin::py
