// The search routes of CALL until the search procedures are built: every
// call is refused with kProcSearchUnavailable, after the router has checked
// the namespace and (for db.index.vector) the name.
#include "core/text_format.h"
#include "query/procedures/dispatch.h"

namespace tavrin {

QueryResult<Rows> search_procedure(const ops::CallProcedure& op, SnapshotReads&, const Params&) {
  return std::unexpected(procedure_error(fill(kProcSearchUnavailable, {"search." + op.name})));
}

QueryResult<Rows> vector_query_nodes_procedure(const ops::CallProcedure& op, SnapshotReads&,
                                               const Params&) {
  return std::unexpected(
      procedure_error(fill(kProcSearchUnavailable, {"db.index.vector." + op.name})));
}

}  // namespace tavrin
