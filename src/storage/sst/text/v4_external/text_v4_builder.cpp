/*
 * Builds one segment file in two phases. Pushes stream version and document records to their own
 * spools and send terms, filter values and df changes to a sort buffer; finish then turns the
 * sorted records into postings, dictionary and filter sections and closes the file with footer and
 * trailer. Counters kept by the pushes serve as ordinals, as expected spool sizes and as footer
 * figures, so their update order matters. Public pushes share one guard that blocks further work
 * after a failure. Memory is tracked as a computed high-water mark, not measured from the
 * allocator.
 */
#include "storage/sst/text/v4_external/text_v4_builder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"
#include "storage/sst/text/run_file.h"
#include "storage/sst/text/v4_external/postings_assembler.h"
#include "storage/sst/text/v4_external/sections.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError fault(std::string_view m) { return StorageError::invariant(m); }
StorageError refused(std::string_view m) { return StorageError::precondition(std::string(m)); }

// Copies all of `from` (rewound first) onto the end of `to`.
StorageResult<uint64_t> copy_spool(ScratchFile& from, ScratchFile& to) {
  TRY(from.rewind());
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t copied = 0;
  while (true) {
    TRY_ASSIGN(const size_t got, from.read_some(buffer.data(), buffer.size()));
    if (got == 0) break;
    TRY(to.append(ByteView(buffer.data(), got)));
    copied += got;
  }
  // Callers compare this count with the size recorded while the spool was written, so a short copy
  // is noticed.
  return copied;
}

// The distinct tokens of a token list, by bytes.
std::vector<std::string_view> distinct_tokens(const std::vector<std::string>& tokens) {
  // The views point into the strings of `tokens`, so that list must outlive the result and stay
  // unchanged. Tokens red, car, red give car, red: a term counts once per document for df, however
  // often it occurs.
  std::vector<std::string_view> out(tokens.begin(), tokens.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

struct TextV4ExternalBuilder::State {
  SearchLsmState generation;
  TextV4SegmentBinding binding;
  TextV4BuildConfig config;
  bool delta = true;
  // Set only for a DeltaRun. Its presence decides which push methods are accepted and where the
  // statistics come from.
  std::optional<ReconciledStatistics> reconciled;
  uint64_t per_record = 0;
  uint64_t resident_budget = 0;

  // Optional because finish moves the writer out and then clears it; the push methods check that
  // it is still there before recording a version.
  std::optional<SearchVersionTableWriter> versions;
  ScratchFile documents;
  // Fed the same bytes, in the same order, as `documents`, so finish can store the table's digest
  // without reading the spool again.
  Xxh3Hasher document_hash;
  TextV4SortBuffer sort;

  // Also the index that df events carry for the push in progress, so it may rise only after all
  // records of that push are added.
  uint64_t mutations = 0;
  // Also the ordinal of the next live document; the first one gets 0.
  uint64_t live = 0;
  uint64_t suppress = 0;
  // Starts at the maximum so that the first recorded lsn replaces it.
  uint64_t min_lsn = kU64Max;
  uint64_t max_lsn = 0;
  // Signed, because a delta can remove more than it adds. Ordinary pushes accumulate both deltas;
  // in a DeltaRun, create sets them and the pushes leave them alone.
  int64_t document_delta = 0;
  int64_t length_delta = 0;
  // Token total of the live winners of a DeltaRun. Ordinary pushes do not update it; finish uses
  // it to bound the given length delta.
  uint64_t final_live_length = 0;
  std::optional<NodeId> last_node;
  std::optional<std::string> last_explicit_term;
  uint64_t high_water = 0;
  bool poisoned = false;

  State(ScratchFile docs, const TextV4BuildConfig& c)
      : documents(std::move(docs)), sort(c.memory_budget, c.spool_directory) {}

  StorageResult<void> account() {
    // The remembered explicit term is charged on top of the sort buffer because it stays in memory
    // between pushes. The test is on the high-water mark, not the current size, so once the budget
    // has been passed every later call fails too.
    const uint64_t resident = sort.resident();
    const uint64_t with_term =
        resident + (last_explicit_term ? uint64_t{last_explicit_term->size()} : 0);
    high_water = std::max({high_water, resident, with_term});
    if (high_water > config.memory_budget) {
      return std::unexpected(fault("text v4 external logical memory exceeded configured budget"));
    }
    return {};
  }

  // `value` is the document ordinal for occurrences and filters, and the mutation index for df
  // events. Accounting runs after each record, so a long document is checked while it is being
  // added and not just at its end.
  StorageResult<void> add(std::string_view term, TextV4RecordKind kind, int8_t delta,
                          uint32_t position, uint32_t length, uint64_t value) {
    TRY(sort.add(term, kind, delta, position, length, value));
    return account();
  }

  StorageResult<void> check_filters(const TextV4Payload& payload) const {
    const auto& names = binding.complete_filter_properties;
    for (const auto& [name, value] : payload.filters) {
      // The binary search relies on create having sorted the names. A filter outside this list
      // fails the push instead of being dropped, since the segment advertises the list as
      // complete.
      if (!std::binary_search(names.begin(), names.end(), name)) {
        return std::unexpected(
            refused("text v4 payload contains an unadvertised native-filter property"));
      }
    }
    return {};
  }

  // The document record, its occurrences and filter records (no df events).
  StorageResult<void> add_live_document(const NodeId& id, uint64_t lsn, uint64_t fingerprint,
                                        const TextV4Payload& payload) {
    // The caller has already written a version record with this same ordinal. `live` must
    // therefore not change until the end of this method, or version and document records would
    // disagree.
    const uint64_t ordinal = live;
    // The cast cannot truncate: both callers refuse payloads with more tokens than a u32 can
    // count.
    const auto length = static_cast<uint32_t>(payload.tokens.size());
    uint8_t record[40];
    TextV4DocumentRecord{id, lsn, fingerprint, length}.encode(record);
    TRY(documents.append(ByteView(record, 40)));
    document_hash.update(ByteView(record, 40));
    // Every occurrence carries its position and the whole document's length. Tokens red, car, red
    // give three records at positions 0, 1 and 2, each with length 3; a document without tokens
    // still has its document record.
    for (uint32_t i = 0; i < length; ++i) {
      TRY(add(payload.tokens[i], TextV4RecordKind::Occurrence, 0, i, length, ordinal));
    }
    for (const auto& [name, value] : payload.filters) {
      // Filters share the sort buffer with terms, so name and value are folded into one key that
      // takes the term's place. Position and length have no use here and stay zero.
      TRY_ASSIGN(const std::string key, text_v4_filter_sort_key(name, value));
      TRY(add(key, TextV4RecordKind::Filter, 0, 0, 0, ordinal));
    }
    if (live == kU64Max) return std::unexpected(fault("text v4 live count overflows"));
    ++live;
    return {};
  }

  StorageResult<void> finish_mutation(uint64_t lsn) {
    if (mutations == kU64Max) return std::unexpected(fault("text v4 mutation count overflows"));
    ++mutations;
    min_lsn = std::min(min_lsn, lsn);
    max_lsn = std::max(max_lsn, lsn);
    return account();
  }

  StorageResult<void> push(const TextV4Mutation& m);
  StorageResult<void> push_reconciled(const ReconciledWinner& w);
  StorageResult<void> push_term_delta(std::string_view term, int64_t df);
  StorageResult<std::optional<FinishedTextV4Segment>> finish();
};

StorageResult<TextV4ExternalBuilder> TextV4ExternalBuilder::create(
    const SearchLsmState& generation, TextV4SegmentBinding binding, TextV4BuildConfig config,
    bool delta, std::optional<ReconciledStatistics> reconciled) {
  TRY(config.validate());
  if (reconciled && !delta) {
    return std::unexpected(
        refused("text v4 reconciled statistics are valid only for DeltaRun output"));
  }
  if (generation.kind != SearchIndexKind::Text || generation.generation_id.is_nil() ||
      generation.index_name.empty() || binding.segment_id.is_nil()) {
    return std::unexpected(fault("text v4 build context disagrees with text generation"));
  }
  if (config.posting_block_cardinality == 0 || config.dictionary_block_cardinality == 0) {
    return std::unexpected(fault("text v4 block cardinalities must be positive"));
  }
  // Ranges must be non-empty and in ascending order, and may touch: [1, 5) then [5, 9) passes,
  // while [1, 5) then [4, 9) fails because 4 lies before the previous end.
  const auto& ranges = binding.event_ranges;
  bool ranges_ok = !ranges.empty();
  for (size_t i = 0; ranges_ok && i < ranges.size(); ++i) {
    ranges_ok = ranges[i].start < ranges[i].end && (i == 0 || ranges[i].start >= ranges[i - 1].end);
  }
  if (!ranges_ok) {
    return std::unexpected(fault("search delta event ranges are empty, invalid, or overlapping"));
  }
  // Sorting serves the binary search in check_filters, and it also puts an empty name first, so
  // looking at the front finds one anywhere in the list.
  auto& names = binding.complete_filter_properties;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty() && names.front().empty()) {
    return std::unexpected(fault("text v4 complete filter property is empty"));
  }
  TRY_ASSIGN(ScratchFile version_spool, create_spool_file(config.spool_directory));
  TRY_ASSIGN(auto versions, SearchVersionTableWriter::create(std::move(version_spool)));
  TRY_ASSIGN(ScratchFile documents, create_spool_file(config.spool_directory));
  // The state's constructor reads the budget and spool directory from `config` to set up the sort
  // buffer, so `config` may be moved only after this.
  auto s = std::make_unique<State>(std::move(documents), config);
  s->generation = generation;
  s->binding = std::move(binding);
  s->config = std::move(config);
  s->delta = delta;
  s->reconciled = reconciled;
  // The floor takes effect for budgets under 32768 bytes: 16384 / 8 is 2048, which becomes 4096
  // per record, while the resident budget below has no floor and stays 2048.
  s->per_record = std::max<uint64_t>(4096, s->config.memory_budget / 8);
  s->resident_budget = s->config.memory_budget / 8;
  s->versions.emplace(std::move(versions));
  if (reconciled) {
    s->document_delta = reconciled->document_delta;
    s->length_delta = reconciled->total_length_delta;
  }
  return TextV4ExternalBuilder(std::move(s));
}

TextV4ExternalBuilder::TextV4ExternalBuilder(std::unique_ptr<State> state) : s_(std::move(state)) {}
TextV4ExternalBuilder::TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder& TextV4ExternalBuilder::operator=(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder::~TextV4ExternalBuilder() = default;

bool TextV4ExternalBuilder::poisoned() const { return s_->poisoned; }
uint64_t TextV4ExternalBuilder::mutation_count() const { return s_->mutations; }
uint64_t TextV4ExternalBuilder::live_count() const { return s_->live; }
uint64_t TextV4ExternalBuilder::per_record_budget() const { return s_->per_record; }
const TextV4SortBuffer& TextV4ExternalBuilder::sort_buffer() const { return s_->sort; }
uint64_t TextV4ExternalBuilder::logical_high_water() const { return s_->high_water; }

namespace {

constexpr std::string_view kPoisoned =
    "text v4 external builder is poisoned by an earlier push failure";

// Runs one push step; any failure poisons the builder.
template <class F>
StorageResult<void> guarded(bool& poisoned, F&& step) {
  // Even a plain input error, such as a NodeId out of order, sets the flag. A step can fail after
  // writing a version record but before its sort records, and nothing rolls the spools back, so
  // continuing would build a segment whose parts disagree.
  if (poisoned) return std::unexpected(refused(kPoisoned));
  auto r = step();
  if (!r) poisoned = true;
  return r;
}

}  // namespace

StorageResult<void> TextV4ExternalBuilder::push(const TextV4Mutation& m) {
  return guarded(s_->poisoned, [&] { return s_->push(m); });
}
StorageResult<void> TextV4ExternalBuilder::push_reconciled(const ReconciledWinner& w) {
  return guarded(s_->poisoned, [&] { return s_->push_reconciled(w); });
}
StorageResult<void> TextV4ExternalBuilder::push_term_delta(std::string_view term, int64_t df) {
  return guarded(s_->poisoned, [&] { return s_->push_term_delta(term, df); });
}

// Checks and tokenizes first, without touching the spools; then writes the version record, the df
// events and the live document; and updates the totals last.
StorageResult<void> TextV4ExternalBuilder::State::push(const TextV4Mutation& m) {
  if (reconciled)
    return std::unexpected(refused("text v4 reconciled DeltaRun requires push_reconciled"));
  if (m.lsn == 0)
    return std::unexpected(refused("text v4 external mutation uses reserved LSN zero"));
  if (last_node && !(*last_node < m.node_id)) {
    return std::unexpected(refused("text v4 external builder requires strictly ascending NodeIds"));
  }
  if (!delta && (m.before || !m.after)) {
    return std::unexpected(
        refused("text v4 base requires no before-image and one live after-image"));
  }
  last_node = m.node_id;
  // Only text counts here, both images together, charged at 64 times its size before tokenizing
  // allocates anything. With a 64 MiB budget the limit is 32 MiB, so the two texts may total 512
  // KiB. A product that overflows is refused as well.
  const uint64_t text_bytes = (m.before ? uint64_t{m.before->text.size()} : 0) +
                              (m.after ? uint64_t{m.after->text.size()} : 0);
  uint64_t workspace;
  if (__builtin_mul_overflow(text_bytes, 64, &workspace) || workspace > config.memory_budget / 2) {
    return std::unexpected(
        refused(fill("one text v4 mutation can require more than the {}-byte per-record workspace",
                     {dec(config.memory_budget / 2)})));
  }
  std::optional<TextV4Payload> before, after;
  if (m.before) {
    TRY_ASSIGN(before, text_v4_payload(*m.before));
    TRY(check_filters(*before));
  }
  if (m.after) {
    TRY_ASSIGN(after, text_v4_payload(*m.after));
    TRY(check_filters(*after));
  }
  // Payloads are compared, not raw texts, so an edit that leaves tokens and filters the same
  // records nothing. Such a push does not raise the mutation count or widen the lsn range.
  if ((!before && !after) || (before && after && *before == *after)) return {};

  if (!versions) return std::unexpected(fault("text v4 version writer is absent"));
  std::optional<uint64_t> fingerprint;
  if (after) {
    if (after->tokens.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(refused("text v4 document length exceeds u32"));
    }
    TRY_ASSIGN(fingerprint, text_v4_payload_fingerprint(*after));
    // Uses `live` before add_live_document raises it, so this record points at the document about
    // to be appended.
    TRY(versions->push_record(m.node_id, m.lsn, *fingerprint, SearchVersionOperation::live(live)));
  } else {
    TRY(versions->push_record(m.node_id, m.lsn, kCanonicalSuppressionFingerprint,
                              SearchVersionOperation::suppress()));
  }
  // Terms present in both images get both events. Tokens red, car replaced by red, bus give -1 for
  // car and red, then +1 for bus and red; the two changes of red add up to zero. All four carry
  // the same mutation index.
  if (before) {
    for (const std::string_view t : distinct_tokens(before->tokens)) {
      TRY(add(t, TextV4RecordKind::DfEvent, -1, 0, 0, mutations));
    }
  }
  if (after) {
    for (const std::string_view t : distinct_tokens(after->tokens)) {
      TRY(add(t, TextV4RecordKind::DfEvent, 1, 0, 0, mutations));
    }
    TRY(add_live_document(m.node_id, m.lsn, *fingerprint, *after));
  } else {
    if (suppress == kU64Max) return std::unexpected(fault("text v4 suppress count overflows"));
    ++suppress;
  }
  // Replacing a 5-token document by a 3-token one changes the counts by 0 and -2; removing it
  // gives -1 and -5; adding a 3-token one gives 1 and 3.
  const int64_t doc_change = (after ? 1 : 0) - (before ? 1 : 0);
  const int64_t len_change = (after ? static_cast<int64_t>(after->tokens.size()) : 0) -
                             (before ? static_cast<int64_t>(before->tokens.size()) : 0);
  if (__builtin_add_overflow(document_delta, doc_change, &document_delta)) {
    return std::unexpected(fault("text v4 signed document count overflows"));
  }
  if (__builtin_add_overflow(length_delta, len_change, &length_delta)) {
    return std::unexpected(fault("text v4 signed total length overflows"));
  }
  return finish_mutation(m.lsn);
}

// Unlike push, this adds no df events and leaves the document and length deltas alone, since a
// winner does not say what it replaced. Those figures arrive through push_term_delta and create.
StorageResult<void> TextV4ExternalBuilder::State::push_reconciled(const ReconciledWinner& w) {
  if (!reconciled) {
    return std::unexpected(
        refused("push_reconciled requires a reconciled text v4 DeltaRun builder"));
  }
  if (w.lsn == 0)
    return std::unexpected(refused("text v4 reconciled version uses reserved LSN zero"));
  if (last_node && !(*last_node < w.node_id)) {
    return std::unexpected(
        refused("text v4 reconciled builder requires strictly ascending NodeIds"));
  }
  last_node = w.node_id;
  std::optional<TextV4Payload> payload;
  if (w.document) {
    uint64_t workspace;
    if (__builtin_mul_overflow(uint64_t{w.document->text.size()}, 64, &workspace) ||
        workspace > config.memory_budget / 2) {
      return std::unexpected(refused(
          fill("one text v4 reconciled payload can require more than the {}-byte per-record "
               "workspace",
               {dec(config.memory_budget / 2)})));
    }
    TRY_ASSIGN(payload, text_v4_payload(*w.document));
    TRY(check_filters(*payload));
  }
  if (!versions) return std::unexpected(fault("text v4 version writer is absent"));
  if (w.operation.kind == SearchVersionOpKind::Suppress) {
    if (w.document) {
      return std::unexpected(refused("text v4 reconciled suppress winner carries a live payload"));
    }
    // A suppression has no payload to hash, so its fingerprint must be the one fixed value that
    // push also writes for removed nodes.
    if (w.payload_fingerprint != kCanonicalSuppressionFingerprint) {
      return std::unexpected(refused("text v4 reconciled suppress fingerprint is not canonical"));
    }
    TRY(versions->push_record(w.node_id, w.lsn, w.payload_fingerprint,
                              SearchVersionOperation::suppress()));
    if (suppress == kU64Max) return std::unexpected(fault("text v4 suppress count overflows"));
    ++suppress;
    return finish_mutation(w.lsn);
  }
  if (!payload) return std::unexpected(refused("text v4 reconciled live winner has no payload"));
  if (w.operation.ordinal == kSvSuppressOrdinal) {
    return std::unexpected(refused("text v4 reconciled live record uses the suppress ordinal"));
  }
  // Recomputing the fingerprint ties the supplied document to the version it is said to belong to;
  // a document from another version with different tokens or filters is refused before anything is
  // written.
  TRY_ASSIGN(const uint64_t fingerprint, text_v4_payload_fingerprint(*payload));
  if (fingerprint != w.payload_fingerprint) {
    return std::unexpected(
        refused("text v4 reconciled live payload fingerprint disagrees with its winner"));
  }
  if (payload->tokens.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(refused("text v4 document length exceeds u32"));
  }
  // The winner's own ordinal is not carried over. Documents are numbered anew in push order,
  // matching their places in this segment's document table.
  TRY(versions->push_record(w.node_id, w.lsn, fingerprint, SearchVersionOperation::live(live)));
  TRY(add_live_document(w.node_id, w.lsn, fingerprint, *payload));
  if (__builtin_add_overflow(final_live_length, uint64_t{payload->tokens.size()},
                             &final_live_length)) {
    return std::unexpected(fault("text v4 final document length overflows"));
  }
  return finish_mutation(w.lsn);
}

StorageResult<void> TextV4ExternalBuilder::State::push_term_delta(std::string_view term,
                                                                  int64_t df) {
  if (!reconciled) {
    return std::unexpected(
        refused("push_term_delta requires a reconciled text v4 DeltaRun builder"));
  }
  if (term.empty() || term.starts_with(kTextV4FilterPrefix)) {
    return std::unexpected(refused("text v4 reconciled term statistic has an invalid term"));
  }
  // Strict order also rules out duplicates, so a term has at most one explicit df: after car, both
  // car and bus are refused.
  if (last_explicit_term && !(*last_explicit_term < term)) {
    return std::unexpected(
        refused("text v4 reconciled term statistics must be strictly increasing"));
  }
  // The signed change travels as its 64-bit pattern in the value field, because the record's delta
  // field is only 8 bits wide. A df of -2 becomes 2^64 - 2, and converting back to int64_t
  // restores it.
  TRY(sort.add(term, TextV4RecordKind::ExplicitDf, 0, 0, 0, static_cast<uint64_t>(df)));
  // Kept as a copy, since the view's bytes belong to the caller, and set before accounting so that
  // its size is included.
  last_explicit_term = std::string(term);
  return account();
}

StorageResult<std::optional<FinishedTextV4Segment>> TextV4ExternalBuilder::finish() && {
  if (s_->poisoned) {
    return std::unexpected(refused("cannot finish a poisoned text v4 external builder"));
  }
  return s_->finish();
}

StorageResult<std::optional<FinishedTextV4Segment>> TextV4ExternalBuilder::State::finish() {
  // Explicit term deltas do not count as mutations, so a builder given only those, or only pushes
  // that changed nothing, ends here without a file.
  if (mutations == 0) return std::optional<FinishedTextV4Segment>();
  const uint64_t budget = config.memory_budget;
  if (reconciled) {
    // A live winner can add at most one document and a suppression can remove at most one. With 3
    // live and 2 suppressed the delta must lie in [-2, 3], so 4 is refused.
    const int64_t low = -static_cast<int64_t>(suppress);
    const int64_t high = static_cast<int64_t>(live);
    if (document_delta < low || document_delta > high) {
      return std::unexpected(refused(
          fill("text v4 reconciled document delta {} leaves feasible [{}, {}] bounds for {} live "
               "and {} suppress winners",
               {dec(document_delta), dec(low), dec(high), dec(live), dec(suppress)})));
    }
    // The run cannot add more tokens than its live documents hold. A negative delta is not bounded
    // here, because the lengths of replaced documents are unknown to the builder.
    if (length_delta > 0 && static_cast<uint64_t>(length_delta) > final_live_length) {
      return std::unexpected(
          refused(fill("text v4 reconciled total-length delta {} exceeds final live length {}",
                       {dec(length_delta), dec(final_live_length)})));
    }
  }
  // 4: every record into one final run.
  TRY_ASSIGN(std::optional<SpoolRun> final_run, sort.finish());
  TRY(account());

  // 5, 6: the version table right after the magic.
  if (!versions) return std::unexpected(fault("text v4 version writer is absent"));
  TRY_ASSIGN(auto finished_versions, std::move(*versions).finish());
  versions.reset();
  auto& [version_spool, table] = finished_versions;
  TRY_ASSIGN(ScratchFile output, create_spool_file(config.spool_directory));
  TRY(output.append(ByteView(kTextV4Magic)));
  TRY_ASSIGN(const uint64_t version_bytes, copy_spool(version_spool, output));
  if (version_bytes != table.byte_len) {
    return std::unexpected(fault("text v4 external version spool length changed"));
  }
  // The table was written to its own spool, so its position in the object is filled in here, after
  // the 8-byte magic. This must happen before `table` goes into the footer's binding.
  table.offset = 8;

  // 7: the document table.
  uint64_t table_len;
  // Each live document appended exactly one 40-byte record, so 3 documents need a 120-byte spool.
  // Another size means that the spool and the `live` counter have drifted apart.
  if (__builtin_mul_overflow(live, kTextV4DocumentRecordBytes, &table_len)) {
    return std::unexpected(fault("text v4 document table length overflows"));
  }
  TRY_ASSIGN(const uint64_t document_spool_size, documents.file_size());
  if (document_spool_size != table_len) {
    return std::unexpected(fault("text v4 external document spool length changed"));
  }
  // Taken before the copy, because appending moves the output's length past the table's start.
  const uint64_t table_offset = output.length();
  TRY_ASSIGN(const uint64_t document_bytes, copy_spool(documents, output));
  if (document_bytes != table_len) {
    return std::unexpected(fault("text v4 external document copy length changed"));
  }
  TextV4Footer footer;
  footer.document_table = {table_offset, table_len, live, document_hash.nonzero_digest()};

  // 8: postings.
  const uint64_t region_start = output.length();
  TRY_ASSIGN(ScratchFile term_spool, create_spool_file(config.spool_directory));
  TRY_ASSIGN(ScratchFile filter_spool, create_spool_file(config.spool_directory));
  TextV4AssemblySettings settings;
  settings.document_count = live;
  settings.mutation_count = mutations;
  settings.reconciled = reconciled.has_value();
  settings.per_record_budget = per_record;
  settings.resident_budget = resident_budget;
  settings.filter_value_cap = config.filter_value_cap;
  settings.posting_block_cardinality = config.posting_block_cardinality;
  settings.compression_level = config.compression_level;
  // Postings go straight to the output, while term and filter entries are set aside in two spools:
  // their sections come after the postings region and are written from those spools further down.
  PostingsAssembler assembler(output, std::move(term_spool), std::move(filter_spool), settings);
  // There may be no run, for example when a DeltaRun holds nothing but suppressions. The assembler
  // is then told directly that its input has ended.
  if (final_run) {
    TRY(assembler.consume_run(std::move(*final_run)));
  } else {
    TRY(assembler.end_of_run());
  }
  TRY_ASSIGN(TextV4AssemblyResult postings, std::move(assembler).finish());
  // The footer stores these offsets, so the assembler's view of the region must match the output's
  // real position at both ends.
  if (output.length() != postings.region_end || postings.region_start != region_start) {
    return std::unexpected(fault("text v4 external postings region position drifted"));
  }
  if (postings.region_end < postings.region_start) {
    return std::unexpected(fault("text v4 postings region underflows"));
  }
  footer.postings_region = {region_start, postings.region_end - region_start,
                            postings.posting_blocks, postings.region_digest};
  // Sums the directories that stay in memory until the footer is written. Each later section adds
  // its own share, so its peak includes what earlier sections left behind.
  uint64_t resident = postings.filter_directory_resident;
  // A computed peak: directory, three times the largest raw block, and one per-record workspace. A
  // 1000-byte directory, a 4096-byte block and an 8192-byte workspace give 1000 + 12288 + 8192 =
  // 21480.
  high_water = std::max(high_water, resident + 3 * postings.largest_raw_block + per_record);

  // 9, 10: dictionary and filters.
  TextV4SectionLimits limits{per_record, resident_budget, config.dictionary_block_cardinality,
                             config.compression_level};
  TRY_ASSIGN(TextV4DictionaryOutput dictionary,
             write_text_v4_dictionary(output, postings.term_spool, postings.term_count,
                                      postings.term_spool_length, limits));
  resident += dictionary.resident;
  high_water = std::max(high_water, resident + 3 * dictionary.largest_block);
  TRY_ASSIGN(TextV4FilterOutput filters,
             write_text_v4_filters(output, postings.filter_spool, postings.filter_spool_length,
                                   postings.filter_directory, binding.complete_filter_properties,
                                   live, limits));
  resident += filters.resident;
  high_water = std::max(high_water, resident + 3 * filters.largest_block);
  footer.dictionary = std::move(dictionary.blocks);
  footer.filters = std::move(filters.properties);
  footer.document_count = document_delta;
  footer.total_length = length_delta;

  // 11, 12: content digest; a base holds absolute, non-negative figures.
  footer.binding.version_table = table;
  TRY_ASSIGN(const uint64_t content, text_v4_content_digest(footer));
  if (!delta) {
    if (document_delta < 0) {
      return std::unexpected(fault("text v4 base document count is negative or exceeds u64"));
    }
    if (length_delta < 0) {
      return std::unexpected(fault("text v4 base total length is negative or exceeds u64"));
    }
  }

  // 13: the binding.
  SearchSegmentRef segment;
  segment.sst_id = binding.segment_id;
  segment.role = delta ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
  segment.format = SearchSegmentFormat::TextV4;
  segment.payload = SearchSegmentPayload::Complete;
  segment.event_ranges = binding.event_ranges;
  segment.min_lsn = min_lsn;
  segment.max_lsn = max_lsn;
  segment.mutation_count = mutations;
  segment.live_payload_count = live;
  segment.suppress_count = suppress;
  segment.content_xxh3 = content;
  segment.complete_filter_properties = binding.complete_filter_properties;
  // Picks the form that matches the role. For a base the cast cannot wrap, as negative figures
  // were refused above.
  const auto stat = [&](int64_t v) -> SearchStatCount {
    if (delta) return SearchStatDelta{v};
    return SearchStatAbsolute{static_cast<uint64_t>(v)};
  };
  segment.stats = TextSegmentStats{stat(document_delta), stat(length_delta), 0};
  TRY_ASSIGN(footer.binding, CommonDeltaFooter::from_builder(generation, segment, table));

  // 14, 15: footer and trailer.
  WireSizer sizer;
  footer.encode(sizer);
  if (sizer.size() > per_record) {
    return std::unexpected(
        refused(fill("text v4 footer requires {} bytes, above the configured footer workspace",
                     {dec(sizer.size())})));
  }
  TRY_ASSIGN(const std::string footer_bytes, encode_text_v4_footer(footer));
  high_water = std::max(high_water, resident + footer_bytes.size());
  const uint64_t footer_offset = output.length();
  TRY(output.append(ByteView(footer_bytes)));
  // Bytes 0 to 7 hold the end marker, 8 to 15 the footer's length and 16 to 19 its checksum. Being
  // last and of fixed size, the trailer allows the footer to be located from the end of the file.
  uint8_t trailer[kTextV4TrailerBytes];
  std::memcpy(trailer, kTextV4EndMarker.data(), 8);
  store_le<uint64_t>(trailer + 8, footer_bytes.size());
  store_le<uint32_t>(trailer + 16, crc32(ByteView(footer_bytes)));
  TRY(output.append(ByteView(trailer, sizeof(trailer))));
  TRY(output.sync());

  // 16, 17, 18.
  uint64_t length;
  if (__builtin_add_overflow(footer_offset, uint64_t{footer_bytes.size()} + kTextV4TrailerBytes,
                             &length)) {
    return std::unexpected(fault("text v4 external object length overflows"));
  }
  TRY_ASSIGN(const uint64_t file_size, output.file_size());
  // Three figures must agree: the sum of the parts, the output's own count of appended bytes, and
  // the size the file reports.
  if (length != output.length() || length != file_size) {
    return std::unexpected(fault("text v4 external artifact length changed"));
  }
  // The section steps above only raise the mark, and the last comparison was the account call
  // after sorting. An overshoot since then shows up here and fails the build although the file is
  // already complete.
  if (high_water > budget) {
    return std::unexpected(fault("text v4 external peak accounting exceeds configured budget"));
  }
  TRY(output.rewind());
  if (footer.dictionary.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fault("text v4 dictionary block count exceeds u32"));
  }
  const auto& runs = sort.run_stats();
  // Read before `footer` is moved into the result; the initializers run in order, so asking the
  // footer for its block count after that would see a moved-from vector.
  const auto dictionary_blocks = static_cast<uint32_t>(footer.dictionary.size());
  FinishedTextV4Segment out{
      .file = std::move(output),
      .length = length,
      .version_table = table,
      .segment = segment,
      .footer = std::move(footer),
      .dictionary_blocks = dictionary_blocks,
      .stats = TextV4BuildStats{budget, sort.peak(), high_water, postings.largest_raw_block,
                                dictionary.largest_block, resident, runs.runs_spilled, runs.merges,
                                runs.bytes_written},
  };
  return std::optional<FinishedTextV4Segment>(std::move(out));
}

}  // namespace tavrin
