// Legacy property side-car (compact_v0): the whole map of one property in
// one object, written beside the paged side-cars unless switched off.
//
//   offset  size  field (little-endian)
//   0       8     entry count, written when the file is finished
//   8       ...   entries in ascending key order:
//                   unique:   u64 key length, key, 16-byte node id
//                   equality: u64 key length, key, u64 id count, ids
//
// TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES, read once per finisher: unset,
// legacy side-cars without limit; 0, none; otherwise the largest size one
// file may reach, header included (a write that would pass it fails with
// Precondition, naming the size the file would have had).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/env.h"
#include "core/node_id.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvLegacyPropertyIndexMaxBytes =
    "TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES";

namespace legacy_msg {
// Precondition.
inline constexpr std::string_view kNotUtf8 =
    "TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES is not valid UTF-8";
inline constexpr std::string_view kInvalid =
    "invalid TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES={}: {}";
inline constexpr std::string_view kOverLimit =
    "legacy property sidecar requires {} bytes, above TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES={}";
// Invariant.
inline constexpr std::string_view kSizeOverflow = "legacy property map exceeds u64";
inline constexpr std::string_view kEntryOverflow = "legacy property map entry count exceeds u64";
inline constexpr std::string_view kLengthChanged = "legacy property map spool length changed";
}  // namespace legacy_msg

// nullopt: legacy side-cars off; otherwise the byte limit.
StorageResult<std::optional<uint64_t>> legacy_index_max_bytes(const Env& env = process_env());

class LegacyPropertyMapWriter {
 public:
  // A scratch file holding the 8-byte header placeholder; Precondition
  // when `limit` is below 8.
  static StorageResult<LegacyPropertyMapWriter> create(uint64_t limit);

  LegacyPropertyMapWriter(LegacyPropertyMapWriter&&) = default;
  LegacyPropertyMapWriter& operator=(LegacyPropertyMapWriter&&) = default;

  // u64 length, then the key.
  StorageResult<void> push_key(ByteView key);
  // push_key, then the node id; one entry.
  StorageResult<void> push_unique(ByteView key, const NodeId& node);
  // Raw bytes under the limit rule (the posting body of an equality entry).
  StorageResult<void> write(ByteView bytes);
  // Counts one entry.
  StorageResult<void> count_entry();

  struct Finished {
    ScratchFile file;  // synced, rewound
    uint64_t size = 0;
  };
  StorageResult<Finished> finish() &&;

  uint64_t bytes_written() const { return written_; }

 private:
  LegacyPropertyMapWriter(ScratchFile file, uint64_t limit)
      : file_(std::move(file)), limit_(limit) {}
  ScratchFile file_;
  uint64_t limit_;
  uint64_t written_ = 8;
  uint64_t entries_ = 0;
};

}  // namespace tavrin
