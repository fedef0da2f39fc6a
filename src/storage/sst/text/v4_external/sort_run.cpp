#include "storage/sst/text/v4_external/sort_run.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr uint64_t kArenaChunkBytes = 32 * 1024;
constexpr uint64_t kArenaOwnAllocationBytes = 2 * 1024;  // longer terms get their own block
constexpr uint64_t kChunkSlots = 1024;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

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

template <class A, class B>
int compare_fields(std::string_view term_a, const A& a, std::string_view term_b, const B& b) {
  if (const int c = term_a.compare(term_b); c != 0) return c < 0 ? -1 : 1;
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  const auto three = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (a.kind) {
    case TextV4RecordKind::Filter:
      return three(a.value, b.value);
    case TextV4RecordKind::DfEvent:
      if (a.value != b.value) return three(a.value, b.value);
      return three(a.delta, b.delta);
    case TextV4RecordKind::ExplicitDf:
      return three(static_cast<int64_t>(a.value), static_cast<int64_t>(b.value));
    case TextV4RecordKind::Occurrence:
      if (a.value != b.value) return three(a.value, b.value);
      if (a.position != b.position) return three(a.position, b.position);
      return three(a.document_length, b.document_length);
  }
  return 0;
}

}  // namespace

int compare_text_v4_records(std::string_view term_a, const TextV4SortRecord& a,
                            std::string_view term_b, const TextV4SortRecord& b) {
  return compare_fields(term_a, a, term_b, b);
}

void TextV4RunCodec::encode_tail(const Record& r, uint8_t* out) {
  out[0] = tag_of(r.kind);
  store_le<uint64_t>(out + 1, r.value);
  const bool occurrence = r.kind == TextV4RecordKind::Occurrence;
  store_le<uint32_t>(out + 9, occurrence ? r.position : 0);
  store_le<uint32_t>(out + 13, occurrence ? r.document_length : 0);
  out[17] = r.kind == TextV4RecordKind::DfEvent ? static_cast<uint8_t>(r.delta) : 0;
}

StorageResult<TextV4SortRecord> TextV4RunCodec::decode(std::string term, const uint8_t* tail) {
  TextV4SortRecord r;
  r.term = std::move(term);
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

// ---- TextV4SortBuffer ----

struct TextV4SortBuffer::Slot {
  const char* term;
  uint32_t term_len;
  TextV4RecordKind kind;
  int8_t delta;
  uint32_t position;
  uint32_t document_length;
  uint64_t value;

  std::string_view term_view() const { return {term, term_len}; }
};
static_assert(sizeof(TextV4SortBuffer::Slot) <= kTextV4SortRecordBytes);

// The run writer's view of a slot.
struct SlotCodecView {
  const TextV4SortBuffer::Slot* slot;
};

struct TextV4SortBuffer::Arena {
  std::vector<std::unique_ptr<char[]>> blocks;
  uint64_t used = 0;  // in the last chunk
  uint64_t chunk_left = 0;
  uint64_t allocated = 0;

  const char* copy(std::string_view s) {
    if (s.empty()) return nullptr;
    char* at;
    if (s.size() > kArenaOwnAllocationBytes) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      allocated += s.size();
      at = blocks.back().get();
      // Keep the current chunk current: own blocks go before it.
      if (blocks.size() >= 2 && chunk_left > 0) std::swap(blocks[blocks.size() - 2], blocks.back());
    } else {
      if (s.size() > chunk_left) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(kArenaChunkBytes));
        allocated += kArenaChunkBytes;
        used = 0;
        chunk_left = kArenaChunkBytes;
      }
      at = blocks.back().get() + used;
      used += s.size();
      chunk_left -= s.size();
    }
    std::memcpy(at, s.data(), s.size());
    return at;
  }
};

// Slots in fixed chunks that never move, with a random-access iterator so
// that the spill sorts them in place.
struct TextV4SortBuffer::Chunks {
  std::vector<std::unique_ptr<Slot[]>> chunks;
  Slot& operator[](uint64_t i) { return chunks[i / kChunkSlots][i % kChunkSlots]; }

  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = Slot*;
    using reference = Slot&;

    Iterator() = default;
    Iterator(Chunks* c, difference_type i) : c_(c), i_(i) {}
    reference operator*() const { return (*c_)[static_cast<uint64_t>(i_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() { return ++i_, *this; }
    Iterator operator++(int) { return Iterator(c_, i_++); }
    Iterator& operator--() { return --i_, *this; }
    Iterator operator--(int) { return Iterator(c_, i_--); }
    Iterator& operator+=(difference_type n) { return i_ += n, *this; }
    Iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    Chunks* c_ = nullptr;
    difference_type i_ = 0;
  };
};

TextV4SortBuffer::TextV4SortBuffer(uint64_t memory_budget,
                                   std::optional<std::filesystem::path> spool_directory)
    : budget_(memory_budget),
      per_record_(std::max<uint64_t>(4096, memory_budget / 8)),
      chunks_(std::make_unique<Chunks>()),
      arena_(std::make_unique<Arena>()),
      levels_(std::move(spool_directory), per_record_) {}

TextV4SortBuffer::~TextV4SortBuffer() = default;
TextV4SortBuffer::TextV4SortBuffer(TextV4SortBuffer&&) noexcept = default;
TextV4SortBuffer& TextV4SortBuffer::operator=(TextV4SortBuffer&&) noexcept = default;

void TextV4SortBuffer::account() {
  resident_ = capacity_ * kTextV4SortRecordBytes + arena_->allocated;
  peak_ = std::max(peak_, resident_);
}

void TextV4SortBuffer::release() {
  chunks_ = std::make_unique<Chunks>();
  size_ = 0;
  capacity_ = 0;
  arena_ = std::make_unique<Arena>();
  term_bytes_ = 0;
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
  if (projected > budget_ / 2) TRY(spill());
  if (size_ == capacity_) {
    chunks_->chunks.push_back(std::make_unique_for_overwrite<Slot[]>(kChunkSlots));
    capacity_ += kChunkSlots;
    account();
  }
  if (__builtin_add_overflow(term_bytes_, uint64_t{term.size()}, &term_bytes_)) {
    return std::unexpected(fault("text v4 sort term bytes overflow"));
  }
  (*chunks_)[size_++] = Slot{arena_->copy(term),
                             static_cast<uint32_t>(term.size()),
                             kind,
                             delta,
                             position,
                             document_length,
                             value};
  account();
  return {};
}

}  // namespace tavrin

// The codec hooks for slots, so spills write without building strings.
namespace tavrin {

namespace {

struct SlotRunCodec : TextV4RunCodec {
  using TextV4RunCodec::encode_tail;
  using TextV4RunCodec::term;
  static std::string_view term(const SlotCodecView& v) { return v.slot->term_view(); }
  static void encode_tail(const SlotCodecView& v, uint8_t* out) {
    TextV4SortRecord r;
    r.kind = v.slot->kind;
    r.delta = v.slot->delta;
    r.position = v.slot->position;
    r.document_length = v.slot->document_length;
    r.value = v.slot->value;
    TextV4RunCodec::encode_tail(r, out);
  }
};

}  // namespace

StorageResult<void> TextV4SortBuffer::spill() {
  if (size_ == 0) return {};
  const Chunks::Iterator begin(chunks_.get(), 0);
  const Chunks::Iterator end(chunks_.get(), static_cast<std::ptrdiff_t>(size_));
  const auto cmp = [](const Slot& a, const Slot& b) {
    return compare_fields(a.term_view(), a, b.term_view(), b);
  };
  std::sort(begin, end, [&](const Slot& a, const Slot& b) { return cmp(a, b) < 0; });
  for (auto p = begin; p + 1 < end; ++p) {
    if (cmp(p[0], p[1]) == 0) {
      return std::unexpected(fault("text v4 external sort contains duplicate records"));
    }
  }
  TRY_ASSIGN(auto writer, RunWriter<SlotRunCodec>::start(levels_.directory()));
  for (auto p = begin; p != end; ++p) TRY(writer.append(SlotCodecView{&*p}));
  TRY_ASSIGN(SpoolRun run, std::move(writer).finish());
  release();
  return levels_.carry(std::move(run));
}

StorageResult<std::optional<SpoolRun>> TextV4SortBuffer::finish() {
  TRY(spill());
  return levels_.merge_all();
}

}  // namespace tavrin
