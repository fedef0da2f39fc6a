// The install of a prepared compaction, under the writer mutex: rebases the
// prepared changes onto the manifest that is current now (Nodes coverage,
// physical Search-LSM outputs, legacy adoptions, and a new barrier per
// rebased search state), uploads those barriers and publishes the next
// version, or refuses them ("abandoning prepared compaction ...",
// Precondition) when what they rest on moved: the schema or the search
// index lists changed, a Nodes input is gone (another compaction won) or
// changed, or an input SST is no longer listed. Commits and flushes in
// between are kept: the next manifest is the current one with the inputs
// removed and the outputs appended. A refused install publishes nothing
// and deletes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/compaction/prepare.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest_view.h"

namespace tavrin {

namespace install_msg {
// basis version, the changed names joined by ", ", current version
inline constexpr std::string_view kBasisDrift =
    "abandoning prepared compaction (basis v{}): {} changed in manifest v{}; the prepared bodies "
    "are left for the orphan sweep";
inline constexpr std::string_view kGenerationReplaced =
    "abandoning prepared compaction: physically replaced Search-LSM generation '{}' changed "
    "after prepare";
inline constexpr std::string_view kBothRewrittenAndReplaced =
    "abandoning prepared compaction: one Search-LSM generation was both logically rewritten and "
    "physically replaced";
inline constexpr std::string_view kInputGone =
    "abandoning prepared compaction (basis v{}): input SST {} is no longer referenced by "
    "manifest v{}; the prepared bodies are left for the orphan sweep";
inline constexpr std::string_view kNoInputs = "prepared Nodes rewrite has no input descriptors";
inline constexpr std::string_view kInputsNotUnique =
    "prepared Nodes rewrite inputs are not unique Nodes descriptors";
inline constexpr std::string_view kListedTwice = "manifest v{} lists Nodes SST {} more than once";
inline constexpr std::string_view kLostRace =
    "abandoning prepared compaction (basis v{}): Nodes input {} is no longer in manifest v{} ({} "
    "Nodes SSTs present); another compaction won the install race";
inline constexpr std::string_view kInputChanged =
    "abandoning prepared compaction (basis v{}): Nodes input {} changed between prepare and "
    "install in manifest v{} ({} Nodes SSTs present)";
inline constexpr std::string_view kOutputNotNodes =
    "prepared Nodes rewrite output is not a Nodes descriptor";
inline constexpr std::string_view kNoBarrier =
    "active Search-LSM rewrite has no compatibility barrier";
inline constexpr std::string_view kRebasedDisappeared =
    "abandoning prepared compaction: rebased Search-LSM generation disappeared";
inline constexpr std::string_view kCurrentInvalid =
    "abandoning prepared compaction (basis v{}): current Search-LSM state is invalid: {}";
inline constexpr std::string_view kDuplicatePlans =
    "prepared compaction contains duplicate physical Search-LSM plans";
inline constexpr std::string_view kPlanNotReflected =
    "prepared physical Search-LSM plan is not reflected in descriptor changes";
inline constexpr std::string_view kPhysicalGenerationGone =
    "abandoning physical Search-LSM compaction: generation '{}' disappeared";
inline constexpr std::string_view kRebasedEncode = "rebased barrier encode failed: {}";
inline constexpr std::string_view kRebasedSelfCheck = "rebased barrier self-check failed: {}";
inline constexpr std::string_view kRebasedInvalid =
    "abandoning prepared compaction (basis v{}): rebased Search-LSM manifest is invalid: {}";
}  // namespace install_msg

// Figure names of the install's result.
inline constexpr std::string_view kFigureRemoved = "source_ssts_removed";
inline constexpr std::string_view kFigureWritten = "new_ssts_written";
inline constexpr std::string_view kFigureBlooms = "bloom_sidecars_written";

// Checks every rewrite's inputs against `current` (one id set for all).
StorageResult<void> check_nodes_rewrite_inputs(const Manifest& current,
                                               std::span<const NodesRewrite> rewrites,
                                               uint64_t basis_version);

// Rebases `prepared` onto `base` and publishes the next version as
// `writer`. A physical Search-LSM output that no longer applies is dropped
// (its sources stay) and the rest installs; an adoption that no longer
// fits is skipped. With nothing to apply, returns `base` unchanged and zero
// figures (the session refuses such a result: callers skip the install).
StorageResult<CompactionInstallResult> install_prepared_compaction(
    const NamespaceHandle& ns, const WriterIdentity& writer, const ManifestView& base,
    const CompactionPrepared& prepared, const CoverageDigest& digest);

// The session-facing form: WriterSession::install_compaction calls it.
class PreparedNodeCompaction final : public PreparedCompaction {
 public:
  PreparedNodeCompaction(CompactionPrepared prepared, CoverageDigest digest)
      : prepared_(std::move(prepared)), digest_(std::move(digest)) {}
  StorageResult<CompactionInstallResult> install(const NamespaceHandle& ns,
                                                 const WriterIdentity& writer,
                                                 const ManifestView& base) override {
    return install_prepared_compaction(ns, writer, base, prepared_, digest_);
  }
  const CompactionPrepared& prepared() const { return prepared_; }

 private:
  CompactionPrepared prepared_;
  CoverageDigest digest_;
};

}  // namespace tavrin
