/*
 * Opens a vector v5 segment and answers nearest-vector queries on it in two passes. open reads the
 * two ends of the object, then the footer, and builds a reader only from a footer that passed
 * validation. search ranks the pages by their leaf centroids, scores the int8 codes of the best
 * pages into a bounded candidate heap, and rescores those candidates on the exact vectors. Blocks
 * are looked up in the cache first, and only misses are read from the source and decoded.
 * Workspace is reserved before the first page is read, and the decoding of each missed block is
 * checked against that one lease.
 */
#include "storage/sst/vector/v5/reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/ann/space.h"

namespace tavrin {

namespace {

StorageError fail(std::string_view tmpl, std::initializer_list<std::string_view> args = {}) {
  return StorageError::invariant(fill(tmpl, args));
}

StorageError overflow(std::string_view label) {
  return StorageError::invariant(std::string(label) + " overflows usize");
}

// Sums and products that feed a workspace estimate go through add and mul, so an overflow becomes
// an error naming the quantity instead of a small wrapped reservation.
StorageResult<uint64_t> add(uint64_t a, uint64_t b, std::string_view label) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::unexpected(overflow(label));
  return out;
}

StorageResult<uint64_t> mul(uint64_t a, uint64_t b, std::string_view label) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::unexpected(overflow(label));
  return out;
}

StorageError length_mismatch(std::string_view what, uint64_t actual, uint64_t expected) {
  return fail("vector v5 {} length {} != expected {}", {what, dec(actual), dec(expected)});
}

// One query filter in the form the page bitmaps use. A row passes when its bit is set under at
// least one of the keys.
struct AppliedFilter {
  std::string property;
  std::vector<std::string> keys;
};

// A row kept by the navigation pass. page and row locate its exact vector for the second pass; key
// is the score turned so that larger is better.
struct Candidate {
  NodeId node_id;
  uint64_t visit_order;
  uint32_t page;
  uint32_t row;
  float score;
  float key;
};

// a better than b: larger key, then smaller NodeId, then earlier visit.
bool better(const Candidate& a, const Candidate& b) {
  // Comparing integer keys gives a total order whatever the floats hold, as the sort and heap
  // functions require.
  const int32_t ka = ann::float_order_key(a.key), kb = ann::float_order_key(b.key);
  if (ka != kb) return ka > kb;
  if (a.node_id != b.node_id) return a.node_id < b.node_id;
  return a.visit_order < b.visit_order;
}

// The comparator of the final heap. It has no visit order to fall back on, so the NodeId is the
// last tie-breaker.
bool better_exact(const V5ExactHit& a, const V5ExactHit& b) {
  const int32_t ka = ann::float_order_key(a.key), kb = ann::float_order_key(b.key);
  if (ka != kb) return ka > kb;
  return a.node_id < b.node_id;
}

// A smaller Euclidean value is the better one, so it is negated: distances 2 and 5 become -2 and
// -5, and -2 wins as the larger key.
float key_of(VectorMetric metric, float score) {
  return metric == VectorMetric::Euclidean ? -score : score;
}

// Row 70 is bit 6 of word 1. A row beyond the end of the bitmap counts as not set.
bool bit_set(const std::vector<uint64_t>& words, uint32_t r) {
  return r / 64 < words.size() && ((words[r / 64] >> (r % 64)) & 1) != 0;
}

// Stored length, raw length and checksum are part of the identity along with the offset, so a
// block that differs in one of them gets a different cache id.
SearchBlockId block_id(const V5PageBlockRef& ref) {
  return SearchBlockId{ref.offset, ref.stored_len, ref.raw_len, ref.crc32};
}

// What a decoded navigation page holds in memory, roughly: its lists and
// the nodes, keys and words of its filter maps.
uint64_t navigation_page_bytes(const V5NavigationPage& p) {
  constexpr uint64_t kMapNode = 64;
  // Capacities are counted rather than sizes, because the spare room of a vector or string is held
  // in memory too. The sum is the weight offered to the cache.
  uint64_t bytes = sizeof(V5NavigationPage) + p.node_ids.capacity() * sizeof(NodeId) +
                   p.codes.capacity() + p.scales.capacity() * sizeof(float);
  for (const auto& [name, values] : p.filters) {
    bytes += kMapNode + name.capacity();
    for (const auto& [key, words] : values) {
      bytes += kMapNode + key.capacity() + words.capacity() * sizeof(uint64_t);
    }
  }
  return bytes;
}

using NavigationPage = std::shared_ptr<const V5NavigationPage>;
using ExactPage = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace

// Estimates the footer's decoding memory from its length alone, since the reservation has to be
// made before the footer is read. A page entry takes 44 bytes on the wire, above the 21-byte
// minimum used here. A footer of 2100 bytes is thus allowed 2100 / 21 + 1 = 101 records, counted
// twice, plus 6300 bytes.
uint64_t vector_v5_footer_decode_bound(uint64_t footer_len) {
  // The smallest record: a centroid node with an empty centroid and no
  // children (two u64 counts, an f32 scale, an absent page tag).
  constexpr uint64_t kMinRecordBytes = 21;
  constexpr uint64_t kRecord = std::max(sizeof(V5CentroidNode), sizeof(V5PageEntry));
  // footer_len is at most kV5MaxFooterBytes here, so nothing overflows.
  return 3 * footer_len + 2 * (footer_len / kMinRecordBytes + 1) * kRecord;
}

// The fixed-size header and trailer are read first, because the trailer holds the footer's length
// and checksum. pool may be null, in which case nothing is reserved for the footer.
StorageResult<std::shared_ptr<const VectorV5Reader>> VectorV5Reader::open(
    std::shared_ptr<RangeSource> source, uint64_t length, SearchWorkspacePool* pool,
    const SearchBlockCache& pages) {
  // At least 28 bytes are needed; below that, the subtraction of the trailer size could wrap or
  // the two probes would overlap.
  if (length < kV5HeaderBytes + kV5TailBytes)
    return std::unexpected(fail("vector v5 body too short"));
  const ByteRange probes[2] = {{0, kV5HeaderBytes}, {length - kV5TailBytes, length}};
  TRY_ASSIGN(auto bufs, source->read_ranges(probes));
  if (bufs.size() != 2)
    return std::unexpected(fail("vector v5 range source returned the wrong probe count"));
  if (bufs[0].size() != kV5HeaderBytes)
    return std::unexpected(length_mismatch("header", bufs[0].size(), kV5HeaderBytes));
  if (bufs[0].view() != kVectorV5Magic) return std::unexpected(fail("vector v5 magic mismatch"));
  if (bufs[1].size() != kV5TailBytes)
    return std::unexpected(length_mismatch("trailer", bufs[1].size(), kV5TailBytes));
  const std::string_view tail = bufs[1].view();
  if (tail.substr(0, 8) != kVectorV5EndMarker)
    return std::unexpected(fail("vector v5 trailer magic mismatch"));
  uint64_t footer_len;
  uint32_t expected_crc;
  // memcpy is used because the tail has no guaranteed alignment for these integers; the
  // conversions below turn them from little-endian into host order.
  std::memcpy(&footer_len, tail.data() + 8, 8);
  std::memcpy(&expected_crc, tail.data() + 16, 4);
  footer_len = le64toh(footer_len);
  expected_crc = le32toh(expected_crc);
  if (footer_len < 1 || footer_len > kV5MaxFooterBytes)
    return std::unexpected(fail("vector v5 footer length {} is invalid", {dec(footer_len)}));
  // Subtracting on the left avoids an overflowing sum. For a length of 1000 and a footer of 300
  // bytes, the footer occupies [680, 980).
  if (length - kV5TailBytes < footer_len)
    return std::unexpected(fail("vector v5 footer starts before object"));
  const uint64_t footer_offset = length - kV5TailBytes - footer_len;
  if (footer_offset < kV5HeaderBytes)
    return std::unexpected(fail("vector v5 footer overlaps header"));
  // Declared outside the branch so that the reservation lasts through reading, decoding and
  // validation, until open returns.
  SearchWorkspaceLease lease;
  if (pool) {
    TRY_ASSIGN(lease,
               pool->acquire(kV5FooterWorkspaceLabel, vector_v5_footer_decode_bound(footer_len)));
  }
  TRY_ASSIGN(auto footer_bytes, source->read_range(footer_offset, length - kV5TailBytes));
  if (footer_bytes.size() != footer_len)
    return std::unexpected(length_mismatch("footer", footer_bytes.size(), footer_len));
  if (crc32(ByteView(footer_bytes.span())) != expected_crc)
    return std::unexpected(fail("vector v5 footer checksum mismatch"));
  auto footer = decode_v5_footer(ByteView(footer_bytes.span()));
  if (!footer)
    return std::unexpected(fail("vector v5 {} decode failed: {}", {"footer", footer.error()}));
  // validate_v5_footer does not look at the metric name, so an unknown one is refused here.
  VectorMetric metric;
  if (footer->metric == "cosine") {
    metric = VectorMetric::Cosine;
  } else if (footer->metric == "dot") {
    metric = VectorMetric::Dot;
  } else if (footer->metric == "euclidean") {
    metric = VectorMetric::Euclidean;
  } else {
    return std::unexpected(fail("vector v5 unknown metric `{}`", {footer->metric}));
  }
  // This has to pass before a reader exists: search uses the page numbers and block references of
  // the footer without repeating these checks.
  TRY(validate_v5_footer(*footer, footer_offset));
  // Pages cached under another footer are not this object's pages.
  SearchBlockCache bound = pages.refined(dec(footer_len) + "-" + dec(uint64_t{expected_crc}));
  return std::shared_ptr<const VectorV5Reader>(new VectorV5Reader(
      std::move(*footer), std::move(source), length, footer_offset, metric, std::move(bound)));
}

// Hits carry scores computed from the exact vectors; the int8 scores only choose which rows get
// that far. An error in any block fails the whole search instead of returning fewer hits.
StorageResult<VectorV5SearchResult> VectorV5Reader::search(const VectorV5SearchRequest& req,
                                                           SearchWorkspacePool& pool) const {
  const auto& f = footer_;
  const uint32_t dim = f.dimension;
  const std::span<const float> q = req.query;
  if (q.size() != dim)
    return std::unexpected(fail("vector v5 query dimension {} != index dimension {}",
                                {dec(uint64_t{q.size()}), dec(dim)}));
  for (float x : q) {
    if (!std::isfinite(x))
      return std::unexpected(fail("vector v5 query contains a non-finite component"));
  }
  VectorV5SearchResult result;
  // Returning early also guarantees a rerank_count of at least 1 below. With 0, score_page would
  // read the front of an empty heap.
  if (req.k == 0 || f.point_count == 0) return result;

  // Sizes.
  const uint64_t P = f.pages.size(), N = f.point_count;
  // At least one page is probed and at most all of them, and the ceiling is never below the first
  // probe. With 10 pages, probe_pages 0 and max_probe_pages 4, the search starts with one page and
  // may grow to four.
  const uint64_t probe = std::min(P, std::max<uint64_t>(req.probe_pages, 1));
  const uint64_t max_probe = std::min(P, std::max(probe, req.max_probe_pages));
  uint64_t rerank_count;
  // An overflowing product simply means all rows. With k 10, factor 4 and 25 points, 40 is cut to
  // 25 candidates, of which the best 10 are returned.
  if (__builtin_mul_overflow(req.k, std::max<uint64_t>(req.rerank_factor, 1), &rerank_count))
    rerank_count = N;
  rerank_count = std::min(N, rerank_count);
  const uint64_t exact_k = std::min(rerank_count, req.k);
  TRY_ASSIGN(uint64_t cand_bytes, mul(rerank_count, 88, "vector v5 rerank candidate workspace"));
  TRY_ASSIGN(uint64_t heap_bytes, mul(exact_k, 24, "vector v5 exact heap workspace"));

  // Workspace estimate.
  constexpr std::string_view kFilterWs = "vector v5 filter workspace";
  uint64_t filter_bytes = 0;
  for (const auto& qf : req.filters) {
    TRY_ASSIGN(filter_bytes, add(filter_bytes, 48 + qf.property.size(), kFilterWs));
    for (const auto& v : qf.values) {
      // A boolean key is three characters, b:0 or b:1, hence 24 + 3; a string key adds the two
      // characters of its prefix to the text.
      uint64_t b = 32;
      if (v.kind() == ValueKind::Bool) b = 27;
      if (v.kind() == ValueKind::Str) b = 24 + 2 + v.as_str().size();
      TRY_ASSIGN(filter_bytes, add(filter_bytes, b, kFilterWs));
    }
  }
  constexpr std::string_view kBaseWs = "vector v5 base query workspace";
  uint64_t base = cand_bytes;
  TRY_ASSIGN(base, add(base, heap_bytes, kBaseWs));
  TRY_ASSIGN(base, add(base, P * 20, kBaseWs));
  TRY_ASSIGN(base, add(base, filter_bytes, kBaseWs));
  TRY_ASSIGN(base, add(base, uint64_t{dim} * 4, kBaseWs));
  uint64_t max_nav_raw = 0, max_exact = 0;
  std::vector<uint64_t> nav_stored;
  for (const auto& p : f.pages) {
    max_nav_raw = std::max<uint64_t>(max_nav_raw, p.navigation.raw_len);
    // Stored and raw sizes are added because both buffers exist while an exact block is inflated.
    max_exact = std::max<uint64_t>(max_exact, uint64_t{p.exact.stored_len} + p.exact.raw_len);
    nav_stored.push_back(p.navigation.stored_len);
  }
  // Largest first, so the sum of the first b entries bounds the stored bytes of any batch of b
  // pages, whichever pages the query picks.
  std::sort(nav_stored.begin(), nav_stored.end(), std::greater<>());
  const uint64_t nav_fixed = 6 * max_nav_raw;
  const uint64_t exact_bytes = max_exact + uint64_t{dim} * 4;
  auto total = [&](uint64_t b) -> StorageResult<uint64_t> {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < b; ++i) {
      TRY_ASSIGN(sum, add(sum, nav_stored[i], "vector v5 compressed nav batch workspace"));
    }
    TRY_ASSIGN(uint64_t nav, add(nav_fixed, sum, "vector v5 navigation workspace"));
    // Navigation and exact passes run one after the other, so the larger of the two is enough.
    return add(base, std::max(nav, exact_bytes), "vector v5 total query workspace");
  };
  uint64_t nav_batch = 1;
  TRY_ASSIGN(uint64_t request, total(1));
  // total does not shrink as b grows, so the first fit counting down from 16 is the largest batch
  // possible. If 16 and 15 exceed the capacity and 14 fits, batches hold 14 pages. If none fits,
  // the request stays at the size for one page and acquire decides.
  for (uint64_t b = std::min<uint64_t>(P, 16); b >= 1; --b) {
    TRY_ASSIGN(uint64_t t, total(b));
    if (t <= pool.capacity()) {
      nav_batch = b;
      request = t;
      break;
    }
  }
  TRY_ASSIGN(auto lease, pool.acquire("vector v5 search", request));

  // Navigation filters.
  std::vector<AppliedFilter> applied;
  for (const auto& qf : req.filters) {
    // A property the segment has no bitmaps for is skipped, not treated as a mismatch.
    // filters_applied tells the caller how many filters really took part.
    if (!std::binary_search(f.filter_properties.begin(), f.filter_properties.end(), qf.property))
      continue;
    AppliedFilter a{qf.property, {}};
    bool ok = true;
    for (const auto& v : qf.values) {
      if (v.kind() == ValueKind::Bool) {
        a.keys.push_back(v.as_bool() ? "b:1" : "b:0");
      } else if (v.kind() == ValueKind::Str) {
        a.keys.push_back("s:" + v.as_str());
      } else {
        // One value without a bitmap key drops the whole filter; testing only the remaining keys
        // would reject rows that match that value. A filter with no values at all is kept and
        // matches no row.
        ok = false;
        break;
      }
    }
    if (ok) applied.push_back(std::move(a));
  }
  result.filters_applied = applied.size();

  // Page order: every leaf centroid, best first, ties by page index.
  std::vector<std::pair<float, uint32_t>> order;
  // The leaves are scanned directly rather than by descending the tree, so each page gets a rank
  // and branch nodes play no part.
  for (const auto& n : f.nodes) {
    if (!n.page) continue;
    const float s = ann::int8_navigation_score(metric_, q, n.centroid, n.scale);
    order.push_back({key_of(metric_, s), *n.page});
  }
  if (order.size() != P)
    return std::unexpected(fail("vector v5 centroid traversal did not reach every page"));
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const int32_t ka = ann::float_order_key(a.first), kb = ann::float_order_key(b.first);
    return ka != kb ? ka > kb : a.second < b.second;
  });

  std::vector<Candidate> heap;
  // Large rerank counts reserve only 65536 entries up front; the vector grows if more rows really
  // arrive.
  heap.reserve(std::min<uint64_t>(rerank_count, 1u << 16));
  uint64_t visit_order = 0;
  // Scores the rows of one page that pass the filters. Filters combine with and, the keys inside
  // one filter with or.
  auto score_page = [&](uint32_t pi, const V5NavigationPage& page) -> StorageResult<void> {
    const size_t n = page.node_ids.size();
    std::vector<const std::map<std::string, std::vector<uint64_t>>*> per_filter;
    bool none = false;
    for (const auto& a : applied) {
      const auto it = page.filters.find(a.property);
      // No row of this page has a value for the property, so the whole page can be skipped.
      if (it == page.filters.end()) {
        none = true;
        break;
      }
      per_filter.push_back(&it->second);
    }
    if (none) return {};
    for (uint32_t r = 0; r < n; ++r) {
      bool eligible = true;
      for (size_t i = 0; i < applied.size() && eligible; ++i) {
        bool any = false;
        for (const auto& key : applied[i].keys) {
          const auto it = per_filter[i]->find(key);
          if (it != per_filter[i]->end() && bit_set(it->second, r)) {
            any = true;
            break;
          }
        }
        eligible = any;
      }
      if (!eligible) continue;
      if (result.eligible_rows == UINT64_MAX)
        return std::unexpected(overflow("vector v5 eligible row count"));
      // Counts the rows that pass the filters, whether or not they enter the heap; the probing
      // loop uses it to decide on widening.
      ++result.eligible_rows;
      const uint64_t off = uint64_t{r} * dim;
      if (off + dim > page.codes.size())
        return std::unexpected(fail("vector v5 nav codes out of range"));
      if (r >= page.scales.size()) return std::unexpected(fail("vector v5 nav scale out of range"));
      const float s = ann::int8_navigation_score(
          metric_, q, std::span<const int8_t>(page.codes).subspan(off, dim), page.scales[r]);
      const Candidate c{page.node_ids[r], visit_order, pi, r, s, key_of(metric_, s)};
      // Because better serves as the heap's less-than, the front is the worst candidate kept. With
      // room for three and keys 0.9, 0.7 and 0.5, a new 0.6 replaces the 0.5 and a new 0.4 is
      // dropped.
      if (heap.size() < rerank_count) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), better);
      }
      if (visit_order == UINT64_MAX)
        return std::unexpected(fail("vector v5 visit order overflows u64"));
      ++visit_order;
    }
    return {};
  };

  // [begin, end) is the window of ranked pages for the current round. Starting at 4 with a ceiling
  // of 10, the rounds are [0, 4), [4, 8) and [8, 10), so no page is scored twice.
  uint64_t begin = 0, end = probe;
  std::vector<NavigationPage> batch_pages;
  while (true) {
    for (uint64_t c = begin; c < end; c += nav_batch) {
      const uint64_t stop = std::min(end, c + nav_batch);
      // Cached pages first; one request reads the others.
      batch_pages.assign(stop - c, nullptr);
      std::vector<ByteRange> ranges;
      std::vector<size_t> missing;
      for (uint64_t i = c; i < stop; ++i) {
        const auto& ref = f.pages[order[i].second].navigation;
        if ((batch_pages[i - c] = pages_.find<V5NavigationPage>(block_id(ref)))) {
          ++result.blocks_cached;
          continue;
        }
        uint64_t e;
        if (__builtin_add_overflow(ref.offset, uint64_t{ref.stored_len}, &e))
          return std::unexpected(fail("vector v5 block range overflows u64"));
        ranges.push_back({ref.offset, e});
        // Remembers which batch slot the range belongs to, since cached pages leave gaps between
        // the buffer index and the slot.
        missing.push_back(i - c);
      }
      if (!ranges.empty()) {
        TRY_ASSIGN(auto bufs, source_->read_ranges(ranges));
        if (bufs.size() != ranges.size())
          return std::unexpected(fail("vector v5 range source returned wrong nav block count"));
        for (size_t i = 0; i < bufs.size(); ++i) {
          if (bufs[i].size() != ranges[i].length())
            return std::unexpected(
                length_mismatch("navigation block", bufs[i].size(), ranges[i].length()));
          const auto& entry = f.pages[order[c + missing[i]].second];
          TRY_ASSIGN(auto raw, decode_page_block(ByteView(bufs[i].span()), entry.navigation,
                                                 "navigation page", lease));
          TRY_ASSIGN(auto page, decode_navigation_page(ByteView(raw), entry, dim));
          ++result.blocks_decoded;
          // Measured before the move below, which empties the page's lists.
          const uint64_t bytes = navigation_page_bytes(page);
          auto shared = std::make_shared<const V5NavigationPage>(std::move(page));
          pages_.offer(block_id(entry.navigation), shared, bytes);
          // The batch holds its own reference, so the page outlives the scoring whatever the cache
          // does with the offer.
          batch_pages[missing[i]] = std::move(shared);
        }
      }
      // Scored in probe order whatever came from the cache: the visit order
      // breaks ties.
      for (uint64_t i = c; i < stop; ++i) TRY(score_page(order[i].second, *batch_pages[i - c]));
    }
    result.pages_probed = end;
    // Widening happens only for filtered queries that found fewer than k eligible rows; the heap
    // and the counters carry over into the next round.
    if (!applied.empty() && result.eligible_rows < req.k && end < max_probe) {
      begin = end;
      end = std::min(max_probe, 2 * end);
      continue;
    }
    break;
  }

  // Rerank on the exact vectors, one read per candidate page.
  std::sort(heap.begin(), heap.end(), [](const Candidate& a, const Candidate& b) {
    // Grouping by page lets each exact block be fetched once. The heap order is lost here, which
    // is fine because no further candidates are added.
    if (a.page != b.page) return a.page < b.page;
    if (a.row != b.row) return a.row < b.row;
    return a.visit_order < b.visit_order;
  });
  std::vector<V5ExactHit> exact;
  exact.reserve(exact_k);
  std::vector<float> row(dim);
  // There is no increment because the inner loop moves i past all candidates of the current page,
  // at least one each time.
  for (size_t i = 0; i < heap.size();) {
    const uint32_t pi = heap[i].page;
    const auto& entry = f.pages[pi];
    ExactPage raw = pages_.find<std::vector<uint8_t>>(block_id(entry.exact));
    if (raw) {
      ++result.blocks_cached;
    } else {
      uint64_t e;
      if (__builtin_add_overflow(entry.exact.offset, uint64_t{entry.exact.stored_len}, &e))
        return std::unexpected(fail("vector v5 block range overflows u64"));
      TRY_ASSIGN(auto buf, source_->read_range(entry.exact.offset, e));
      if (buf.size() != entry.exact.stored_len)
        return std::unexpected(length_mismatch("exact block", buf.size(), entry.exact.stored_len));
      TRY_ASSIGN(auto bytes,
                 decode_page_block(ByteView(buf.span()), entry.exact, "exact page", lease));
      // Checked before the block is offered, so a block of the wrong length does not enter the
      // cache.
      TRY(decode_exact_page(ByteView(bytes), entry, dim));
      ++result.blocks_decoded;
      const uint64_t weight = bytes.capacity();
      raw = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
      pages_.offer(block_id(entry.exact), raw, weight);
    }
    for (; i < heap.size() && heap[i].page == pi; ++i) {
      // Row 3 at dimension 768 starts at byte 3 * 768 * 4 = 9216. The row is copied into a float
      // buffer because the byte block promises no float alignment.
      const uint64_t off = uint64_t{heap[i].row} * dim * 4;
      if (off + uint64_t{dim} * 4 > raw->size())
        return std::unexpected(fail("vector v5 exact row out of range"));
      std::memcpy(row.data(), raw->data() + off, size_t{dim} * 4);
      const float s = static_cast<float>(ann::exact_metric_value(metric_, row, q));
      const V5ExactHit h{heap[i].node_id, key_of(metric_, s), s};
      // The same bounded heap as in the first pass, now ordered by exact scores, with the worst
      // hit at the front. exact_k is at least 1 here, so front is valid once the heap is full.
      if (exact.size() < exact_k) {
        exact.push_back(h);
        std::push_heap(exact.begin(), exact.end(), better_exact);
      } else if (better_exact(h, exact.front())) {
        std::pop_heap(exact.begin(), exact.end(), better_exact);
        exact.back() = h;
        std::push_heap(exact.begin(), exact.end(), better_exact);
      }
    }
  }
  // The hits are handed over in heap order, not sorted by score.
  result.hits = pack_vector_hits(std::move(exact), metric_);
  return result;
}

}  // namespace tavrin
