// Client.cypher and Client.acypher: the arguments are matched and the
// parameters converted on the calling thread; the query run (query_run.h)
// then holds the client mutex for the whole run, on the calling thread
// (cypher, which keeps the interpreter lock and which Ctrl-C cancels,
// interruptible_run.h) or on a worker of the coroutine bridge (acypher,
// which builds its QueryResult only after the mutex is released). Either
// way a cancelled run stops through the same flag.
#include <mutex>

#include "py/async_bridge.h"
#include "py/client.h"
#include "py/convert_from_py.h"
#include "py/errors.h"
#include "py/interruptible_run.h"
#include "py/query_result.h"
#include "py/query_run.h"

namespace tavrin::py {
namespace {

struct CypherArgs {
  std::string query;
  Params params;
};

bool read_cypher_args(const char* full_name, PyObject* args, PyObject* kwargs, CypherArgs& out) {
  std::vector<PyObject*> a;
  if (!match_arguments({full_name, {"query", "params"}, 1}, args, kwargs, a)) return false;
  if (!arg_str(a[0], "query", out.query)) return false;
  if (a[1] && a[1] != Py_None) {
    if (!arg_dict(a[1], "params")) return false;
    ValueMap converted;
    if (!python_dict_to_params(a[1], converted)) return false;
    for (auto& [name, value] : converted)
      out.params.insert_or_assign(name, RuntimeValue::from_property(std::move(value)));
  }
  return true;
}

Result<QueryOutcome, PyErrorValue> run_cypher_locked(ClientState& state,
                                                     const std::shared_ptr<SharedCache>& caches,
                                                     const CypherArgs& args,
                                                     const std::atomic<bool>* cancelled) {
  std::lock_guard lock(state.mutex);
  QueryRunContext context{*state.session, caches, state.statistics, cancelled};
  return execute_cypher(context, args.query, args.params);
}

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    CypherArgs a;
    if (!read_cypher_args("Client.cypher()", args, kwargs, a)) return nullptr;
    ClientCore& core = client_core(self);
    using Outcome = Result<QueryOutcome, PyErrorValue>;
    std::optional<Outcome> outcome =
        run_interruptible<Outcome>([&](const std::atomic<bool>* cancelled) {
          return run_cypher_locked(*core.state, core.caches, a, cancelled);
        });
    // Interrupted: the run has stopped (a write's staged rows are returned
    // to the statement's mark) and the handler's exception is set.
    if (!outcome) return nullptr;
    if (!*outcome) return outcome->error().raise();
    return make_query_result(std::move(**outcome));
  });
}

PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto a = std::make_shared<CypherArgs>();
    if (!read_cypher_args("Client.acypher()", args, kwargs, *a)) return nullptr;
    ClientCore& core = client_core(self);
    std::shared_ptr<ClientState> state = core.state;
    std::shared_ptr<SharedCache> caches = core.caches;
    return spawn_on_bridge([state, caches, a](const std::atomic<bool>& cancelled) -> BuildResult {
      auto outcome = run_cypher_locked(*state, caches, *a, &cancelled);
      // The client mutex is released here: only now may Python be touched.
      return [outcome = std::make_shared<Result<QueryOutcome, PyErrorValue>>(
                  std::move(outcome))]() -> Result<PyRef, PyErrorValue> {
        if (!*outcome) return std::unexpected(outcome->error());
        PyRef result = PyRef::steal(make_query_result(std::move(**outcome)));
        return result;
      };
    });
  });
}

}  // namespace tavrin::py
