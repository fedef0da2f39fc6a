// ManifestView: one loaded or published manifest version as the rest of the
// system holds it: the pointer that made it current, the manifest, what the
// store reported about the pointer object, and the SST index every read goes
// through. Built once and never changed; copies are cheap and share the
// manifest and the index, so any number of threads may read one at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/manifest/sst_index.h"

namespace tavrin {

class ManifestView {
 public:
  // Builds the SST index of `manifest` (grouped by kind and scope, ranges by
  // level; see sst_index.h). `pointer_e_tag` and `pointer_version` are the
  // entity tag and object version the store reported for the pointer object
  // (on the read that found it or the create that made it). Cannot fail.
  ManifestView(ManifestPointer pointer, std::optional<std::string> pointer_e_tag,
               std::optional<std::string> pointer_version, Manifest manifest);

  const ManifestPointer& pointer() const { return *pointer_; }
  const Manifest& manifest() const { return *manifest_; }
  const std::optional<std::string>& pointer_e_tag() const { return *pointer_e_tag_; }
  const std::optional<std::string>& pointer_version() const { return *pointer_version_; }
  const SstIndex& sst_index() const { return *index_; }

  // The SSTs of one kind and scope (scope compared byte for byte), or null.
  // The group lives as long as any copy of this view.
  const SstGroup* sst_group(SstKind kind, std::string_view scope) const;

  // Positions in manifest().ssts of the group's SSTs whose [min_key, max_key]
  // holds `key`: level 0 first, then each level ascending. Empty for a
  // missing group.
  std::vector<SstPosition> ssts_covering_key(SstKind kind, std::string_view scope,
                                             const NodeId& key) const;
  // The same, appended to `out` (no allocation when `out` has room).
  void ssts_covering_key(SstKind kind, std::string_view scope, const NodeId& key,
                         std::vector<SstPosition>& out) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
  // Into *shared_, so the accessors need no extra hop.
  const ManifestPointer* pointer_;
  const Manifest* manifest_;
  const std::optional<std::string>* pointer_e_tag_;
  const std::optional<std::string>* pointer_version_;
  const SstIndex* index_;
};

}  // namespace tavrin
