/*
 * Spools a property map to a scratch file in one pass, refusing any write that would take it past
 * a byte limit. The entry count is known only at the end, so create reserves its place and finish
 * fills it in. Keys go out in the order given; nothing here sorts or checks them. An equality
 * entry takes push_key, write for its body, then count_entry, while push_unique does all its steps
 * itself.
 */
#include "storage/flush/legacy_property_map.h"

#include "core/binary.h"
#include "core/debug_text.h"
#include "core/int_parse.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

std::unexpected<StorageError> precondition(std::string m) {
  return std::unexpected(StorageError::precondition(std::move(m)));
}

}  // namespace

StorageResult<std::optional<uint64_t>> legacy_index_max_bytes(const Env& env) {
  const auto raw = env.get(kEnvLegacyPropertyIndexMaxBytes);
  // No size can exceed this limit, so the unset case needs no branch in write.
  if (!raw) return std::optional<uint64_t>(UINT64_MAX);
  if (!Env::is_utf8(*raw)) return precondition(std::string(legacy_msg::kNotUtf8));
  auto parsed = parse_u64(*raw);
  if (!parsed) {
    return precondition(
        fill(legacy_msg::kInvalid, {debug_quoted(*raw), int_parse_error_text(parsed.error())}));
  }
  if (*parsed == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(*parsed);
}

StorageResult<LegacyPropertyMapWriter> LegacyPropertyMapWriter::create(uint64_t limit) {
  TRY_ASSIGN(ScratchFile file, ScratchFile::create());
  if (limit < 8) return precondition(fill(legacy_msg::kOverLimit, {dec(uint64_t{8}), dec(limit)}));
  const uint8_t zero[8] = {};
  TRY(file.append(ByteView(zero, 8)));
  return LegacyPropertyMapWriter(std::move(file), limit);
}

StorageResult<void> LegacyPropertyMapWriter::write(ByteView bytes) {
  // Compared by subtraction because the sum below could wrap and then pass the limit check.
  if (bytes.size() > UINT64_MAX - written_) {
    return std::unexpected(StorageError::invariant(legacy_msg::kSizeOverflow));
  }
  // With a limit of 40, a unique entry with a 3-byte key takes the size from 8 to 35; the next
  // key's length would make 43 and fails before anything is appended.
  const uint64_t after = written_ + bytes.size();
  if (after > limit_) return precondition(fill(legacy_msg::kOverLimit, {dec(after), dec(limit_)}));
  TRY(file_.append(bytes));
  written_ = after;
  return {};
}

StorageResult<void> LegacyPropertyMapWriter::push_key(ByteView key) {
  uint8_t len[8];
  store_le<uint64_t>(len, key.size());
  TRY(write(ByteView(len, 8)));
  return write(key);
}

StorageResult<void> LegacyPropertyMapWriter::count_entry() {
  if (entries_ == UINT64_MAX)
    return std::unexpected(StorageError::invariant(legacy_msg::kEntryOverflow));
  ++entries_;
  return {};
}

StorageResult<void> LegacyPropertyMapWriter::push_unique(ByteView key, const NodeId& node) {
  TRY(push_key(key));
  TRY(write(ByteView(node.bytes().data(), 16)));
  return count_entry();
}

StorageResult<LegacyPropertyMapWriter::Finished> LegacyPropertyMapWriter::finish() && {
  uint8_t count[8];
  store_le<uint64_t>(count, entries_);
  // Overwrites the reserved header, which written_ has counted from the start, so the size check
  // below still holds.
  TRY(file_.write_at(0, ByteView(count, 8)));
  TRY(file_.sync());
  TRY_ASSIGN(const uint64_t size, file_.file_size());
  if (size != written_) return std::unexpected(StorageError::invariant(legacy_msg::kLengthChanged));
  TRY(file_.rewind());
  return Finished{std::move(file_), written_};
}

}  // namespace tavrin
