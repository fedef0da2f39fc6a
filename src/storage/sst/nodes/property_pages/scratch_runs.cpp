/*
 * Builds and checks the spill records that carry cells to a scratch file and back. Both writing
 * paths go through encode_property_scratch_record: PropertyRunWriter gathers encoded records and
 * appends them in bulk, while write_property_scratch_record appends a single one. Both readers,
 * the sequential one and PropertySegmentReader, apply the same two steps: checked_name_len judges
 * the fixed header before its name length is used, then checked_cell compares the checksum before
 * any field is handed on. What a PropertyRunWriter still buffers is not in the file until flush()
 * runs, so that has to come before reading.
 */
#include "storage/sst/nodes/property_pages/scratch_runs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

// Usual refill size, not an upper bound: the longest readable record is 52 + 65,535 = 65,587
// bytes, 51 more than this, and peek() then grows the window to fit it.
constexpr size_t kWindowBytes = 64 * 1024;

uint32_t record_crc(const uint8_t* head, ByteView name) {
  // One pass over the bytes laid end to end for the usual short name (the
  // same checksum as two updates).
  uint8_t buf[48 + 80];
  // Names over 80 bytes do not fit the stack buffer and take the two-step form. Both branches must
  // yield the same value, since writer and readers share this function.
  if (name.size() > sizeof buf - 48) return crc32_update(crc32(ByteView(head, 48)), name);
  std::memcpy(buf, head, 48);
  if (!name.empty()) std::memcpy(buf + 48, name.data(), name.size());
  return crc32(ByteView(buf, 48 + name.size()));
}

}  // namespace

int compare_property_names(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 32) {
    // This branch needs no separate length test, because compare() already puts a proper prefix
    // first.
    const int c = a.compare(b);  // char_traits<char> compares unsigned bytes
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Property names are mostly short: a plain loop beats a memcmp call.
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed, which would sort a byte such as 0xC3 before 'a'; the casts keep
    // the order the same as in the branch above.
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Any name shorter than 2^32 bytes is encoded, but the readers accept only 1 to 65,535 bytes, so
// callers must keep names in that range for the record to be read back.
StorageResult<void> encode_property_scratch_record(std::vector<uint8_t>& out, std::string_view name,
                                                   const NodePropertyCell& c) {
  if (name.size() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(StorageError::invariant(npp_msg::kNameU32));
  const size_t at = out.size();
  out.resize(at + kNodePropertyScratchHeaderBytes + name.size());
  // The pointer is taken after the resize, which may have moved the buffer.
  uint8_t* head = out.data() + at;
  std::memset(head, 0, kNodePropertyScratchHeaderBytes);
  store_le<uint32_t>(head, static_cast<uint32_t>(name.size()));
  std::memcpy(head + 4, c.node.bytes().data(), 16);
  store_le<uint64_t>(head + 20, c.ordinal);
  // Bytes 29 to 31 stay zero; checked_name_len refuses a record where they are not.
  head[28] = c.has_value ? 1 : 0;
  store_le<uint64_t>(head + 32, c.value_offset);
  store_le<uint32_t>(head + 40, c.value_len);
  store_le<uint32_t>(head + 44, c.value_crc);
  const ByteView name_bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  // Must follow every other header store, since the checksum covers bytes 0 to 47 and then the
  // name.
  store_le<uint32_t>(head + 48, record_crc(head, name_bytes));
  if (!name.empty()) std::memcpy(head + kNodePropertyScratchHeaderBytes, name.data(), name.size());
  return {};
}

StorageResult<void> write_property_scratch_record(ScratchFile& file,
                                                  const NodePropertyScratchRecord& r) {
  std::vector<uint8_t> bytes;
  TRY(encode_property_scratch_record(
      bytes, r.name,
      NodePropertyCell{r.node, r.ordinal, r.value_offset, r.value_len, r.value_crc, r.has_value}));
  return file.append(ByteView(bytes));
}

StorageResult<void> PropertyRunWriter::add(std::string_view name, const NodePropertyCell& cell) {
  TRY(encode_property_scratch_record(buffer_, name, cell));
  // The test runs after a whole record was added, so the buffer can pass the chunk size but a
  // record is never split between two appends.
  if (buffer_.size() >= kChunkBytes) return flush();
  return {};
}

StorageResult<void> PropertyRunWriter::flush() {
  if (buffer_.empty()) return {};
  // A failed append returns before the clear, so the buffered records are kept and a later flush()
  // would append them again.
  TRY(file_.append(ByteView(buffer_)));
  buffer_.clear();
  return {};
}

namespace {

// The name length of the record whose header is `head`, once its flags and
// lengths are checked.
StorageResult<uint32_t> checked_name_len(const uint8_t* head) {
  const uint32_t name_len = load_le<uint32_t>(head);
  const uint8_t has_value = head[28];
  const uint32_t value_len = load_le<uint32_t>(head + 40);
  const uint32_t value_crc = load_le<uint32_t>(head + 44);
  // The checksum cannot be tested until the name is read, so the length is bounded here first; a
  // damaged length can then ask for at most 65,535 bytes. A present value must have a length of at
  // least 1 because every encoding starts with a tag byte.
  const bool invalid = name_len == 0 || name_len > 65'535 || has_value > 1 || head[29] != 0 ||
                       head[30] != 0 || head[31] != 0 ||
                       (has_value == 0 && (value_len != 0 || value_crc != 0)) ||
                       (has_value == 1 && value_len == 0);
  if (invalid) return std::unexpected(node_property_corrupted(std::string(npp_msg::kScratchFlags)));
  return name_len;
}

// The cell of a checked header and its name, once the record's CRC matches.
StorageResult<NodePropertyCell> checked_cell(const uint8_t* head, ByteView name) {
  if (record_crc(head, name) != load_le<uint32_t>(head + 48))
    return std::unexpected(node_property_corrupted(std::string(npp_msg::kScratchCrc)));
  NodeId::Bytes id;
  std::memcpy(id.data(), head + 4, 16);
  // The initializers follow the declaration order of NodePropertyCell, which differs from the
  // order in NodePropertyScratchRecord, where has_value comes before the value fields.
  return NodePropertyCell{NodeId(id),
                          load_le<uint64_t>(head + 20),
                          load_le<uint64_t>(head + 32),
                          load_le<uint32_t>(head + 40),
                          load_le<uint32_t>(head + 44),
                          head[28] == 1};
}

void fill_record(const NodePropertyCell& c, NodePropertyScratchRecord& out) {
  out.node = c.node;
  out.ordinal = c.ordinal;
  out.has_value = c.has_value;
  out.value_offset = c.value_offset;
  out.value_len = c.value_len;
  out.value_crc = c.value_crc;
}

}  // namespace

StorageResult<void> read_property_scratch_record(ScratchFile& file,
                                                 NodePropertyScratchRecord& out) {
  uint8_t head[kNodePropertyScratchHeaderBytes];
  TRY(file.read_exact(head, sizeof head));
  TRY_ASSIGN(const uint32_t name_len, checked_name_len(head));
  // The name is read straight into `out` before the checksum is known, so after an error out.name
  // may hold unverified bytes while the other fields are unchanged.
  out.name.resize(name_len);
  TRY(file.read_exact(reinterpret_cast<uint8_t*>(out.name.data()), name_len));
  TRY_ASSIGN(const NodePropertyCell cell, checked_cell(head, out.name));
  fill_record(cell, out);
  return {};
}

// ---------------------------------------------------------------------------
// PropertySegmentReader

StorageResult<const uint8_t*> PropertySegmentReader::peek(size_t n) {
  // next() moves at_ only past bytes peek() has granted, so at_ never exceeds end_ and the
  // subtraction cannot wrap.
  if (end_ - at_ < n)
    return std::unexpected(node_property_corrupted(std::string(npp_msg::kScratchFlags)));
  // With a window of 65,536 bytes at offset 1,000 and a position of 66,500, a 52-byte request
  // needs 65,500 + 52 = 65,552 bytes, so the window is refilled from 66,500. The first call finds
  // an empty window and refills too.
  if (at_ < window_offset_ || at_ - window_offset_ + n > window_.size()) {
    // Refill at the position: the window, or the whole piece when larger.
    const size_t fill_len =
        static_cast<size_t>(std::max<uint64_t>(n, std::min<uint64_t>(kWindowBytes, end_ - at_)));
    window_.resize(fill_len);
    window_offset_ = at_;
    auto r = file_.read_at(at_, window_.data(), fill_len);
    if (!r) {
      // The window was already resized and moved to this position; without the clear, a repeated
      // call would take its unread bytes for file data.
      window_.clear();
      return std::unexpected(r.error());
    }
  }
  return window_.data() + (at_ - window_offset_);
}

StorageResult<bool> PropertySegmentReader::next(NodePropertyCell& cell, std::string_view& name) {
  if (at_ == end_) return false;
  // The record is checked where it lies in the window: the header first,
  // then the whole record (which may move the window).
  TRY_ASSIGN(const uint8_t* head, peek(kNodePropertyScratchHeaderBytes));
  TRY_ASSIGN(const uint32_t name_len, checked_name_len(head));
  const size_t record_len = kNodePropertyScratchHeaderBytes + name_len;
  // Asks again from the record's start, not after the header, so header and name lie side by side;
  // the old pointer may dangle after a refill.
  TRY_ASSIGN(head, peek(record_len));
  const ByteView name_bytes(head + kNodePropertyScratchHeaderBytes, name_len);
  TRY_ASSIGN(cell, checked_cell(head, name_bytes));
  name = std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_len);
  // The position moves only once the record has passed its checks, so after an error the next call
  // meets the same record again.
  at_ += record_len;
  return true;
}

}  // namespace tavrin
