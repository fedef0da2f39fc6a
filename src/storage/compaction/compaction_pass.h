// One compaction pass over a writer session's namespace: capture a basis
// (the caller holds the writer mutex, or the session's own lock serialises
// it), decide whether there is work, prepare WITHOUT the mutex, then
// install through WriterSession::install_compaction, which rebases onto
// whatever commits, flushes or other passes published meanwhile.
//
// Two passes may overlap; the later install is refused when the earlier
// one removed its inputs ("another compaction won the install race").
#pragma once

#include <cstdint>
#include <optional>

#include "core/env.h"
#include "storage/compaction/compaction_install.h"
#include "storage/compaction/edge_rewrite.h"
#include "storage/compaction/prepare.h"
#include "storage/ingest/writer_session.h"
#include "storage/storage_error.h"

namespace tavrin {

// What a pass reports (the Python dict's fields).
struct CompactionReport {
  uint64_t manifest_version_before = 0;
  uint64_t manifest_version_after = 0;
  uint64_t l0_before = 0;
  uint64_t l0_after = 0;
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  bool applied = false;

  bool operator==(const CompactionReport&) const = default;
};

// What the pass is given beyond the session: the edge merge (none: edge
// SSTs are not compacted) and the coverage digest that frames a rewrite's
// logical-rewrite entry (none: nodes_rewrite_coverage_digest), and the
// executors of the physical Search-LSM plans.
struct CompactionOptions {
  EdgeRewrite edge_rewrite;
  CoverageDigest coverage_digest;
  SearchCompactionExecutors search = default_search_compaction_executors();
};

// The largest number of level-0 SSTs sharing one (kind, scope).
uint64_t l0_depth_of(const Manifest& manifest);

class CompactionRun {
 public:
  CompactionRun(const CompactionRun&) = delete;
  CompactionRun& operator=(const CompactionRun&) = delete;
  CompactionRun(CompactionRun&&) = default;
  CompactionRun& operator=(CompactionRun&&) = default;

  // Copies the basis from the session (its adopted manifest and identity).
  static CompactionRun capture(WriterSession& session, CompactionOptions options = {},
                               const Env& env = process_env());
  // The work decision and, when there is work, the prepare phase, after
  // which the heap pages it freed go back to the system
  // (give_freed_heap_back). Must not hold the writer mutex. Errors: the
  // prepare phase's.
  StorageResult<void> prepare();
  // Installs what prepare built (nothing when there was no work) and
  // reports. Errors: the install's; the session is then unchanged. With
  // nothing to install, Fenced when the session is (check_not_fenced).
  StorageResult<CompactionReport> install(WriterSession& session);

  const std::optional<CompactionPrepared>& prepared() const { return prepared_; }

 private:
  CompactionRun(CompactionBasis basis, CompactionOptions options, const Env& env)
      : basis_(std::move(basis)), options_(std::move(options)), env_(&env) {}
  CompactionBasis basis_;
  CompactionOptions options_;
  const Env* env_;
  std::optional<CompactionPrepared> prepared_;
};

// capture, prepare and install in a row (the session's mutex is taken by
// each session call, never across the prepare phase).
StorageResult<CompactionReport> run_compaction_pass(WriterSession& session,
                                                    CompactionOptions options = {},
                                                    const Env& env = process_env());

}  // namespace tavrin
