/*
 * Holds the text a node version would give each full-text index against a byte limit worked out
 * from the index build memory setting. The check and the public limit query both go through
 * text_limit, so they agree under the same manifest and environment. Nothing is cached between
 * calls.
 */
#include "storage/ingest/staged_text_guard.h"

#include <algorithm>

#include "core/text_format.h"
#include "storage/index_build_memory.h"
#include "storage/settings.h"
#include "storage/sst/text/v4_external/text_document.h"

namespace tavrin {

namespace {
// Workspace bytes the text builder reserves per text byte.
constexpr uint64_t kWorkspacePerTextByte = 64;
}  // namespace

bool search_flush_enabled(const Env& env) {
  const auto v = env.get(kEnvExperimentalSearchFlush);
  // An unset variable counts as on, and so does any value other than exactly "0", such as "false".
  return !v || *v != "0";
}

namespace {

struct TextLimit {
  uint64_t bytes = 0;
  uint64_t memory = 0;  // the setting it comes from
};

// For example, a share of 256 MiB leaves 128 MiB of workspace, which covers 2 MiB of text, so one
// text may take 1 MiB.
std::optional<TextLimit> text_limit(const Manifest& manifest, const Env& env) {
  if (manifest.text_indexes.empty()) return std::nullopt;
  const uint64_t n = manifest.vector_indexes.size() + manifest.text_indexes.size();
  auto memory = index_build_memory_share(IndexBuildMemoryRule::SearchFlush, n, env);
  if (!memory || !*memory) return std::nullopt;
  // The builder's workspace is half its share; one text may take half of it.
  return TextLimit{(*memory)->share / 2 / kWorkspacePerTextByte / 2, (*memory)->value};
}

}  // namespace

// Ignores the search flush switch, so it can give a limit even where check_staged_search_text lets
// everything pass.
std::optional<uint64_t> staged_text_limit(const Manifest& manifest, const Env& env) {
  const auto limit = text_limit(manifest, env);
  return limit ? std::optional<uint64_t>(limit->bytes) : std::nullopt;
}

StorageResult<void> check_staged_search_text(const Manifest& manifest, const LabelDict& labels,
                                             std::span<const uint32_t> label_ids,
                                             const ValueMap& properties, const Env& env) {
  if (manifest.text_indexes.empty() || !search_flush_enabled(env)) return {};
  std::optional<TextLimit> limit;
  for (const TextIndexDescriptor& index : manifest.text_indexes) {
    const auto id = labels.id_of(index.label);
    if (!id || std::find(label_ids.begin(), label_ids.end(), *id) == label_ids.end()) continue;
    const auto doc = text_document_from_properties(index.properties, {}, true, properties);
    if (!doc) continue;
    // Worked out only once a text needs checking, then reused for the remaining indexes.
    if (!limit) limit = text_limit(manifest, env);
    // A text of exactly the limit is accepted.
    if (!limit || doc->text.size() <= limit->bytes) continue;
    std::string names;
    for (const std::string& p : index.properties) names += (names.empty() ? "" : ", ") + p;
    return std::unexpected(StorageError::precondition(
        fill(kStagedTextTooLarge, {index.name, names, dec(doc->text.size()), dec(limit->bytes),
                                   kEnvIndexBuildMemoryBytes, dec(limit->memory)})));
  }
  return {};
}

}  // namespace tavrin
