// TAVRIN_INDEX_BUILD_MEMORY_BYTES split among concurrent index builders.
// Defined with the other build settings (settings.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/env.h"
#include "storage/settings.h"
#include "storage/storage_error.h"

namespace tavrin {

// The one reader of TAVRIN_INDEX_BUILD_MEMORY_BYTES for splitting it among
// concurrent index builders, under either of its two rules:
//   SearchFlush: untrimmed, 64 MiB when unset; half the value is shared
//     among the builders, each share at least 524,288 bytes;
//   Compaction: trimmed of white space, 256 MiB when unset; the whole value
//     is shared, each share at least 65,536 bytes.
// Both accept one leading "+" and decimal digits within 64 bits, never 0.
// No builder: nullopt, and the variable is not read. Every failure is a
// Precondition error naming the variable.
enum class IndexBuildMemoryRule : uint8_t { SearchFlush, Compaction };
struct IndexBuildMemory {
  uint64_t value = 0;  // the setting (or its default)
  uint64_t share = 0;  // per builder
};
StorageResult<std::optional<IndexBuildMemory>> index_build_memory_share(
    IndexBuildMemoryRule rule, uint64_t builders, const Env& env = process_env());

namespace index_build_msg {
inline constexpr std::string_view kTextSpoolInaccessible =
    "text compaction spool directory {} is not accessible: {}";
inline constexpr std::string_view kTextSpoolNotDirectory =
    "text compaction spool path {} is not a directory";
}  // namespace index_build_msg

// VectorV5BuildConfig::from_env with the memory budget given (a
// compaction's share), so the variable is not read again under another
// rule.
StorageResult<VectorV5BuildConfig> vector_v5_build_config_with_budget(
    uint64_t memory_budget, const Env& env = process_env());

// The spool directory of a compaction's text v3 builds: the first of
// TAVRIN_INDEX_BUILD_SPOOL_DIR, TAVRIN_COMPACTION_SPOOL_DIR, TAVRIN_SPOOL_DIR
// that is set and non-empty (none: the builder's default). Precondition
// errors when it cannot be inspected or is not a directory.
StorageResult<std::optional<std::filesystem::path>> text_v3_compaction_spool_dir(
    const Env& env = process_env());

}  // namespace tavrin
