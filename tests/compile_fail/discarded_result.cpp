// Built by the ctest cases discarded_result_fails_build (as is: the build
// must fail on the discarded error) and voided_result_builds (with
// VOID_DISCARD: an error dropped on purpose through a cast to void compiles).
#include "core/core_error.h"
#include "storage/storage_error.h"

namespace tavrin {

CoreResult<int> parse(int x);
StorageResult<void> flush();

void caller() {
#ifdef VOID_DISCARD
  (void)parse(1);  // a deliberate drop says so
  (void)flush();
#else
  parse(1);
  flush();
#endif
}

}  // namespace tavrin
