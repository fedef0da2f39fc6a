/*
 * Turns one sorted run of filter, df and occurrence records into posting blocks, term entries and
 * filter postings. The code is a state machine with at most one filter key, term and posting open
 * at a time, and a change of key in the next record closes the open one. Occurrences gather into a
 * posting, postings into a pending block, and blocks into the list that becomes the term's entry,
 * so closing runs from the innermost level outwards. Blocks go straight to the output file, while
 * entries and filter bytes go to spools whose tracked lengths are compared with the files at the
 * end. The calls must come in the order records, end_of_run, finish, because finish rejects state
 * that is still open.
 */
#include "storage/sst/text/v4_external/postings_assembler.h"

#include <algorithm>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// 512 MiB is 2^29, so an encoding within this limit fits the u32 length that close_term writes in
// front of a term entry.
constexpr uint64_t kMaxEntryEncoding = uint64_t{512} << 20;

// Two kinds of failure are kept apart: fault reports records or state that contradict each other,
// refused mostly reports input that does not fit a configured limit.
StorageError fault(std::string_view m) { return StorageError::invariant(m); }
StorageError refused(std::string_view m) { return StorageError::precondition(std::string(m)); }

}  // namespace

PostingsAssembler::PostingsAssembler(ScratchFile& output, ScratchFile term_spool,
                                     ScratchFile filter_spool,
                                     const TextV4AssemblySettings& settings)
    : output_(&output),
      term_spool_(std::move(term_spool)),
      filter_spool_(std::move(filter_spool)),
      s_(settings),
      region_start_(output.length()) {
  // The domain goes in before any block metadata, so the digest depends on it even when the run
  // holds no term.
  region_digest_.update(ByteView(kTextV4PostingsRegionDomain));
}

StorageResult<void> PostingsAssembler::consume_run(SpoolRun run) {
  TRY_ASSIGN(auto reader, open_text_v4_run(std::move(run), s_.per_record_budget));
  while (true) {
    TRY_ASSIGN(const auto raw, reader.next_raw());
    if (!raw) break;
    TRY_ASSIGN(const TextV4RecordView record, TextV4RunCodec::view(*raw));
    TRY(apply(record));
  }
  return end_of_run();
}

StorageResult<void> PostingsAssembler::apply(const TextV4SortRecord& r) {
  return apply(TextV4RecordView::of(r));
}

StorageResult<void> PostingsAssembler::apply(const TextV4RecordView& r) {
  // Strict order is what lets the rest work with one open key: a key that has changed cannot come
  // back, and an equal record is rejected as a duplicate.
  if (previous_ && compare_text_v4_records(*previous_, r) >= 0) {
    return std::unexpected(fault("final text v4 run is not strictly sorted"));
  }
  previous_ = r;
  // The record's term points into memory this object does not own, so the text is copied and the
  // saved view pointed at the copy. The comparison above has to come first, since this assignment
  // overwrites the text it reads.
  previous_term_.assign(r.term.data(), r.term.size());
  previous_->term = previous_term_;
  if (r.kind == TextV4RecordKind::Filter) return apply_filter(r);

  if (r.term.starts_with(kTextV4FilterPrefix)) {
    return std::unexpected(fault("text v4 term collides with the reserved filter keyspace"));
  }
  // The first record that is not a filter ends the filter part for good: the last filter posting
  // is written here, and a filter record after this point fails in apply_filter.
  if (!filter_keyspace_closed_) {
    TRY(close_filter_posting());
    filter_keyspace_closed_ = true;
  }
  // A new term first writes out the old one. The df state is cleared after that, because
  // close_term still needs the old term's values.
  if (!term_ || *term_ != r.term) {
    TRY(close_term());
    term_ = std::string(r.term);
    df_change_ = 0;
    explicit_df_ = false;
  }
  switch (r.kind) {
    case TextV4RecordKind::DfEvent:
      if (s_.reconciled) {
        return std::unexpected(fault("text v4 reconciled run contains derived df events"));
      }
      // An open posting, a pending one or a written block each show that an occurrence of this
      // term was already seen. Df events have to come before that; their deltas add up, so +1, +1
      // and -1 leave a change of 1.
      if (posting_ || !pending_.empty() || !term_blocks_.empty()) {
        return std::unexpected(fault("text v4 df event appeared after term occurrences"));
      }
      if (__builtin_add_overflow(df_change_, int64_t{r.delta}, &df_change_)) {
        return std::unexpected(fault("text v4 delta_df overflows"));
      }
      return {};
    case TextV4RecordKind::ExplicitDf:
      if (!s_.reconciled) {
        return std::unexpected(fault("text v4 derived run contains explicit reconciled df"));
      }
      // A reconciled term takes one df record, ahead of its occurrences. A second would silently
      // replace the first without the flag.
      if (explicit_df_ || posting_ || !pending_.empty() || !term_blocks_.empty()) {
        return std::unexpected(fault("text v4 reconciled term has duplicate or late explicit df"));
      }
      // The u64 field carries a signed number in two's complement: 2^64 - 2 is read back as -2.
      df_change_ = static_cast<int64_t>(r.value);
      explicit_df_ = true;
      return {};
    case TextV4RecordKind::Occurrence: {
      // Occurrences of one document are adjacent, so a different ordinal means the open posting is
      // complete.
      if (posting_ && posting_->ordinal != r.value) TRY(close_posting());
      if (!posting_) {
        posting_ = Posting{r.value, r.document_length, {}};
      } else if (posting_->document_length != r.document_length) {
        return std::unexpected(fault("text v4 occurrence document metadata is inconsistent"));
      }
      auto& positions = posting_->positions;
      if (!positions.empty() && r.position <= positions.back()) {
        return std::unexpected(fault("text v4 occurrence positions are not increasing"));
      }
      // The left side is 40 + 4 * (n + 1), the cost once this position is added. With a budget of
      // 64, the sixth position gives 64 and passes, the seventh gives 68 and is refused.
      if (44 + 4 * uint64_t{positions.size()} > s_.per_record_budget) {
        return std::unexpected(
            refused(fill("one text v4 posting exceeds the {}-byte block workspace",
                         {dec(s_.per_record_budget)})));
      }
      // Growth by doubling from 4, so the estimate (from the capacity) is
      // the same on every run of the same input.
      if (positions.size() == positions.capacity()) {
        positions.reserve(std::max<size_t>(4, positions.capacity() * 2));
      }
      positions.push_back(r.position);
      return {};
    }
    case TextV4RecordKind::Filter:
      break;
  }
  return {};
}

// ---- filters ----

StorageResult<void> PostingsAssembler::apply_filter(const TextV4RecordView& r) {
  if (filter_keyspace_closed_) {
    return std::unexpected(fault("text v4 filter record appears outside the filter keyspace"));
  }
  // The key is decoded once, at its first record; later ordinals of the same key go straight to
  // the accumulator. The old posting must be closed before its property, value and bytes are
  // overwritten.
  if (!filter_key_ || *filter_key_ != r.term) {
    TRY(close_filter_posting());
    TRY_ASSIGN(auto decoded, decode_text_v4_filter_sort_key(r.term));
    filter_key_ = std::string(r.term);
    filter_property_ = std::move(decoded.first);
    filter_value_ = std::move(decoded.second);
    accumulating_ = true;
    filter_previous_.reset();
    filter_encoding_ = FilterPostingEncoding::Sparse;
    filter_bytes_.clear();
    filter_cardinality_ = 0;
  }
  if (!accumulating_) return std::unexpected(fault("text v4 filter accumulator is absent"));
  return add_filter_ordinal(r.value);
}

StorageResult<void> PostingsAssembler::add_filter_ordinal(uint64_t ordinal) {
  // Both encodings rest on this check: the gaps written below cannot underflow or be zero after
  // the first, and the bit index stays within the document count.
  if (ordinal >= s_.document_count || (filter_previous_ && ordinal <= *filter_previous_)) {
    return std::unexpected(fault("text v4 filter ordinals are not strictly increasing"));
  }
  const uint64_t dense_bytes = filter_bitmap_bytes(s_.document_count);
  const auto set_bit = [&](uint64_t i) -> StorageResult<void> {
    if (i >= s_.document_count) {
      return std::unexpected(fault("text v4 filter ordinal leaves document table"));
    }
    if (i / 8 >= filter_bytes_.size()) {
      return std::unexpected(fault("text v4 filter ordinal leaves bitmap"));
    }
    filter_bytes_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return {};
  };
  if (filter_encoding_ == FilterPostingEncoding::Sparse) {
    // The first ordinal is written whole and the later ones as gaps: 3, 10, 12 become 3, 7, 2.
    write_sparse_varint(filter_bytes_, filter_previous_ ? ordinal - *filter_previous_ : ordinal);
    // The varint just added counts towards the size. If the bytes pass the budget without reaching
    // the bitmap's size, the bitmap is larger than the budget too, so that case ends in the
    // refusal below.
    if (filter_bytes_.size() >= dense_bytes || filter_bytes_.size() > s_.per_record_budget) {
      if (dense_bytes > s_.per_record_budget) {
        return std::unexpected(
            refused(fill("one text v4 filter posting exceeds the {}-byte block workspace",
                         {dec(s_.per_record_budget)})));
      }
      // Re-read the varints written so far (all but this ordinal's) into
      // the bitmap.
      std::vector<uint8_t> sparse;
      sparse.swap(filter_bytes_);
      filter_bytes_.assign(dense_bytes, 0);
      size_t pos = 0;
      uint64_t at = 0;
      // The cardinality does not yet include the current ordinal, so the loop stops just before
      // its varint. For 3, 7, 2 with two ordinals counted, it sets bits 3 and 10 and leaves the 2.
      for (uint64_t k = 0; k < filter_cardinality_; ++k) {
        TRY_ASSIGN(const uint64_t v, read_sparse_varint(sparse, pos, kTextV4VarintMessages));
        if (k > 0 && v == 0) {
          return std::unexpected(fault("text v4 sparse filter ordinals are duplicated"));
        }
        if (k > 0 && __builtin_add_overflow(at, v, &at)) {
          return std::unexpected(fault("text v4 filter ordinal overflows"));
        }
        if (k == 0) at = v;
        TRY(set_bit(at));
      }
      // What is left is exactly this ordinal's varint.
      uint64_t last_gap = 0;
      if (pos < sparse.size()) {
        TRY_ASSIGN(last_gap, read_sparse_varint(sparse, pos, kTextV4VarintMessages));
      }
      // Compares the leftover with the gap that was just written, so a conversion that lost or
      // gained bytes fails instead of yielding a wrong bitmap. The bit itself is then set from the
      // ordinal, not from the gap.
      if (pos != sparse.size() ||
          last_gap != (filter_previous_ ? ordinal - *filter_previous_ : ordinal)) {
        return std::unexpected(fault("text v4 sparse filter accumulator has trailing bytes"));
      }
      filter_encoding_ = FilterPostingEncoding::Dense;
      TRY(set_bit(ordinal));
    }
  } else {
    TRY(set_bit(ordinal));
  }
  if (filter_cardinality_ == kU64Max) {
    return std::unexpected(fault("text v4 filter cardinality overflows"));
  }
  // Count and predecessor move only after the ordinal is stored, because the conversion above
  // needs their old values.
  ++filter_cardinality_;
  filter_previous_ = ordinal;
  return {};
}

StorageResult<void> PostingsAssembler::close_filter_posting() {
  // Having no open key is normal, for a run without filters or a second call, provided that the
  // companion fields are empty as well.
  if (!filter_key_) {
    if (filter_property_ || filter_value_ || accumulating_) {
      return std::unexpected(fault("text v4 filter assembler state is incomplete"));
    }
    return {};
  }
  if (!filter_property_) return std::unexpected(fault("text v4 filter property is absent"));
  if (!filter_value_) return std::unexpected(fault("text v4 filter value is absent"));
  if (filter_cardinality_ == 0 || filter_bytes_.empty()) {
    return std::unexpected(fault("text v4 filter posting is empty"));
  }
  if (filter_bytes_.size() > s_.per_record_budget) {
    return std::unexpected(refused("one text v4 filter posting exceeds its block workspace"));
  }
  if (filter_spool_length_ > kU64Max - filter_bytes_.size()) {
    return std::unexpected(fault("text v4 filter spool length overflows"));
  }
  if (filter_bytes_.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(refused("text v4 filter posting exceeds u32"));
  }
  const ByteView bytes(filter_bytes_.data(), filter_bytes_.size());
  TRY(filter_spool_.append(bytes));
  TextV4FilterSpoolEntry e;
  // The offset is the spool length before this posting; the length is advanced further down, once
  // the entry has taken it.
  e.offset = filter_spool_length_;
  e.length = static_cast<uint32_t>(filter_bytes_.size());
  e.crc32 = crc32(bytes);
  e.cardinality = filter_cardinality_;
  e.encoding = filter_encoding_;
  e.property = std::move(*filter_property_);
  e.value = std::move(*filter_value_);
  filter_spool_length_ += filter_bytes_.size();
  // Each entry is charged a flat 88 bytes plus its property and value. The total is tested after
  // the entry is added, so the entry that crosses the budget fails the build.
  filter_resident_ += 88 + e.property.size() + text_v4_filter_value_bytes(e.value);
  filter_directory_.push_back(std::move(e));
  if (filter_resident_ > s_.resident_budget) {
    return std::unexpected(refused("text v4 filter directory exceeds configured resident budget"));
  }
  // The encoding is left as it is here; apply_filter sets it back to Sparse when the next key
  // opens.
  filter_key_.reset();
  filter_property_.reset();
  filter_value_.reset();
  accumulating_ = false;
  filter_previous_.reset();
  filter_bytes_.clear();
  filter_cardinality_ = 0;
  return {};
}

// ---- postings ----

StorageResult<void> PostingsAssembler::close_posting() {
  if (!posting_) return {};
  if (posting_->positions.empty()) {
    return std::unexpected(fault("text v4 posting has no positions"));
  }
  // Charges the capacity, not the count: five positions grown 4 to 8 cost 40 + 32 = 72.
  const uint64_t estimate = 40 + 4 * uint64_t{posting_->positions.capacity()};
  // The block is flushed before the posting is added, so the posting starts the next one. With a
  // budget of 100, two postings of 72 land in separate blocks. The emptiness test lets a posting
  // whose estimate alone passes the budget still form a block by itself.
  if (pending_.size() >= s_.posting_block_cardinality ||
      (!pending_.empty() && pending_estimate_ + estimate > s_.per_record_budget)) {
    TRY(write_pending_block());
  }
  pending_.push_back(std::move(*posting_));
  posting_.reset();
  pending_estimate_ += estimate;
  return {};
}

StorageResult<void> PostingsAssembler::write_pending_block() {
  if (pending_.empty()) return {};
  uint64_t tf_total = 0;
  // The highest frequency and the shortest document are taken over the whole block and may come
  // from different postings. Together they give an upper bound for the BM25 score of its postings,
  // which is what block-max skipping needs.
  uint32_t max_tf = 0;
  uint32_t min_length = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Posting& p = pending_[i];
    const auto& pos = p.positions;
    const bool ordered = i == 0 || pending_[i - 1].ordinal < p.ordinal;
    // Positions must rise strictly and stay below the document length. This also keeps the count
    // within u32, so the narrowing casts below lose nothing.
    const bool positions_ok =
        !pos.empty() && pos.size() <= p.document_length &&
        std::adjacent_find(pos.begin(), pos.end(), std::greater_equal<>()) == pos.end() &&
        pos.back() < p.document_length;
    if (!ordered || !positions_ok) {
      return std::unexpected(fault("text v4 posting block input is inconsistent"));
    }
    if (__builtin_add_overflow(tf_total, uint64_t{pos.size()}, &tf_total)) {
      return std::unexpected(fault("text v4 posting positions overflow"));
    }
    max_tf = std::max<uint32_t>(max_tf, static_cast<uint32_t>(pos.size()));
    min_length = std::min(min_length, p.document_length);
  }
  uint64_t raw_size = 0;
  // The layout is a 4-byte count, 16 bytes per posting and 4 per position. Two postings with 3 and
  // 1 positions take 4 + 32 + 16 = 52 bytes. The buffer is allocated at exactly this size and
  // filled without further checks, so the formula and the writing loop must change together.
  if (__builtin_mul_overflow(tf_total, 4, &raw_size) ||
      __builtin_add_overflow(raw_size, 4 + 16 * uint64_t{pending_.size()}, &raw_size)) {
    return std::unexpected(fault("text v4 posting block size overflows"));
  }
  if (raw_size > kTextV4MaxRawBlockBytes) {
    return std::unexpected(fault("text v4 posting block exceeds raw limit"));
  }
  if (raw_size > s_.per_record_budget) {
    return std::unexpected(refused("text v4 encoded posting block exceeds its workspace budget"));
  }
  std::vector<uint8_t> raw(raw_size);
  uint8_t* w = raw.data();
  store_le<uint32_t>(w, static_cast<uint32_t>(pending_.size()));
  w += 4;
  for (const Posting& p : pending_) {
    store_le<uint64_t>(w, p.ordinal);
    store_le<uint32_t>(w + 8, p.document_length);
    store_le<uint32_t>(w + 12, static_cast<uint32_t>(p.positions.size()));
    w += 16;
    for (const uint32_t q : p.positions) {
      store_le<uint32_t>(w, q);
      w += 4;
    }
  }
  largest_raw_block_ = std::max(largest_raw_block_, raw_size);
  TRY_ASSIGN(const SearchBlockRef ref,
             write_zstd_block(*output_, ByteView(raw.data(), raw.size()), s_.compression_level,
                              "posting block", kTextV4BlockLimits));
  PostingBlockMeta meta;
  meta.first_ordinal = pending_.front().ordinal;
  meta.last_ordinal = pending_.back().ordinal;
  meta.posting_count = static_cast<uint32_t>(pending_.size());
  meta.max_term_frequency = max_tf;
  meta.min_document_length = min_length;
  meta.block = ref;
  TRY_ASSIGN(const std::string encoded,
             encode_bounded("posting metadata digest", kMaxEntryEncoding, 0, kMaxEntryEncoding,
                            [&](auto& wr) { meta.encode(wr); }));
  // The digest takes the encoded metadata, not the block's bytes, in the order the blocks are
  // written.
  region_digest_.update(ByteView(encoded));
  // Counts 64 bytes per block reference of the current term: a budget of 4096 admits 64 blocks and
  // refuses the 65th.
  term_block_workspace_ += 64;
  if (term_block_workspace_ > s_.per_record_budget) {
    return std::unexpected(refused("one text v4 term has too many posting-block references"));
  }
  term_blocks_.push_back(meta);
  ++posting_blocks_;
  pending_.clear();
  pending_estimate_ = 0;
  return {};
}

StorageResult<void> PostingsAssembler::close_term() {
  if (!term_) return {};
  // The open posting has to move into the pending block before that block is written, or the term
  // would lose its last document.
  TRY(close_posting());
  TRY(write_pending_block());
  uint64_t live_df = 0;
  for (const PostingBlockMeta& b : term_blocks_) {
    if (__builtin_add_overflow(live_df, uint64_t{b.posting_count}, &live_df)) {
      return std::unexpected(fault("text v4 term live df overflows"));
    }
  }
  if (s_.reconciled) {
    if (!explicit_df_) {
      return std::unexpected(refused(
          fill("text v4 reconciled postings for term {} have no authenticated df", {*term_})));
    }
    // The stated change may lie below the live postings by at most the mutation count. With 5 live
    // postings and 3 mutations, 2 to 5 is accepted and 1 or 6 is refused.
    const int64_t high = static_cast<int64_t>(live_df);
    const int64_t low = high - static_cast<int64_t>(s_.mutation_count);
    if (df_change_ < low || df_change_ > high) {
      return std::unexpected(
          refused(fill("text v4 reconciled df {} for term {} leaves feasible [{}, {}] bounds",
                       {dec(df_change_), *term_, dec(low), dec(high)})));
    }
  }
  // A term without live postings is still written if its df changes, so that the change is not
  // lost. One whose deltas cancel out and that has no postings leaves no entry.
  if (live_df != 0 || df_change_ != 0) {
    TextV4TermEntry entry;
    entry.term = std::move(*term_);
    entry.df_delta = df_change_;
    entry.posting_count = live_df;
    entry.blocks = std::move(term_blocks_);
    TRY_ASSIGN(const std::string encoded,
               encode_bounded("text v4 term spool entry", kMaxEntryEncoding, 1, kMaxEntryEncoding,
                              [&](auto& w) { entry.encode(w); }));
    if (encoded.size() > s_.per_record_budget) {
      return std::unexpected(
          refused("one text v4 term directory entry exceeds its workspace budget"));
    }
    // The length and checksum cover the entry alone, while the tracked spool length also counts
    // these 8 bytes.
    uint8_t head[8];
    store_le<uint32_t>(head, static_cast<uint32_t>(encoded.size()));
    store_le<uint32_t>(head + 4, crc32(ByteView(encoded)));
    TRY(term_spool_.append(ByteView(head, 8)));
    TRY(term_spool_.append(ByteView(encoded)));
    if (term_spool_length_ > kU64Max - 8 - encoded.size()) {
      return std::unexpected(fault("text v4 term spool length overflows"));
    }
    term_spool_length_ += 8 + encoded.size();
    if (term_count_ == kU64Max) return std::unexpected(fault("text v4 term count overflows"));
    ++term_count_;
  }
  // The term and block list may have been moved from above; resetting them gives both a defined
  // empty state for the next term.
  term_.reset();
  df_change_ = 0;
  explicit_df_ = false;
  term_blocks_.clear();
  term_block_workspace_ = 0;
  return {};
}

StorageResult<void> PostingsAssembler::end_of_run() {
  // A run that holds filters alone, or nothing, never reaches the closing step in apply, so it
  // happens here.
  if (!filter_keyspace_closed_) {
    TRY(close_filter_posting());
    filter_keyspace_closed_ = true;
  }
  return close_term();
}

StorageResult<TextV4AssemblyResult> PostingsAssembler::finish() && {
  if (filter_key_ || filter_property_ || filter_value_ || accumulating_ || term_ || explicit_df_ ||
      posting_ || !pending_.empty() || !term_blocks_.empty()) {
    return std::unexpected(fault("text v4 assembler retained unfinished state"));
  }
  TRY_ASSIGN(const uint64_t term_size, term_spool_.file_size());
  // Compares the real file size with the sum of the appended lengths, since the directory offsets
  // are only right if the two agree.
  if (term_size != term_spool_length_) {
    return std::unexpected(fault("text v4 term spool length changed"));
  }
  TRY(term_spool_.rewind());
  TRY_ASSIGN(const uint64_t filter_size, filter_spool_.file_size());
  if (filter_size != filter_spool_length_) {
    return std::unexpected(fault("text v4 filter spool length changed"));
  }
  TRY(filter_spool_.rewind());
  // Sorting moves directory entries, not spool bytes; the offset in each entry still finds its
  // posting.
  std::sort(filter_directory_.begin(), filter_directory_.end(),
            [](const TextV4FilterSpoolEntry& a, const TextV4FilterSpoolEntry& b) {
              if (a.property != b.property) return a.property < b.property;
              return a.value < b.value;
            });
  // Counts the values of the current property, starting again at 1 when the property changes.
  // Sorting has put equal pairs side by side, so looking at the previous entry is enough to find
  // duplicates. With a cap of 2, a third value of one property is refused.
  uint64_t run = 0;
  for (size_t i = 0; i < filter_directory_.size(); ++i) {
    const bool same_property =
        i > 0 && filter_directory_[i - 1].property == filter_directory_[i].property;
    if (same_property && filter_directory_[i - 1].value == filter_directory_[i].value) {
      return std::unexpected(
          fault("text v4 filter spool contains duplicate property/value postings"));
    }
    run = same_property ? run + 1 : 1;
    if (run > s_.filter_value_cap) {
      return std::unexpected(
          refused(fill("text v4 filter property {} exceeds explicit distinct-value cap {}",
                       {filter_directory_[i].property, dec(s_.filter_value_cap)})));
    }
  }
  // The directory and both spools are moved out, which is why finish can be called only on an
  // expiring assembler. The region ends at the output's length at this moment.
  return TextV4AssemblyResult{
      .filter_directory = std::move(filter_directory_),
      .filter_directory_resident = filter_resident_,
      .term_count = term_count_,
      .term_spool_length = term_spool_length_,
      .filter_spool_length = filter_spool_length_,
      .region_start = region_start_,
      .region_end = output_->length(),
      .posting_blocks = posting_blocks_,
      .region_digest = region_digest_.nonzero_digest(),
      .largest_raw_block = largest_raw_block_,
      .term_spool = std::move(term_spool_),
      .filter_spool = std::move(filter_spool_),
  };
}

}  // namespace tavrin
