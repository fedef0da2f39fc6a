// The search base rebuilds of an authoritative Nodes rewrite: after the
// merge has fed every winner to the base builders, each is finished on its
// own (vectors, then texts, in descriptor order), its segment uploaded from
// its spool file and described, every basis SST filed under the index
// (old base, barrier, deltas) dropped, and a build record made that the
// install writes in place of the index's Search-LSM state.
//
// A finish that fails ends the prepare phase with its error: were the index
// treated as empty, it would lose its old base while its build record
// claimed to cover the rewrite's newest LSN.
#pragma once

#include <cstdint>

#include "core/env.h"
#include "storage/compaction/prepare.h"
#include "storage/search/compaction/base_prefix_finish.h"
#include "storage/search/compaction/rewrite_base_feed.h"

namespace tavrin {

// Where the bases go and what they cover.
struct SearchBaseTarget {
  const NamespaceHandle& ns;
  const Manifest& basis;
  uint32_t output_level = 1;
  uint64_t max_input_lsn = 0;
};

// Finishes and uploads every builder, appending to `out.new_ssts` and
// `out.removed_sst_ids`; `out.rebuilt_search_indexes` becomes one record
// per index (vectors, then texts). The first error (a finish, an upload)
// ends it; segments uploaded before stay unreferenced.
StorageResult<void> finish_search_bases(SearchBaseBuilders builders, const SearchBaseTarget& target,
                                        CompactionPrepared& out, const Env& env = process_env());

}  // namespace tavrin
