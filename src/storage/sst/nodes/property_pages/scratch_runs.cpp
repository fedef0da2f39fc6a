#include "storage/sst/nodes/property_pages/scratch_runs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/sst/heap_sift.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/node_key.h"

namespace tavrin {

namespace {

uint32_t record_crc(const uint8_t* head, ByteView name) {
  // One pass over the bytes laid end to end for the usual short name (the
  // same checksum as two updates).
  uint8_t buf[48 + 80];
  if (name.size() > sizeof buf - 48) return crc32_update(crc32(ByteView(head, 48)), name);
  std::memcpy(buf, head, 48);
  if (!name.empty()) std::memcpy(buf + 48, name.data(), name.size());
  return crc32(ByteView(buf, 48 + name.size()));
}

}  // namespace

int compare_property_names(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 32) {
    const int c = a.compare(b);  // char_traits<char> compares unsigned bytes
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Property names are mostly short: a plain loop beats a memcmp call.
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int compare_property_records(const NodePropertyScratchRecord& a,
                             const NodePropertyScratchRecord& b) {
  if (const int c = compare_property_names(a.name, b.name); c != 0) return c;
  const NodeKey ka = NodeKey::of(a.node), kb = NodeKey::of(b.node);
  if (!(ka == kb)) return ka < kb ? -1 : 1;
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal ? -1 : 1;
  return 0;
}

StorageResult<void> encode_property_scratch_record(std::vector<uint8_t>& out,
                                                   const NodePropertyScratchRecord& r,
                                                   std::optional<uint32_t> known_crc) {
  if (r.name.size() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(StorageError::invariant(npp_msg::kNameU32));
  const size_t at = out.size();
  out.resize(at + kNodePropertyScratchHeaderBytes + r.name.size());
  uint8_t* head = out.data() + at;
  std::memset(head, 0, kNodePropertyScratchHeaderBytes);
  store_le<uint32_t>(head, static_cast<uint32_t>(r.name.size()));
  std::memcpy(head + 4, r.node.bytes().data(), 16);
  store_le<uint64_t>(head + 20, r.ordinal);
  head[28] = r.has_value ? 1 : 0;
  store_le<uint64_t>(head + 32, r.value_offset);
  store_le<uint32_t>(head + 40, r.value_len);
  store_le<uint32_t>(head + 44, r.value_crc);
  store_le<uint32_t>(head + 48, known_crc ? *known_crc : record_crc(head, r.name));
  if (!r.name.empty())
    std::memcpy(head + kNodePropertyScratchHeaderBytes, r.name.data(), r.name.size());
  return {};
}

StorageResult<void> write_property_scratch_record(ScratchFile& file,
                                                  const NodePropertyScratchRecord& r,
                                                  std::optional<uint32_t> known_crc) {
  std::vector<uint8_t> bytes;
  TRY(encode_property_scratch_record(bytes, r, known_crc));
  return file.append(ByteView(bytes));
}

StorageResult<void> PropertyRunWriter::add(const NodePropertyScratchRecord& record,
                                           std::optional<uint32_t> known_crc) {
  TRY(encode_property_scratch_record(buffer_, record, known_crc));
  if (buffer_.size() >= kChunkBytes) return flush();
  return {};
}

StorageResult<void> PropertyRunWriter::flush() {
  if (buffer_.empty()) return {};
  TRY(file_.append(ByteView(buffer_)));
  buffer_.clear();
  return {};
}

StorageResult<void> read_property_scratch_record(ScratchFile& file, NodePropertyScratchRecord& out,
                                                 uint32_t* crc) {
  uint8_t head[kNodePropertyScratchHeaderBytes];
  TRY(file.read_exact(head, sizeof head));
  const uint32_t name_len = load_le<uint32_t>(head);
  const uint8_t has_value = head[28];
  const uint32_t value_len = load_le<uint32_t>(head + 40);
  const uint32_t value_crc = load_le<uint32_t>(head + 44);
  const bool invalid = name_len == 0 || name_len > 65'535 || has_value > 1 || head[29] != 0 ||
                       head[30] != 0 || head[31] != 0 ||
                       (has_value == 0 && (value_len != 0 || value_crc != 0)) ||
                       (has_value == 1 && value_len == 0);
  if (invalid) return std::unexpected(node_property_corrupted(std::string(npp_msg::kScratchFlags)));
  out.name.resize(name_len);
  TRY(file.read_exact(reinterpret_cast<uint8_t*>(out.name.data()), name_len));
  const uint32_t stored_crc = load_le<uint32_t>(head + 48);
  if (record_crc(head, out.name) != stored_crc)
    return std::unexpected(node_property_corrupted(std::string(npp_msg::kScratchCrc)));
  if (crc) *crc = stored_crc;
  NodeId::Bytes id;
  std::memcpy(id.data(), head + 4, 16);
  out.node = NodeId(id);
  out.ordinal = load_le<uint64_t>(head + 20);
  out.has_value = has_value == 1;
  out.value_offset = load_le<uint64_t>(head + 32);
  out.value_len = value_len;
  out.value_crc = value_crc;
  return {};
}

// ---------------------------------------------------------------------------
// NodePropertyRunMerger

StorageResult<NodePropertyRunMerger> NodePropertyRunMerger::open(
    std::vector<NodePropertyRun> runs) {
  NodePropertyRunMerger m;
  m.sources_.reserve(runs.size());
  for (auto& r : runs) m.sources_.push_back(Source{std::move(r.file), r.count, {}});
  m.heap_.reserve(m.sources_.size());
  for (size_t i = 0; i < m.sources_.size(); ++i) TRY(m.refill(i));
  return m;
}

bool NodePropertyRunMerger::after(size_t a, size_t b) const {
  const int c = compare_property_records(sources_[a].head, sources_[b].head);
  return c != 0 ? c > 0 : a > b;
}

StorageResult<bool> NodePropertyRunMerger::read_head(size_t i) {
  Source& s = sources_[i];
  if (s.remaining == 0) return false;
  TRY(read_property_scratch_record(s.file, s.head, &s.head_crc));
  --s.remaining;
  return true;
}

StorageResult<void> NodePropertyRunMerger::refill(size_t i) {
  TRY_ASSIGN(const bool read, read_head(i));
  if (!read) return {};
  heap_.push_back(i);
  std::push_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return after(a, b); });
  return {};
}

void NodePropertyRunMerger::sift_down() {
  sift_heap_top_down(heap_, [this](size_t a, size_t b) { return after(a, b); });
}

StorageResult<bool> NodePropertyRunMerger::next(NodePropertyScratchRecord& out, uint32_t* crc) {
  if (heap_.empty()) return false;
  const size_t i = heap_[0];
  std::swap(out, sources_[i].head);
  if (crc) *crc = sources_[i].head_crc;
  // The source's next record replaces it at the top and sinks to its
  // place: one pass down the heap instead of a pop and a push.
  TRY_ASSIGN(const bool read, read_head(i));
  if (!read) {
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) sift_down();
  return true;
}

StorageResult<NodePropertyRun> merge_property_runs(std::vector<NodePropertyRun> runs) {
  uint64_t total = 0;
  for (const auto& r : runs) {
    if (total > std::numeric_limits<uint64_t>::max() - r.count)
      return std::unexpected(StorageError::invariant(npp_msg::kRunCountU64));
    total += r.count;
  }
  TRY_ASSIGN(NodePropertyRunMerger merger, NodePropertyRunMerger::open(std::move(runs)));
  TRY_ASSIGN(ScratchFile out, ScratchFile::create());
  NodePropertyScratchRecord rec;
  uint32_t crc = 0;
  uint64_t written = 0;
  PropertyRunWriter writer(out);
  for (;;) {
    TRY_ASSIGN(const bool more, merger.next(rec, &crc));
    if (!more) break;
    // The record is unchanged since its CRC was verified: copy the CRC too.
    TRY(writer.add(rec, crc));
    ++written;
  }
  TRY(writer.flush());
  if (written != total) return std::unexpected(StorageError::invariant(npp_msg::kMergeLost));
  TRY(out.rewind());  // read back here only: no sync
  return NodePropertyRun{std::move(out), total};
}

}  // namespace tavrin
