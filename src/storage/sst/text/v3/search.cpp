/*
 * Answers a BM25 query over one segment by merging the terms' posting lists in ascending document
 * order. Tokens and prefixes are first resolved through the dictionary into posting block lists;
 * one cursor per term then walks its list, and SegmentSearch::fetch refills drained cursors in
 * batches. A step handles the lowest document any cursor stands on, so scoring and phrase checks
 * see that document's postings together. Hits carry segment ordinals until resolve_node_ids turns
 * them into NodeIds at the end. The planning lease is given back before the posting lease is
 * taken.
 */
#include "storage/sst/text/v3/search.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/text_format.h"
#include "storage/cancel.h"

namespace tavrin::text_v3 {

namespace {

// A fixed allowance that goes into both the planning and the posting reservation, on top of the
// sizes derived from the query.
constexpr uint64_t kWorkspaceBaseBytes = 1048576;
constexpr uint64_t kInterruptCheckDocuments = 1024;
// Reading on over a short gap costs at most 4 unwanted records and saves a separate range.
constexpr uint32_t kSpanMaxGap = 5;
constexpr size_t kSpansPerRequest = 16;

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

StorageError fault(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}

// Saturates at UINT64_MAX, so that an oversized estimate stays oversized instead of wrapping round
// to a small reservation.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// A hit before its NodeId is known. Keeping the ordinal defers the document table read to the hits
// that survive.
struct OrdinalHit {
  double score;
  uint32_t ordinal;
};

// Score descending by the total order, then ordinal ascending.
bool better(const OrdinalHit& a, const OrdinalHit& b) {
  // Comparing integer keys keeps this a strict ordering, which the heap and sort calls below need
  // from their comparator.
  const int64_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.ordinal < b.ordinal;
}

// The read position of one term. It alternates between holding a decoded block and holding none,
// and only fetch moves it to the next block. Once the last block is used up, postings stays null
// and the cursor drops out of the merge.
struct Cursor {
  double idf = 0;
  std::string term;
  std::vector<PostingBlockRef> blocks;
  // The current block's postings (shared with the block cache); null
  // between blocks.
  std::shared_ptr<const std::vector<Posting>> postings;
  // Tells "no block yet" apart from a last_block_doc of 0, which is a valid ordinal.
  bool consumed_block = false;
  uint32_t last_block_doc = 0;  // last ordinal of the consumed block
  // Index of the block that the next fetch reads, so it is already one past the block held in
  // postings.
  size_t next_block = 0;
  size_t current = 0;
  // Running count of postings over all blocks taken so far, compared with df to detect a list that
  // is too long or too short.
  uint64_t decoded = 0;
  uint32_t df = 0;

  bool holds() const { return postings && current < postings->size(); }
  const Posting& posting() const { return (*postings)[current]; }
  // False for a cursor without postings, so callers can test any cursor before they use posting().
  bool at(uint32_t doc) const { return holds() && posting().document == doc; }
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Owns the cursors and refills them. The segment, the counters and the lease are held by reference
// and must outlive it.
class SegmentSearch {
 public:
  // Block decodes are charged to `charge`, the search's posting lease.
  SegmentSearch(const TextV3Segment& segment, TextV3SearchStats& stats,
                const SearchWorkspaceLease& charge)
      : segment_(segment), stats_(stats), charge_(charge) {}

  // Fetches the next block of every cursor of `batch`: the cached ones from
  // the block cache, the others in one request.
  StorageResult<void> fetch(const std::vector<size_t>& batch) {
    using Postings = std::shared_ptr<const std::vector<Posting>>;
    // Works in three passes: plan the ranges and take cached blocks, read and decode the rest,
    // then install the blocks in batch order. Cursors change only in the last pass, so a failed
    // read or decode leaves them as they were.
    std::vector<ByteRange> ranges;
    std::vector<size_t> planned;
    std::vector<Postings> found(batch.size());
    // Maps each requested range back to its batch slot. With batch {4, 7, 9} and the block of
    // cursor 7 cached, missing is {0, 2}, and the second buffer belongs to slot 2, cursor 9.
    std::vector<size_t> missing;
    ranges.reserve(batch.size());
    for (const size_t c : batch) {
      if (c >= cursors_.size()) {
        return std::unexpected(fault("text v3 posting cursor index is outside the query plan"));
      }
      const Cursor& cur = cursors_[c];
      if (cur.next_block >= cur.blocks.size()) {
        return std::unexpected(
            fault("text v3 cursor for {} has no next posting block", {cur.term}));
      }
      const BlockRef& b = cur.blocks[cur.next_block].block;
      uint64_t end;
      // The offset comes from stored data, so the sum is checked; a wrapped end could pass the
      // data_end test below.
      if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
        return std::unexpected(fault("text v3 block range overflows u64"));
      }
      if (end > segment_.data_end) {
        return std::unexpected(fault("text v3 posting block overlaps the footer"));
      }
      planned.push_back(cur.next_block);
      // A cached block passed the block's own checks below against this very
      // reference; the checks across blocks still run.
      if ((found[planned.size() - 1] = segment_.blocks.find<std::vector<Posting>>(
               text_v3_block_id(cur.blocks[cur.next_block].block)))) {
        ++stats_.posting_blocks_cached;
        continue;
      }
      ranges.push_back({b.offset, end});
      missing.push_back(planned.size() - 1);
    }
    if (!ranges.empty()) {
      TRY_ASSIGN(const auto buffers, segment_.source->read_ranges(ranges));
      if (buffers.size() != ranges.size()) {
        return std::unexpected(
            fault("text v3 range source returned the wrong posting block count"));
      }
      for (size_t m = 0; m < missing.size(); ++m) {
        const size_t i = missing[m];
        const PostingBlockRef& ref = cursors_[batch[i]].blocks[planned[i]];
        TRY_ASSIGN(const auto raw, decode_text_v3_block(ByteView(buffers[m].span()), ref.block,
                                                        "posting", charge_));
        TRY_ASSIGN(auto postings,
                   decode_text_v3_posting_block(ByteView(raw), segment_.footer.doc_count));
        // Runs before the block is offered to the cache, since later cache hits skip the per-block
        // checks.
        TRY(check_text_v3_posting_block_meta(postings, ref));
        const uint64_t bytes = text_v3_postings_bytes(postings);
        found[i] = std::make_shared<const std::vector<Posting>>(std::move(postings));
        segment_.blocks.offer(text_v3_block_id(ref.block), found[i], bytes);
        stats_.posting_blocks_decoded = sat_add(stats_.posting_blocks_decoded, 1);
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      Cursor& cur = cursors_[batch[i]];
      const std::vector<Posting>& postings = *found[i];
      // A cursor must have dropped its old block before a refill. This also rejects a cursor
      // listed twice in the batch, because its first turn has already set postings and raised
      // next_block.
      if (cur.next_block != planned[i] || cur.postings) {
        return std::unexpected(
            fault("text v3 cursor for {} received an out-of-order block", {cur.term}));
      }
      // The merge finds the lowest document from the current postings alone, so a block that
      // stepped back would make it visit documents out of order.
      if (cur.consumed_block && cur.last_block_doc >= postings.front().document) {
        return std::unexpected(
            fault("text v3 term {} postings are not strictly sorted across blocks", {cur.term}));
      }
      // With df 300 and blocks of 200 and 100 postings, decoded goes 200, 300 and passes. A second
      // block of 120 fails at 320, and one of 90 fails as the last block at 290.
      cur.decoded += postings.size();
      if (cur.decoded > cur.df) {
        return std::unexpected(fault("text v3 term {} declares df {}, decoded at least {}",
                                     {cur.term, dec(cur.df), dec(cur.decoded)}));
      }
      if (planned[i] + 1 == cur.blocks.size() && cur.decoded < cur.df) {
        return std::unexpected(fault("text v3 term {} declares df {}, decoded {}",
                                     {cur.term, dec(cur.df), dec(cur.decoded)}));
      }
      cur.last_block_doc = postings.back().document;
      cur.consumed_block = true;
      cur.postings = std::move(found[i]);
      cur.current = 0;
      ++cur.next_block;
    }
    // Counts all cursors, not just the batch, as the others still hold their blocks. Between
    // fetches these numbers can only fall, so sampling here catches the peaks.
    uint64_t holding = 0, buffered = 0;
    for (const Cursor& cur : cursors_) {
      if (cur.holds()) ++holding;
      if (cur.postings) buffered += cur.postings->size();
    }
    stats_.peak_cursors_holding = std::max(stats_.peak_cursors_holding, holding);
    stats_.peak_buffered_postings = std::max(stats_.peak_buffered_postings, buffered);
    return {};
  }

  // Filled by search_text_v3_segment before the first fetch. Batches and phrases refer to cursors
  // by index, so the order must not change after that.
  std::vector<Cursor> cursors_;

 private:
  const TextV3Segment& segment_;
  TextV3SearchStats& stats_;
  const SearchWorkspaceLease& charge_;
};

// Whether `phrase` (cursor indexes of its tokens) occurs in document `doc`.
bool phrase_occurs(const std::vector<Cursor>& cursors, const std::vector<size_t>& phrase,
                   uint32_t doc) {
  // An empty phrase puts no condition on the document.
  if (phrase.empty()) return true;
  for (const size_t c : phrase) {
    if (!cursors[c].at(doc)) return false;
  }
  // Tries each position of the first token as the start; token j must then stand at start + j.
  // With positions {4, 9}, {2, 10} and {11}, start 4 fails for want of 5, and start 9 succeeds
  // with 10 and 11. The binary search relies on ascending positions.
  for (const uint32_t p : cursors[phrase[0]].posting().positions) {
    bool all = true;
    for (size_t j = 1; all && j < phrase.size(); ++j) {
      // Added in 64 bits so that a start near UINT32_MAX cannot wrap to a low position and match
      // there.
      const uint64_t want = uint64_t{p} + j;
      const auto& positions = cursors[phrase[j]].posting().positions;
      all = want <= UINT32_MAX &&
            std::binary_search(positions.begin(), positions.end(), static_cast<uint32_t>(want));
    }
    if (all) return true;
  }
  return false;
}

// The NodeIds of `ordinals` (ascending, distinct), read span by span.
StorageResult<std::vector<NodeId>> resolve_node_ids(const TextV3Segment& segment,
                                                    const std::vector<uint32_t>& ordinals) {
  std::vector<NodeId> ids(ordinals.size());
  std::vector<bool> found(ordinals.size(), false);
  if (ordinals.empty()) return ids;
  // The input is ascending, so checking the last ordinal bounds all of them.
  if (ordinals.back() >= segment.footer.doc_count) {
    return std::unexpected(fault("text v3 result ordinal exceeds the document table"));
  }
  const std::vector<DocumentSpan> spans = group_document_spans(ordinals);
  size_t wanted = 0;  // next index into ordinals
  for (size_t first_span = 0; first_span < spans.size(); first_span += kSpansPerRequest) {
    const size_t batch_end = std::min(spans.size(), first_span + kSpansPerRequest);
    std::vector<ByteRange> ranges;
    for (size_t s = first_span; s < batch_end; ++s) {
      const DocumentSpan& span = spans[s];
      uint64_t start, end;
      // The range is half-open and takes in the last record: a span [10, 12] runs from record 10
      // up to the start of record 13, both shifted by the table's offset.
      if (__builtin_mul_overflow(uint64_t{span.first}, kDocumentEntryBytes, &start) ||
          __builtin_add_overflow(start, segment.footer.doc_table_offset, &start) ||
          __builtin_mul_overflow(uint64_t{span.last}, kDocumentEntryBytes, &end) ||
          __builtin_add_overflow(end, segment.footer.doc_table_offset, &end) ||
          __builtin_add_overflow(end, kDocumentEntryBytes, &end)) {
        return std::unexpected(fault("text v3 document span offset overflows u64"));
      }
      ranges.push_back({start, end});
    }
    TRY_ASSIGN(const auto buffers, segment.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(fault("text v3 range source returned the wrong document span count"));
    }
    for (size_t s = first_span; s < batch_end; ++s) {
      const DocumentSpan& span = spans[s];
      const SharedBytes& buffer = buffers[s - first_span];
      if (span.last < span.first)
        return std::unexpected(fault("text v3 document span is reversed"));
      const uint64_t records = uint64_t{span.last} - span.first + 1;
      TRY(expect_probe_length(buffer.size(), records * kDocumentEntryBytes, "document span"));
      for (uint64_t offset = 0; offset < records && wanted < ordinals.size(); ++offset) {
        const uint64_t ordinal = uint64_t{span.first} + offset;
        if (ordinal > UINT32_MAX) {
          return std::unexpected(fault("text v3 document ordinal overflows u32"));
        }
        // Records that only fill a gap are passed over. For ordinals 10 and 13 the span holds four
        // records, and 11 and 12 are skipped.
        if (ordinals[wanted] != ordinal) continue;
        const uint64_t at = offset * kDocumentEntryBytes;
        if (at + 16 > buffer.size()) {
          return std::unexpected(fault("text v3 document id lies outside its span"));
        }
        ids[wanted] = DocumentTableEntry::decode(buffer.data() + at).node_id;
        found[wanted] = true;
        ++wanted;
      }
    }
  }
  // Catches input that breaks the ascending, distinct rule: for {5, 5} the second entry waits for
  // an ordinal already passed and stays unfound.
  for (size_t i = 0; i < ordinals.size(); ++i) {
    if (!found[i]) {
      return std::unexpected(fault("text v3 missing NodeId for document {}", {dec(ordinals[i])}));
    }
  }
  return ids;
}

}  // namespace

std::vector<DocumentSpan> group_document_spans(const std::vector<uint32_t>& ordinals) {
  std::vector<DocumentSpan> spans;
  for (const uint32_t o : ordinals) {
    // The gap is measured from the previous ordinal, not from the span's start, so a dense run can
    // grow without limit. {3, 8, 14} gives [3, 8] and [14, 14], as the steps are 5 and 6.
    if (!spans.empty() && o - spans.back().last <= kSpanMaxGap) {
      spans.back().last = o;
    } else {
      spans.push_back({o, o});
    }
  }
  return spans;
}

StorageResult<std::vector<ScoredTextHit>> search_text_v3_segment(
    const TextV3Segment& segment, const TextQuery& query, std::optional<uint64_t> k,
    uint64_t max_result_bytes, TextV3SearchStats& stats, SearchWorkspacePool& pool) {
  if (k && *k == 0) return std::vector<ScoredTextHit>();
  const Footer& footer = segment.footer;
  const size_t directory_size = footer.dictionary_blocks.size();

  // Dictionary planning: the blocks the query's tokens and prefixes can touch.
  std::set<std::string, std::less<>> tokens(query.terms.begin(), query.terms.end());
  // Phrase tokens count as ordinary terms too, so they are looked up and add to the score.
  for (const auto& phrase : query.phrases) tokens.insert(phrase.begin(), phrase.end());
  std::set<size_t> planned;
  uint64_t planning_bytes = kWorkspaceBaseBytes;
  for (const std::string& t : tokens) {
    planning_bytes = sat_add(planning_bytes, sat_add(t.size(), 64));
    const size_t b = first_dictionary_block_ending_at_or_after(footer, t);
    // A token can fall between two blocks. With blocks fig..kiwi and plum..rose, "lemon" lands on
    // the second, whose first term is greater, so the term is absent and nothing needs to be read.
    if (b < directory_size && footer.dictionary_blocks[b].first_term <= t) planned.insert(b);
  }
  for (const std::string& prefix : query.prefixes) {
    const size_t b = first_dictionary_block_ending_at_or_after(footer, prefix);
    if (b < directory_size) planned.insert(b);
    // Terms with the prefix may run on into the following block. The set keeps a block shared by
    // several tokens or prefixes from being charged twice.
    if (b + 1 < directory_size) planned.insert(b + 1);
  }
  for (const size_t b : planned) {
    const BlockRef& ref = footer.dictionary_blocks[b].block;
    // A block is charged its stored size plus four times its raw size: 30,000 stored and 100,000
    // raw bytes add 430,000.
    planning_bytes =
        sat_add(planning_bytes, sat_add(ref.stored_len, sat_mul(4, uint64_t{ref.raw_len})));
  }
  TRY_ASSIGN(SearchWorkspaceLease planning, pool.acquire(kPlanningWorkspaceLabel, planning_bytes));

  std::map<std::string, TermEntry, std::less<>> found;
  {
    TextV3Dictionary dictionary(segment, planning);
    // Everything that will be scored. As a set, it gives a term that is both a token and a prefix
    // match a single cursor.
    std::set<std::string, std::less<>> scored = tokens;
    for (const std::string& prefix : query.prefixes) {
      size_t b = first_dictionary_block_ending_at_or_after(footer, prefix);
      if (b == directory_size) continue;
      size_t expanded = 0;
      bool done = false;
      for (size_t blocks_walked = 1; !done; ++blocks_walked) {
        TRY_ASSIGN(const auto block, dictionary.load_block(b));
        for (const TermEntry& e : *block) {
          // The first block may begin below the prefix. Past that point matching terms are
          // contiguous in sorted order, so the first one that does not match ends the expansion.
          if (e.term < prefix) continue;
          if (!starts_with(e.term, prefix)) {
            done = true;
            break;
          }
          scored.insert(e.term);
          if (++expanded == kMaxPrefixExpansions) {
            done = true;
            break;
          }
        }
        if (done || ++b == directory_size) break;
        // Matches the two blocks per prefix that planning paid for; a third would go beyond the
        // reservation.
        if (blocks_walked == 2) {
          return std::unexpected(
              fault("text v3 prefix expansion crosses more than two dictionary blocks"));
        }
      }
    }
    for (const std::string& term : scored) {
      TRY_ASSIGN(auto entry, dictionary.lookup(term));
      if (entry) found.emplace(term, std::move(*entry));
    }
  }
  // Every phrase must occur, so one unknown phrase token empties the whole result before any
  // posting is read. An unknown plain term is merely left out.
  for (const auto& phrase : query.phrases) {
    for (const std::string& t : phrase) {
      if (!found.contains(t)) return std::vector<ScoredTextHit>();
    }
  }
  if (found.empty()) return std::vector<ScoredTextHit>();
  // The dictionary that used this lease has gone out of scope by now, and the sizes needed below
  // are in found.
  planning.release();

  const uint64_t n = footer.doc_count;
  uint64_t posting_bytes = sat_add(kWorkspaceBaseBytes, sat_mul(128, found.size()));
  for (const auto& [term, entry] : found) {
    uint64_t max_stored = 0, max_raw = 0;
    // A cursor holds one block at a time, so the largest block is charged rather than the sum.
    for (const PostingBlockRef& p : entry.posting_blocks) {
      max_stored = std::max<uint64_t>(max_stored, p.block.stored_len);
      max_raw = std::max<uint64_t>(max_raw, p.block.raw_len);
    }
    // A 5-byte term with 3 blocks, at most 1,000 stored and 4,000 raw bytes each, comes to 42 +
    // 120 + 1,000 + 20,000 + 10,240 = 31,402.
    uint64_t per_term = sat_add(sat_mul(2, term.size()), 32);
    per_term = sat_add(per_term, sat_mul(40, entry.posting_blocks.size()));
    per_term = sat_add(per_term, max_stored);
    per_term = sat_add(per_term, sat_mul(5, max_raw));
    per_term = sat_add(per_term, 10240);
    posting_bytes = sat_add(posting_bytes, per_term);
  }
  const uint64_t result_bytes = k ? sat_mul(std::min(n, *k), kResultBytesPerHit)
                                  : std::min(max_result_bytes, sat_mul(kResultBytesPerHit, n));
  posting_bytes = sat_add(posting_bytes, result_bytes);
  TRY_ASSIGN(SearchWorkspaceLease posting_lease,
             pool.acquire(kPostingWorkspaceLabel, posting_bytes));

  SegmentSearch search(segment, stats, posting_lease);
  auto& cursors = search.cursors_;
  const double avgdl = bm25_avgdl(n, footer.total_len);
  std::map<std::string_view, size_t> cursor_of;
  cursors.reserve(found.size());
  for (auto& [term, entry] : found) {
    Cursor c;
    c.idf = bm25_idf(n, entry.doc_freq);
    c.term = term;
    // Moves the block list out of found, so the size estimate above has to come first.
    c.blocks = std::move(entry.posting_blocks);
    c.df = entry.doc_freq;
    cursors.push_back(std::move(c));
  }
  // The keys are views into the cursors' own term strings, so the map is built once the vector is
  // complete and no element moves any more.
  for (size_t i = 0; i < cursors.size(); ++i) cursor_of.emplace(cursors[i].term, i);
  std::vector<std::vector<size_t>> phrases;
  for (const auto& phrase : query.phrases) {
    std::vector<size_t> p;
    // The lookup cannot miss, because a phrase token absent from found has already ended the
    // search.
    for (const std::string& t : phrase) p.push_back(cursor_of.find(t)->second);
    phrases.push_back(std::move(p));
  }

  std::vector<size_t> batch(cursors.size());
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = i;
  TRY(search.fetch(batch));

  std::vector<OrdinalHit> hits;
  while (true) {
    bool any = false;
    // Finds the lowest current document. Cursors not on it stand further on, so after this step no
    // posting for it is left and each document is visited once.
    uint32_t doc = UINT32_MAX;
    for (const Cursor& c : cursors) {
      if (c.holds()) {
        any = true;
        doc = std::min(doc, c.posting().document);
      }
    }
    if (!any) break;
    stats.documents_visited = sat_add(stats.documents_visited, 1);
    // The counter belongs to the caller and may start above zero, so the first check can come
    // sooner: from 1,000 it comes after 24 documents.
    if (stats.documents_visited % kInterruptCheckDocuments == 0) TRY(check_query_limits());

    bool matches = true;
    for (const auto& phrase : phrases) {
      if (!phrase_occurs(cursors, phrase, doc)) {
        matches = false;
        break;
      }
    }
    if (matches) {
      double score = 0.0;
      for (const Cursor& c : cursors) {
        if (c.at(doc)) {
          score +=
              bm25_weight(c.idf, c.posting().term_frequency, c.posting().document_length, avgdl);
        }
      }
      const OrdinalHit hit{score, doc};
      if (k) {
        // The root is the worst hit kept; one no better would be pushed and
        // removed again.
        const bool full = hits.size() == *k;
        // Documents arrive in ascending order, so a hit that ties with the root's score has the
        // higher ordinal and is turned away.
        if (!full || better(hit, hits.front())) {
          hits.push_back(hit);
          // With better as the comparator the heap's front is the hit that no other is worse than.
          // With k = 2 and scores 3 and 1 kept, a new 2 goes in and the pop removes the 1.
          std::push_heap(hits.begin(), hits.end(), better);
          if (full) {
            std::pop_heap(hits.begin(), hits.end(), better);
            hits.pop_back();
          }
        }
      } else {
        // Checked before the hit is stored. With a limit of 1,000 bytes three hits need 960 and
        // fit, and the fourth needs 1,280 and fails.
        const uint64_t needed = sat_mul(sat_add(hits.size(), 1), kResultBytesPerHit);
        if (needed > max_result_bytes) {
          return std::unexpected(
              StorageError::search_result_limit_exceeded("full-text", needed, max_result_bytes));
        }
        hits.push_back(hit);
      }
      stats.peak_result_hits = std::max<uint64_t>(stats.peak_result_hits, hits.size());
    }

    batch.clear();
    for (size_t i = 0; i < cursors.size(); ++i) {
      Cursor& c = cursors[i];
      if (!c.at(doc)) continue;
      if (++c.current < c.postings->size()) continue;
      // fetch accepts only cursors without postings, so the drained block is dropped before the
      // refill.
      c.postings.reset();
      c.current = 0;
      if (c.next_block < c.blocks.size()) batch.push_back(i);
    }
    if (!batch.empty()) TRY(search.fetch(batch));
  }

  std::sort(hits.begin(), hits.end(), better);
  std::vector<uint32_t> ordinals;
  ordinals.reserve(hits.size());
  for (const OrdinalHit& h : hits) ordinals.push_back(h.ordinal);
  // Spans need ascending ordinals, while hits must stay in score order, so a sorted copy is used.
  // For hits 42, 7, 19 the copy is 7, 19, 42, and the search below finds the NodeId of 42 at index
  // 2.
  std::sort(ordinals.begin(), ordinals.end());
  TRY_ASSIGN(const auto ids, resolve_node_ids(segment, ordinals));
  std::vector<ScoredTextHit> out;
  out.reserve(hits.size());
  for (const OrdinalHit& h : hits) {
    const size_t i = static_cast<size_t>(
        std::lower_bound(ordinals.begin(), ordinals.end(), h.ordinal) - ordinals.begin());
    out.push_back({ids[i], h.score});
  }
  return out;
}

}  // namespace tavrin::text_v3
