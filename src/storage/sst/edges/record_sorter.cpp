#include "storage/sst/edges/record_sorter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/binary.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr uint8_t kTombstoneFlag = 1;
constexpr uint8_t kOverflowFlag = 2;
constexpr size_t kFixedBytes = 16 + 16 + 8 + 1;

std::unexpected<StorageError> invariant(std::string_view m) {
  return std::unexpected(StorageError::invariant(m));
}

uint64_t be_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

std::array<uint64_t, 4> order_of(const Id16& key, const Id16& partner) {
  return {be_word(key.data()), be_word(key.data() + 8), be_word(partner.data()),
          be_word(partner.data() + 8)};
}

// Length and bytes at once: one size check and one block copy per value.
StorageResult<void> put_text(std::vector<uint8_t>& out, const std::string& text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    return invariant(edge_text::kSortValueU32);
  }
  const size_t at = out.size();
  out.resize(at + 4 + text.size());
  store_le<uint32_t>(out.data() + at, static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(out.data() + at + 4, text.data(), text.size());
  return {};
}

// The length of the record at `p` when the `n` bytes there hold all of it,
// else 0 (`need` then says how many would do for the next step). Damaged
// lengths cannot be told from a short buffer here; the caller knows how
// much of the run remains.
size_t record_length(const uint8_t* p, size_t n, size_t properties, size_t& need) {
  need = kFixedBytes;
  if (n < kFixedBytes) return 0;
  size_t at = kFixedBytes;
  auto text = [&]() -> bool {
    need = at + 4;
    if (n < need) return false;
    need = at + 4 + uint64_t{load_le<uint32_t>(p + at)};
    if (n < need) return false;
    at = need;
    return true;
  };
  if ((p[40] & kOverflowFlag) && !text()) return 0;
  for (size_t i = 0; i < properties; ++i) {
    need = at + 1;
    if (n < need) return 0;
    if (p[at++] == 1 && !text()) return 0;
  }
  return at;
}

// Reads the record at `p`, whose record_length was found, into `out`
// (every field set). Strings are assigned, not replaced: a record read into
// again keeps their capacity, so a merge that recycles its records
// allocates nothing.
void read_record(const uint8_t* p, size_t properties, EdgeSstRecord& out) {
  size_t at = kFixedBytes;
  auto text = [&](std::optional<std::string>& slot) {
    const uint32_t len = load_le<uint32_t>(p + at);
    const char* bytes = reinterpret_cast<const char*>(p + at + 4);
    if (slot) {
      slot->assign(bytes, len);
    } else {
      slot.emplace(bytes, len);
    }
    at += 4 + size_t{len};
  };
  const uint8_t flags = p[40];
  std::memcpy(out.key.data(), p, 16);
  std::memcpy(out.partner.data(), p + 16, 16);
  out.lsn = load_le<uint64_t>(p + 32);
  out.tombstone = (flags & kTombstoneFlag) != 0;
  out.point_payload.reset();
  out.overflow_is_point_payload = false;
  if (!(flags & kOverflowFlag)) {
    out.overflow_json.reset();
  } else {
    text(out.overflow_json);
  }
  out.property_values.resize(properties);
  for (auto& v : out.property_values) {
    if (p[at++] != 1) {
      v.reset();
    } else {
      text(v);
    }
  }
}

// The sort order of the record at `p`.
std::array<uint64_t, 4> order_at(const uint8_t* p) {
  return {be_word(p), be_word(p + 8), be_word(p + 16), be_word(p + 24)};
}

// Sequential reads of one run through a fixed buffer that grows only for a
// record larger than it.
class RunReader {
 public:
  RunReader(SpoolPart part, uint64_t count) : part_(std::move(part)), remaining_(count) {
    buf_.resize(kEdgeSortReadBytes);
  }

  // Makes the run's next record whole in the buffer (at head()); false at
  // the end of the run.
  StorageResult<bool> ready(size_t properties) {
    if (remaining_ == 0) {
      if (file_pos_ != part_.length() || pos_ != end_) return invariant(edge_text::kSortRunDamaged);
      return false;
    }
    while (true) {
      size_t need = 0;
      ready_length_ = record_length(buf_.data() + pos_, end_ - pos_, properties, need);
      if (ready_length_ != 0) return true;
      const uint64_t left_in_file = part_.length() - file_pos_;
      if (need > (end_ - pos_) + left_in_file) return invariant(edge_text::kSortRunDamaged);
      TRY(refill(need));
    }
  }
  // The record ready() made whole, until take().
  const uint8_t* head() const { return buf_.data() + pos_; }
  // Reads the ready record into `out` and moves past it.
  void take(size_t properties, EdgeSstRecord& out) {
    read_record(head(), properties, out);
    pos_ += ready_length_;
    --remaining_;
  }

 private:
  StorageResult<void> refill(size_t need) {
    const size_t have = end_ - pos_;
    if (pos_ != 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, have);
      pos_ = 0;
      end_ = have;
    }
    if (need > buf_.size()) buf_.resize(need);
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, part_.length() - file_pos_));
    TRY(part_.read_at(file_pos_, buf_.data() + end_, take));
    file_pos_ += take;
    end_ += take;
    return {};
  }

  SpoolPart part_;
  uint64_t remaining_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t file_pos_ = 0;
  size_t ready_length_ = 0;
};

}  // namespace

struct EdgeRecordCursor::State {
  size_t properties = 0;
  uint64_t expected = 0;
  uint64_t yielded = 0;
  // Everything fitted in memory: the sorted entries over the arena.
  std::vector<uint8_t> arena;
  std::vector<uint64_t> offsets;
  size_t next_offset = 0;
  // Otherwise a merge of the runs. The heap orders small heads; each run's
  // next record waits whole in the run's buffer, read only into the
  // caller's record once it is the least, so sifting moves no record.
  struct Head {
    std::array<uint64_t, 4> order;
    size_t run = 0;
  };
  std::vector<RunReader> runs;
  std::vector<Head> heap;  // min-heap by (order, run)

  static bool after(const Head& a, const Head& b) {
    if (a.order != b.order) return a.order > b.order;
    return a.run > b.run;
  }
  // Gives the top head `order` and moves it down to its place.
  void sink_top(const std::array<uint64_t, 4>& order) {
    Head moving{order, heap.front().run};
    const size_t n = heap.size();
    size_t at = 0;
    while (true) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && after(heap[child], heap[child + 1])) ++child;
      if (!after(moving, heap[child])) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = moving;
  }
  // Readies the run's first record and puts the run in the heap.
  StorageResult<void> load(size_t run) {
    TRY_ASSIGN(const bool more, runs[run].ready(properties));
    if (!more) return {};
    heap.push_back(Head{order_at(runs[run].head()), run});
    std::push_heap(heap.begin(), heap.end(), after);
    return {};
  }
};

EdgeRecordCursor::EdgeRecordCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdgeRecordCursor::EdgeRecordCursor(EdgeRecordCursor&&) noexcept = default;
EdgeRecordCursor& EdgeRecordCursor::operator=(EdgeRecordCursor&&) noexcept = default;
EdgeRecordCursor::~EdgeRecordCursor() = default;

StorageResult<std::optional<EdgeSstRecord>> EdgeRecordCursor::next() {
  EdgeSstRecord r;
  TRY_ASSIGN(const bool more, next_into(r));
  if (!more) return std::optional<EdgeSstRecord>();
  return std::optional<EdgeSstRecord>(std::move(r));
}

StorageResult<bool> EdgeRecordCursor::next_into(EdgeSstRecord& out) {
  State& s = *state_;
  if (s.runs.empty()) {
    if (s.next_offset == s.offsets.size()) return false;
    const uint64_t at = s.offsets[s.next_offset++];
    size_t need = 0;
    if (record_length(s.arena.data() + at, s.arena.size() - at, s.properties, need) == 0) {
      return invariant(edge_text::kSortRunDamaged);
    }
    read_record(s.arena.data() + at, s.properties, out);
    ++s.yielded;
    return true;
  }
  if (s.heap.empty()) {
    if (s.yielded != s.expected) return invariant(edge_text::kSortLostRecords);
    return false;
  }
  // The least head is the top: its record is read into `out`, then its
  // run's next record replaces it there and sinks to its place (one pass,
  // where a pop and a push would take two).
  const size_t run = s.heap.front().run;
  RunReader& reader = s.runs[run];
  reader.take(s.properties, out);
  TRY_ASSIGN(const bool more, reader.ready(s.properties));
  if (more) {
    s.sink_top(order_at(reader.head()));
  } else {
    std::pop_heap(s.heap.begin(), s.heap.end(), State::after);
    s.heap.pop_back();
  }
  ++s.yielded;
  return true;
}

EdgeRecordSorter::EdgeRecordSorter(size_t properties, uint64_t budget_bytes)
    : properties_(properties), budget_(std::max<uint64_t>(budget_bytes, 1)) {}

namespace {

// The size of `r` in the run record form, or the fault that keeps it out.
StorageResult<uint64_t> record_size(const EdgeSstRecord& r, size_t properties) {
  if (r.property_values.size() != properties) {
    return invariant(fill(edge_text::kSortPropertyCount,
                          {dec(uint64_t{r.property_values.size()}), dec(uint64_t{properties})}));
  }
  uint64_t size = kFixedBytes + (r.overflow_json ? 4 + r.overflow_json->size() : 0);
  for (const auto& v : r.property_values) size += 1 + (v ? 4 + v->size() : 0);
  return size;
}

// Appends `r` in the run record form to `out` and its entry to `entries`.
StorageResult<void> append_record(const EdgeSstRecord& r, bool exchange_ends,
                                  std::vector<uint8_t>& out, std::vector<EdgeSortEntry>& entries) {
  const Id16& key = exchange_ends ? r.partner : r.key;
  const Id16& partner = exchange_ends ? r.key : r.partner;
  const uint64_t offset = out.size();
  out.resize(offset + kFixedBytes);
  uint8_t* fixed = out.data() + offset;
  std::memcpy(fixed, key.data(), 16);
  std::memcpy(fixed + 16, partner.data(), 16);
  store_le<uint64_t>(fixed + 32, r.lsn);
  fixed[40] = static_cast<uint8_t>((r.tombstone ? kTombstoneFlag : 0) |
                                   (r.overflow_json ? kOverflowFlag : 0));
  if (r.overflow_json) TRY(put_text(out, *r.overflow_json));
  for (const auto& v : r.property_values) {
    out.push_back(v ? 1 : 0);
    if (v) TRY(put_text(out, *v));
  }
  entries.push_back(EdgeSortEntry{order_of(key, partner), offset, out.size() - offset});
  return {};
}

}  // namespace

StorageResult<void> EdgeRecordSorter::push(const EdgeSstRecord& r, bool exchange_ends) {
  TRY_ASSIGN(const uint64_t size, record_size(r, properties_));
  if (!entries_.empty() && over_budget(size, 1)) TRY(spill());
  TRY(append_record(r, exchange_ends, arena_, entries_));
  ++count_;
  return {};
}

StorageResult<EdgeSortChunk> EdgeRecordSorter::encode_chunk(size_t properties,
                                                            std::span<const EdgeSstRecord> records,
                                                            bool exchange_ends) {
  EdgeSortChunk chunk;
  TRY(encode_chunk_into(properties, records, exchange_ends, chunk));
  return chunk;
}

StorageResult<void> EdgeRecordSorter::encode_chunk_into(size_t properties,
                                                        std::span<const EdgeSstRecord> records,
                                                        bool exchange_ends, EdgeSortChunk& out) {
  out.properties = properties;
  out.bytes.clear();
  out.entries.clear();
  uint64_t bytes = 0;
  for (const EdgeSstRecord& r : records) {
    TRY_ASSIGN(const uint64_t size, record_size(r, properties));
    bytes += size;
  }
  out.bytes.reserve(bytes);
  out.entries.reserve(records.size());
  for (const EdgeSstRecord& r : records) {
    TRY(append_record(r, exchange_ends, out.bytes, out.entries));
  }
  return {};
}

StorageResult<void> EdgeRecordSorter::push_chunk(const EdgeSortChunk& chunk) {
  if (chunk.properties != properties_) {
    return invariant(fill(edge_text::kSortPropertyCount,
                          {dec(uint64_t{chunk.properties}), dec(uint64_t{properties_})}));
  }
  if (chunk.entries.empty()) return {};
  if (!entries_.empty() && over_budget(chunk.bytes.size(), chunk.entries.size())) TRY(spill());
  // Copied, not adopted: the arena keeps the capacity it grew to, the
  // chunk its own for the next encode.
  const uint64_t base = arena_.size();
  arena_.insert(arena_.end(), chunk.bytes.begin(), chunk.bytes.end());
  // Grown geometrically: the buffer takes many chunks before it spills.
  const size_t first = entries_.size();
  entries_.insert(entries_.end(), chunk.entries.begin(), chunk.entries.end());
  for (size_t i = first; i < entries_.size(); ++i) entries_[i].offset += base;
  count_ += chunk.entries.size();
  return {};
}

namespace {

// Offsets grow in push order, so ties on the order fall back to it: the
// order of a stable sort, without its scratch copy of the buffer.
void sort_entries(std::vector<EdgeSortEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const EdgeSortEntry& a, const EdgeSortEntry& b) {
    return std::tie(a.order, a.offset) < std::tie(b.order, b.offset);
  });
}

// The records of `arena` in the order of `entries`, as one run.
StorageResult<SpoolPart> write_run(const std::vector<uint8_t>& arena,
                                   const std::vector<EdgeSortEntry>& entries) {
  EdgeSpool run;
  std::vector<uint8_t> out;
  out.reserve(kSpoolBufferBytes);
  for (const EdgeSortEntry& e : entries) {
    const uint8_t* p = arena.data() + e.offset;
    if (e.length >= kSpoolBufferBytes) {
      TRY(run.write_all(out));
      out.clear();
      TRY(run.write_all(ByteView(p, e.length)));
      continue;
    }
    out.insert(out.end(), p, p + e.length);
    if (out.size() >= kSpoolBufferBytes) {
      TRY(run.write_all(out));
      out.clear();
    }
  }
  TRY(run.write_all(out));
  return run.finish();
}

}  // namespace

void EdgeRecordSorter::sort_buffer() { sort_entries(entries_); }

bool EdgeRecordSorter::over_budget(uint64_t bytes, uint64_t entries) const {
  // Two buffers exist at once (one filling, one being written): each gets half.
  return arena_.size() + bytes + (entries_.size() + entries) * kEdgeSortEntryBytes > budget_ / 2;
}

StorageResult<void> EdgeRecordSorter::end_spill() {
  if (!spilling_) return {};
  StorageResult<SpilledRun> done = spilling_->get();
  spilling_.reset();
  if (!done) return std::unexpected(std::move(done.error()));
  runs_.push_back(std::move(done->part));
  spare_arena_ = std::move(done->arena);
  spare_entries_ = std::move(done->entries);
  spare_arena_.clear();
  spare_entries_.clear();
  return {};
}

StorageResult<void> EdgeRecordSorter::spill() {
  TRY(end_spill());
  run_counts_.push_back(entries_.size());
  spilling_.emplace(global_worker_pool().submit(
      [arena = std::move(arena_),
       entries = std::move(entries_)]() mutable -> StorageResult<SpilledRun> {
        sort_entries(entries);
        TRY_ASSIGN(SpoolPart part, write_run(arena, entries));
        return SpilledRun{std::move(part), std::move(arena), std::move(entries)};
      }));
  arena_ = std::move(spare_arena_);
  entries_ = std::move(spare_entries_);
  spare_arena_ = {};
  spare_entries_ = {};
  return {};
}

StorageResult<EdgeRecordCursor> EdgeRecordSorter::finish() && {
  auto state = std::make_unique<EdgeRecordCursor::State>();
  state->properties = properties_;
  state->expected = count_;
  if (run_counts_.empty()) {
    sort_buffer();
    state->offsets.reserve(entries_.size());
    for (const Entry& e : entries_) state->offsets.push_back(e.offset);
    entries_.clear();
    state->arena = std::move(arena_);
    return EdgeRecordCursor(std::move(state));
  }
  if (!entries_.empty()) TRY(spill());
  TRY(end_spill());
  state->runs.reserve(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    state->runs.emplace_back(std::move(runs_[i]), run_counts_[i]);
  }
  runs_.clear();
  for (size_t i = 0; i < state->runs.size(); ++i) TRY(state->load(i));
  return EdgeRecordCursor(std::move(state));
}

}  // namespace tavrin
