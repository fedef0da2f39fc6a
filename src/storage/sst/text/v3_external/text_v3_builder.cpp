#include "storage/sst/text/v3_external/text_v3_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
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
      for (size_t i = 0; i < segment.size(); i += utf8_char_length(segment, i)) ++chars;
      n += chars > 1 ? chars - 1 : 1;
    });
  }
  return n;
}

// The run order of the buffered records, as indices. Records arrive in
// document order and, within a document, in position order, so within one
// term the arrival order is the run order: only terms need comparing. The
// first eight bytes of each term, big-endian, decide most comparisons.
std::vector<uint64_t> run_order(const std::vector<OccurrenceRecord>& records) {
  struct Key {
    uint64_t prefix;
    uint64_t index;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& t = records[i].term;
    uint64_t prefix = 0;
    std::memcpy(&prefix, t.data(), std::min<size_t>(8, t.size()));
    keys[i] = {__builtin_bswap64(prefix), i};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const std::string& a = records[x.index].term;
    const std::string& b = records[y.index].term;
    // Equal prefixes of terms of at most 8 bytes: one is a prefix of the
    // other, so the shorter sorts first.
    const int c = a.size() <= 8 && b.size() <= 8 ? (a.size() < b.size()   ? -1
                                                    : a.size() > b.size() ? 1
                                                                          : 0)
                                                 : a.compare(b);
    return c != 0 ? c < 0 : x.index < y.index;
  });
  std::vector<uint64_t> order(records.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

}  // namespace

// ---- OccurrenceBuffer ----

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
  if (need > budget_) {
    return std::unexpected(
        StorageError::precondition(fill("one text occurrence requires {} logical bytes, exceeding "
                                        "TAVRIN_INDEX_BUILD_MEMORY_BYTES={}",
                                        {dec(need), dec(budget_)})));
  }
  const bool full = records_.size() == capacity_;
  uint64_t projected;
  if (__builtin_mul_overflow(capacity_ + (full ? 1 : 0), kTextOccurrenceRecordBytes, &projected) ||
      __builtin_add_overflow(projected, term_bytes_, &projected) ||
      __builtin_add_overflow(projected, uint64_t{term.size()}, &projected)) {
    return overflow();
  }
  if (projected > budget_) TRY(spill_occurrence_run(stats));
  if (records_.size() == capacity_) ++capacity_;
  if (records_.size() == records_.capacity()) {
    // Geometric growth, but never beyond the records the budget can hold.
    const uint64_t most = budget_ / kTextOccurrenceRecordBytes;
    records_.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(16, 2 * uint64_t{records_.capacity()}), most)));
  }
  term_bytes_ += term.size();
  records_.push_back(OccurrenceRecord{std::string(term), document, static_cast<uint32_t>(position),
                                      document_length});
  if (__builtin_mul_overflow(capacity_, kTextOccurrenceRecordBytes, &current_bytes_) ||
      __builtin_add_overflow(current_bytes_, term_bytes_, &current_bytes_)) {
    return overflow();
  }
  if (current_bytes_ > budget_) {
    return std::unexpected(fault(
        fill("text occurrence buffer capacity of {} logical bytes exceeds its configured logical "
             "memory budget {}",
             {dec(current_bytes_), dec(budget_)})));
  }
  stats.peak_buffer_bytes = std::max(stats.peak_buffer_bytes, current_bytes_);
  return {};
}

StorageResult<void> OccurrenceBuffer::spill_occurrence_run(TextV3BuildStats& stats) {
  if (records_.empty()) return {};
  const std::vector<uint64_t> order = run_order(records_);
  for (size_t i = 1; i < order.size(); ++i) {
    const auto& a = records_[order[i - 1]];
    const auto& b = records_[order[i]];
    if (a.term == b.term && a.document == b.document && a.position == b.position) {
      return std::unexpected(
          fault("text tokenizer emitted a duplicate term/doc/position occurrence"));
    }
  }
  std::vector<OccurrenceRecord> records;
  records.swap(records_);
  capacity_ = term_bytes_ = current_bytes_ = 0;

  TRY_ASSIGN(auto writer, OccurrenceRunWriter::start(dir_));
  for (uint64_t i : order) TRY(writer.append(records[i]));
  std::vector<OccurrenceRecord>().swap(records);
  TRY_ASSIGN(SpoolRun run, std::move(writer).finish());
  ++stats.runs_spilled;
  TRY(add_spooled(stats.bytes_spooled, run.length));

  size_t level = 0;
  for (; level < levels_.size() && levels_[level]; ++level) {
    SpoolRun lower = std::move(*levels_[level]);
    levels_[level].reset();
    TRY_ASSIGN(run, merge_occurrence_runs(std::move(lower), std::move(run), dir_, budget_));
    ++stats.run_merges;
    TRY(add_spooled(stats.bytes_spooled, run.length));
  }
  if (level == levels_.size()) levels_.emplace_back();
  levels_[level] = std::move(run);
  return {};
}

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
  TRY(output.append(
      ByteView(reinterpret_cast<const uint8_t*>(text_v3::kMagic.data()), text_v3::kMagic.size())));
  return TextV3ExternalBuilder(std::move(config), std::move(output));
}

bool TextV3ExternalBuilder::is_member(std::span<const uint32_t> label_ids,
                                      std::string_view fallback_label) const {
  if (config_.label_id &&
      std::find(label_ids.begin(), label_ids.end(), *config_.label_id) != label_ids.end()) {
    return true;
  }
  return label_ids.empty() && fallback_label == config_.label_name;
}

StorageResult<void> TextV3ExternalBuilder::push_node(const NodeId& id,
                                                     std::span<const uint32_t> label_ids,
                                                     const ValueMap& properties,
                                                     std::string_view fallback_label) {
  if (!is_member(label_ids, fallback_label)) return {};
  std::vector<const std::string*> texts;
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
  if (!done) poisoned_ = true;
  return done;
}

StorageResult<void> TextV3ExternalBuilder::add_document(
    const NodeId& id, const std::vector<const std::string*>& texts) {
  if (last_ && !(id > *last_)) {
    return std::unexpected(
        StorageError::precondition("text external builder requires strictly ascending NodeIds"));
  }
  if (document_count_ == UINT32_MAX) {
    return std::unexpected(fault("text v3 document count exceeds u32"));
  }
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
    if (failure) return;
    auto r =
        buffer_.push_occurrence(token, document_count_, pushed, static_cast<uint32_t>(n), stats_);
    if (!r) failure = std::move(r.error());
    ++pushed;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (pushed != n) {
    return std::unexpected(fault("streaming text tokenizer produced inconsistent token counts"));
  }
  ++document_count_;
  total_tokens_ += n;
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

StorageResult<void> write_footer_fields(FooterWriter& w, const text_v3::Footer& fixed,
                                        SparseDirectory& sparse) {
  fixed.encode_fixed(w);
  w.count(sparse.entries);
  std::vector<uint8_t> record;
  for (uint64_t i = 0; i < sparse.entries; ++i) {
    uint8_t head[8];
    TRY(sparse.file.read_exact(head, 8));
    const uint32_t len = load_le<uint32_t>(head);
    if (len > kMaxSpoolRecordBytes || len > sparse.length) {
      return std::unexpected(fault("text sparse directory record length is invalid"));
    }
    record.resize(len);
    TRY(sparse.file.read_exact(record.data(), record.size()));
    const ByteView bytes(record.data(), record.size());
    if (crc32(bytes) != load_le<uint32_t>(head + 4)) {
      return std::unexpected(fault("text sparse directory checksum mismatch"));
    }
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
  if (document_count_ == 0) return std::nullopt;
  TRY_ASSIGN(TextV3Artifact artifact, write_segment());
  return artifact;
}

StorageResult<TextV3Artifact> TextV3ExternalBuilder::write_segment() {
  TRY(buffer_.spill_occurrence_run(stats_));
  TRY_ASSIGN(std::optional<SpoolRun> run, buffer_.merge_levels(stats_));
  const uint64_t table_end =
      text_v3::kMagicBytes + text_v3::kDocumentEntryBytes * uint64_t{document_count_};
  if (output_.length() != table_end) {
    return std::unexpected(fault("text external builder document table position drifted"));
  }
  const auto& dir = config_.spool_directory;
  TRY_ASSIGN(SparseDirectory sparse, SparseDirectory::create(dir));
  TRY_ASSIGN(OutputAssembler assembler, OutputAssembler::create(output_, dir));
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

  const uint64_t footer_start = output_.length();
  TRY_ASSIGN(const uint64_t sparse_size, sparse.file.file_size());
  if (sparse_size != sparse.length) {
    return std::unexpected(fault("text sparse directory spool length is inconsistent"));
  }
  TRY(sparse.file.rewind());

  text_v3::Footer fixed;
  fixed.doc_count = document_count_;
  fixed.total_len = total_tokens_;
  fixed.doc_table_len = text_v3::kDocumentEntryBytes * uint64_t{document_count_};
  fixed.term_count = assembler.term_count();
  fixed.min_node_id = *smallest_;
  fixed.max_node_id = *largest_;
  FooterWriter w(output_);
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
  const auto tail = text_v3::Tail{footer_len, w.crc()}.encode();
  TRY(output_.append(ByteView(tail.data(), tail.size())));
  TRY(output_.sync());
  const uint64_t length = output_.length();
  TRY_ASSIGN(const uint64_t size, output_.file_size());
  if (size != length) {
    return std::unexpected(fault("text external artifact length changed before handoff"));
  }
  TRY(output_.rewind());
  return TextV3Artifact{std::move(output_),     length,        *smallest_,      *largest_,
                        assembler.term_count(), total_tokens_, document_count_, stats_};
}

}  // namespace tavrin
