// The CPU steps of the prepare phase (merges, bundle rebuilds, search base
// finishes) run through one wrapper, so a step that throws ends the phase
// as an error instead of taking the process down.
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include "core/text_format.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace prepare_msg {
inline constexpr std::string_view kTaskPanicked = "compaction CPU task panicked: {}";
}  // namespace prepare_msg

// Runs `task`; anything it throws (but an allocation failure, which is not
// a data fault) becomes an Invariant error.
template <class F>
auto run_compaction_cpu_task(F&& task) -> decltype(task()) {
  try {
    return task();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::invariant(fill(prepare_msg::kTaskPanicked, {e.what()})));
  } catch (...) {
    return std::unexpected(
        StorageError::invariant(fill(prepare_msg::kTaskPanicked, {"unknown exception"})));
  }
}

}  // namespace tavrin
