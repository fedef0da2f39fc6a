// Loading a vault into the graph: the import of the parsed notes (link,
// embed and tag resolution, placeholders, pruning, staging with batch
// commits) and the whole load behind Client.load_vault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "markdown/note_parse.h"
#include "storage/ingest/writer_session.h"
#include "storage/storage_error.h"

namespace tavrin::markdown {

// Error texts of a load.
inline constexpr std::string_view kVaultLoadFailed = "vault load failed: {}";
inline constexpr std::string_view kWalkingVault = "walking vault at {}";
inline constexpr std::string_view kScanNodes = "scan {} nodes: {}";
inline constexpr std::string_view kScanEdges = "scan {} edges: {}";

inline constexpr std::string_view kTagLabel = "Tag";
inline constexpr std::string_view kEmbedsType = "EMBEDS";
inline constexpr std::string_view kTaggedType = "TAGGED";
inline constexpr std::string_view kSubtagType = "SUBTAG_OF";

struct VaultLoadOptions {
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;  // 0: no commit inside the import
  bool prune = false;
  bool placeholders = false;
};

struct VaultLoadCounters {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t commit_batches = 0;

  // The report's names and values in the order the client returns them
  // ("placeholders_created" eleventh).
  std::array<std::pair<const char*, uint64_t>, 18> report() const;
};

// The import's failure: a storage error from staging or committing, or the
// text of a failed prune read.
struct VaultImportError {
  std::string text;
};

// Stages the notes (in path order) and everything they imply, committing
// whenever `commit_every` writes are staged; the last partial batch stays
// staged. Batches committed before a failure stay committed.
Result<VaultLoadCounters, VaultImportError> import_vault(WriterSession& writer,
                                                         const std::vector<ParsedNote>& notes,
                                                         const VaultLoadOptions& options);

// A failed load: the whole text of the "vault load failed" kind, or the
// storage error of the final commit.
struct VaultLoadError {
  std::string text;                     // set when storage is absent
  std::optional<StorageError> storage;  // the final commit's error
};

// Walks, parses, imports and commits. The caller holds the client's
// writer mutex for the whole call.
Result<VaultLoadCounters, VaultLoadError> load_vault(WriterSession& writer, const std::string& path,
                                                     const VaultLoadOptions& options);

}  // namespace tavrin::markdown
