// Edge compaction of one edge type and direction: the planned inputs are
// fetched whole, merged (edge_merge.h), and the output is named, uploaded
// with its edge-point and bloom side-cars and described for the manifest.
// This is the pass's EdgeRewrite (storage/compaction/edge_rewrite.h).
//
// Uploads run one after another: the SST, its edge-point side-car, its
// bloom side-car (self-checked, storage/compaction/compaction_bloom.h). Every object is written
// create-only under "sst/level{output level}/" with a fresh id, so nothing a failed call wrote is
// referenced by any manifest: it is left for the orphan sweep. When no edge survives the merge
// nothing is uploaded and the result lists only the inputs' ids, so the install removes them
// without a replacement.
#pragma once

#include <functional>
#include <string_view>

#include "core/env.h"
#include "core/shared_bytes.h"
#include "storage/compaction/edge_rewrite.h"
#include "storage/compaction/input_fetch.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace edge_compaction_text {
inline constexpr std::string_view kTaskPanicked = "compaction CPU task panicked: {}";
inline constexpr std::string_view kWrongGroup =
    "edge compaction of {} '{}' was handed SST {} of kind {} and scope '{}'";
}  // namespace edge_compaction_text

// Reads one input whole, checked against its descriptor. Empty: the
// compaction's input fetch (storage/compaction/input_fetch.h) with the
// call's environment.
using EdgeInputFetch =
    std::function<StorageResult<SharedBytes>(const NamespaceHandle&, const SstDescriptor&)>;

// Runs the rewrite of one planned group. An input of another kind or scope
// than the request's is refused (Invariant) before anything is read.
// Errors: the fetch's, the merge's
// (an exception escaping it becomes Invariant "compaction CPU task
// panicked: {}"), the uploads'.
StorageResult<EdgeRewriteResult> compact_edge_type(const EdgeRewriteRequest& request,
                                                   const EdgeInputFetch& fetch = {},
                                                   const Env& env = process_env());

// compact_edge_type as the pass's EdgeRewrite.
EdgeRewrite make_edge_rewrite(EdgeInputFetch fetch = {});

}  // namespace tavrin
