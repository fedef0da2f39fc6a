/*
 * Collects sort records in memory, writes them out as sorted runs and merges those into one. add()
 * stores a record as a small slot with a term id and spills when the budget test says so; spill()
 * sorts the slots, writes a run, empties the buffer and passes the run to the levels; finish()
 * spills the rest and merges. The buffer and the run codec share the comparison within a term and
 * the tail encoding, so runs sorted here are in the order the merges go by.
 */
#include "storage/sst/text/v4_external/sort_run.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/binary.h"
#include "core/chunked_slots.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/text/term_order.h"

namespace tavrin {

namespace {

// The arena the charge models: terms copied into 32 KiB chunks, a term
// above 2 KiB into a block of its own.
constexpr uint64_t kArenaChunkBytes = 32 * 1024;
constexpr uint64_t kArenaOwnAllocationBytes = 2 * 1024;
constexpr uint64_t kChunkSlots = 1024;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

// These tags are the file format, while the enum's own values are the sort order, and the two
// differ: Filter is tag 3 but sorts first.
uint8_t tag_of(TextV4RecordKind kind) {
  switch (kind) {
    case TextV4RecordKind::DfEvent:
      return 1;
    case TextV4RecordKind::Occurrence:
      return 2;
    case TextV4RecordKind::Filter:
      return 3;
    case TextV4RecordKind::ExplicitDf:
      return 4;
  }
  return 0;
}

// The order of two records of the same term.
template <class A, class B>
int compare_within_term(const A& a, const B& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  const auto three = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (a.kind) {
    case TextV4RecordKind::Filter:
      return three(a.value, b.value);
    case TextV4RecordKind::DfEvent:
      if (a.value != b.value) return three(a.value, b.value);
      return three(a.delta, b.delta);
    case TextV4RecordKind::ExplicitDf:
      // value holds a signed change in two's complement, so all ones is -1 and sorts before 1;
      // compared unsigned it would come last.
      return three(static_cast<int64_t>(a.value), static_cast<int64_t>(b.value));
    case TextV4RecordKind::Occurrence:
      if (a.value != b.value) return three(a.value, b.value);
      if (a.position != b.position) return three(a.position, b.position);
      return three(a.document_length, b.document_length);
  }
  return 0;
}

// Zero means the two records would be written as the same bytes: the fields a kind leaves out of
// the comparison are those encode_tail_fields() writes as 0.
template <class A, class B>
int compare_fields(std::string_view term_a, const A& a, std::string_view term_b, const B& b) {
  if (const int c = compare_term_bytes(term_a, term_b); c != 0) return c;
  return compare_within_term(a, b);
}

// An occurrence with value 5, position 2 and document length 9 becomes 02, then 05 and seven
// zeros, 02 00 00 00, 09 00 00 00 and 00. Fields foreign to the kind are zeroed, because
// decode_tail() refuses them otherwise.
void encode_tail_fields(TextV4RecordKind kind, int8_t delta, uint32_t position,
                        uint32_t document_length, uint64_t value, uint8_t* out) {
  out[0] = tag_of(kind);
  store_le<uint64_t>(out + 1, value);
  const bool occurrence = kind == TextV4RecordKind::Occurrence;
  store_le<uint32_t>(out + 9, occurrence ? position : 0);
  store_le<uint32_t>(out + 13, occurrence ? document_length : 0);
  out[17] = kind == TextV4RecordKind::DfEvent ? static_cast<uint8_t>(delta) : 0;
}

StorageResult<TextV4RecordView> decode_tail(std::string_view term, const uint8_t* tail) {
  TextV4RecordView r;
  r.term = term;
  const uint8_t tag = tail[0];
  r.value = load_le<uint64_t>(tail + 1);
  const uint32_t a = load_le<uint32_t>(tail + 9);
  const uint32_t b = load_le<uint32_t>(tail + 13);
  const uint8_t c = tail[17];
  bool valid = false;
  switch (tag) {
    case 1:
      r.kind = TextV4RecordKind::DfEvent;
      r.delta = static_cast<int8_t>(c);
      valid = a == 0 && b == 0 && (c == 0x01 || c == 0xFF);
      break;
    case 2:
      r.kind = TextV4RecordKind::Occurrence;
      r.position = a;
      r.document_length = b;
      // A position has to lie inside its document, so position 2 with length 3 passes, while 3
      // with 3, or any position with length 0, does not.
      valid = a < b && c == 0;
      break;
    case 3:
    case 4:
      r.kind = tag == 3 ? TextV4RecordKind::Filter : TextV4RecordKind::ExplicitDf;
      valid = a == 0 && b == 0 && c == 0;
      break;
    default:
      break;
  }
  if (!valid) return std::unexpected(fault("text v4 run record tag/body is invalid"));
  return r;
}

}  // namespace

int compare_text_v4_records(std::string_view term_a, const TextV4SortRecord& a,
                            std::string_view term_b, const TextV4SortRecord& b) {
  return compare_fields(term_a, a, term_b, b);
}

int compare_text_v4_records(const TextV4RecordView& a, const TextV4RecordView& b) {
  return compare_fields(a.term, a, b.term, b);
}

void TextV4RunCodec::encode_tail(const Record& r, uint8_t* out) {
  encode_tail_fields(r.kind, r.delta, r.position, r.document_length, r.value, out);
}

StorageResult<TextV4SortRecord> TextV4RunCodec::decode(std::string term, const uint8_t* tail) {
  TRY_ASSIGN(const TextV4RecordView v, decode_tail(term, tail));
  return TextV4SortRecord{std::move(term), v.kind, v.delta, v.position, v.document_length, v.value};
}

StorageResult<TextV4RecordView> TextV4RunCodec::view(const RawRunRecord& raw) {
  return decode_tail(raw.term, raw.tail);
}

// ---- TextV4SortBuffer ----

// One buffered record: its term as an id into the buffer's term table (its
// rank among the buffer's terms while a spill sorts).
struct TextV4SortBuffer::Slot {
  uint64_t value;
  uint32_t term;
  uint32_t position;
  uint32_t document_length;
  TextV4RecordKind kind;
  int8_t delta;
};
// The budget charges kTextV4SortRecordBytes a slot, so a bigger Slot would hold more than is
// accounted for.
static_assert(sizeof(TextV4SortBuffer::Slot) <= kTextV4SortRecordBytes);

// The distinct terms of the buffer, each held once, found by hash.
struct TextV4SortBuffer::Terms {
  std::vector<std::unique_ptr<char[]>> blocks;
  char* chunk = nullptr;
  uint64_t chunk_left = 0;
  std::vector<std::string_view> views;  // by id
  std::vector<uint32_t> slots;          // id + 1, 0 when free; a power of two long

  static uint64_t hash(std::string_view s) { return xxh3_64(ByteView(s)); }

  // A long term gets its own block and leaves the open chunk alone, so short terms keep filling
  // it. The copied bytes stay put when the blocks vector grows, which the views rely on.
  const char* copy(std::string_view s) {
    if (s.empty()) return nullptr;
    char* at;
    if (s.size() > kArenaOwnAllocationBytes) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      at = blocks.back().get();
    } else {
      if (s.size() > chunk_left) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(kArenaChunkBytes));
        chunk = blocks.back().get();
        chunk_left = kArenaChunkBytes;
      }
      at = chunk;
      chunk += s.size();
      chunk_left -= s.size();
    }
    std::memcpy(at, s.data(), s.size());
    return at;
  }

  void grow() {
    std::vector<uint32_t> bigger(slots.empty() ? 1024 : slots.size() * 2, 0);
    const uint64_t mask = bigger.size() - 1;
    for (uint32_t id = 0; id < views.size(); ++id) {
      uint64_t i = hash(views[id]) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = id + 1;
    }
    slots.swap(bigger);
  }

  // The id of `s`, added when new.
  uint32_t intern(std::string_view s) {
    // At most half the table is in use: 1,024 slots take 512 terms and the 513th grows it first.
    // That leaves free slots, without which the probe below would not end for a new term.
    if ((views.size() + 1) * 2 > slots.size()) grow();
    const uint64_t mask = slots.size() - 1;
    uint64_t i = hash(s) & mask;
    while (slots[i] != 0) {
      const uint32_t id = slots[i] - 1;
      if (views[id] == s) return id;
      i = (i + 1) & mask;
    }
    const auto id = static_cast<uint32_t>(views.size());
    views.emplace_back(copy(s), s.size());
    slots[i] = id + 1;
    return id;
  }
};

// Slots in fixed chunks that never move, so that the spill sorts them in
// place.
struct TextV4SortBuffer::Chunks : ChunkedSlots<Slot, kChunkSlots> {};

// A budget of 262,144 gives a per-record budget of 32,768. levels_ is built from per_record_,
// which works because the class declares per_record_ before it.
TextV4SortBuffer::TextV4SortBuffer(uint64_t memory_budget,
                                   std::optional<std::filesystem::path> spool_directory)
    : budget_(memory_budget),
      per_record_(std::max<uint64_t>(4096, memory_budget / 8)),
      chunks_(std::make_unique<Chunks>()),
      terms_(std::make_unique<Terms>()),
      levels_(std::move(spool_directory), per_record_) {}

TextV4SortBuffer::~TextV4SortBuffer() = default;
TextV4SortBuffer::TextV4SortBuffer(TextV4SortBuffer&&) noexcept = default;
TextV4SortBuffer& TextV4SortBuffer::operator=(TextV4SortBuffer&&) noexcept = default;

void TextV4SortBuffer::account() {
  resident_ = capacity_ * kTextV4SortRecordBytes + arena_charge_;
  peak_ = std::max(peak_, resident_);
}

// Follows the rules of Terms::copy() without allocating, and runs for repeated terms as well. A
// first term of 10 bytes charges 32,768 and leaves 32,758; another 10 bytes cost nothing more,
// while a term of 3,000 adds 3,000.
void TextV4SortBuffer::charge_term(uint64_t length) {
  if (length == 0) return;
  if (length > kArenaOwnAllocationBytes) {
    arena_charge_ += length;
    return;
  }
  if (length > arena_chunk_left_) {
    arena_charge_ += kArenaChunkBytes;
    arena_chunk_left_ = kArenaChunkBytes;
  }
  arena_chunk_left_ -= length;
}

void TextV4SortBuffer::release() {
  chunks_ = std::make_unique<Chunks>();
  size_ = 0;
  capacity_ = 0;
  terms_ = std::make_unique<Terms>();
  term_bytes_ = 0;
  arena_charge_ = 0;
  arena_chunk_left_ = 0;
  account();
}

StorageResult<void> TextV4SortBuffer::add(std::string_view term, TextV4RecordKind kind,
                                          int8_t delta, uint32_t position, uint32_t document_length,
                                          uint64_t value) {
  const uint64_t cost = uint64_t{term.size()} + kTextV4SortRecordBytes;
  if (cost > per_record_) {
    return std::unexpected(StorageError::precondition(fill(
        "one text v4 sort record requires {} bytes, above the per-record budget", {dec(cost)})));
  }
  uint64_t projected;
  if (__builtin_mul_overflow(size_ + 1, kTextV4SortRecordBytes, &projected) ||
      __builtin_add_overflow(projected, term_bytes_, &projected) ||
      __builtin_add_overflow(projected, uint64_t{term.size()}, &projected)) {
    return std::unexpected(fault("text v4 sort buffer accounting overflows"));
  }
  // With a budget of 262,144 the limit is 131,072. Terms of 16 bytes make 64 a record, so 2,048
  // records fit exactly and the next, at 131,136, spills first. The sum leaves out the arena's
  // rounding, so it differs from resident_.
  if (projected > budget_ / 2) TRY(spill());
  // This and the interning below come after the spill, which drops the chunks and the term table;
  // an id taken earlier would belong to the old table.
  if (size_ == capacity_) {
    chunks_->add_chunk();
    capacity_ += kChunkSlots;
    account();
  }
  if (__builtin_add_overflow(term_bytes_, uint64_t{term.size()}, &term_bytes_)) {
    return std::unexpected(fault("text v4 sort term bytes overflow"));
  }
  if (terms_->views.size() == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fault("text v4 sort buffer holds too many distinct terms"));
  }
  const uint32_t id = terms_->intern(term);
  charge_term(term.size());
  (*chunks_)[size_++] = Slot{value, id, position, document_length, kind, delta};
  account();
  return {};
}

}  // namespace tavrin

// The codec hooks for slots, so spills write without building strings.
namespace tavrin {

namespace {

struct SlotView {
  std::string_view term;
  const TextV4SortBuffer::Slot* slot;
};

// Writes the same magic and tail as TextV4RunCodec, so the levels can read these runs as their
// own. The using lines keep the base overloads visible beside the new ones.
struct SlotRunCodec : TextV4RunCodec {
  using TextV4RunCodec::encode_tail;
  using TextV4RunCodec::term;
  static std::string_view term(const SlotView& v) { return v.term; }
  static void encode_tail(const SlotView& v, uint8_t* out) {
    const auto& s = *v.slot;
    encode_tail_fields(s.kind, s.delta, s.position, s.document_length, s.value, out);
  }
};

}  // namespace

// Slots are rewritten here from term ids to ranks, and the views being written point into terms_,
// so the buffer takes new records again only after release().
StorageResult<void> TextV4SortBuffer::spill() {
  if (size_ == 0) return {};
  // Rank the distinct terms by their bytes; records then order by (rank,
  // fields), integers only.
  Terms& terms = *terms_;
  std::vector<uint32_t>().swap(terms.slots);  // no more lookups
  std::vector<uint32_t> by_rank(terms.views.size());
  std::iota(by_rank.begin(), by_rank.end(), 0u);
  // This order has to agree with compare_term_bytes(), which the merges use.
  std::sort(by_rank.begin(), by_rank.end(),
            [&](uint32_t a, uint32_t b) { return terms.views[a] < terms.views[b]; });
  {
    std::vector<uint32_t> rank(by_rank.size());
    // by_rank maps rank to id, and rank inverts it. For the ids c = 0, a = 1, b = 2, by_rank is
    // {1, 2, 0} and rank is {2, 0, 1}, so a slot of c gets 2.
    for (uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
    for (uint64_t i = 0; i < size_; ++i) {
      Slot& s = (*chunks_)[i];
      s.term = rank[s.term];
    }
  }
  Chunks& slots = *chunks_;
  const auto cmp = [](const Slot& a, const Slot& b) {
    if (a.term != b.term) return a.term < b.term ? -1 : 1;
    return compare_within_term(a, b);
  };
  // The builder adds the records of one term and kind in their order (by
  // ordinal or sequence, then position), so a stable bucket sort by (rank,
  // kind) orders them all; any other input is found out of order below and
  // sorted in full.
  std::vector<uint32_t> order;
  if (size_ <= std::numeric_limits<uint32_t>::max()) {
    // Each rank has four buckets, so kind values must stay below 4; a DfEvent of rank 3 lands in 3
    // * 4 + 1 = 13.
    const auto bucket = [](const Slot& s) {
      return uint64_t{s.term} * 4 + static_cast<uint8_t>(s.kind);
    };
    std::vector<uint32_t> start(by_rank.size() * 4 + 1, 0);
    // Counts go one place up, so the running sum turns them into start positions: counts 2, 0, 3
    // become 0, 2, 2, 5. Each placement below then advances its bucket's start, and walking i
    // upwards keeps the order of arrival.
    for (uint64_t i = 0; i < size_; ++i) ++start[bucket(slots[i]) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    order.resize(size_);
    for (uint64_t i = 0; i < size_; ++i)
      order[start[bucket(slots[i])]++] = static_cast<uint32_t>(i);
  } else {
    std::sort(chunks_->at(0), chunks_->at(size_),
              [&](const Slot& a, const Slot& b) { return cmp(a, b) < 0; });
  }
  const auto at = [&](uint64_t i) -> const Slot& { return slots[order.empty() ? i : order[i]]; };
  bool sorted = true;
  // Equal neighbours count as unsorted as well, so duplicates do reach the scan below; input in
  // order and without them skips both steps.
  for (uint64_t i = 0; i + 1 < size_ && sorted; ++i) sorted = cmp(at(i), at(i + 1)) < 0;
  if (!sorted && !order.empty()) {
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return cmp(slots[a], slots[b]) < 0; });
  }
  for (uint64_t i = 0; !sorted && i + 1 < size_; ++i) {
    if (cmp(at(i), at(i + 1)) == 0) {
      return std::unexpected(fault("text v4 external sort contains duplicate records"));
    }
  }
  TRY_ASSIGN(auto writer, RunWriter<SlotRunCodec>::start(levels_.directory()));
  for (uint64_t i = 0; i < size_; ++i) {
    const Slot& s = at(i);
    TRY(writer.append(SlotView{terms.views[by_rank[s.term]], &s}));
  }
  TRY_ASSIGN(SpoolRun run, std::move(writer).finish());
  // Released before carry(), so the levels do their work without the buffer's memory still held.
  release();
  return levels_.carry(std::move(run));
}

StorageResult<std::optional<SpoolRun>> TextV4SortBuffer::finish() {
  // An empty buffer spills nothing, so calling this straight after a spill adds no empty run.
  TRY(spill());
  return levels_.merge_all();
}

}  // namespace tavrin
