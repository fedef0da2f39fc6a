#include "storage/sst/external_pairs.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/int_parse.h"
#include "core/text_format.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

uint32_t record_crc(uint32_t group, const NodeId& node, ByteView key) {
  // One update over the bytes laid end to end (the same checksum as one
  // update per field, at a third of the calls) for the usual short key.
  uint8_t buf[20 + 44];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(group >> (8 * i));
  std::memcpy(buf + 4, node.bytes().data(), 16);
  Crc32 c;
  if (key.size() <= sizeof buf - 20) {
    if (!key.empty()) std::memcpy(buf + 20, key.data(), key.size());
    c.update(ByteView(buf, 20 + key.size()));
  } else {
    c.update(ByteView(buf, 20));
    c.update(key);
  }
  return c.value();
}

// The first eight key bytes, big-endian, zero-padded: ordering these
// orders the keys, except between keys they leave tied.
uint64_t key_prefix(const std::string& key) {
  uint64_t p = 0;
  const size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < n; ++i) p |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * i);
  return p;
}

// True when heap entry a must come after b (std heaps are max-heaps).
struct HeadAfter {
  template <class H>
  bool operator()(const H& a, const H& b) const {
    const int c = compare_sort_records(a.record, b.record);
    return c != 0 ? c > 0 : a.run > b.run;
  }
};

}  // namespace

int compare_sort_records(const SortRecord& a, const SortRecord& b) {
  if (a.group != b.group) return a.group < b.group ? -1 : 1;
  const int k = a.key.compare(b.key);  // char_traits<char> compares as unsigned bytes
  if (k != 0) return k < 0 ? -1 : 1;
  if (a.node != b.node) return a.node < b.node ? -1 : 1;
  return 0;
}

StorageResult<void> write_scratch_record(ScratchFile& file, const SortRecord& record) {
  if (record.key.size() > UINT32_MAX)
    return std::unexpected(invariant(sort_msg::kScratchKeyTooLong));
  uint8_t head[kSortRunHeaderBytes];
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) head[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, record.group);
  put32(4, static_cast<uint32_t>(record.key.size()));
  std::memcpy(head + 8, record.node.bytes().data(), 16);
  put32(24, record_crc(record.group, record.node, record.key));
  TRY(file.append(ByteView(head, sizeof head)));
  TRY(file.append(record.key));
  return {};
}

// ---------------------------------------------------------------------------
// PairMergeCursor

StorageResult<PairMergeCursor> PairMergeCursor::open(std::vector<SortRun> runs) {
  PairMergeCursor c;
  c.sources_.reserve(runs.size());
  for (auto& r : runs) c.sources_.push_back(Source{std::move(r.file), r.count});
  c.heap_.reserve(c.sources_.size());
  for (size_t i = 0; i < c.sources_.size(); ++i) TRY(c.advance(i));
  return c;
}

StorageResult<void> PairMergeCursor::advance(size_t run) {
  Source& s = sources_[run];
  if (s.remaining == 0) {
    uint8_t extra;
    TRY_ASSIGN(const size_t got, s.file.read_some(&extra, 1));
    if (got != 0) return std::unexpected(invariant(sort_msg::kRunTrailing));
    return {};
  }
  uint8_t head[kSortRunHeaderBytes];
  TRY(s.file.read_exact(head, sizeof head));
  BinaryReader r(ByteView(head, sizeof head));
  Head h;
  h.run = run;
  h.record.group = *r.u32();
  const uint32_t key_len = *r.u32();
  h.record.node = *NodeId::from_bytes(*r.bytes(16));
  const uint32_t crc = *r.u32();
  if (key_len >= 65536) return std::unexpected(invariant(sort_msg::kRunKeyTooLong));
  h.record.key.resize(key_len);
  TRY(s.file.read_exact(reinterpret_cast<uint8_t*>(h.record.key.data()), key_len));
  if (record_crc(h.record.group, h.record.node, h.record.key) != crc)
    return std::unexpected(invariant(sort_msg::kRunChecksum));
  --s.remaining;
  heap_.push_back(std::move(h));
  std::push_heap(heap_.begin(), heap_.end(), HeadAfter{});
  return {};
}

StorageResult<std::optional<SortRecord>> PairMergeCursor::next() {
  TRY(check_query_limits());
  if (heap_.empty()) return std::optional<SortRecord>();
  std::pop_heap(heap_.begin(), heap_.end(), HeadAfter{});
  Head top = std::move(heap_.back());
  heap_.pop_back();
  TRY(advance(top.run));
  return std::optional<SortRecord>(std::move(top.record));
}

// ---------------------------------------------------------------------------
// ExternalPairSorter

StorageResult<ExternalPairSorter> ExternalPairSorter::from_env(const Env& env) {
  const auto raw = env.get(kEnvSidecarSortMemoryBytes);
  if (!raw) return ExternalPairSorter(kDefaultSidecarSortMemoryBytes);
  if (!Env::is_utf8(*raw))
    return std::unexpected(StorageError::precondition(std::string(sort_msg::kNotUtf8)));
  auto parsed = parse_u64(*raw);
  if (!parsed)
    return std::unexpected(StorageError::precondition(
        fill(sort_msg::kInvalid, {*raw, int_parse_error_text(parsed.error())})));
  if (*parsed < kMinSidecarSortMemoryBytes)
    return std::unexpected(
        StorageError::precondition(fill(sort_msg::kTooSmall, {dec(kMinSidecarSortMemoryBytes)})));
  return ExternalPairSorter(*parsed);
}

ExternalPairSorter::ExternalPairSorter(uint64_t budget_bytes) : budget_(budget_bytes) {}

StorageResult<void> ExternalPairSorter::push(uint32_t group, ByteView key, const NodeId& node) {
  if (key.size() >= 65536) return std::unexpected(invariant(sort_msg::kKeyTooLong));
  const uint64_t charge = key.size() + kSortRecordOverheadBytes;
  // A run's records are numbered in 32 bits while it is sorted.
  if (!buffer_.empty() && (buffered_bytes_ + charge > budget_ || buffer_.size() >= UINT32_MAX))
    TRY(spill_run());
  if (buffered_bytes_ > UINT64_MAX - charge)
    return std::unexpected(invariant(sort_msg::kBufferOverflow));
  buffer_.push_back(SortRecord{key.to_string(), node, group});
  buffered_bytes_ += charge;
  return {};
}

StorageResult<void> ExternalPairSorter::push_label_postings(const NodeId& node,
                                                            std::span<const uint32_t> labels) {
  // A record may name a label twice; its membership is one posting.
  std::vector<uint32_t> distinct(labels.begin(), labels.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (uint32_t label : distinct) TRY(push(label, ByteView(), node));
  return {};
}

StorageResult<void> ExternalPairSorter::spill_run() {
  if (buffer_.empty()) return {};
  // Sorts a permutation of fixed-width slots (group, key prefix, position)
  // and compares whole records only where those tie: the order is the
  // stable record order, without moving a record or comparing most keys.
  struct Slot {
    uint32_t group;
    uint32_t index;
    uint64_t prefix;
  };
  std::vector<Slot> order(buffer_.size());
  for (size_t i = 0; i < buffer_.size(); ++i)
    order[i] = Slot{buffer_[i].group, static_cast<uint32_t>(i), key_prefix(buffer_[i].key)};
  std::sort(order.begin(), order.end(), [&](const Slot& a, const Slot& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = compare_sort_records(buffer_[a.index], buffer_[b.index]);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  TRY_ASSIGN(ScratchFile file, ScratchFile::create());
  for (const Slot& slot : order) TRY(write_scratch_record(file, buffer_[slot.index]));
  // Run files are anonymous and read back by this process only: no sync.
  TRY(file.rewind());
  SortRun run{std::move(file), buffer_.size()};
  buffer_.clear();
  buffered_bytes_ = 0;
  return add_run(0, std::move(run));
}

StorageResult<void> ExternalPairSorter::add_run(size_t level, SortRun run) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  levels_[level].push_back(std::move(run));
  if (levels_[level].size() < kSortMergeFanIn) return {};
  std::vector<SortRun> full = std::move(levels_[level]);
  levels_[level].clear();
  TRY_ASSIGN(SortRun merged, merge_runs(std::move(full)));
  return add_run(level + 1, std::move(merged));
}

StorageResult<SortRun> ExternalPairSorter::merge_runs(std::vector<SortRun> runs) {
  uint64_t total = 0;
  for (const auto& r : runs) {
    if (total > UINT64_MAX - r.count)
      return std::unexpected(invariant(sort_msg::kRunCountOverflow));
    total += r.count;
  }
  TRY_ASSIGN(PairMergeCursor cursor, PairMergeCursor::open(std::move(runs)));
  TRY_ASSIGN(ScratchFile out, ScratchFile::create());
  uint64_t written = 0;
  while (true) {
    TRY_ASSIGN(auto record, cursor.next());
    if (!record) break;
    TRY(write_scratch_record(out, *record));
    ++written;
  }
  if (written != total) return std::unexpected(invariant(sort_msg::kMergeLost));
  TRY(out.rewind());
  return SortRun{std::move(out), total};
}

StorageResult<PairMergeCursor> ExternalPairSorter::finish() && {
  TRY(spill_run());
  std::vector<SortRun> all;
  for (auto& level : levels_)
    for (auto& run : level) all.push_back(std::move(run));
  levels_.clear();
  return PairMergeCursor::open(std::move(all));
}

std::vector<size_t> ExternalPairSorter::level_sizes() const {
  std::vector<size_t> out;
  for (const auto& l : levels_) out.push_back(l.size());
  return out;
}

}  // namespace tavrin
