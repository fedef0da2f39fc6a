/*
 * Sorts records of group, key and node that may outgrow memory, in ascending order of group, then
 * key bytes, then node, keeping duplicates. Pushed records gather in one buffer; when the next
 * would pass the budget, the buffer is sorted and written as a checksummed run, and a level that
 * fills with runs is merged into one run of the next level. Finishing hands the remaining runs and
 * the last buffer, sorted but not written out, to a merge cursor that yields one record at a time.
 * The slot sort, the in-order check made while pushing and the record comparison must agree on
 * that order, because the merge takes each source as already sorted.
 */
#include "storage/sst/external_pairs.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/int_parse.h"
#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/sst/heap_sift.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

// Hashes the group in little-endian order, the 16 node bytes and the key. The key length is not
// hashed as a field of its own. Both the run encoder and read_head call this, so written and
// expected checksums change together.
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

// Eight key bytes from `at`, big-endian, zero-padded past the end:
// ordering these words orders the keys, except between keys they leave
// tied.
uint64_t key_word(const uint8_t* key, size_t len, size_t at) {
  // The byte swap turns a little-endian load into a number whose most significant byte is the
  // first key byte, so integer order is byte order.
  if (len >= at + 8) {
    uint64_t w;
    std::memcpy(&w, key + at, 8);
    return __builtin_bswap64(w);
  }
  // For the key "ab" at 0 this gives 0x6162000000000000. When `at` is at or past the end the loop
  // does not run and the word is 0.
  uint64_t w = 0;
  for (size_t i = at; i < len; ++i) w |= uint64_t{key[i]} << (56 - 8 * (i - at));
  return w;
}

// Appends one run-file record to `out`.
void encode_scratch_record(std::vector<uint8_t>& out, uint32_t group, ByteView key,
                           const NodeId& node) {
  // Layout: group at 0, key length at 4, node at 8, checksum at 24, then the key after the header;
  // read_head parses the same order. The head pointer is taken after the resize, which may move
  // the storage.
  const size_t at = out.size();
  out.resize(at + kSortRunHeaderBytes + key.size());
  uint8_t* head = out.data() + at;
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) head[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, group);
  put32(4, static_cast<uint32_t>(key.size()));
  std::memcpy(head + 8, node.bytes().data(), 16);
  put32(24, record_crc(group, node, key));
  if (!key.empty()) std::memcpy(head + kSortRunHeaderBytes, key.data(), key.size());
}

// Gathers run records into large appends.
class RunWriter {
 public:
  // A flush follows once the buffer reaches kChunk, so the extra 1024 bytes let the record that
  // crosses the line fit without regrowth unless it is longer than that.
  explicit RunWriter(ScratchFile& file) : file_(file) { buf_.reserve(kChunk + 1024); }
  StorageResult<void> add(uint32_t group, ByteView key, const NodeId& node) {
    encode_scratch_record(buf_, group, key, node);
    if (buf_.size() >= kChunk) return flush();
    return {};
  }
  // The owner must call this after the last add: there is no destructor to write what is still
  // buffered, and those records would be missing from the run.
  StorageResult<void> flush() {
    if (buf_.empty()) return {};
    TRY(file_.append(ByteView(buf_)));
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  ScratchFile& file_;
  std::vector<uint8_t> buf_;
};

ByteView key_view(const std::string& key) {
  return ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

// A buffered record as the sort sees it: the group, the first 24 key bytes,
// the key length and the record's position. Whole keys are read only where
// these tie and both keys are longer than 24 bytes.
struct SortSlot {
  uint64_t p0;
  uint64_t p1;
  uint64_t p2;
  uint32_t group;
  uint32_t key_len;
  // Fits in 32 bits because push spills before a buffer can hold more than UINT32_MAX entries.
  uint32_t index;
};

constexpr uint32_t kSlotKeyBytes = 24;

// The positions of `buffer`'s records in record order; equal records keep
// push order.
std::vector<SortSlot> sorted_slots(const SortedBuffer& buffer, bool nodes_ascending) {
  const auto& entries = buffer.entries;
  const uint8_t* keys = buffer.keys.data();
  std::vector<SortSlot> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const SortedBuffer::Entry& e = entries[i];
    const uint8_t* k = keys + e.key_at;
    order[i] = SortSlot{key_word(k, e.key_len, 0),
                        key_word(k, e.key_len, 8),
                        key_word(k, e.key_len, 16),
                        e.group,
                        e.key_len,
                        static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const SortSlot& a, const SortSlot& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.p0 != b.p0) return a.p0 < b.p0;
    if (a.p1 != b.p1) return a.p1 < b.p1;
    if (a.p2 != b.p2) return a.p2 < b.p2;
    // The first min(24, shorter length) bytes are equal, and the bytes of the
    // longer key past a shorter one of 24 bytes or less are zeros.
    const uint32_t common = std::min(a.key_len, b.key_len);
    // Both keys run past the 24 bytes held in the slot, so only the remainder is compared, up to
    // the shorter length.
    if (common > kSlotKeyBytes) {
      const int c =
          std::memcmp(keys + entries[a.index].key_at + kSlotKeyBytes,
                      keys + entries[b.index].key_at + kSlotKeyBytes, common - kSlotKeyBytes);
      if (c != 0) return c < 0;
    }
    // Zero padding makes "a" and "a" followed by a zero byte tie on all three words; the length
    // then puts the shorter first, as a plain byte comparison would.
    if (a.key_len != b.key_len) return a.key_len < b.key_len;
    // When nodes were pushed in ascending order, the position decides as the node would, so the
    // lookup into the entries is saved.
    if (!nodes_ascending) {
      const NodeId& na = entries[a.index].node;
      const NodeId& nb = entries[b.index].node;
      if (na != nb) return na < nb;
    }
    // std::sort is not stable; ending on the unique position keeps equal records in push order.
    return a.index < b.index;
  });
  return order;
}

}  // namespace

// The merge order. Runs are written in the order of sorted_slots, so a change here without the
// same change there and in push would make the cursor yield records out of order.
int compare_sort_records(const SortRecord& a, const SortRecord& b) {
  if (a.group != b.group) return a.group < b.group ? -1 : 1;
  const int k = a.key.compare(b.key);  // char_traits<char> compares as unsigned bytes
  if (k != 0) return k < 0 ? -1 : 1;
  if (a.node != b.node) return a.node < b.node ? -1 : 1;
  return 0;
}

StorageResult<void> write_scratch_record(ScratchFile& file, const SortRecord& record) {
  // The length field is 32 bits wide; a longer key would be truncated by the cast in the encoder.
  if (record.key.size() > UINT32_MAX)
    return std::unexpected(invariant(sort_msg::kScratchKeyTooLong));
  std::vector<uint8_t> bytes;
  encode_scratch_record(bytes, record.group, key_view(record.key), record.node);
  return file.append(ByteView(bytes));
}

// ---------------------------------------------------------------------------
// PairMergeCursor

StorageResult<PairMergeCursor> PairMergeCursor::open(std::vector<SortRun> runs) {
  return open(std::move(runs), SortedBuffer{});
}

StorageResult<PairMergeCursor> PairMergeCursor::open(std::vector<SortRun> runs,
                                                     SortedBuffer memory) {
  PairMergeCursor c;
  c.sources_.reserve(runs.size());
  for (auto& r : runs) c.sources_.push_back(Source{std::move(r.file), r.count});
  c.memory_ = std::move(memory);
  // One head per run, plus a last one for the in-memory buffer, which is addressed as source
  // number sources_.size().
  c.heads_.resize(c.sources_.size() + 1);
  c.heap_.reserve(c.heads_.size());
  for (size_t i = 0; i < c.sources_.size(); ++i) TRY(c.advance(i));
  // Without runs, next_ref reads the buffer straight through.
  if (!c.sources_.empty()) TRY(c.advance(c.sources_.size()));
  return c;
}

// The standard heap functions keep the largest element on top, so "greater" is answered here to
// bring the smallest head to index 0. Equal records come from the lower source number first, the
// memory buffer last.
bool PairMergeCursor::head_after(size_t a, size_t b) const {
  const int c = compare_sort_records(heads_[a], heads_[b]);
  return c != 0 ? c > 0 : a > b;
}

// Enters a source into the heap with its first record. A source that is already empty is never
// entered, so each index in the heap has a valid head.
StorageResult<void> PairMergeCursor::advance(size_t run) {
  TRY_ASSIGN(const bool read, read_head(run));
  if (!read) return {};
  heap_.push_back(run);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](size_t a, size_t b) { return head_after(a, b); });
  return {};
}

// Restores the heap after only the top entry, or the head it refers to, has changed.
void PairMergeCursor::sift_down() {
  sift_heap_top_down(heap_, [this](size_t a, size_t b) { return head_after(a, b); });
}

// Loads the source's next record into its head, reusing the key's storage. False means the source
// has ended and the head must not be used.
StorageResult<bool> PairMergeCursor::read_head(size_t run) {
  SortRecord& h = heads_[run];
  if (run == sources_.size()) {
    if (memory_at_ == memory_.entries.size()) return false;
    const SortedBuffer::Entry& e = memory_.entries[memory_at_++];
    h.group = e.group;
    h.node = e.node;
    h.key.assign(reinterpret_cast<const char*>(memory_.keys.data() + e.key_at), e.key_len);
  } else {
    Source& s = sources_[run];
    // The run's recorded count says where it ends. One more byte in the file means count and
    // content disagree, which is reported instead of dropping records silently.
    if (s.remaining == 0) {
      uint8_t extra;
      TRY_ASSIGN(const size_t got, s.file.read_some(&extra, 1));
      if (got != 0) return std::unexpected(invariant(sort_msg::kRunTrailing));
      return false;
    }
    uint8_t head[kSortRunHeaderBytes];
    TRY(s.file.read_exact(head, sizeof head));
    BinaryReader r(ByteView(head, sizeof head));
    // The unchecked dereferences rely on the header array holding all four fields: 4 + 4 + 16 + 4
    // = 28 bytes.
    h.group = *r.u32();
    const uint32_t key_len = *r.u32();
    h.node = *NodeId::from_bytes(*r.bytes(16));
    const uint32_t crc = *r.u32();
    // Checked before the resize, so a damaged length cannot ask for a huge allocation; the
    // checksum can be verified only once the key is read. push enforces the same bound.
    if (key_len >= 65536) return std::unexpected(invariant(sort_msg::kRunKeyTooLong));
    h.key.resize(key_len);
    TRY(s.file.read_exact(reinterpret_cast<uint8_t*>(h.key.data()), key_len));
    if (record_crc(h.group, h.node, key_view(h.key)) != crc)
      return std::unexpected(invariant(sort_msg::kRunChecksum));
    --s.remaining;
  }
  return true;
}

// Returns a pointer to current_, which the next call overwrites, or nullptr at the end. The query
// limits are checked for every record, so a long merge can stop with an error between records.
StorageResult<const SortRecord*> PairMergeCursor::next_ref() {
  TRY(check_query_limits());
  if (sources_.empty()) {
    if (memory_at_ == memory_.entries.size()) return nullptr;
    const SortedBuffer::Entry& e = memory_.entries[memory_at_++];
    current_.group = e.group;
    current_.node = e.node;
    current_.key.assign(reinterpret_cast<const char*>(memory_.keys.data() + e.key_at), e.key_len);
    return &current_;
  }
  if (heap_.empty()) return nullptr;
  // The top of the heap names the source with the smallest head.
  const size_t run = heap_[0];
  // Swapping keeps the key buffers in circulation: reading the next head
  // allocates only when a key outgrows every buffer so far.
  std::swap(current_, heads_[run]);
  // The run's next record replaces it at the top and sinks to its place:
  // one pass down the heap instead of a pop and a push.
  TRY_ASSIGN(const bool read, read_head(run));
  // The source has ended, so the last heap entry takes its place at the top. With a single entry
  // this assigns it to itself and leaves the heap empty, hence the check before sifting.
  if (!read) {
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) sift_down();
  return &current_;
}

// Moves the record out, so the caller owns it. This gives away the key's buffer that next_ref
// would have reused, which makes next_ref the cheaper choice in loops.
StorageResult<std::optional<SortRecord>> PairMergeCursor::next() {
  TRY_ASSIGN(const SortRecord* record, next_ref());
  if (!record) return std::optional<SortRecord>();
  return std::optional<SortRecord>(std::move(current_));
}

// ---------------------------------------------------------------------------
// ExternalPairSorter

StorageResult<ExternalPairSorter> ExternalPairSorter::from_env(const Env& env) {
  const auto raw = env.get(kEnvSidecarSortMemoryBytes);
  // Only an unset variable selects the default; a value that is not UTF-8, does not parse or lies
  // below the minimum is a precondition error.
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
  // The same bound that read_head applies to run records, so every key accepted here can be read
  // back after a spill.
  if (key.size() >= 65536) return std::unexpected(invariant(sort_msg::kKeyTooLong));
  // The fixed overhead counts toward the budget too, so empty keys also fill it. With a budget of
  // 1000 and 990 charged, a record charging 20 spills first and opens the next buffer at 20. An
  // empty buffer takes its first record even when that alone exceeds the budget.
  const uint64_t charge = key.size() + kSortRecordOverheadBytes;
  auto& entries = buffer_.entries;
  // A run's records are numbered in 32 bits while it is sorted.
  if (!entries.empty() && (buffered_bytes_ + charge > budget_ || entries.size() >= UINT32_MAX))
    TRY(spill_run());
  if (buffered_bytes_ > UINT64_MAX - charge)
    return std::unexpected(invariant(sort_msg::kBufferOverflow));
  auto& keys = buffer_.keys;
  if (!entries.empty()) {
    const SortedBuffer::Entry& last = entries.back();
    // Tracked apart from in_order_ and across all groups and keys, since it must stay right for
    // sorted_slots after the record order is already broken. Equal nodes count as ascending.
    if (node < last.node) nodes_ascending_ = false;
    if (in_order_) {
      // Still in record order after this push? (The label postings of a
      // flush come sorted: one label, ascending node ids.)
      int c = group == last.group ? 0 : (group < last.group ? -1 : 1);
      if (c == 0) {
        // Mirrors compare_sort_records on the raw bytes. After "ab", a push of "a" in the same
        // group compares equal over one byte, then as shorter, so c is -1 and the buffer will need
        // sorting.
        const size_t n = std::min<size_t>(key.size(), last.key_len);
        c = n == 0 ? 0 : std::memcmp(key.data(), keys.data() + last.key_at, n);
        if (c == 0 && key.size() != last.key_len) c = key.size() < last.key_len ? -1 : 1;
        if (c == 0 && node != last.node) c = node < last.node ? -1 : 1;
      }
      if (c < 0) in_order_ = false;
    }
  }
  // The entry records keys.size() as its key's offset, so it must be made before the key bytes are
  // appended.
  entries.push_back(
      SortedBuffer::Entry{keys.size(), static_cast<uint32_t>(key.size()), group, node});
  keys.insert(keys.end(), key.data(), key.data() + key.size());
  buffered_bytes_ += charge;
  return {};
}

// Each distinct label becomes the group of one record with an empty key, so the postings sort by
// label and then by node.
StorageResult<void> ExternalPairSorter::push_label_postings(const NodeId& node,
                                                            std::span<const uint32_t> labels) {
  // A record may name a label twice; its membership is one posting.
  uint32_t small[8];
  std::vector<uint32_t> large;
  std::span<uint32_t> distinct;
  if (labels.size() <= std::size(small)) {
    std::copy(labels.begin(), labels.end(), small);
    distinct = std::span<uint32_t>(small, labels.size());
  } else {
    large.assign(labels.begin(), labels.end());
    distinct = std::span<uint32_t>(large);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: labels 7, 3, 7
  // become 3, 7 and give two pushes.
  std::sort(distinct.begin(), distinct.end());
  const auto end = std::unique(distinct.begin(), distinct.end());
  for (auto it = distinct.begin(); it != end; ++it) TRY(push(*it, ByteView(), node));
  return {};
}

// Only the entries are reordered; the key bytes stay where they are, and each entry's offset
// remains valid in the moved key storage.
SortedBuffer ExternalPairSorter::take_sorted() {
  SortedBuffer out;
  if (in_order_) {
    out = std::move(buffer_);
  } else {
    const std::vector<SortSlot> order = sorted_slots(buffer_, nodes_ascending_);
    out.entries.reserve(order.size());
    for (const SortSlot& s : order) out.entries.push_back(buffer_.entries[s.index]);
    out.keys = std::move(buffer_.keys);
  }
  // Starts over with an empty buffer, for which both order flags hold trivially; a stale false
  // would force needless sorting.
  buffer_ = SortedBuffer{};
  buffered_bytes_ = 0;
  nodes_ascending_ = true;
  in_order_ = true;
  return out;
}

StorageResult<void> ExternalPairSorter::spill_run() {
  // An empty buffer makes no run, so no file is created for it.
  if (buffer_.entries.empty()) return {};
  TRY_ASSIGN(ScratchFile file, ScratchFile::create());
  {
    RunWriter writer(file);
    const uint8_t* keys = buffer_.keys.data();
    auto write = [&](const SortedBuffer::Entry& e) {
      return writer.add(e.group, ByteView(keys + e.key_at, e.key_len), e.node);
    };
    if (in_order_) {
      for (const SortedBuffer::Entry& e : buffer_.entries) TRY(write(e));
    } else {
      for (const SortSlot& slot : sorted_slots(buffer_, nodes_ascending_))
        TRY(write(buffer_.entries[slot.index]));
    }
    TRY(writer.flush());
  }
  // Run files are anonymous and read back by this process only: no sync.
  TRY(file.rewind());
  // The count is taken before the entries are cleared; read_head depends on it to know where the
  // run ends.
  SortRun run{std::move(file), buffer_.entries.size()};
  // The buffers keep their capacity for the next run.
  buffer_.entries.clear();
  buffer_.keys.clear();
  buffered_bytes_ = 0;
  nodes_ascending_ = true;
  in_order_ = true;
  return add_run(0, std::move(run));
}

// Works like a carry in a counter. If the fan-in were 4, the fourth run at level 0 would be merged
// into one at level 1, and the sixteenth spill would leave a single run at level 2. Between calls
// each level holds fewer runs than the fan-in, which bounds the files the final merge reads at
// once.
StorageResult<void> ExternalPairSorter::add_run(size_t level, SortRun run) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  levels_[level].push_back(std::move(run));
  if (levels_[level].size() < kSortMergeFanIn) return {};
  std::vector<SortRun> full = std::move(levels_[level]);
  // Emptied before the merged run moves up, so this level can begin collecting again.
  levels_[level].clear();
  TRY_ASSIGN(SortRun merged, merge_runs(std::move(full)));
  return add_run(level + 1, std::move(merged));
}

// Consumes the input runs and yields one sorted run holding all their records, duplicates
// included.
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
  {
    RunWriter writer(out);
    while (true) {
      TRY_ASSIGN(const SortRecord* record, cursor.next_ref());
      if (!record) break;
      TRY(writer.add(record->group, key_view(record->key), record->node));
      ++written;
    }
    TRY(writer.flush());
  }
  // Nothing is dropped as a duplicate, so the output must hold exactly the sum of the input
  // counts; that sum also becomes the new run's count.
  if (written != total) return std::unexpected(invariant(sort_msg::kMergeLost));
  // Reading starts at the file position, so the run must be handed on rewound.
  TRY(out.rewind());
  return SortRun{std::move(out), total};
}

// The last buffer is merged straight from memory. If nothing was spilled, the cursor gets no runs
// and reads that buffer without a heap.
StorageResult<PairMergeCursor> ExternalPairSorter::finish() && {
  SortedBuffer memory = take_sorted();
  std::vector<SortRun> all;
  for (auto& level : levels_)
    for (auto& run : level) all.push_back(std::move(run));
  levels_.clear();
  return PairMergeCursor::open(std::move(all), std::move(memory));
}

// The run count of each level, lowest first. Right after the first merge this is 0, 1: level 0 was
// emptied into one run at level 1.
std::vector<size_t> ExternalPairSorter::level_sizes() const {
  std::vector<size_t> out;
  for (const auto& l : levels_) out.push_back(l.size());
  return out;
}

}  // namespace tavrin
