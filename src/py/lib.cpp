// The extension module tavrin._lib, built against CPython's limited API: the
// module object, the classes Client and QueryResult, and __version__.
#include "py/async_bridge.h"
#include "py/client.h"
#include "py/errors.h"
#include "py/py_ref.h"
#include "py/query_result.h"

#ifndef TAVRIN_VERSION
#error "TAVRIN_VERSION must be defined by the build"
#endif

namespace tavrin::py {
namespace {

// Methods with keywords take three arguments (self, args, kwargs), while a PyMethodDef entry holds
// the two-argument PyCFunction. The step through void (*)(void) marks the mismatch as intended, so
// compilers that warn about casts between function types stay quiet. The cast also hides a wrong
// signature, so an entry using KW must carry METH_VARARGS | METH_KEYWORDS, which makes the
// interpreter call it with three arguments. The METH_NOARGS entries are left uncast, and the
// compiler checks them.
#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The type made from client_slots points into this table, so it must last as long as the type
// does. The part of each text up to "--" and the blank line is a signature that the interpreter
// splits off for inspect and help(); it must begin with the entry's own name, or it stays in
// __doc__ as plain text. Defaults written there have no effect on calls: for cypher,
// read_cypher_args requires one argument and accepts a missing params. A changed argument name or
// default therefore has to be changed in the method as well. The null entry ends the table.
PyMethodDef client_methods[] = {
    {"upsert_node", KW(client_upsert_node), METH_VARARGS | METH_KEYWORDS,
     "upsert_node($self, label, id, properties)\n"
     "--\n"
     "\n"
     "upsert_node(label: str, id: str, properties: dict[str, PropertyValue]) -> None\n"
     "\n"
     "Stage a node upsert into the current batch.\n"
     "\n"
     "label: str. id: str, a UUID text. properties: dict of str to property\n"
     "values (see Client). The node is keyed by id alone: once committed, this\n"
     "record replaces whatever the id held, under any label, with this one\n"
     "label and exactly these properties (nothing is merged). Raises\n"
     "ValueError when a unique constraint of the label would be broken.\n"
     "Returns None; durable after commit()."},
    {"upsert_node_with_labels", KW(client_upsert_node_with_labels), METH_VARARGS | METH_KEYWORDS,
     "upsert_node_with_labels($self, labels, id, properties)\n"
     "--\n"
     "\n"
     "upsert_node_with_labels(labels: Sequence[str], id: str, properties: dict[str, "
     "PropertyValue]) -> None\n"
     "\n"
     "Stage a multi-label node upsert into the current batch. `labels` is the\n"
     "full label set the node carries; the node is keyed by `id` alone, so a\n"
     "later upsert with a different set replaces it (last-write-wins).\n"
     "\n"
     "labels: a list or tuple of str (a str alone is refused). id: str, a UUID\n"
     "text. properties: dict of str to property values (see Client). Replaces\n"
     "the whole node, as upsert_node does. Returns None; durable after\n"
     "commit()."},
    {"tombstone_node", KW(client_tombstone_node), METH_VARARGS | METH_KEYWORDS,
     "tombstone_node($self, label, id)\n"
     "--\n"
     "\n"
     "tombstone_node(label: str, id: str) -> None\n"
     "\n"
     "Stage a node tombstone into the current batch.\n"
     "\n"
     "label: str (any label: the node goes whatever labels it carries). id:\n"
     "str, a UUID text. The node's edges stay in place and are still read;\n"
     "remove them with tombstone_edge. Returns None; durable after commit()."},
    {"upsert_edge", KW(client_upsert_edge), METH_VARARGS | METH_KEYWORDS,
     "upsert_edge($self, edge_type, src, dst, properties)\n"
     "--\n"
     "\n"
     "upsert_edge(edge_type: str, src: str, dst: str, properties: dict[str, PropertyValue]) -> "
     "None\n"
     "\n"
     "Stage an edge upsert into the current batch.\n"
     "\n"
     "edge_type: str. src, dst: str, UUID texts. properties: dict of str to\n"
     "property values (see Client). There is one edge per (edge_type, src,\n"
     "dst): a later upsert replaces it whole. Nothing checks that src and dst\n"
     "name existing nodes. Returns None; durable after commit()."},
    {"load_parquet_nodes", KW(client_load_parquet_nodes), METH_VARARGS | METH_KEYWORDS,
     "load_parquet_nodes($self, label, path, commit_every=0)\n"
     "--\n"
     "\n"
     "load_parquet_nodes(label: str, path: str, commit_every: int = 0) -> int\n"
     "\n"
     "Bulk-load nodes from a Parquet file. Required column `node_id`\n"
     "(`FixedSizeBinary(16)` raw UUID); every other column becomes a\n"
     "property. `commit_every` rows per durability boundary (`0` leaves\n"
     "everything pending for a final `commit()` / `flush()`). Returns the\n"
     "number of rows loaded. This is the file-to-graph fast path, no\n"
     "per-row dict construction.\n"
     "\n"
     "label: str. path: str, a local file. commit_every: int, 0 or more.\n"
     "Property columns may be boolean, integer (not uint64), float, string,\n"
     "binary, timestamp[us] or date32 (stored as integers) or\n"
     "FixedSizeList<float32> (a vector); a null cell adds no property. Each\n"
     "row replaces its whole node, as upsert_node does. Returns an int."},
    {"load_parquet_edges", KW(client_load_parquet_edges), METH_VARARGS | METH_KEYWORDS,
     "load_parquet_edges($self, edge_type, path, commit_every=0)\n"
     "--\n"
     "\n"
     "load_parquet_edges(edge_type: str, path: str, commit_every: int = 0) -> int\n"
     "\n"
     "Bulk-load edges from a Parquet file. Required columns `src` / `dst`\n"
     "(`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a\n"
     "property. Endpoint nodes must already exist, so load the node files\n"
     "first. Returns the number of edges loaded.\n"
     "\n"
     "edge_type: str. path: str, a local file. commit_every: int, as for\n"
     "load_parquet_nodes, with the same property column types. The loader does\n"
     "not check the endpoints: an edge naming a missing node is loaded as\n"
     "given. Returns an int."},
    {"load_vault", KW(client_load_vault), METH_VARARGS | METH_KEYWORDS,
     "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, "
     "prune=False, placeholders=False)\n"
     "--\n"
     "\n"
     "load_vault(path: str, label: str = 'Note', edge_type: str = 'LINKS_TO', commit_every: int = "
     "1000, prune: bool = False, placeholders: bool = False) -> dict[str, int]\n"
     "\n"
     "Load an Obsidian-style markdown vault into this namespace as a graph.\n"
     "\n"
     "Each `.md` note under `path` becomes a node (default label `Note`),\n"
     "each `[[wikilink]]` an edge (default type `LINKS_TO`), and YAML\n"
     "frontmatter becomes node properties; the raw note body is kept as a\n"
     "`body` property. Unlike `upsert_node` / `upsert_edge`, this commits\n"
     "the load before returning, so the graph is durable on exit.\n"
     "\n"
     "With `prune=True` the load mirrors the vault: notes and links removed\n"
     "from `path` since a previous load are tombstoned, so the graph stays a\n"
     "faithful index. The default (`prune=False`) is additive.\n"
     "\n"
     "Each note's string tags also become shared `:Tag` nodes linked by\n"
     "`:TAGGED` edges, so tag traversals run on the graph. With\n"
     "`placeholders=True`, links/embeds whose target has no real note get a\n"
     "stub `:Note` (`placeholder: true`) so unresolved references show up.\n"
     "\n"
     "Returns a dict with `notes_loaded`, `links_resolved`, `links_dangling`,\n"
     "`embeds_resolved`, `embeds_dangling`, `name_collisions`,\n"
     "`aliases_registered`, `notes_pruned`, `links_pruned`, `embeds_pruned`,\n"
     "`tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,\n"
     "`subtag_edges`, `subtag_edges_pruned`, `placeholders_created` and\n"
     "`commit_batches`.\n"
     "\n"
     "path: str, the vault folder. label, edge_type: str. commit_every: int,\n"
     "writes per intermediate commit (0: only the final one).\n"
     "prune, placeholders: bool. A folder that cannot be walked, or a note\n"
     "that is not UTF-8, raises RuntimeError \"vault load failed: ...\";\n"
     "symbolic links are followed only inside the vault."},
    {"tombstone_edge", KW(client_tombstone_edge), METH_VARARGS | METH_KEYWORDS,
     "tombstone_edge($self, edge_type, src, dst)\n"
     "--\n"
     "\n"
     "tombstone_edge(edge_type: str, src: str, dst: str) -> None\n"
     "\n"
     "Stage an edge tombstone into the current batch.\n"
     "\n"
     "edge_type: str. src, dst: str, UUID texts. Returns None; durable after\n"
     "commit()."},
    {"commit", client_commit, METH_NOARGS,
     "commit($self)\n"
     "--\n"
     "\n"
     "commit() -> int | None\n"
     "\n"
     "Make the staged batch durable (one WAL segment and the next manifest\n"
     "version). Returns the last LSN persisted, or None when nothing was staged.\n"
     "\n"
     "Returns an int or None. A failure raises RuntimeError \"tavrin storage\n"
     "error: ...\"; a client fenced by a newer Client of its namespace fails\n"
     "so, and so does every later commit or flush of it: open a new Client."},
    {"flush", client_flush, METH_NOARGS,
     "flush($self)\n"
     "--\n"
     "\n"
     "flush() -> None\n"
     "\n"
     "Commit the staged batch, then write the memtable out as level-0 SSTs.\n"
     "Returns None.\n"
     "\n"
     "The WAL segments the SSTs replace are kept in the store (nothing deletes\n"
     "them)."},
    {"compact", client_compact, METH_NOARGS,
     "compact($self)\n"
     "--\n"
     "\n"
     "compact() -> dict[str, bool | int]\n"
     "\n"
     "Run one pass of leveled compaction and return its report as a dict:\n"
     "applied, manifest_version_before, manifest_version_after, l0_before,\n"
     "l0_after, source_ssts_removed, new_ssts_written, bloom_sidecars_written.\n"
     "\n"
     "applied is a bool, the rest ints. The calling thread keeps the\n"
     "interpreter lock until the pass ends (acompact() frees the event loop).\n"
     "The SSTs a pass replaces leave the manifest but stay in the store."},
    {"acompact", client_acompact, METH_NOARGS,
     "acompact($self)\n"
     "--\n"
     "\n"
     "acompact() -> asyncio.Future[dict[str, bool | int]]\n"
     "\n"
     "Like compact(), on a worker thread: returns an asyncio future of the\n"
     "report dict. Must be called with a running event loop.\n"
     "\n"
     "The event loop keeps running while the pass runs: report = await\n"
     "client.acompact()."},
    {"cypher", KW(client_cypher), METH_VARARGS | METH_KEYWORDS,
     "cypher($self, query, params=None)\n"
     "--\n"
     "\n"
     "cypher(query: str, params: dict[str, Any] | None = None) -> QueryResult\n"
     "\n"
     "Run one Cypher statement.\n"
     "\n"
     "query: str, one statement (EXPLAIN [RAW] [VERBOSE] allowed). params:\n"
     "dict or None, parameter names (without `$`) to None, bool, int, float,\n"
     "str, bytes, date, UTC datetime, or lists and dicts of those. Returns a\n"
     "QueryResult. A write query is committed before this returns, with the\n"
     "writes staged before it; a failed one leaves none of its own writes\n"
     "staged. Raises ValueError for parse and planning errors, RuntimeError\n"
     "for execution, commit and schema-command failures. Keeps the\n"
     "interpreter lock while it runs (acypher() frees the event loop)."},
    {"acypher", KW(client_acypher), METH_VARARGS | METH_KEYWORDS,
     "acypher($self, query, params=None)\n"
     "--\n"
     "\n"
     "acypher(query: str, params: dict[str, Any] | None = None) -> asyncio.Future[QueryResult]\n"
     "\n"
     "Like cypher(), on a worker thread.\n"
     "\n"
     "query: str. params: dict or None, as for cypher(). Returns an asyncio\n"
     "future of the QueryResult: result = await client.acypher(query). Must be\n"
     "called with a running event loop. Cancelling the future stops the query\n"
     "at its next check and rolls back its own staged writes; a commit that\n"
     "has begun completes."},
    {"lookup_node", KW(client_lookup_node), METH_VARARGS | METH_KEYWORDS,
     "lookup_node($self, label, id)\n"
     "--\n"
     "\n"
     "lookup_node(label: str, id: str) -> dict[str, Any] | None\n"
     "\n"
     "Look up a single node by `(label, id)`.\n"
     "\n"
     "label: str. id: str, a UUID text. Returns a dict with the keys id (the\n"
     "lower-case hyphenated UUID text), label (the node's smallest label),\n"
     "labels (a sorted list), lsn, schema_version and properties (a dict), or\n"
     "None when no live node has that id and carries that label. Reads\n"
     "committed writes only."},
    {"out_edges", KW(client_out_edges), METH_VARARGS | METH_KEYWORDS,
     "out_edges($self, edge_type, src)\n"
     "--\n"
     "\n"
     "out_edges(edge_type: str, src: str) -> list[dict[str, Any]]\n"
     "\n"
     "All outgoing edges of `(edge_type, src)`.\n"
     "\n"
     "edge_type: str. src: str, a UUID text. Returns a list of dicts with the\n"
     "keys edge_type, src, dst, lsn and properties (empty when there are\n"
     "none). Reads committed writes only."},
    {"in_edges", KW(client_in_edges), METH_VARARGS | METH_KEYWORDS,
     "in_edges($self, edge_type, dst)\n"
     "--\n"
     "\n"
     "in_edges(edge_type: str, dst: str) -> list[dict[str, Any]]\n"
     "\n"
     "All incoming edges of `(edge_type, dst)`.\n"
     "\n"
     "edge_type: str. dst: str, a UUID text. Returns a list of edge dicts as\n"
     "out_edges gives them (\"src\" and \"dst\" as stored). Reads committed writes\n"
     "only."},
    {"scan_label", KW(client_scan_label), METH_VARARGS | METH_KEYWORDS,
     "scan_label($self, label)\n"
     "--\n"
     "\n"
     "scan_label(label: str) -> list[dict[str, Any]]\n"
     "\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins).\n"
     "\n"
     "label: str. Returns a list of node dicts as lookup_node gives them, all\n"
     "at once (no paging). Reads committed writes only."},
    {"scan_edge_type", KW(client_scan_edge_type), METH_VARARGS | METH_KEYWORDS,
     "scan_edge_type($self, edge_type)\n"
     "--\n"
     "\n"
     "scan_edge_type(edge_type: str) -> list[dict[str, Any]]\n"
     "\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins).\n"
     "\n"
     "edge_type: str. Returns a list of edge dicts as out_edges gives them,\n"
     "all at once (no paging). Reads committed writes only."},
    {"merge_nodes", KW(client_merge_nodes), METH_VARARGS | METH_KEYWORDS,
     "merge_nodes($self, label, rows)\n"
     "--\n"
     "\n"
     "merge_nodes(label: str, rows: list[dict[str, Any]]) -> int\n"
     "\n"
     "Stage a batch of node upserts with one acquisition of the client\n"
     "mutex. Each row is a dict with string keys that must contain a string\n"
     "'id' (a UUID); all other keys become node properties. Returns the\n"
     "number of staged rows; like upsert_node, the writes are durable only\n"
     "after a subsequent commit().\n"
     "\n"
     "label: str. rows: a list of dicts; property values as for upsert_node.\n"
     "Despite the name nothing is merged: each row replaces its whole node.\n"
     "Returns an int. A failing row ends the call; the rows before it stay\n"
     "staged."},
    {"merge_edges", KW(client_merge_edges), METH_VARARGS | METH_KEYWORDS,
     "merge_edges($self, edge_type, rows)\n"
     "--\n"
     "\n"
     "merge_edges(edge_type: str, rows: list[dict[str, Any]]) -> int\n"
     "\n"
     "Stage a batch of edge upserts. Each row needs 'src' and 'dst' UUID\n"
     "strings; the remaining keys become edge properties. Returns the number\n"
     "of staged rows; like upsert_edge, the writes are durable only after a\n"
     "subsequent commit().\n"
     "\n"
     "edge_type: str. rows: a list of dicts. Each row replaces the edge\n"
     "(edge_type, src, dst) whole; nothing checks that the endpoints exist.\n"
     "Returns an int."},
    {"scan_label_arrow", KW(client_scan_label_arrow), METH_VARARGS | METH_KEYWORDS,
     "scan_label_arrow($self, label)\n"
     "--\n"
     "\n"
     "scan_label_arrow(label: str) -> pyarrow.Table\n"
     "\n"
     "Scan every node under `label` and return the result as a\n"
     "`pyarrow.Table`. Columns: `id`, `label`, `labels`, `lsn`,\n"
     "`schema_version`, then the union of property keys across the\n"
     "scanned views (missing keys are filled with `None`).\n"
     "\n"
     "label: str. One row per live node; reads committed writes only. A\n"
     "property named like one of the five identity columns (`id`, say) is\n"
     "the column `property.id`, with `_` appended while that name is taken\n"
     "too; the identity columns keep their names. A property holding values\n"
     "of different kinds on different nodes makes pyarrow refuse the column."},
    {"cache_stats", client_cache_stats, METH_NOARGS,
     "cache_stats($self)\n"
     "--\n"
     "\n"
     "cache_stats() -> tuple[int, int, int, int]\n"
     "\n"
     "The client cache's counters: a tuple (hits, misses, inserts, usage_bytes).\n"
     "\n"
     "Returns four ints, not read at one instant."},
    {"namespace_prefix", client_namespace_prefix, METH_NOARGS,
     "namespace_prefix($self)\n--\n\nnamespace_prefix() -> str\n"},
    {"store_repr", client_store_repr, METH_NOARGS,
     "store_repr($self)\n"
     "--\n"
     "\n"
     "store_repr() -> str\n"
     "\n"
     "A one-line description of the object store (credentials never shown).\n"
     "\n"
     "Returns a str."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Client(uri, cache_bytes=None)\n"
         "--\n"
         "\n"
         "Client(uri: str, cache_bytes: int | None = None)\n"
         "\n"
         "A namespace handle: the object store, the namespace's writer session\n"
         "and the caches that every storage call of this client goes through.\n"
         "`uri` is memory://<ns>, file:///abs?ns=<ns>, s3://<bucket>[/<prefix>]?ns=<ns>,\n"
         "gs://<bucket>?ns=<ns> or az://<account>/<container>?ns=<ns>; `cache_bytes`\n"
         "is the byte budget of the SST cache (64 MiB when None).\n"
         "\n"
         "Ids: a node id is a UUID text (str): 32 hex digits, the hyphenated\n"
         "8-4-4-4-12 form, that form in braces or after \"urn:uuid:\". Ids come\n"
         "back as lower-case hyphenated texts; a bad text raises ValueError.\n"
         "\n"
         "Property values: None, bool, int (64-bit; larger ones become float),\n"
         "float (NaN and infinities are stored as None), str, bytes, or a list or\n"
         "tuple of numbers, stored as a vector of 32-bit floats (an int above\n"
         "2**24 loses precision there; NaN or infinity in it is refused). dict,\n"
         "datetime.date, datetime.datetime, lists of str and nested lists raise\n"
         "ValueError.\n"
         "\n"
         "Writes are staged by the upsert, tombstone, merge and load methods and\n"
         "become durable with commit(); the read methods see committed data only.\n"
         "One writer per namespace: opening a Client fences the namespace's\n"
         "previous one, in this process or another (its next commit fails), and\n"
         "there is no read-only client. Synchronous calls keep the interpreter\n"
         "lock while they run, so Ctrl-C takes effect when the call returns.\n"
         "namespace_prefix() returns the key prefix (str) under which the\n"
         "namespace's objects live. A client has no close method: it ends when\n"
         "it is dropped.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, client_methods},
    {0, nullptr},
};

// The name is split at its last dot: "Client" becomes __name__ and "tavrin" becomes __module__, so
// the class shows as tavrin.Client although init_module stores it in tavrin._lib. The 0 says that
// instances have no variable-sized part after ClientObject. The default flags leave out
// Py_TPFLAGS_BASETYPE, so Python code cannot subclass Client, and Py_TPFLAGS_HAVE_GC, so the cycle
// collector does not track instances: a reference cycle running through a client would never be
// collected.
PyType_Spec client_spec = {
    "tavrin.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, client_slots,
};

// The -1 says that the module keeps its state in C++ globals (g_module, g_interpreter, the
// registered QueryResult type) and not in memory of its own for each interpreter, which fits the
// one-interpreter rule in init_module. The null fields after it are the methods, slots, traverse,
// clear and free entries: the module has no functions of its own, and without slots PyInit__lib
// must return the finished module. The definition is static because the module object keeps a
// pointer to it.
PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Every public name of Tavrin's native extension; the package wrapper\n"
    "re-exports them as tavrin.<name>.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Run by the interpreter's atexit, before it ends any thread: coroutine
// bodies still running are stopped and awaited, and from then on no
// reference is released (see g_interpreter_exiting).
PyObject* at_exit(PyObject*, PyObject*) {
  // This comes before the flag is set: coroutine bodies that are being stopped may still let go of
  // Python references, and those are released in the normal way as long as the flag is false. With
  // the two steps swapped they would be left unreleased.
  settle_bridge_at_exit();
  // Relaxed order makes the store atomic but orders no other memory, so a thread that reads true
  // may conclude nothing from it about other writes.
  g_interpreter_exiting.store(true, std::memory_order_relaxed);
  // The hook must return a new reference even though atexit ignores the value; null without an
  // error set would itself be an error.
  Py_RETURN_NONE;
}

// The function object made in register_at_exit keeps a pointer to this definition, so it has to be
// static and not a local there. The name is only what shows in the function's repr and in
// tracebacks: the hook is not added to the module, so importing code does not find it there.
PyMethodDef kAtExitDef = {"_tavrin_at_exit", at_exit, METH_NOARGS, nullptr};

// Has atexit call at_exit; false means that a Python error is set. Handlers run in reverse order
// of registration, so one registered after this import runs before at_exit and can still use
// coroutine methods, while one registered earlier runs after it, when the bridge is already
// settled. For example, with A registered, then tavrin imported, then B registered, the order at
// exit is B, at_exit, A.
bool register_at_exit() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&kAtExitDef, nullptr, nullptr));
  if (!hook) return false;
  // atexit.register returns the function it was given, as a new reference; the temporary PyRef
  // drops it once the null test is done. The "O" format steals nothing: atexit takes its own
  // reference, and that one keeps the hook alive after the local PyRef is gone.
  return PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())).get() !=
         nullptr;
}

// The module is made once per process; only the first interpreter gets it.
PyObject* g_module = nullptr;
// The interpreter that made g_module, set together with it and meaningful only while g_module is
// set. It is compared and never dereferenced.
PyInterpreterState* g_interpreter = nullptr;

// Builds the module on the first successful call and hands out the same one afterwards. The PyRef
// locals drop what was made so far on each early return, and the two globals are written only
// after the last step that can fail, so a failed import leaves g_module null and a later attempt
// starts again from the beginning.
PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (g_module) {
    // The module and its types are objects of the interpreter that made them. Handing them to a
    // second one would let two interpreters change the same reference counts and dictionaries.
    if (interp != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "tavrin._lib can be imported by one interpreter per process only");
      return nullptr;
    }
    // A repeated call gets a new reference to the existing module, so Client and QueryResult
    // remain the same types, existing instances still match them, and at_exit is not registered a
    // second time.
    return Py_NewRef(g_module);
  }
  PyRef module = PyRef::steal(PyModule_Create(&lib_module));
  if (!module) return nullptr;
  PyRef client = PyRef::steal(PyType_FromSpec(&client_spec));
  // PyModule_AddObjectRef takes its own reference and leaves the caller's alone, unlike
  // PyModule_AddObject, which steals it on success. The PyRef may therefore drop its reference on
  // either outcome, and the module's dictionary keeps the type alive.
  if (!client || PyModule_AddObjectRef(module.get(), "Client", client.get()) < 0) return nullptr;
  PyRef result = PyRef::steal(PyType_FromSpec(&query_result_spec));
  if (!result || PyModule_AddObjectRef(module.get(), "QueryResult", result.get()) < 0)
    return nullptr;
  // The type exists only from this point on, so C++ code cannot name it as a static object and has
  // to be given the pointer. That happens before the import returns, and so before Python code can
  // reach Client.cypher, whose result is a QueryResult.
  register_query_result_type(result.get());
  // TAVRIN_VERSION has to expand to a string literal, quotes included, since it is passed as a C
  // string.
  if (PyModule_AddStringConstant(module.get(), "__version__", TAVRIN_VERSION) < 0) return nullptr;
  // Kept as the last step that can fail: an import that fails earlier leaves no hook behind, and a
  // retry does not add a second one.
  if (!register_at_exit()) return nullptr;
  g_interpreter = interp;
  // The global holds a reference of its own that is never given back, so the module outlives its
  // removal from sys.modules.
  g_module = Py_NewRef(module.get());
  // Passes the local reference to the importer without lowering the count. PyModule_Create gave
  // one reference and Py_NewRef added another, so two remain: one for g_module and one for the
  // caller. Returning module.get() instead would let the PyRef drop the caller's share.
  return module.release();
}

}  // namespace
}  // namespace tavrin::py

// The import system looks this function up by name: "PyInit_" followed by the module's name
// "_lib", hence the two underscores. extern "C" keeps the name unmangled, and the visibility
// attribute exports it even when the library is built with symbols hidden by default. Renaming the
// module means changing this name and the one in lib_module together.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lib(void) {
  // The result type is spelled out because it would otherwise be deduced from nullptr as
  // std::nullptr_t, to which a PyObject* does not convert. A C++ exception during the import, such
  // as std::bad_alloc, becomes a Python error with a null return.
  return tavrin::py::guarded<PyObject*>(nullptr, [] { return tavrin::py::init_module(); });
}
