// Settings of the storage engine read from TAVRIN_ environment variables: the
// shared number and switch grammars, the process-wide cache budgets fitted to
// one total, the per-snapshot cache budgets, spool directories, search limits
// and the settings of the external index builds.
//
// Every reader takes the environment to read (the process environment by
// default) and reads it at the moment it is called. Settings that hold for the
// whole process are read once through the global_... accessors; hot paths use
// those, or read once per snapshot / build and pass the value down.
//
// Unless a reader says otherwise, an unset or invalid variable gives the
// default. No setting is ever written back, logged or reported.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// ---- variable names ----
inline constexpr std::string_view kEnvCacheMaxBytes = "TAVRIN_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSstCache = "TAVRIN_SST_CACHE";
inline constexpr std::string_view kEnvNodeCache = "TAVRIN_NODE_CACHE";
inline constexpr std::string_view kEnvAdjacency = "TAVRIN_ADJACENCY";
inline constexpr std::string_view kEnvRamPageCacheMaxBytes = "TAVRIN_RAM_PAGE_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSearchIndexCacheMaxBytes =
    "TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSnapshotRowGroupCacheMaxBytes =
    "TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSnapshotEdgeReaderCacheMaxBytes =
    "TAVRIN_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSnapshotNodePropertyReaderCacheMaxBytes =
    "TAVRIN_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSnapshotNodeCacheMaxBytes =
    "TAVRIN_SNAPSHOT_NODE_CACHE_MAX_BYTES";
inline constexpr std::string_view kEnvSpoolDir = "TAVRIN_SPOOL_DIR";
inline constexpr std::string_view kEnvIndexBuildSpoolDir = "TAVRIN_INDEX_BUILD_SPOOL_DIR";
inline constexpr std::string_view kEnvCompactionSpoolDir = "TAVRIN_COMPACTION_SPOOL_DIR";
inline constexpr std::string_view kEnvIndexBuildMemoryBytes = "TAVRIN_INDEX_BUILD_MEMORY_BYTES";
inline constexpr std::string_view kEnvNumericRangeMaxCandidates =
    "TAVRIN_NUMERIC_RANGE_MAX_CANDIDATES";
inline constexpr std::string_view kEnvSearchMaxResultBytes = "TAVRIN_SEARCH_MAX_RESULT_BYTES";
inline constexpr std::string_view kEnvBm25MaxDocumentBytes = "TAVRIN_BM25_MAX_DOCUMENT_BYTES";
inline constexpr std::string_view kEnvSearchWorkspaceMaxBytes = "TAVRIN_SEARCH_WORKSPACE_MAX_BYTES";

// A budget given in MiB, with its default. Client construction reads nine of
// these again for the client's own caches.
struct MibSetting {
  std::string_view name;
  uint64_t default_mib;
};
inline constexpr MibSetting kSstCacheBudgetMib{"TAVRIN_SST_CACHE_BUDGET_MIB", 256};
inline constexpr MibSetting kDecodedNodeRgCacheBudgetMib{"TAVRIN_DECODED_NODE_RG_CACHE_BUDGET_MIB",
                                                         256};
inline constexpr MibSetting kPropertySidecarCacheBudgetMib{
    "TAVRIN_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512};
inline constexpr MibSetting kSstMetadataCacheBudgetMib{"TAVRIN_SST_METADATA_CACHE_BUDGET_MIB", 64};
inline constexpr MibSetting kEdgeStreamCacheBudgetMib{"TAVRIN_EDGE_STREAM_CACHE_BUDGET_MIB", 256};
inline constexpr MibSetting kEdgeReaderCacheBudgetMib{"TAVRIN_EDGE_READER_CACHE_BUDGET_MIB", 256};
inline constexpr MibSetting kBloomFilterCacheBudgetMib{"TAVRIN_BLOOM_FILTER_CACHE_BUDGET_MIB", 64};
inline constexpr MibSetting kTextIndexCacheBudgetMib{"TAVRIN_TEXT_INDEX_CACHE_BUDGET_MIB", 512};
inline constexpr MibSetting kVectorIndexCacheBudgetMib{"TAVRIN_VECTOR_INDEX_CACHE_BUDGET_MIB", 512};
inline constexpr MibSetting kCachePathRegistryBudgetMib{"TAVRIN_CACHE_PATH_REGISTRY_BUDGET_MIB",
                                                        32};
inline constexpr MibSetting kNodeCacheBudgetMib{"TAVRIN_NODE_CACHE_BUDGET_MIB", 256};
inline constexpr MibSetting kAdjacencyBudgetMib{"TAVRIN_ADJACENCY_BUDGET_MIB", 512};

// ---- defaults ----
inline constexpr uint64_t kDefaultCacheMaxBytes = 1024 * kMiB;
inline constexpr uint64_t kDefaultRamPageCacheBytes = 64 * kMiB;
inline constexpr uint64_t kDefaultSnapshotCacheBytes = 1 * kMiB;
inline constexpr std::string_view kDefaultSpoolDir = "/var/tmp";
inline constexpr uint64_t kDefaultNumericRangeMaxCandidates = 65'536;
inline constexpr uint64_t kDefaultSearchMaxResultBytes = 67'108'864;
inline constexpr uint64_t kDefaultBm25MaxDocumentBytes = 1'048'576;
inline constexpr uint64_t kDefaultSearchWorkspaceMaxBytes = 268'435'456;

// Texts of the exact byte-count readers; the variable name fills the first
// placeholder, the integer parser's reason the second.
inline constexpr std::string_view kNotUtf8Text = "{} is not valid UTF-8";
inline constexpr std::string_view kNotByteCountText =
    "{} must be an exact non-negative byte count: {}";

// ---- readers ----

// MiB count: the value exactly as set (no trimming), one optional "+", decimal
// digits; returns count << 20, or 2^64 - 1 when count >= 2^44. Unset, empty,
// a lone sign, a non-digit, overflow or non-UTF-8 give default_mib << 20.
uint64_t env_budget_mib(std::string_view name, uint64_t default_mib,
                        const Env& env = process_env());
inline uint64_t env_budget_mib(const MibSetting& s, const Env& env = process_env()) {
  return env_budget_mib(s.name, s.default_mib, env);
}

// Exact byte count: valid UTF-8, trimmed of white space, one optional "+",
// decimal digits within 64 bits. Unset gives nullopt; an empty (or all blank)
// value gives nullopt when `empty_allowed`. Otherwise a failure is the text
// kNotUtf8Text or kNotByteCountText filled with the variable name (and reason).
Result<std::optional<uint64_t>, std::string> env_byte_count(std::string_view name,
                                                            bool empty_allowed,
                                                            const Env& env = process_env());

// Trimmed decimal with one optional "+", within 64 bits; anything else (unset,
// empty, not UTF-8, invalid) gives `default_value`.
uint64_t env_u64_or_default(std::string_view name, uint64_t default_value,
                            const Env& env = process_env());

// TAVRIN_ADJACENCY trimmed and lower-cased is "1", "on", "yes" or "true".
// Read per call; hot paths use global_adjacency_enabled().
bool adjacency_enabled(const Env& env = process_env());

// Kind switches: on unless the value is exactly "0".
bool kind_switch_on(std::string_view name, const Env& env = process_env());
inline bool sst_cache_enabled(const Env& env = process_env()) {
  return kind_switch_on(kEnvSstCache, env);
}
inline bool node_cache_enabled(const Env& env = process_env()) {
  return kind_switch_on(kEnvNodeCache, env);
}

// TAVRIN_SPOOL_DIR as a raw path when set and non-empty, else "/var/tmp".
std::filesystem::path spool_dir(const Env& env = process_env());

// Byte budget of one per-snapshot cache (one of the kEnvSnapshot... names).
// Set: its trimmed value with one optional "+" as a decimal, anything else 0
// (which disables that cache). Unset: TAVRIN_CACHE_MAX_BYTES / 64 when that is
// below 64 MiB, else (and when unset or invalid) 1 MiB.
uint64_t snapshot_cache_budget(std::string_view name, const Env& env = process_env());

// Cap of candidate ids of an indexed numeric range lookup: untrimmed decimal
// with one optional "+", default 65,536.
uint64_t numeric_range_max_candidates(const Env& env = process_env());

// Search limits (env_u64_or_default with their defaults).
inline uint64_t search_max_result_bytes(const Env& env = process_env()) {
  return env_u64_or_default(kEnvSearchMaxResultBytes, kDefaultSearchMaxResultBytes, env);
}
inline uint64_t bm25_max_document_bytes(const Env& env = process_env()) {
  return env_u64_or_default(kEnvBm25MaxDocumentBytes, kDefaultBm25MaxDocumentBytes, env);
}
// Read once by the search workspace pool when it is created.
inline uint64_t search_workspace_max_bytes(const Env& env = process_env()) {
  return env_u64_or_default(kEnvSearchWorkspaceMaxBytes, kDefaultSearchWorkspaceMaxBytes, env);
}

// ---- process-wide cache budgets ----

// The byte budgets of every process-wide cache. `total` is the fitted total;
// the other twelve are, in field order, the requests that fit_to_total scales.
struct CacheBudgets {
  uint64_t total = 0;
  uint64_t sst = 0;
  uint64_t decoded_node_rg = 0;
  uint64_t property_sidecar = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;
  uint64_t cache_path_registry = 0;
  uint64_t ram_page = 0;
  uint64_t node_cache = 0;
  uint64_t adjacency = 0;

  static constexpr size_t kFittedCount = 12;
  // The twelve fitted fields, in field order (sst .. adjacency).
  static constexpr std::array<uint64_t CacheBudgets::*, kFittedCount> kFittedFields = {
      &CacheBudgets::sst,
      &CacheBudgets::decoded_node_rg,
      &CacheBudgets::property_sidecar,
      &CacheBudgets::sst_metadata,
      &CacheBudgets::edge_stream,
      &CacheBudgets::edge_reader,
      &CacheBudgets::bloom_filter,
      &CacheBudgets::search_index,
      &CacheBudgets::cache_path_registry,
      &CacheBudgets::ram_page,
      &CacheBudgets::node_cache,
      &CacheBudgets::adjacency,
  };

  // Reads every budget variable and fits the requests to TAVRIN_CACHE_MAX_BYTES
  // (1 GiB when unset or invalid), with the fixed search carve-out of
  // TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES when it is set.
  static CacheBudgets from_env(const Env& env = process_env());

  // Fits the twelve requests of `requested` (its `total` is ignored) to
  // `total`: unchanged when their sum fits, else each scaled to
  // floor(total * r / sum) with the remainder handed out one byte at a time in
  // field order to kinds still below their request. total 0 zeroes everything.
  static CacheBudgets fit_to_total(const CacheBudgets& requested, uint64_t total);

  // Whether the process-wide shared per-kind caches are to be built: one of
  // sst .. search_index or cache_path_registry is non-zero.
  bool has_shared_caches() const;

  bool operator==(const CacheBudgets&) const = default;
};

// The process's budgets: read from the process environment on first use,
// never changed afterwards. Thread-safe; concurrent first users wait for the
// one initialisation.
const CacheBudgets& global_cache_budgets();

// adjacency_enabled() read once per process, for adjacency-backed edge reads.
bool global_adjacency_enabled();

// ---- external index build settings ----

// TAVRIN_INDEX_BUILD_MEMORY_BYTES for the text v4 and vector v6 builds: unset
// gives nullopt; set, it must be UTF-8 and (untrimmed) one optional "+" then
// digits within 64 bits, else a Precondition error with kNotUtf8Text or
// kNotByteCountText.
StorageResult<std::optional<uint64_t>> env_index_build_memory_bytes(const Env& env = process_env());

// Settings of one text v4 external build.
struct TextV4BuildConfig {
  static constexpr uint64_t kMinMemoryBudget = 262'144;
  static constexpr uint64_t kDefaultMemoryBudget = 64 * kMiB;
  static constexpr uint64_t kFilterValueCap = 4096;

  // Directory of the builder's spool files; absent: the builder's default.
  std::optional<std::filesystem::path> spool_directory;
  uint64_t memory_budget = kDefaultMemoryBudget;
  uint64_t filter_value_cap = kFilterValueCap;
  uint64_t posting_block_cardinality = 0;
  uint64_t dictionary_block_cardinality = 0;
  int32_t compression_level = 0;

  // memory_budget from TAVRIN_INDEX_BUILD_MEMORY_BYTES (64 MiB when unset);
  // spool_directory from the first set and non-empty of
  // TAVRIN_INDEX_BUILD_SPOOL_DIR, TAVRIN_COMPACTION_SPOOL_DIR, TAVRIN_SPOOL_DIR;
  // the three caller values as given. Returns the memory variable's error or
  // validate()'s.
  static StorageResult<TextV4BuildConfig> from_env(uint64_t posting_block_cardinality,
                                                   uint64_t dictionary_block_cardinality,
                                                   int32_t compression_level,
                                                   const Env& env = process_env());

  // Precondition errors: a budget below 262,144; a zero cardinality limit
  // (filter_value_cap, posting_block_cardinality, dictionary_block_cardinality);
  // a configured spool directory that cannot be inspected or is not a
  // directory. No file-system check without a spool directory.
  StorageResult<void> validate() const;
};

// Settings of one vector v5 external build.
struct VectorV5BuildConfig {
  static constexpr uint64_t kMinMemoryBudget = 65'536;
  static constexpr uint64_t kDefaultMemoryBudget = 256 * kMiB;
  static constexpr uint64_t kDefaultQuantileSampleRows = 16'384;

  std::filesystem::path spool_dir;
  uint64_t memory_budget = kDefaultMemoryBudget;
  uint64_t quantile_sample_rows = kDefaultQuantileSampleRows;

  // spool_dir = the first of TAVRIN_INDEX_BUILD_SPOOL_DIR,
  // TAVRIN_COMPACTION_SPOOL_DIR, TAVRIN_SPOOL_DIR that is set (even empty),
  // else the system temporary directory ($TMPDIR, else "/tmp");
  // memory_budget = TAVRIN_INDEX_BUILD_MEMORY_BYTES when set and UTF-8, which
  // must then parse (Invariant "TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an
  // integer: {}"), else 256 MiB. Then prepare_vector_v5_spool_dir, whose error
  // is returned.
  static StorageResult<VectorV5BuildConfig> from_env(const Env& env = process_env());
};

// Checks a vector v5 config and makes its spool directory usable (creating it
// and its missing parents with mode 0700). Invariant errors: budget below 65,536;
// quantile_sample_rows below 2; the directory cannot be created; the path is
// not a directory.
StorageResult<void> prepare_vector_v5_spool_dir(const VectorV5BuildConfig& config);

// Budget of one vector v6 external build.
struct VectorV6BuildBudget {
  static constexpr uint64_t kMinMemoryBytes = 524'288;
  static constexpr uint64_t kDefaultMemoryBytes = 64 * kMiB;

  uint64_t page_rows = 256;
  int32_t zstd_level = 3;
  uint64_t memory_bytes = kDefaultMemoryBytes;
  uint64_t max_filter_values = 4096;

  // memory_bytes from TAVRIN_INDEX_BUILD_MEMORY_BYTES (64 MiB when unset), at
  // least 524,288; every failure is a Precondition error.
  static StorageResult<VectorV6BuildBudget> from_env(const Env& env = process_env());
};

// Error texts of the build settings (the caller of fill() supplies the values).
inline constexpr std::string_view kTextV4MemoryBelowMinimumText =
    "text v4 external memory budget {} is below minimum {}";
inline constexpr std::string_view kTextV4CardinalityText =
    "text v4 external cardinality limits must be positive";
inline constexpr std::string_view kTextV4SpoolInaccessibleText =
    "text v4 spool directory {} is inaccessible: {}";
inline constexpr std::string_view kTextV4SpoolNotDirectoryText =
    "text v4 spool path {} is not a directory";
inline constexpr std::string_view kVectorV5MemoryBelowMinimumText =
    "vector v5 external memory budget {} is below the minimum {}";
inline constexpr std::string_view kVectorV5QuantileRowsText =
    "vector v5 external quantile_sample_rows must be at least 2";
inline constexpr std::string_view kVectorV5CannotCreateSpoolText =
    "cannot create vector v5 spool directory {}: {}";
inline constexpr std::string_view kVectorV5SpoolNotDirectoryText =
    "vector v5 spool path {} is not a directory";
inline constexpr std::string_view kVectorV5MemoryNotIntegerText =
    "TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an integer: {}";
inline constexpr std::string_view kVectorV6MemoryBelowMinimumText =
    "vector v6 external memory budget {} is below minimum {}";

}  // namespace tavrin
