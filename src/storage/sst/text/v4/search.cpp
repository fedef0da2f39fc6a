/*
 * Runs BM25 queries over one text segment and keeps the best k documents. run_search turns the
 * query into sorted unique terms, gives each term found in the segment a cursor over its posting
 * blocks, and merges the cursors by document ordinal through a heap; each document reached is
 * filtered, checked for phrases and scored in Search::visit. The exact mode loads blocks as
 * cursors run out, while the block-max mode delays loads and skips ordinal ranges whose score
 * limit is below the current k-th score. Memory is estimated and leased from the pool before
 * traversal, then modeled during it and compared with the lease at the end.
 */
#include "storage/sst/text/v4/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/text/bm25.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Query limits are tested once per this many documents visited, whether or not they match.
constexpr uint64_t kInterruptDocuments = 1024;
// Filter blocks read in one batch. The memory estimate splits the selected values by the same
// constant, so reader and estimate must change together.
constexpr size_t kFilterChunk = 64;

constexpr FilterOrdinalMessages kQueryFilterMessages = {
    "text v4 dense query filter lengths diverged",
    "text v4 query filter ordinal leaves document table",
    "text v4 query filter ordinal leaves bitmap",
};

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

// Memory sums stick at the maximum instead of wrapping, since a wrapped total would look small and
// pass the comparison with the reservation.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// The next larger double. Adding this step after a rounded operation keeps a score limit from
// ending up below the true sum.
double successor(double d) { return std::nextafter(d, std::numeric_limits<double>::infinity()); }

struct Scored {
  uint64_t ordinal;
  double score;
};
// True when `a` ranks before `b`: score descending (total order), then ordinal.
bool ranks_before(const Scored& a, const Scored& b) {
  // The scores are compared through integer keys, which gives the sort and heap calls a consistent
  // order. Equal scores fall to the lower ordinal, so the ranking does not depend on the order of
  // insertion.
  const int64_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.ordinal < b.ordinal;
}

// The best k' (ordinal, score) pairs; the root of the heap is the worst.
class TopHits {
 public:
  // k' never exceeds the segment's documents; the list is reserved exactly,
  // as the memory model charges it.
  explicit TopHits(uint64_t k) : k_(k) { hits_.reserve(static_cast<size_t>(k + 1)); }
  // Whether the worst entry changed.
  bool offer(uint64_t ordinal, double score) {
    // The new hit goes in first and the worst goes out afterwards, so the list briefly holds k + 1
    // entries; the constructor reserves that one extra place.
    hits_.push_back({ordinal, score});
    // The standard heap puts the element that orders last at the root. With ranks_before as the
    // order, that is the worst hit.
    std::push_heap(hits_.begin(), hits_.end(), ranks_before);
    if (hits_.size() > k_) pop_worst();
    return true;
  }
  // Needs a hit in the list. offer calls it right after adding one.
  Scored pop_worst() {
    std::pop_heap(hits_.begin(), hits_.end(), ranks_before);
    Scored s = hits_.back();
    hits_.pop_back();
    return s;
  }
  // run_search returns early for k = 0, so a full list has at least one entry and worst() can be
  // read.
  bool full() const { return hits_.size() >= k_; }
  const Scored& worst() const { return hits_.front(); }
  size_t size() const { return hits_.size(); }
  size_t capacity() const { return hits_.capacity(); }
  // Sorts best first and moves the list out, so this is the last use of the object.
  std::vector<Scored> take_sorted() {
    std::sort(hits_.begin(), hits_.end(), ranks_before);
    return std::move(hits_);
  }

 private:
  uint64_t k_;
  std::vector<Scored> hits_;
};

using PostingBlock = std::shared_ptr<const std::vector<TextV4Posting>>;

// What a decoded posting block holds in memory, as the search models it.
uint64_t postings_bytes(const std::vector<TextV4Posting>& postings) {
  // Counts capacities rather than sizes, because reserved but unused room takes memory as well.
  uint64_t positions = 0;
  for (const auto& p : postings) positions = sat_add(positions, p.positions.capacity());
  return sat_add(sat_mul(40, postings.capacity()), sat_mul(4, positions));
}

// The walk of one query term through its posting blocks. While a block is loaded it is
// blocks[next_block - 1], and next_block names the one to load next; the pruning code depends on
// this relation. With no block loaded, the cursor still knows from the directory where it would
// continue.
struct Cursor {
  std::string term;
  std::vector<PostingBlockMeta> blocks;
  // Entry i is the greatest score a posting of blocks[i] can add, so the indexes of the two lists
  // must stay in step.
  std::vector<double> bounds;  // block-max only
  PostingBlock block;          // the loaded block, possibly shared with the block cache
  // Points into the vector that block keeps alive, so the two are set and cleared together.
  std::span<const TextV4Posting> postings;  // of `block`
  size_t pos = 0;
  double idf = 0;
  size_t next_block = 0;
  // Set when pruning ends in the middle of a block not yet loaded. Postings up to and including
  // this ordinal are passed over once the block arrives.
  std::optional<uint64_t> seek;
  uint64_t posting_bytes = 0;  // modeled bytes of the decoded block

  bool has_posting() const { return pos < postings.size(); }
  uint64_t ordinal() const { return postings[pos].ordinal; }
  // The ordinal the next block would start at, when there is one.
  std::optional<uint64_t> next_candidate() const {
    if (next_block >= blocks.size()) return std::nullopt;
    uint64_t c = blocks[next_block].first_ordinal;
    // The block's start is too low when a seek lies inside it. A block starting at 100 with a seek
    // of 150 gives 151. This is a lower limit: the block's next posting may really be at 170.
    if (seek && c <= *seek) {
      // Nothing can follow the largest ordinal, and adding one would wrap to zero.
      if (*seek == kU64Max) return std::nullopt;
      c = *seek + 1;
    }
    return c;
  }
  std::optional<uint64_t> candidate() const {
    if (has_posting()) return ordinal();
    return next_candidate();
  }
  // Drops the loaded block but keeps next_block and seek. Use Search::release instead while a
  // search runs, or posting_total will still count the dropped bytes.
  void release() {
    block.reset();
    postings = {};
    pos = 0;
    posting_bytes = 0;
  }
};

struct HeapEntry {
  uint64_t ordinal;
  size_t cursor;
};
// Puts the lowest ordinal at the root. Ties go to the lower cursor index, so the terms of one
// document are collected, and their scores added, in a fixed order.
bool heap_after(const HeapEntry& a, const HeapEntry& b) {
  return a.ordinal != b.ordinal ? a.ordinal > b.ordinal : a.cursor > b.cursor;
}

// The state of one search.
struct Search {
  // Held by reference, so the segment and the request must outlive the search.
  const TextV4Segment& segment;
  const TextV4SearchRequest& request;
  bool block_max;
  std::vector<Cursor> cursors;
  std::vector<std::vector<std::string>> phrases;
  std::optional<FilterOrdinals> mask;
  uint64_t mask_bytes = 0;
  std::vector<HeapEntry> heap;
  // Indexes of the cursors that stand on the document being visited. Reused between visits to
  // avoid new allocations.
  std::vector<size_t> collected;
  double avgdl = 1.0;
  uint64_t k = 0;
  TextV4SearchResult result;
  uint64_t reservation = 0;
  uint64_t peak = 0;
  uint64_t documents = 0;
  // The modeled bytes of the cursors without their postings (fixed once
  // the plan is made) and of the postings they hold, kept as they change:
  // the model is raised after every document.
  uint64_t cursor_bytes = 0;
  uint64_t posting_total = 0;

  // Must run after the score limits are computed, since it charges the capacity of that list, and
  // after the cursors have received their blocks.
  void fix_cursor_bytes() {
    cursor_bytes = sat_mul(136, cursors.size());
    for (const Cursor& c : cursors) {
      cursor_bytes = sat_add(cursor_bytes, sat_mul(64, c.blocks.capacity()));
      cursor_bytes = sat_add(cursor_bytes, c.term.size());
      cursor_bytes = sat_add(cursor_bytes, sat_mul(8, c.bounds.capacity()));
    }
  }
  void release(Cursor& c) {
    // The subtraction has to come first, because the cursor's own release sets its byte count to
    // zero.
    posting_total -= c.posting_bytes;
    c.release();
  }

  uint64_t modeled_bytes(const TopHits& top) const {
    uint64_t total = sat_add(cursor_bytes, posting_total);
    total = sat_add(total, mask_bytes);
    total = sat_add(total, sat_mul(16, heap.capacity()));
    total = sat_add(total, sat_mul(8, collected.capacity()));
    total = sat_add(total, sat_mul(16, top.capacity()));
    return total;
  }

  // The cursor must have a current posting, whose ordinal is copied into the heap. If the cursor
  // moves while its entry is in the heap, the entry is stale and the heap has to be rebuilt.
  void push(size_t i) {
    heap.push_back({cursors[i].ordinal(), i});
    std::push_heap(heap.begin(), heap.end(), heap_after);
  }
  void rebuild_heap() {
    heap.clear();
    for (size_t i = 0; i < cursors.size(); ++i) {
      if (cursors[i].has_posting()) push(i);
    }
  }

  // Loads the next block of each listed cursor (ascending indexes) in one
  // batched read; returns the batch charge.
  StorageResult<uint64_t> load_batch(const std::vector<size_t>& indexes) {
    for (size_t j = 0; j < indexes.size(); ++j) {
      // An index listed twice would move its cursor two blocks ahead and lose the first one's
      // postings.
      if (j > 0 && indexes[j] <= indexes[j - 1]) {
        return std::unexpected(fault("text v4 posting cursor batch is not strictly increasing"));
      }
      if (indexes[j] >= cursors.size()) {
        return std::unexpected(fault("text v4 posting cursor index leaves query plan"));
      }
    }
    std::vector<size_t> loading;
    std::vector<ByteRange> ranges;
    size_t to_read = 0;  // the blocks the cache does not hold
    for (const size_t i : indexes) {
      Cursor& c = cursors[i];
      // The old block is given up before the new one is fetched, so a cursor is charged for one
      // block at a time.
      release(c);
      // A cursor with no blocks left stays released and drops out of the batch.
      if (c.next_block >= c.blocks.size()) continue;
      const SearchBlockRef& b = c.blocks[c.next_block].block;
      uint64_t end;
      if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
        return std::unexpected(fault("text v4 block range overflows"));
      }
      // A cached block passed the block's own checks below against this
      // very reference of this object version.
      c.block = segment.blocks().find<std::vector<TextV4Posting>>(text_v4_block_id(b));
      if (!c.block) {
        ranges.push_back({b.offset, end});
        ++to_read;
      }
      loading.push_back(i);
    }
    if (loading.empty()) return 0;
    if (result.blocks_fetched > kU64Max - loading.size()) {
      return std::unexpected(fault("text v4 fetched block count overflows"));
    }
    // Cached blocks count as fetched too. Five blocks of which two had to be read add 5 to the
    // fetched count and 3 to the cached count.
    result.blocks_fetched += loading.size();
    result.blocks_cached += loading.size() - to_read;
    std::vector<SharedBytes> buffers;
    if (!ranges.empty()) {
      TRY_ASSIGN(buffers, segment.source().read_ranges(ranges));
      if (buffers.size() != ranges.size()) {
        return std::unexpected(fault("text v4 source returned wrong posting block count"));
      }
    }
    // Charged as if every block was read and decoded now: a cached block is
    // held by the query as long as a decoded one would be.
    uint64_t charge = sat_add(sat_mul(72, loading.size()), sat_mul(48, loading.size()));
    uint64_t largest = 0;
    // Position in the buffers, which hold the missing blocks alone. It advances on a miss and not
    // with j.
    size_t read = 0;
    for (size_t j = 0; j < loading.size(); ++j) {
      Cursor& c = cursors[loading[j]];
      const PostingBlockMeta& meta = c.blocks[c.next_block];
      if (!c.block) {
        const SharedBytes& stored = buffers[read++];
        TRY_ASSIGN(const auto raw, read_text_v4_block(ByteView(stored.data(), stored.size()),
                                                      meta.block, "posting block"));
        TRY_ASSIGN(auto postings,
                   decode_text_v4_posting_block(ByteView(raw.data(), raw.size()), meta));
        auto decoded = std::make_shared<const std::vector<TextV4Posting>>(std::move(postings));
        // Offered after both checks have passed, which is what lets a later hit skip them. The
        // cursor keeps its own share of the block whatever the cache does with it.
        segment.blocks().offer(text_v4_block_id(meta.block), decoded, postings_bytes(*decoded));
        c.block = std::move(decoded);
      }
      c.postings = *c.block;
      if (result.postings_decoded > kU64Max - c.postings.size()) {
        return std::unexpected(fault("text v4 decoded posting count overflows"));
      }
      result.postings_decoded += c.postings.size();
      c.posting_bytes = postings_bytes(*c.block);
      posting_total += c.posting_bytes;
      // The reference meta still names the loaded block's entry, while next_block now names the
      // one after it.
      ++c.next_block;
      c.pos = 0;
      if (c.seek) {
        const uint64_t bound = *c.seek;
        // Finds the first posting beyond the seek. With ordinals 100, 150 and 170 and a seek of
        // 150, the position becomes 2.
        c.pos = static_cast<size_t>(
            std::upper_bound(c.postings.begin(), c.postings.end(), bound,
                             [](uint64_t v, const TextV4Posting& p) { return v < p.ordinal; }) -
            c.postings.begin());
        c.seek.reset();
        // Pruning sets a seek on a block whose last ordinal lies beyond it, so a posting must
        // remain; none means that the block and its directory entry disagree.
        if (c.pos == c.postings.size()) {
          return std::unexpected(
              fault("text v4 block-max seek target disagrees with posting metadata"));
        }
      }
      charge = sat_add(charge, meta.block.stored_len);
      largest = std::max<uint64_t>(largest, meta.block.raw_len);
    }
    // Raw bytes are decoded one block at a time, so the largest raw length is charged once. Two
    // blocks of 1000 and 500 stored bytes and 4000 and 2000 raw bytes cost 240 + 1500 + 4000 + 16
    // = 5756.
    return sat_add(charge, sat_add(largest, sat_mul(8, indexes.size())));
  }

  // Searches by halves, which works because run_search builds the cursors from a sorted list of
  // unique terms.
  const Cursor* cursor_of(std::string_view term) const {
    const auto it =
        std::lower_bound(cursors.begin(), cursors.end(), term,
                         [](const Cursor& c, std::string_view t) { return c.term < t; });
    return it != cursors.end() && it->term == term ? &*it : nullptr;
  }

  // Tests that the words of each phrase stand next to each other in document d. It reads the
  // cursors' current postings, so it must run before visit moves them.
  bool matches_phrases(uint64_t d) const {
    for (const auto& phrase : phrases) {
      // A phrase without words matches no document.
      if (phrase.empty()) return false;
      const Cursor* first = cursor_of(phrase[0]);
      if (!first || !first->has_posting() || first->ordinal() != d) return false;
      bool found = false;
      // Tries each place of the first word as the start. For a phrase of three words starting at
      // 7, the second must be at 8 and the third at 9.
      for (const uint32_t p : first->postings[first->pos].positions) {
        bool all = true;
        for (size_t j = 1; j < phrase.size() && all; ++j) {
          const Cursor* c = cursor_of(phrase[j]);
          // Computed in 64 bits, so a start near the 32-bit maximum does not wrap to a low
          // position.
          const uint64_t want = uint64_t{p} + j;
          if (!c || !c->has_posting() || c->ordinal() != d || want > UINT32_MAX) {
            all = false;
            break;
          }
          const auto& ps = c->postings[c->pos].positions;
          all = std::binary_search(ps.begin(), ps.end(), static_cast<uint32_t>(want));
        }
        if (all) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  // Pops one document and scores it; `worst_changed` and `exhausted` tell
  // the block-max loop whether a re-check is due.
  StorageResult<void> visit(TopHits& top, bool& worst_changed, bool& exhausted) {
    const uint64_t d = heap.front().ordinal;
    collected.clear();
    // Takes out the entries of all cursors on this document, so it is scored once with its terms
    // together.
    while (!heap.empty() && heap.front().ordinal == d) {
      std::pop_heap(heap.begin(), heap.end(), heap_after);
      collected.push_back(heap.back().cursor);
      heap.pop_back();
    }
    // Counted before filtering, so a query whose filter rejects nearly everything still reaches
    // the limit check.
    if (++documents % kInterruptDocuments == 0) TRY(check_query_limits());
    // The mask is tested first because it spares the position searches for documents that are
    // filtered out.
    const bool candidate = (!mask || mask->contains(d)) && matches_phrases(d);
    if (candidate) {
      double score = 0.0;
      for (const size_t i : collected) {
        const TextV4Posting& p = cursors[i].postings[cursors[i].pos];
        score += bm25_weight(cursors[i].idf, p.positions.size(), p.document_length, avgdl);
      }
      // A score that is zero, negative or not finite does not become a hit.
      if (score > 0 && std::isfinite(score)) {
        const bool was_full = top.full();
        const Scored before = was_full ? top.worst() : Scored{0, 0};
        top.offer(d, score);
        // While the list is not yet full, each hit counts as a change. Once it is full, the k-th
        // score matters, so the old and new worst entries are compared.
        worst_changed = !was_full || before.ordinal != top.worst().ordinal ||
                        score_order_key(before.score) != score_order_key(top.worst().score);
      }
    }
    // Cursors move after scoring, which read their current postings. One that leaves its block is
    // released and reported, and the caller decides when the next block is loaded.
    exhausted = false;
    for (const size_t i : collected) {
      Cursor& c = cursors[i];
      ++c.pos;
      if (c.has_posting()) {
        push(i);
      } else {
        release(c);
        exhausted = true;
      }
    }
    return {};
  }

  void raise_peak(uint64_t bytes) { peak = std::max(peak, bytes); }
};

}  // namespace

// Requires at least one document and no term frequency above the document count, the conditions
// under which the IDF values are computed later.
StorageResult<void> check_global_bm25_statistics(const TextV4Statistics& s) {
  bool ok = s.document_count >= 1;
  for (const auto& [term, df] : s.document_frequency) ok = ok && df <= s.document_count;
  if (!ok) return std::unexpected(fault("global BM25 statistics are inconsistent"));
  return {};
}

// Halves its way through the sparse directory and then through the one block that can hold the
// term. An absent term is an empty optional and not an error.
StorageResult<std::optional<TextV4TermEntry>> lookup_text_v4_term(const TextV4Segment& segment,
                                                                  std::string_view term) {
  const auto& dir = segment.footer().dictionary;
  const auto it = std::lower_bound(
      dir.begin(), dir.end(), term,
      [](const TextV4DictionaryBlockRef& b, std::string_view t) { return b.last_term < t; });
  // The term may fall between two blocks. With blocks apple to fig and kiwi to plum, grape selects
  // the second but sorts before kiwi, so it is absent without a read.
  if (it == dir.end() || term < it->first_term) return std::optional<TextV4TermEntry>();
  TRY_ASSIGN(const TextV4TermBlock block, read_text_v4_dictionary_block(segment, *it));
  const auto e =
      std::lower_bound(block->begin(), block->end(), term,
                       [](const TextV4TermEntry& x, std::string_view t) { return x.term < t; });
  if (e == block->end() || e->term != term) return std::optional<TextV4TermEntry>();
  return std::optional<TextV4TermEntry>(*e);
}

// Returns matching terms in dictionary order and stops quietly at kTextV4MaxPrefixExpansions, so
// the lowest terms win when there are too many.
StorageResult<std::vector<std::string>> expand_text_v4_prefix(const TextV4Segment& segment,
                                                              std::string_view prefix) {
  std::vector<std::string> out;
  // An empty prefix would match the whole dictionary; it expands to nothing instead.
  if (prefix.empty()) return out;
  const auto& dir = segment.footer().dictionary;
  auto it = std::lower_bound(
      dir.begin(), dir.end(), prefix,
      [](const TextV4DictionaryBlockRef& b, std::string_view t) { return b.last_term < t; });
  for (; it != dir.end(); ++it) {
    // Once matches exist, a block whose first term lacks the prefix cannot continue them, so it is
    // not read.
    if (!out.empty() && !std::string_view(it->first_term).starts_with(prefix)) break;
    TRY_ASSIGN(const TextV4TermBlock block, read_text_v4_dictionary_block(segment, *it));
    for (const TextV4TermEntry& e : *block) {
      if (e.term < prefix) continue;
      // Terms that sort after the prefix but do not start with it come after every match, so the
      // expansion is complete here.
      if (!std::string_view(e.term).starts_with(prefix)) return out;
      out.push_back(e.term);
      if (out.size() == kTextV4MaxPrefixExpansions) return out;
    }
  }
  return out;
}

// Unites the documents of the values wanted for one property, then intersects the results of the
// properties. A property or value that the segment does not list contributes no documents.
StorageResult<FilterOrdinals> read_text_v4_filter_postings(
    const TextV4Segment& segment, const std::vector<TextV4FilterRequest>& request) {
  const uint64_t n = segment.footer().document_table.count;
  const auto& dir = segment.footer().filters;
  std::optional<FilterOrdinals> result;
  for (const TextV4FilterRequest& want : request) {
    const auto p = std::lower_bound(
        dir.begin(), dir.end(), want.property,
        [](const FilterDirectoryEntry& e, const std::string& name) { return e.property < name; });
    std::vector<size_t> selected;
    if (p != dir.end() && p->property == want.property) {
      TRY(check_text_v4_filter_directory(*p, n));
      for (const FilterValue& v : want.values) {
        const auto at = std::lower_bound(
            p->values.begin(), p->values.end(), v,
            [](const FilterValueRef& r, const FilterValue& x) { return r.value < x; });
        if (at != p->values.end() && at->value == v) selected.push_back(at - p->values.begin());
      }
      // Removes values requested twice and puts the rest in directory order, which is also the
      // order of their blocks in the object.
      std::sort(selected.begin(), selected.end());
      selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    }
    std::optional<FilterOrdinals> property_mask;
    for (size_t start = 0; start < selected.size(); start += kFilterChunk) {
      // Checked before each batch, so a filter with many values can be stopped between reads.
      TRY(check_query_limits());
      const size_t count = std::min(kFilterChunk, selected.size() - start);
      std::vector<ByteRange> ranges;
      for (size_t j = 0; j < count; ++j) {
        const SearchBlockRef& b = p->values[selected[start + j]].block;
        uint64_t end;
        if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
          return std::unexpected(fault("text v4 block range overflows"));
        }
        ranges.push_back({b.offset, end});
      }
      TRY_ASSIGN(const auto buffers, segment.source().read_ranges(ranges));
      if (buffers.size() != count) {
        return std::unexpected(fault("text v4 source returned wrong filter posting block count"));
      }
      for (size_t j = 0; j < count; ++j) {
        const FilterValueRef& v = p->values[selected[start + j]];
        TRY_ASSIGN(const auto raw,
                   read_text_v4_block(ByteView(buffers[j].data(), buffers[j].size()), v.block,
                                      "filter posting block"));
        TRY_ASSIGN(FilterOrdinals set,
                   decode_text_v4_filter_posting(ByteView(raw.data(), raw.size()), v.cardinality,
                                                 v.encoding, n));
        if (!property_mask) {
          property_mask = std::move(set);
        } else {
          TRY_ASSIGN(property_mask, FilterOrdinals::unite(std::move(*property_mask), std::move(set),
                                                          n, kQueryFilterMessages));
        }
      }
    }
    // With nothing selected the property has an empty set, and the intersection then leaves no
    // document.
    FilterOrdinals mask = property_mask ? std::move(*property_mask) : FilterOrdinals::sparse({});
    if (!result) {
      result = std::move(mask);
    } else {
      TRY_ASSIGN(result, FilterOrdinals::intersect(std::move(*result), std::move(mask), n,
                                                   kQueryFilterMessages));
    }
  }
  // An empty request also gives an empty set, which would reject every document. run_search
  // therefore calls this with at least one filter and otherwise leaves its mask unset.
  if (!result) return FilterOrdinals::sparse({});
  return std::move(*result);
}

// Computes from directory data, before posting blocks are read, the reservation that run_search
// later compares with its modeled peak. If the model in Search charges something new, this has to
// cover it, or searches will fail at the end.
uint64_t estimate_text_v4_query_peak_bytes(const std::vector<TextV4TermEntry>& terms,
                                           const std::vector<TextV4FilterRequest>& filters,
                                           const std::vector<FilterDirectoryEntry>& directory,
                                           uint64_t document_count, uint64_t k) {
  uint64_t total = 0;
  for (const TextV4TermEntry& e : terms) {
    uint64_t largest = 0;
    for (const PostingBlockMeta& b : e.blocks) {
      // A cursor holds one block at a time, so its largest block counts. 128 postings with 1000
      // stored and 3000 raw bytes give 5120 + 1000 + 6000 = 12120.
      largest =
          std::max(largest, sat_add(sat_mul(40, b.posting_count),
                                    sat_add(b.block.stored_len, sat_mul(2, b.block.raw_len))));
    }
    // 72 per block equals the 64 and 8 bytes that fix_cursor_bytes charges for an entry and its
    // limit. 264 equals its 136 per cursor plus the 72, 48 and 8 of load_batch.
    total = sat_add(total, sat_add(e.term.size(),
                                   sat_add(sat_mul(72, e.blocks.size()), sat_add(264, largest))));
  }
  const uint64_t bitmap = filter_bitmap_bytes(document_count);
  uint64_t largest_filter = 0;
  // The mask left by the properties handled so far, which stays in memory while the next one is
  // read. Properties are handled in turn, so the costliest one counts and not their sum.
  uint64_t running_mask = 0;
  bool first = true;
  for (const TextV4FilterRequest& want : filters) {
    const auto p =
        std::find_if(directory.begin(), directory.end(),
                     [&](const FilterDirectoryEntry& e) { return e.property == want.property; });
    std::vector<const FilterValueRef*> selected;
    if (p != directory.end()) {
      for (const FilterValueRef& v : p->values) {
        if (std::find(want.values.begin(), want.values.end(), v.value) != want.values.end()) {
          selected.push_back(&v);
        }
      }
    }
    uint64_t sparse_total = 0, largest_chunk = 0, largest_value = 0;
    bool dense = false;
    for (size_t start = 0; start < selected.size(); start += kFilterChunk) {
      uint64_t chunk = 0;
      // Values are taken in directory order here as in the reader, so the chunks contain the same
      // blocks.
      for (size_t j = start; j < std::min(selected.size(), start + kFilterChunk); ++j) {
        chunk = sat_add(chunk, sat_add(48, selected[j]->block.stored_len));
      }
      largest_chunk = std::max(largest_chunk, chunk);
    }
    for (const FilterValueRef* v : selected) {
      const bool is_dense = v->encoding == FilterPostingEncoding::Dense;
      dense = dense || is_dense;
      const uint64_t value_mask = is_dense ? bitmap : sat_mul(8, v->cardinality);
      sparse_total = sat_add(sparse_total, is_dense ? 0 : sat_mul(8, v->cardinality));
      largest_value = std::max(largest_value, sat_add(value_mask, v->block.raw_len));
    }
    // Limit for the united set: a bitmap if a dense value takes part or the lists would be as
    // large, otherwise 8 bytes per ordinal. Sparse values of 3 and 5 documents make 64 bytes, if a
    // bitmap is larger than that.
    const uint64_t s = dense || sparse_total >= bitmap ? bitmap : sparse_total;
    const uint64_t cost =
        sat_add(sat_add(largest_value, largest_chunk),
                sat_add(sat_mul(8, selected.size()), sat_add(running_mask, sat_mul(3, s))));
    largest_filter = std::max(largest_filter, cost);
    // An intersection is taken to be no larger than the smaller of its two sides; the first
    // property has no earlier side to compare with.
    running_mask = first ? s : std::min(running_mask, s);
    first = false;
  }
  total = sat_add(total, largest_filter);
  total = sat_add(total, sat_mul(16, sat_add(k, 1)));
  total = sat_add(total, sat_mul(32, terms.size()));
  // Matches the 320 bytes per hit that run_search charges for the final result.
  total = sat_add(total, sat_mul(320, k));
  return sat_add(total, 65'536);
}

namespace {

// Block bounds of one cursor; false when one is unsafe.
bool compute_bounds(Cursor& c, double avgdl) {
  c.bounds.reserve(c.blocks.size());
  for (const PostingBlockMeta& b : c.blocks) {
    // Written with negated comparisons so that a NaN fails them as well.
    if (!(std::isfinite(c.idf) && c.idf >= 0) || !(std::isfinite(avgdl) && avgdl > 0) ||
        b.max_term_frequency == 0 || b.min_document_length == 0) {
      return false;
    }
    // The weight grows with the frequency and falls with the document length, so the greatest
    // frequency paired with the least length limits every posting, even if the two come from
    // different documents. With idf 2, frequency 3, length 100 and average 200: 2 * 7.5 / (0.625 *
    // 1.5 + 3), about 3.81.
    const double tf = b.max_term_frequency;
    const double raw = c.idf * (tf * 2.5) /
                       ((b.min_document_length / std::max(avgdl, 1.0) * 0.75 + 0.25) * 1.5 + tf);
    if (!std::isfinite(raw) || raw < 0) return false;
    // One step up covers the rounding of the formula above.
    const double bound = successor(raw);
    if (!std::isfinite(bound)) return false;
    c.bounds.push_back(bound);
  }
  return true;
}

// Adds the largest limit of each cursor, rounding up at each step. A window uses one limit per
// cursor, so if this sum is finite the sums formed during pruning stay finite too.
bool bounds_sum_safe(const std::vector<Cursor>& cursors) {
  double total = 0.0;
  for (const Cursor& c : cursors) {
    // A term without posting blocks has no limits and adds nothing to a score.
    if (c.bounds.empty()) continue;
    double largest = c.bounds[0];
    for (const double b : c.bounds) {
      if (score_order_key(b) > score_order_key(largest)) largest = b;
    }
    if (!std::isfinite(largest) || largest < 0) return false;
    total = successor(total + largest);
    if (!std::isfinite(total)) return false;
  }
  return true;
}

// Carries out both search modes. The order matters: terms are looked up first, the reservation is
// computed from their entries, the lease is taken, and after that filter and posting blocks are
// read. Document records are fetched last, for the winners alone.
StorageResult<TextV4SearchResult> run_search(const TextV4Segment& segment,
                                             const TextV4SearchRequest& request,
                                             SearchWorkspacePool& pool, bool block_max) {
  TextV4SearchResult empty;
  const TextQuery& q = request.query;
  const uint64_t records = segment.footer().document_table.count;
  if (request.k == 0 || q.empty() || records == 0) return empty;
  TRY(check_global_bm25_statistics(request.statistics));

  std::vector<std::string> terms = q.terms;
  // Phrase words become ordinary terms too, since phrase matching needs cursors for them. They
  // therefore add to the score as well.
  for (const auto& ph : q.phrases) terms.insert(terms.end(), ph.begin(), ph.end());
  for (const std::string& p : q.prefixes) {
    TRY_ASSIGN(auto expanded, expand_text_v4_prefix(segment, p));
    terms.insert(terms.end(), expanded.begin(), expanded.end());
  }
  // A word that occurs as a term, in a phrase and as a prefix expansion gets one cursor and is
  // scored once. The sorted order carries over to found and to the cursors.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());

  std::vector<TextV4TermEntry> found;
  for (const std::string& t : terms) {
    TRY_ASSIGN(auto entry, lookup_text_v4_term(segment, t));
    if (entry) found.push_back(std::move(*entry));
  }
  if (found.empty()) return empty;
  std::vector<std::string_view> found_terms;
  for (const TextV4TermEntry& e : found) found_terms.push_back(e.term);
  // A document must contain each phrase in full, so one word missing from the segment rules out
  // every document before anything is reserved.
  for (const auto& ph : q.phrases) {
    for (const std::string& t : ph) {
      if (!std::binary_search(found_terms.begin(), found_terms.end(), std::string_view(t))) {
        return empty;
      }
    }
  }
  // The values follow the declaration order of Search's members, so a member added there needs its
  // place here.
  Search s{segment, request, block_max, {}, q.phrases, {}, 0, {}, {}, 1.0, 0, {}, 0, 0, 0, 0, 0};
  // There cannot be more hits than documents. The cap also bounds the room that TopHits reserves.
  s.k = std::min(request.k, records);
  // Must run before the entries' terms and blocks are moved into the cursors below.
  const uint64_t reservation = estimate_text_v4_query_peak_bytes(
      found, request.filters, segment.footer().filters, records, s.k);

  const auto& stats = request.statistics;
  s.avgdl = bm25_avgdl(stats.document_count, stats.total_length);
  std::map<std::string, double> idf;
  // Covers the segment's missing terms too, so statistics that omit a query term fail the search
  // even if this segment would not have used them.
  for (const std::string& t : terms) {
    const auto it = stats.document_frequency.find(t);
    if (it == stats.document_frequency.end()) {
      return std::unexpected(fault(fill("global BM25 statistics omit query term {}", {t})));
    }
    if (it->second > stats.document_count) {
      return std::unexpected(fault(fill("global BM25 df for {} exceeds document count", {t})));
    }
    idf[t] = bm25_idf(stats.document_count, it->second);
  }
  for (TextV4TermEntry& e : found) {
    Cursor c;
    const auto it = idf.find(e.term);
    if (it == idf.end()) return std::unexpected(fault("text v4 IDF cache lost a term"));
    c.idf = it->second;
    c.term = std::move(e.term);
    c.blocks = std::move(e.blocks);
    s.cursors.push_back(std::move(c));
  }
  // If a limit cannot be trusted as a finite number, the exact mode answers instead and the result
  // carries the reason. This happens before the lease is taken, so the inner call is the one that
  // acquires it.
  if (block_max) {
    bool safe = true;
    for (Cursor& c : s.cursors) safe = safe && compute_bounds(c, s.avgdl);
    if (!safe || !bounds_sum_safe(s.cursors)) {
      TRY_ASSIGN(auto exact, run_search(segment, request, pool, false));
      exact.fallback = "unsafe_block_bound";
      return exact;
    }
  }
  s.fix_cursor_bytes();
  // The lease is a local, so it is held until this function returns, on errors too.
  TRY_ASSIGN(SearchWorkspaceLease lease,
             pool.acquire(block_max ? kTextV4BlockMaxLabel : kTextV4ExactLabel, reservation));
  s.reservation = reservation;
  if (!request.filters.empty()) {
    TRY_ASSIGN(FilterOrdinals mask, read_text_v4_filter_postings(segment, request.filters));
    // Eight bytes per ordinal for a list, the bitmap's size otherwise, as the estimate counts
    // them.
    s.mask_bytes = mask.is_dense() ? mask.as_dense().bitmap.size()
                                   : sat_mul(8, mask.as_sparse().ordinals.size());
    s.mask = std::move(mask);
    s.result.filters_applied = request.filters.size();
  }
  s.raise_peak(s.mask_bytes);

  TopHits top(s.k);
  // Reserved for one entry per cursor, so neither list grows during traversal and their share of
  // the model stays constant.
  s.heap.reserve(s.cursors.size());
  s.collected.reserve(s.cursors.size());
  std::vector<size_t> batch;
  const auto load = [&](const std::vector<size_t>& indexes) -> StorageResult<void> {
    TRY_ASSIGN(const uint64_t charge, s.load_batch(indexes));
    // The charge for the batch is added to the state after loading, so the peak includes stored
    // and raw bytes that are already gone.
    s.raise_peak(sat_add(s.modeled_bytes(top), charge));
    return {};
  };

  if (!block_max) {
    // Exact mode starts with the first block of every cursor, after which the heap holds the
    // lowest ordinal of each.
    for (size_t i = 0; i < s.cursors.size(); ++i) batch.push_back(i);
    TRY(load(batch));
    s.rebuild_heap();
    while (!s.heap.empty()) {
      bool changed = false, exhausted = false;
      TRY(s.visit(top, changed, exhausted));
      s.raise_peak(s.modeled_bytes(top));
      if (exhausted) {
        batch.clear();
        // Refill before the next visit. The next document may be the first one in the new block,
        // and visiting it without this cursor would lose that term's score.
        for (size_t i = 0; i < s.cursors.size(); ++i) {
          if (!s.cursors[i].has_posting() && s.cursors[i].next_block < s.cursors[i].blocks.size()) {
            batch.push_back(i);
          }
        }
        if (!batch.empty()) {
          TRY(load(batch));
          for (const size_t i : batch) {
            if (s.cursors[i].has_posting()) s.push(i);
          }
        }
      }
    }
  } else {
    // True when a pruning test could give a new answer: after a load, after a change of the k-th
    // hit, or after a block has run out.
    bool recheck = true;
    while (true) {
      // Lazy loads: every cursor whose next block starts at the least
      // pending candidate, while that candidate is not beyond the heap top.
      while (true) {
        std::optional<uint64_t> least;
        for (const Cursor& c : s.cursors) {
          if (c.has_posting()) continue;
          if (const auto cand = c.next_candidate(); cand && (!least || *cand < *least))
            least = cand;
        }
        // A block that starts beyond the heap's front cannot contain the front document, so it may
        // wait. With the front at 500, a pending start of 480 is loaded and one of 900 is not.
        if (!least || (!s.heap.empty() && *least > s.heap.front().ordinal)) break;
        batch.clear();
        for (size_t i = 0; i < s.cursors.size(); ++i) {
          const Cursor& c = s.cursors[i];
          // Cursors that start at the same ordinal are read together. Others are handled in a
          // later round of this loop.
          if (!c.has_posting() && c.next_candidate() == least) batch.push_back(i);
        }
        if (batch.empty()) {
          return std::unexpected(fault("text v4 block-max planner lost its next posting block"));
        }
        TRY(load(batch));
        for (const size_t i : batch) {
          if (!s.cursors[i].has_posting()) {
            return std::unexpected(fault("text v4 block-max loaded an empty posting block"));
          }
          s.push(i);
        }
        recheck = true;
      }
      // With an empty heap the loop above loads whatever is pending, so reaching this point means
      // that no cursor has anything left.
      if (s.heap.empty()) break;
      // Pruning of whole windows that cannot reach the k-th score.
      bool skipped_any = false;
      // Until k hits exist there is no score to beat, and nothing may be skipped.
      while (recheck && top.full()) {
        recheck = false;
        const double theta = top.worst().score;
        if (!(std::isfinite(theta) && theta >= 0)) break;
        // m is the lowest ordinal that a cursor may still deliver, from its current posting or
        // from the block ahead.
        std::optional<uint64_t> m;
        for (const Cursor& c : s.cursors) {
          if (const auto cand = c.candidate(); cand && (!m || *cand < *m)) m = cand;
        }
        if (!m) break;
        // t is the least last ordinal among the cursors' current blocks. Between m and t no cursor
        // leaves its block, so one limit per cursor covers the whole window.
        std::optional<uint64_t> t;
        for (const Cursor& c : s.cursors) {
          // The loaded block lies one before next_block; without a loaded block, next_block itself
          // is the current one.
          const size_t w = c.has_posting() ? c.next_block - 1 : c.next_block;
          if (w < c.blocks.size() && (!t || c.blocks[w].last_ordinal < *t))
            t = c.blocks[w].last_ordinal;
        }
        if (!t) return std::unexpected(fault("text v4 block-max window has no posting block"));
        if (*m > *t)
          return std::unexpected(fault("text v4 block-max window boundaries are inconsistent"));
        double upper = 0.0;
        for (const Cursor& c : s.cursors) {
          const auto cand = c.candidate();
          // A cursor whose next document lies beyond the window cannot add to a score inside it.
          if (!cand || *cand > *t) continue;
          const size_t w = c.has_posting() ? c.next_block - 1 : c.next_block;
          if (w >= c.bounds.size()) {
            return std::unexpected(
                fault("text v4 block-max cursor lost an authenticated upper bound"));
          }
          upper = successor(upper + c.bounds[w]);
          if (!std::isfinite(upper) || upper < 0) {
            return std::unexpected(fault("text v4 block-max upper-bound sum became non-finite"));
          }
        }
        // Skips when the sum is strictly lower. With a k-th score of 7.2, limits of 3.1 and 2.4
        // give 5.5 and the window goes; a third of 2.0 makes 7.5 and the documents are visited.
        if (score_order_key(upper) >= score_order_key(theta)) break;
        for (Cursor& c : s.cursors) {
          if (c.has_posting()) {
            // Moves to the first posting beyond the window, searching from the current position
            // because earlier postings are done. If one remains, the cursor stays in this block.
            c.pos = static_cast<size_t>(
                std::upper_bound(c.postings.begin() + static_cast<std::ptrdiff_t>(c.pos),
                                 c.postings.end(), *t,
                                 [](uint64_t v, const TextV4Posting& p) { return v < p.ordinal; }) -
                c.postings.begin());
            if (c.has_posting()) continue;
            s.release(c);
          }
          // These blocks end inside the window and are passed over unread, which is what the
          // skipped count measures. A loaded block released just above is not counted.
          while (c.next_block < c.blocks.size() && c.blocks[c.next_block].last_ordinal <= *t) {
            ++c.next_block;
            if (s.result.blocks_skipped == kU64Max) {
              return std::unexpected(fault("text v4 skipped block count overflows"));
            }
            ++s.result.blocks_skipped;
          }
          // The block reaches across the end of the window, so its later part is still needed. For
          // t = 150 and a block from 100 to 300, loading will resume after 150. A seek left from
          // an earlier window has no effect on a block that starts above it.
          if (c.next_block < c.blocks.size() && c.blocks[c.next_block].first_ordinal <= *t) {
            c.seek = *t;
          }
        }
        // The cursors have moved, so the ordinals stored in the heap are out of date.
        s.rebuild_heap();
        skipped_any = true;
        recheck = true;
      }
      // After a skip, a pending block may start before the new heap front. Visiting now could miss
      // its term, so control returns to the loading loop.
      if (skipped_any) {
        recheck = true;
        continue;  // loads may be due
      }
      bool changed = false, exhausted = false;
      TRY(s.visit(top, changed, exhausted));
      s.raise_peak(s.modeled_bytes(top));
      // If neither the k-th hit nor a loaded block changed, the limits and the score to beat are
      // the same and the test is not repeated.
      recheck = recheck || changed || exhausted;
    }
  }

  const std::vector<Scored> sorted = top.take_sorted();
  std::vector<uint64_t> ordinals;
  ordinals.reserve(sorted.size());
  for (const Scored& h : sorted) ordinals.push_back(h.ordinal);
  // The records come back in the order of the ordinals, so index i names the same document in both
  // lists.
  TRY_ASSIGN(const auto records_read, read_text_v4_document_records(segment, ordinals));
  for (size_t i = 0; i < sorted.size(); ++i) {
    s.result.hits.push_back({records_read[i].node_id, records_read[i].lsn,
                             records_read[i].payload_fingerprint, sorted[i].score});
  }
  // Taken as a peak of its own and not added to the traversal's memory.
  s.raise_peak(sat_mul(320, sorted.size()));
  // The model must stay within what was leased. A search that went over fails and returns no hits,
  // even though they have been computed.
  if (s.peak > reservation) {
    return std::unexpected(fault(fill(block_max ? "text v4 block-max search used {} modeled bytes "
                                                  "above its {}-byte reservation"
                                                : "text v4 exact search used {} modeled bytes "
                                                  "above its {}-byte reservation",
                                      {dec(s.peak), dec(reservation)})));
  }
  s.result.reservation = reservation;
  s.result.modeled_peak = s.peak;
  return std::move(s.result);
}

}  // namespace

// Scores every document that contains a query term and passes the mask and phrases, without
// skipping blocks.
StorageResult<TextV4SearchResult> search_text_v4_exact(const TextV4Segment& segment,
                                                       const TextV4SearchRequest& request,
                                                       SearchWorkspacePool& pool) {
  return run_search(segment, request, pool, false);
}

// Uses score limits to skip blocks, and falls back to the exact mode when those limits cannot be
// computed.
StorageResult<TextV4SearchResult> search_text_v4_base_block_max(const TextV4Segment& segment,
                                                                const TextV4SearchRequest& request,
                                                                SearchWorkspacePool& pool) {
  return run_search(segment, request, pool, true);
}

// Returns the plan's single segment if it is a base that accounts for the whole index, otherwise
// null. Its event range must run from 0 to the next sequence number, and the catalog, the footer
// and the plan's statistics must agree on documents and total length. The pointer refers into the
// plan and lives no longer than it.
const TextV4PlanSegment* authoritative_text_base(const TextV4SearchPlan& plan) {
  if (plan.segments.size() != 1 || plan.version_records != 0) return nullptr;
  const TextV4PlanSegment& only = plan.segments[0];
  const SearchSegmentRef& c = only.catalog;
  const uint64_t n = plan.statistics.document_count;
  const uint64_t e = plan.generation.next_event_seq;
  // The event range, the base frontier and the next sequence number must be the same non-zero end,
  // so no event lies outside the base.
  if (!only.segment || c.role != SearchSegmentRole::Base ||
      c.format != SearchSegmentFormat::TextV4 || c.event_ranges.size() != 1 ||
      c.event_ranges[0].start != 0 || c.event_ranges[0].end != e || e == 0 ||
      plan.generation.base_frontier != e || c.suppress_count != 0 ||
      c.equal_lsn_conflict_count != 0) {
    return nullptr;
  }
  const auto* stats = std::get_if<TextSegmentStats>(&c.stats);
  if (!stats || stats->term_df_violation_count != 0) return nullptr;
  const auto* docs = std::get_if<SearchStatAbsolute>(&stats->doc_count);
  const auto* len = std::get_if<SearchStatAbsolute>(&stats->total_len);
  if (!docs || !len || c.mutation_count != n || c.live_payload_count != n || docs->value != n ||
      len->value != plan.statistics.total_length) {
    return nullptr;
  }
  const TextV4Footer& f = only.segment->footer();
  // The signs are tested first, since a negative count turned unsigned could not be compared
  // meaningfully.
  if (f.document_count < 0 || f.total_length < 0 || static_cast<uint64_t>(f.document_count) != n ||
      f.document_table.count != n ||
      static_cast<uint64_t>(f.total_length) != plan.statistics.total_length ||
      !(f.binding.segment == c)) {
    return nullptr;
  }
  return &only;
}

// Tells whether a filter answer from the segments' directories alone would be incomplete. One
// segment that lacks a property in its complete list or in its footer is enough for true; with no
// properties or no segments the result is false. The segment pointers must be set.
bool filters_need_residual_check(const std::vector<std::string>& properties,
                                 const std::vector<TextV4PlanSegment>& segments) {
  for (const std::string& name : properties) {
    for (const TextV4PlanSegment& s : segments) {
      const auto& complete = s.catalog.complete_filter_properties;
      // The search by halves relies on sorted names. Validation at opening compares this list with
      // the footer's strictly ordered directory.
      if (!std::binary_search(complete.begin(), complete.end(), name)) return true;
      const auto& dir = s.segment->footer().filters;
      const auto it = std::lower_bound(
          dir.begin(), dir.end(), name,
          [](const FilterDirectoryEntry& e, const std::string& n) { return e.property < n; });
      if (it == dir.end() || it->property != name) return true;
    }
  }
  return false;
}

}  // namespace tavrin
