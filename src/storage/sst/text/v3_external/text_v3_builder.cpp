/*
 * Builds a text segment with bounded memory: documents are tokenised as they arrive, their
 * occurrences are buffered up to a budget, then sorted and spilled as runs, and the runs are
 * merged into one that feeds the output assembler. The output file grows strictly front to back,
 * with the magic, one entry per document, the posting blocks and at last the footer and tail. The
 * posting blocks must therefore wait until the last document has been pushed. Pushes have to come
 * in ascending id order, and finish consumes the builder.
 */
#include "storage/sst/text/v3_external/text_v3_builder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "core/binary.h"
#include "core/chunked_slots.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/text/term_order.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v3_external/dictionary_writer.h"
#include "storage/sst/text/v3_external/output_assembler.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxSpoolRecordBytes = uint64_t{256} << 20;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

StorageResult<void> add_spooled(uint64_t& counter, uint64_t bytes) {
  if (counter > kU64Max - bytes)
    return std::unexpected(fault("text spool byte counter overflows u64"));
  counter += bytes;
  return {};
}

// Calls fn(token) for every token of the texts, as if they were joined with
// single spaces: a space separates words, so no token spans two texts.
template <class Fn>
void for_each_document_token(const std::vector<const std::string*>& texts, Fn&& fn) {
  // One string serves as working space for all tokens, so fn should treat a token as valid only
  // during its call and copy what it keeps, as store_term does.
  std::string scratch;
  for (const std::string* text : texts) {
    for_each_text_segment(*text, [&](std::string_view segment, bool cjk) {
      for_each_segment_token(segment, cjk, scratch, [&](std::string_view token) {
        fn(token);
        return true;
      });
    });
  }
}

// Tokens of the texts by the tokenizer's rules, without building them: a
// non-CJK segment is one token, a CJK one of c characters max(1, c - 1).
uint64_t count_document_tokens(const std::vector<const std::string*>& texts) {
  uint64_t n = 0;
  for (const std::string* text : texts) {
    for_each_text_segment(*text, [&](std::string_view segment, bool cjk) {
      if (!cjk) {
        ++n;
        return;
      }
      uint64_t chars = 0;
      // Steps by whole characters, not bytes: a segment of 12 bytes that holds four characters
      // counts 4 and adds 3 tokens.
      for (size_t i = 0; i < segment.size(); i += utf8_char_length(segment, i)) ++chars;
      n += chars > 1 ? chars - 1 : 1;
    });
  }
  return n;
}

// The term arena: short terms share chunks of this size, a longer one gets
// a block of its own. A chunk leaves less than kOwnBlockBytes unused and
// holds at least 128 terms, each charged 16 bytes more than its slot and
// length take, so the waste stays within the charge.
constexpr uint64_t kArenaChunkBytes = 256 * 1024;
constexpr uint64_t kOwnBlockBytes = 2 * 1024;

using Slot = OccurrenceBuffer::Slot;
// Five u32 fields without padding. By the arena note above, a record's charge beside its term
// bytes comes to 20 + 4 + 16 = 40.
static_assert(sizeof(Slot) == 20);

// A slot with its term, as the run writer takes it.
struct SlotRecord {
  std::string_view term;
  const Slot* slot;
};

// Lets the run writer take buffered slots without building an OccurrenceRecord or copying the
// term, while the magic, sizes and messages are inherited. The using lines keep the base overloads
// visible, which the functions of the same name here would otherwise hide. The tail layout must
// stay equal to that of OccurrenceRunCodec, because the merges and the final reader decode these
// runs with it.
struct SlotRunCodec : OccurrenceRunCodec {
  using OccurrenceRunCodec::encode_tail;
  using OccurrenceRunCodec::term;
  static std::string_view term(const SlotRecord& r) { return r.term; }
  static void encode_tail(const SlotRecord& r, uint8_t* out) {
    store_le<uint32_t>(out, r.slot->document);
    store_le<uint32_t>(out + 4, r.slot->position);
    store_le<uint32_t>(out + 8, r.slot->document_length);
  }
};

using SlotChunks = ChunkedSlots<Slot, OccurrenceBuffer::kSlotsPerChunk>;

using TermChunks = std::vector<std::unique_ptr<char[]>>;

// Reads back the four-byte length that store_term puts before the term. It uses memcpy because
// offsets in a shared chunk need not be aligned. The view is valid only as long as the arena chunk
// lives.
std::string_view slot_term(const TermChunks& terms, const Slot& s) {
  const char* p = terms[s.chunk].get() + s.offset;
  uint32_t length;
  std::memcpy(&length, p, 4);
  return {p + 4, length};
}

// Sorts buffered slots into run order, (term, document, position), where
// they lie: by term bytes, one byte per pass (an in-place bucket sort that
// reads each term once per pass, not once per comparison), then by
// (document, position) among equal terms. Beside the slots it holds two
// bytes per slot, each one's bucket in the current pass.
class SlotSorter {
 public:
  SlotSorter(SlotChunks& slots, const TermChunks& terms, uint64_t n)
      : slots_(slots), terms_(terms), keys_(n) {}

  // Sorts [first, last), whose terms agree on their first `depth` bytes;
  // false when two slots are the same occurrence.
  bool sort(uint64_t first, uint64_t last, size_t depth) {
    // Goes round again, in place of calling itself, when a byte does not split the range, so a
    // long shared prefix costs passes but no stack.
    for (;;) {
      const uint64_t n = last - first;
      if (n < 2) return true;
      // The limit on depth also bounds how far the calls below can nest.
      if (n <= kSmallRange || depth >= kMostPasses) return sort_by_comparing(first, last);
      // Bucket k (0: the term ends here, else its byte + 1) takes
      // [start[k], start[k + 1]); on the heap, as passes nest.
      std::vector<uint64_t> start(258, 0);
      for (uint64_t i = first; i < last; ++i) {
        const std::string_view t = term(at(i));
        // Bucket 0 places a term that ends here before its extensions, so ab precedes abc. The
        // cast keeps bytes above 127 positive: 0xE4 falls in bucket 229.
        keys_[i] = depth < t.size() ? 1 + static_cast<uint8_t>(t[depth]) : 0;
        // Bucket k is tallied one place up, in start[k + 1], so that the running sums below turn
        // the tallies into bucket starts. The 258 entries are 257 buckets and a closing end.
        ++start[keys_[i] + 1];
      }
      // These terms all end at this depth and agree on the bytes before it, so they are equal and
      // only document and position remain to be ordered.
      if (start[1] == n) return sort_equal_terms(first, last);
      bool one_bucket = false;
      // If all n slots share the next byte, nothing needs to move and the pass goes on to the byte
      // after it.
      for (size_t b = 2; b < start.size() && !one_bucket; ++b) one_bucket = start[b] == n;
      if (one_bucket) {
        ++depth;
        continue;
      }
      // With first at 100 and three terms ending here, bucket 0 becomes [100, 103) and bucket 1
      // starts at 103.
      start[0] = first;
      for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
      std::vector<uint64_t> next(start.begin(), start.end() - 1);
      // next[b] is the first place of bucket b not yet settled. A slot that belongs to bucket k is
      // swapped straight into next[k], which settles one slot per swap, so there are at most n
      // swaps. The keys are swapped along with the slots because the next check reads the key, not
      // the term.
      for (size_t b = 0; b < next.size(); ++b) {
        while (next[b] < start[b + 1]) {
          const uint16_t k = keys_[next[b]];
          if (k == b) {
            ++next[b];
            continue;
          }
          std::swap(at(next[b]), at(next[k]));
          std::swap(keys_[next[b]], keys_[next[k]]);
          ++next[k];
        }
      }
      if (!sort_equal_terms(start[0], start[1])) return false;
      for (size_t b = 1; b + 1 < start.size(); ++b) {
        // The nested call overwrites keys_ for its own range, which is fine because this pass has
        // finished with them.
        if (!sort(start[b], start[b + 1], depth + 1)) return false;
      }
      return true;
    }
  }

 private:
  static constexpr uint64_t kSmallRange = 32;
  // Past this many passes, terms that long and alike are compared whole.
  static constexpr size_t kMostPasses = 64;

  std::string_view term(const Slot& s) const { return slot_term(terms_, s); }
  Slot& at(uint64_t i) { return slots_[i]; }
  SlotChunks::Iterator iter(uint64_t i) { return slots_.at(i); }

  // Leaves out document_length, so two slots with the same term, document and position count as
  // duplicates even if their lengths differ.
  static int compare_places(const Slot& a, const Slot& b) {
    if (a.document != b.document) return a.document < b.document ? -1 : 1;
    return a.position < b.position ? -1 : a.position > b.position ? 1 : 0;
  }

  bool sort_equal_terms(uint64_t first, uint64_t last) {
    if (last - first < 2) return true;
    std::sort(iter(first), iter(last),
              [](const Slot& a, const Slot& b) { return compare_places(a, b) < 0; });
    // Sorting has put equal places side by side, so comparing neighbours finds any duplicate.
    for (uint64_t i = first + 1; i < last; ++i) {
      if (compare_places(at(i - 1), at(i)) == 0) return false;
    }
    return true;
  }

  bool sort_by_comparing(uint64_t first, uint64_t last) {
    const auto compare = [&](const Slot& a, const Slot& b) {
      // compare_term_bytes has to order terms as the buckets do, by unsigned byte with the shorter
      // term first, or ranges sorted in the two ways would not fit together.
      if (const int c = compare_term_bytes(term(a), term(b)); c != 0) return c;
      return compare_places(a, b);
    };
    std::sort(iter(first), iter(last),
              [&](const Slot& a, const Slot& b) { return compare(a, b) < 0; });
    for (uint64_t i = first + 1; i < last; ++i) {
      if (compare(at(i - 1), at(i)) == 0) return false;
    }
    return true;
  }

  SlotChunks& slots_;
  const TermChunks& terms_;
  std::vector<uint16_t> keys_;
};

}  // namespace

// ---- OccurrenceBuffer ----

uint64_t OccurrenceBuffer::allocated_bytes() const {
  // Counts slot chunks and arena blocks at their full size, used or not. The budget is checked
  // against current_bytes_, which is a logical charge and not this figure.
  return slot_chunks_.capacity() * sizeof(Slot) + arena_bytes_;
}

// Copies the term into the arena behind a four-byte length and returns the chunk index and offset
// that its slot will hold.
std::pair<uint32_t, uint32_t> OccurrenceBuffer::store_term(std::string_view term) {
  const uint64_t need = 4 + uint64_t{term.size()};
  char* at;
  std::pair<uint32_t, uint32_t> where;
  // A term of 2,044 bytes needs 2,048 and still goes into a shared chunk; one of 2,045 gets its
  // own block. The current shared chunk is left as it is and goes on taking short terms.
  if (need > kOwnBlockBytes) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(need));
    arena_bytes_ += need;
    at = chunks_.back().get();
    where = {static_cast<uint32_t>(chunks_.size() - 1), 0};
  } else {
    if (need > shared_left_) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(kArenaChunkBytes));
      arena_bytes_ += kArenaChunkBytes;
      // Remembered by index because blocks for long terms may be added after it, so the shared
      // chunk need not be the last one.
      shared_chunk_ = static_cast<uint32_t>(chunks_.size() - 1);
      shared_left_ = kArenaChunkBytes;
    }
    // Chunks fill from the front: with 200,000 of 262,144 bytes left, the next term starts at
    // 62,144.
    const uint64_t offset = kArenaChunkBytes - shared_left_;
    at = chunks_[shared_chunk_].get() + offset;
    where = {shared_chunk_, static_cast<uint32_t>(offset)};
    shared_left_ -= need;
  }
  const auto length = static_cast<uint32_t>(term.size());
  std::memcpy(at, &length, 4);
  if (!term.empty()) std::memcpy(at + 4, term.data(), term.size());
  return where;
}

// Copies one occurrence into the buffer and spills the buffer first if the charge would pass the
// budget. The charge is kTextOccurrenceRecordBytes for each slot of capacity plus the bytes of the
// terms.
StorageResult<void> OccurrenceBuffer::push_occurrence(std::string_view term, uint32_t document,
                                                      uint64_t position, uint32_t document_length,
                                                      TextV3BuildStats& stats) {
  if (position > UINT32_MAX) return std::unexpected(fault("text v3 token position exceeds u32"));
  const auto overflow = [] {
    return std::unexpected(fault("text occurrence buffer accounting overflows"));
  };
  uint64_t need;
  if (__builtin_add_overflow(uint64_t{term.size()}, kTextOccurrenceRecordBytes, &need)) {
    return overflow();
  }
  // An occurrence that is over the budget on its own would not fit an empty buffer either, so it
  // fails here without a spill.
  if (need > budget_) {
    return std::unexpected(
        StorageError::precondition(fill("one text occurrence requires {} logical bytes, exceeding "
                                        "TAVRIN_INDEX_BUILD_MEMORY_BYTES={}",
                                        {dec(need), dec(budget_)})));
  }
  // A run cannot hold such a term; the slot could not address it either.
  if (term.size() > UINT32_MAX) {
    return std::unexpected(fault(OccurrenceRunCodec::kMessages.term_exceeds_u32));
  }
  const bool full = size_ == capacity_;
  uint64_t projected;
  // Works out the charge as if the occurrence were already stored. With 9 slots in use, 100 term
  // bytes and a charge of 40, a 5-byte term projects 10 * 40 + 105 = 505.
  if (__builtin_mul_overflow(capacity_ + (full ? 1 : 0), kTextOccurrenceRecordBytes, &projected) ||
      __builtin_add_overflow(projected, term_bytes_, &projected) ||
      __builtin_add_overflow(projected, uint64_t{term.size()}, &projected)) {
    return overflow();
  }
  // Has to come before store_term, because the spill takes the arena and the slot chunks away. It
  // also zeroes the counters, so the lines below read them again and do not rely on full.
  if (projected > budget_) TRY(spill_occurrence_run(stats));
  if (size_ == capacity_) ++capacity_;
  if (size_ == slot_chunks_.capacity()) slot_chunks_.add_chunk();
  term_bytes_ += term.size();
  const auto [chunk, offset] = store_term(term);
  slot_chunks_[size_] =
      Slot{chunk, offset, document, static_cast<uint32_t>(position), document_length};
  ++size_;
  if (__builtin_mul_overflow(capacity_, kTextOccurrenceRecordBytes, &current_bytes_) ||
      __builtin_add_overflow(current_bytes_, term_bytes_, &current_bytes_)) {
    return overflow();
  }
  // Right after a spill the charge equals need, which has already passed the budget check.
  if (current_bytes_ > budget_) {
    return std::unexpected(fault(
        fill("text occurrence buffer capacity of {} logical bytes exceeds its configured logical "
             "memory budget {}",
             {dec(current_bytes_), dec(budget_)})));
  }
  stats.peak_buffer_bytes = std::max(stats.peak_buffer_bytes, current_bytes_);
  return {};
}

// Sorts the buffer, writes it as one run and files that run in levels_. An empty buffer writes
// nothing, so write_segment can call this without checking for leftovers.
StorageResult<void> OccurrenceBuffer::spill_occurrence_run(TextV3BuildStats& stats) {
  if (size_ == 0) return {};
  // Everything leaves the buffer now, whatever the outcome.
  SlotChunks slots;
  slots.chunks.swap(slot_chunks_.chunks);
  TermChunks terms;
  terms.swap(chunks_);
  const auto n = static_cast<std::ptrdiff_t>(size_);
  size_ = 0;
  shared_chunk_ = 0;
  shared_left_ = arena_bytes_ = 0;
  capacity_ = term_bytes_ = current_bytes_ = 0;

  {
    // The sorter has a block of its own so that its keys, two bytes per slot, are freed before the
    // run is written.
    SlotSorter sorter(slots, terms, static_cast<uint64_t>(n));
    if (!sorter.sort(0, static_cast<uint64_t>(n), 0)) {
      return std::unexpected(
          fault("text tokenizer emitted a duplicate term/doc/position occurrence"));
    }
  }
  const SlotChunks::Iterator begin = slots.at(0), end = slots.at(static_cast<uint64_t>(n));

  TRY_ASSIGN(auto writer, RunWriter<SlotRunCodec>::start(dir_));
  for (auto it = begin; it < end; ++it) TRY(writer.append(SlotRecord{slot_term(terms, *it), &*it}));
  // Slots and terms are released as soon as the last record is appended, so their memory is not
  // held during the merges below.
  SlotChunks().chunks.swap(slots.chunks);
  TermChunks().swap(terms);
  TRY_ASSIGN(SpoolRun run, std::move(writer).finish());
  ++stats.runs_spilled;
  TRY(add_spooled(stats.bytes_spooled, run.length));

  // The levels work like a binary counter in which an occupied level is a carry. After three
  // spills, levels 0 and 1 hold runs of one and two spills; the fourth merges with both and lands
  // in level 2 as a run of four. Runs of similar size thus meet, and a record is rewritten about
  // log2 of the spill count times.
  size_t level = 0;
  for (; level < levels_.size() && levels_[level]; ++level) {
    SpoolRun lower = std::move(*levels_[level]);
    // A moved-from optional still has a value, so only the reset marks the level as free.
    levels_[level].reset();
    TRY_ASSIGN(run, merge_occurrence_runs(std::move(lower), std::move(run), dir_, budget_));
    ++stats.run_merges;
    // A merge writes its records again, so bytes_spooled counts a record once for each run it has
    // been in.
    TRY(add_spooled(stats.bytes_spooled, run.length));
  }
  if (level == levels_.size()) levels_.emplace_back();
  levels_[level] = std::move(run);
  return {};
}

// Merges what is left from the lowest level up, so the small runs are combined before they meet
// the large ones: runs of 1, 2 and 4 spills give 3 and then 7. The result is empty when nothing
// was spilled.
StorageResult<std::optional<SpoolRun>> OccurrenceBuffer::merge_levels(TextV3BuildStats& stats) {
  std::optional<SpoolRun> accumulator;
  for (auto& slot : levels_) {
    if (!slot) continue;
    SpoolRun run = std::move(*slot);
    slot.reset();
    if (!accumulator) {
      accumulator = std::move(run);
      continue;
    }
    TRY_ASSIGN(SpoolRun merged,
               merge_occurrence_runs(std::move(*accumulator), std::move(run), dir_, budget_));
    ++stats.run_merges;
    TRY(add_spooled(stats.bytes_spooled, merged.length));
    accumulator = std::move(merged);
  }
  levels_.clear();
  return accumulator;
}

// Lists the lowest level first: after three spills it gives true, true, and after four false,
// false, true.
std::vector<bool> OccurrenceBuffer::occupied_levels() const {
  std::vector<bool> out;
  for (const auto& slot : levels_) out.push_back(slot.has_value());
  return out;
}

// ---- TextV3ExternalBuilder: push ----

StorageResult<TextV3ExternalBuilder> TextV3ExternalBuilder::create(TextV3BuilderConfig config) {
  if (config.memory_budget == 0) {
    return std::unexpected(
        StorageError::precondition("text external build memory budget must be greater than zero"));
  }
  TRY_ASSIGN(ScratchFile output, create_spool_file(config.spool_directory));
  // The magic is written at once so that each document entry can be appended as its node is
  // pushed.
  TRY(output.append(
      ByteView(reinterpret_cast<const uint8_t*>(text_v3::kMagic.data()), text_v3::kMagic.size())));
  return TextV3ExternalBuilder(std::move(config), std::move(output));
}

// The name counts only for a node that has no label ids at all. A node whose ids do not include
// the configured one is no member, even if its fallback label matches.
bool TextV3ExternalBuilder::is_member(std::span<const uint32_t> label_ids,
                                      std::string_view fallback_label) const {
  if (config_.label_id &&
      std::find(label_ids.begin(), label_ids.end(), *config_.label_id) != label_ids.end()) {
    return true;
  }
  return label_ids.empty() && fallback_label == config_.label_name;
}

// Nodes that lack the label or have no string among the configured properties are passed over with
// success and take no document ordinal. An empty string still counts as a text, so such a node
// becomes a document.
StorageResult<void> TextV3ExternalBuilder::push_node(const NodeId& id,
                                                     std::span<const uint32_t> label_ids,
                                                     const ValueMap& properties,
                                                     std::string_view fallback_label) {
  if (!is_member(label_ids, fallback_label)) return {};
  std::vector<const std::string*> texts;
  // Texts are collected in the order of the configuration, not of the node, and this order decides
  // the token positions.
  for (const auto& name : config_.properties) {
    auto it = properties.find(name);
    if (it != properties.end() && it->second.kind() == ValueKind::Str) {
      texts.push_back(&it->second.as_str());
    }
  }
  if (texts.empty()) return {};
  if (poisoned_) {
    return std::unexpected(
        StorageError::precondition("text external builder is poisoned by an earlier push failure"));
  }
  auto done = add_document(id, texts);
  // The document entry or some of its occurrences may already be stored, and nothing here takes
  // them back, so the build cannot go on.
  if (!done) poisoned_ = true;
  return done;
}

StorageResult<void> TextV3ExternalBuilder::add_document(
    const NodeId& id, const std::vector<const std::string*>& texts) {
  // Strict order also keeps a node from being added twice.
  if (last_ && !(id > *last_)) {
    return std::unexpected(
        StorageError::precondition("text external builder requires strictly ascending NodeIds"));
  }
  if (document_count_ == UINT32_MAX) {
    return std::unexpected(fault("text v3 document count exceeds u32"));
  }
  // A first pass counts the tokens, because the table entry and every occurrence carry the
  // document's length before the last token has been seen.
  const uint64_t n = count_document_tokens(texts);
  if (n > UINT32_MAX) return std::unexpected(fault("text v3 document token count exceeds u32"));
  if (total_tokens_ > kU64Max - n) {
    return std::unexpected(fault("text v3 total token count overflows u64"));
  }
  const auto entry = text_v3::DocumentTableEntry{id, static_cast<uint32_t>(n)}.encode();
  TRY(output_.append(ByteView(entry.data(), entry.size())));

  uint64_t pushed = 0;
  std::optional<StorageError> failure;
  for_each_document_token(texts, [&](std::string_view token) {
    // The callback has no way to stop the walk, so after the first failure the remaining tokens
    // are merely passed over.
    if (failure) return;
    // pushed is the token's position and runs on across the texts: if the first text yields 3
    // tokens, the second starts at position 3. document_count_ is this document's ordinal, as it
    // is raised only after the last token.
    auto r =
        buffer_.push_occurrence(token, document_count_, pushed, static_cast<uint32_t>(n), stats_);
    if (!r) failure = std::move(r.error());
    ++pushed;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // The length already written to the entry and the occurrences came from the counting pass, so
  // the two passes must agree.
  if (pushed != n) {
    return std::unexpected(fault("streaming text tokenizer produced inconsistent token counts"));
  }
  ++document_count_;
  total_tokens_ += n;
  // Ids ascend, so the first one is the smallest and each new one the largest so far.
  if (!smallest_) smallest_ = id;
  largest_ = id;
  last_ = id;
  return {};
}

// ---- TextV3ExternalBuilder: finish ----

namespace {

// Writes serialised fields onto the end of the output, counting them and
// adding them to a CRC-32. Holds up to 16 KiB before passing them on.
class FooterWriter {
 public:
  explicit FooterWriter(ScratchFile& out) : out_(out) {}
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void count(uint64_t v) { put(v); }
  void node_id(const NodeId& id) { bytes(ByteView(id.bytes().data(), 16)); }
  void bytes(ByteView b) { buffer_.insert(buffer_.end(), b.begin(), b.end()); }

  // The field functions only fill the buffer, and bytes reach the file here. written and crc cover
  // flushed bytes alone, so a final flush(true) must come before they are read.
  StorageResult<void> flush(bool always = false) {
    if (buffer_.empty() || (!always && buffer_.size() < 16 * 1024)) return {};
    const ByteView b(buffer_.data(), buffer_.size());
    TRY(out_.append(b));
    crc_.update(b);
    written_ += b.size();
    buffer_.clear();
    return {};
  }
  uint64_t written() const { return written_; }
  uint32_t crc() const { return crc_.value(); }

 private:
  template <class T>
  void put(T v) {
    uint8_t b[sizeof(T)];
    store_le<T>(b, v);
    bytes(ByteView(b, sizeof(T)));
  }
  ScratchFile& out_;
  std::vector<uint8_t> buffer_;
  Crc32 crc_;
  uint64_t written_ = 0;
};

// Writes the fixed fields, the number of sparse entries and then the payload of each entry as read
// from its spool, where a u32 length and a u32 CRC precede it. It reads from the spool's current
// position, so the caller must rewind it first.
StorageResult<void> write_footer_fields(FooterWriter& w, const text_v3::Footer& fixed,
                                        SparseDirectory& sparse) {
  fixed.encode_fixed(w);
  w.count(sparse.entries);
  std::vector<uint8_t> record;
  for (uint64_t i = 0; i < sparse.entries; ++i) {
    uint8_t head[8];
    TRY(sparse.file.read_exact(head, 8));
    const uint32_t len = load_le<uint32_t>(head);
    // Tested before the resize, so a damaged length does not decide how much memory is requested.
    if (len > kMaxSpoolRecordBytes || len > sparse.length) {
      return std::unexpected(fault("text sparse directory record length is invalid"));
    }
    record.resize(len);
    TRY(sparse.file.read_exact(record.data(), record.size()));
    const ByteView bytes(record.data(), record.size());
    if (crc32(bytes) != load_le<uint32_t>(head + 4)) {
      return std::unexpected(fault("text sparse directory checksum mismatch"));
    }
    // The decoded reference is not used further; decoding shows that the record is one reference
    // with nothing after it, and then the original bytes are copied.
    WireReader r(bytes);
    auto ref = text_v3::DictionaryBlockRef::decode(r);
    if (ref) {
      auto all = r.finish();
      if (!all) ref = std::unexpected(all.error());
    }
    if (!ref) return std::unexpected(fault(ref.error()));
    w.bytes(bytes);
    TRY(w.flush());
  }
  // Asks for one byte more to make sure the spool ends with the last entry counted.
  uint8_t extra;
  TRY_ASSIGN(const size_t more, sparse.file.read_some(&extra, 1));
  if (more != 0) return std::unexpected(fault("text sparse directory has trailing bytes"));
  return w.flush(true);
}

}  // namespace

StorageResult<std::optional<TextV3Artifact>> TextV3ExternalBuilder::finish() && {
  if (poisoned_) {
    return std::unexpected(
        StorageError::precondition("cannot finish a poisoned text external builder"));
  }
  // Nodes that were passed over do not raise this count, so a build that saw only those yields no
  // artifact.
  if (document_count_ == 0) return std::nullopt;
  TRY_ASSIGN(TextV3Artifact artifact, write_segment());
  return artifact;
}

StorageResult<TextV3Artifact> TextV3ExternalBuilder::write_segment() {
  // What is still buffered becomes a last run, so that merge_levels covers every occurrence.
  TRY(buffer_.spill_occurrence_run(stats_));
  TRY_ASSIGN(std::optional<SpoolRun> run, buffer_.merge_levels(stats_));
  // The posting blocks begin where the document table ends, so the file must hold exactly the
  // magic and one entry per document here.
  const uint64_t table_end =
      text_v3::kMagicBytes + text_v3::kDocumentEntryBytes * uint64_t{document_count_};
  if (output_.length() != table_end) {
    return std::unexpected(fault("text external builder document table position drifted"));
  }
  const auto& dir = config_.spool_directory;
  TRY_ASSIGN(SparseDirectory sparse, SparseDirectory::create(dir));
  TRY_ASSIGN(OutputAssembler assembler, OutputAssembler::create(output_, dir));
  // There is no run when the documents held no tokens; the segment then still gets its document
  // table, footer and tail.
  if (run) {
    TRY_ASSIGN(auto reader, OccurrenceRunReader::open(std::move(*run), config_.memory_budget));
    for (;;) {
      TRY_ASSIGN(auto record, reader.next());
      if (!record) break;
      TRY(assembler.consume_final_run(*record));
    }
    TRY(assembler.finish_term());
  }
  TRY(finish_assembler(assembler, output_, sparse));
  TRY(add_spooled(stats_.bytes_spooled, assembler.term_spool_length()));
  TRY(add_spooled(stats_.bytes_spooled, sparse.length));

  // Taken after finish_assembler, so anything that call appends to the output lies before the
  // footer.
  const uint64_t footer_start = output_.length();
  TRY_ASSIGN(const uint64_t sparse_size, sparse.file.file_size());
  if (sparse_size != sparse.length) {
    return std::unexpected(fault("text sparse directory spool length is inconsistent"));
  }
  // write_footer_fields reads the spool in sequence, so it has to start from the front.
  TRY(sparse.file.rewind());

  text_v3::Footer fixed;
  fixed.doc_count = document_count_;
  fixed.total_len = total_tokens_;
  fixed.doc_table_len = text_v3::kDocumentEntryBytes * uint64_t{document_count_};
  fixed.term_count = assembler.term_count();
  // Both ids are set by now: finish returns early without documents, and add_document sets them
  // for each one it counts.
  fixed.min_node_id = *smallest_;
  fixed.max_node_id = *largest_;
  FooterWriter w(output_);
  // Whatever its kind, a failure here is passed on as an invariant error that keeps only the text
  // of the first.
  if (auto written = write_footer_fields(w, fixed, sparse); !written) {
    const StorageError& e = written.error();
    const bool has_text = e.kind() == StorageErrorKind::Invariant ||
                          e.kind() == StorageErrorKind::Precondition ||
                          e.kind() == StorageErrorKind::Io;
    return std::unexpected(
        fault(fill("text v3 footer encode failed: {}", {has_text ? e.message() : e.to_string()})));
  }
  const uint64_t footer_len = w.written();
  if (footer_len == 0 || footer_len > text_v3::kMaxFooterBytes) {
    return std::unexpected(
        fault(fill("text v3 footer length {} exceeds the format limit", {dec(footer_len)})));
  }
  if (output_.length() != footer_start + footer_len) {
    return std::unexpected(fault("text external builder footer position drifted"));
  }
  // The tail holds the footer's length and CRC, which are known only after the footer has been
  // flushed in full, so it is written last.
  const auto tail = text_v3::Tail{footer_len, w.crc()}.encode();
  TRY(output_.append(ByteView(tail.data(), tail.size())));
  TRY(output_.sync());
  const uint64_t length = output_.length();
  // Compares the size of the file itself with the length counted by the appends, once the data has
  // been synced.
  TRY_ASSIGN(const uint64_t size, output_.file_size());
  if (size != length) {
    return std::unexpected(fault("text external artifact length changed before handoff"));
  }
  // The artifact is handed over with its file positioned at the start.
  TRY(output_.rewind());
  return TextV3Artifact{std::move(output_),     length,        *smallest_,      *largest_,
                        assembler.term_count(), total_tokens_, document_count_, stats_};
}

}  // namespace tavrin
