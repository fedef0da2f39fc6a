// The Client object: what a client holds and the bodies its methods run.
//
// Locks: `mutex` (the client mutex) serialises every body that touches the
// writer session, synchronous and coroutine alike, in arrival order.
// `compaction_lock` is held by a compaction pass from start to end; the pass
// takes the client mutex only to capture its basis and to install. A thread
// holding the client mutex never waits for the interpreter lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "py/call_frame.h"
#include "py/client_services.h"
#include "py/compaction_pass.h"
#include "py/fair_mutex.h"
#include "py/py_ref.h"
#include "query/plan/optimize/cost/statistics.h"
#include "storage/cache/cache.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/paths.h"

namespace tavrin::py {

// Shared by the Python object and every coroutine task still running for
// it, so a task may outlive the object.
struct ClientState {
  FairMutex mutex;
  std::unique_ptr<WriterSession> session;  // guarded by mutex
  std::mutex compaction_lock;
  ClientServices services;
  // Planner statistics of the last manifest version a query planned against.
  StatisticsCache statistics;
};

struct ClientCore {
  std::shared_ptr<ClientState> state;
  ObjectStoreHandle store;
  NamespaceLocation location;
  std::shared_ptr<SharedCache> caches;
};

struct ClientObject {
  PyObject_HEAD ClientCore* core;  // owned; null only while the object is being built
};

inline ClientCore& client_core(PyObject* self) {
  return *reinterpret_cast<ClientObject*>(self)->core;
}

// Runs `f(session)` with the client mutex held.
template <class F>
auto with_session(ClientState& state, F&& f) {
  std::lock_guard lock(state.mutex);
  return f(*state.session);
}

// One compaction pass of the client (compaction_pass.h).
inline StorageResult<CompactionFigures> run_compaction_pass(ClientState& state,
                                                            const std::atomic<bool>* cancelled) {
  return run_compaction_pass(state.mutex, state.compaction_lock, *state.session,
                             *state.services.maintenance, cancelled);
}

// The report dict of a pass, keys in their fixed order.
PyRef compaction_report_to_python(const CompactionFigures& figures);

// Method implementations (Python calling convention), in client_methods.cpp
// and the files named.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void client_dealloc(PyObject* self);
PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_commit(PyObject* self, PyObject*);
PyObject* client_flush(PyObject* self, PyObject*);
PyObject* client_compact(PyObject* self, PyObject*);
PyObject* client_acompact(PyObject* self, PyObject*);  // async_bridge.cpp
PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label_arrow(PyObject* self, PyObject* args,
                                  PyObject* kwargs);                         // arrow_export.cpp
PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs);   // cypher_methods.cpp
PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs);  // cypher_methods.cpp
PyObject* client_cache_stats(PyObject* self, PyObject*);
PyObject* client_namespace_prefix(PyObject* self, PyObject*);
PyObject* client_store_repr(PyObject* self, PyObject*);

}  // namespace tavrin::py
