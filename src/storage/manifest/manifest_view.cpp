/*
 * Holds a manifest, its pointer and the SST index in one heap block that is filled once and then
 * shared by copies of the view. The constructor stores the manifest first, derives the index from
 * it and only then takes the addresses the accessors use. Lookups turn the kind into a byte and
 * leave the search to the index.
 */
#include "storage/manifest/manifest_view.h"

namespace tavrin {

struct ManifestView::Shared {
  ManifestPointer pointer;
  std::optional<std::string> pointer_e_tag;
  std::optional<std::string> pointer_version;
  Manifest manifest;
  SstIndex index;
};

namespace {

// One entry is pushed per SST, in list order, so entry i describes manifest.ssts[i]. Skipping or
// reordering entries would make the positions returned by ssts_covering_key name the wrong SSTs.
SstIndex index_of(const Manifest& manifest) {
  std::vector<SstKeyInfo> infos;
  infos.reserve(manifest.ssts.size());
  for (const SstDescriptor& sst : manifest.ssts) {
    infos.push_back(
        SstKeyInfo{static_cast<uint8_t>(sst.kind), sst.scope, sst.level, sst.min_key, sst.max_key});
  }
  return SstIndex::build(infos);
}

}  // namespace

// Kinds reach the index as plain bytes, so a kind added on one side only must stop the build.
static_assert(kSstKindNames.size() == kSstIndexKindCount);

ManifestView::ManifestView(ManifestPointer pointer, std::optional<std::string> pointer_e_tag,
                           std::optional<std::string> pointer_version, Manifest manifest) {
  auto shared = std::make_shared<Shared>();
  shared->pointer = std::move(pointer);
  shared->pointer_e_tag = std::move(pointer_e_tag);
  shared->pointer_version = std::move(pointer_version);
  shared->manifest = std::move(manifest);
  // Must follow the move above: the parameter has been moved from, and only the stored manifest is
  // complete.
  shared->index = index_of(shared->manifest);
  pointer_ = &shared->pointer;
  manifest_ = &shared->manifest;
  pointer_e_tag_ = &shared->pointer_e_tag;
  pointer_version_ = &shared->pointer_version;
  index_ = &shared->index;
  shared_ = std::move(shared);
}

const SstGroup* ManifestView::sst_group(SstKind kind, std::string_view scope) const {
  return index_->group(static_cast<uint8_t>(kind), scope);
}

std::vector<SstPosition> ManifestView::ssts_covering_key(SstKind kind, std::string_view scope,
                                                         const NodeId& key) const {
  std::vector<SstPosition> out;
  index_->covering_key(static_cast<uint8_t>(kind), scope, key, out);
  return out;
}

void ManifestView::ssts_covering_key(SstKind kind, std::string_view scope, const NodeId& key,
                                     std::vector<SstPosition>& out) const {
  index_->covering_key(static_cast<uint8_t>(kind), scope, key, out);
}

}  // namespace tavrin
