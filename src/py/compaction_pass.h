// The driver of one compaction pass as the client runs it: the compaction
// lock for the whole pass, the client mutex only to capture the basis and
// to install. A cancellation (the flag) takes effect between the steps
// only: an install, once begun, runs to its end, so a cancelled pass never
// leaves a half-installed result.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "py/client_services.h"
#include "storage/ingest/writer_session.h"
#include "storage/storage_error.h"

namespace tavrin::py {

// `session` is guarded by `client_mutex`; `cancelled` may be null. A pass
// stopped by the flag fails with the Cancelled storage error.
template <class ClientMutex>
StorageResult<CompactionFigures> run_compaction_pass(ClientMutex& client_mutex,
                                                     std::mutex& compaction_lock,
                                                     WriterSession& session,
                                                     Maintenance& maintenance,
                                                     const std::atomic<bool>* cancelled) {
  auto stop = [&] { return cancelled && cancelled->load(); };
  std::lock_guard pass_lock(compaction_lock);
  if (stop()) return std::unexpected(StorageError::cancelled());
  std::unique_ptr<CompactionPass> pass;
  {
    std::lock_guard lock(client_mutex);
    TRY_ASSIGN(pass, maintenance.capture_compaction(session));
  }
  if (stop()) return std::unexpected(StorageError::cancelled());
  TRY(pass->prepare());
  if (stop()) return std::unexpected(StorageError::cancelled());
  std::lock_guard lock(client_mutex);
  return pass->install(session);
}

}  // namespace tavrin::py
