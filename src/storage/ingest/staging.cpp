#include "storage/ingest/staging.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "core/json.h"
#include "core/profile.h"
#include "core/text_format.h"
#include "core/worker_pool.h"

namespace tavrin {

namespace {

StorageError refusal(StagingFault f, std::initializer_list<std::string_view> args = {}) {
  return StorageError::precondition(fill(kStagingFaultTexts[static_cast<size_t>(f)], args));
}

// Profile spans of apply_to (TAVRIN_PROFILE_DUMP).
constexpr std::string_view kApplyReleaseSpan = "StagedBatch::apply_to.release";
constexpr std::string_view kApplyMergeSpan = "StagedBatch::apply_to.merge";
constexpr std::string_view kApplyFreeSpan = "StagedBatch::apply_to.free";
// Steps of key_order(): reading the keys into sort items (or ranking the
// edge types of items made while staging), sorting them, keeping the last
// write of each key (and gathering the framed writes in that order).
constexpr std::string_view kOrderFillSpan = "StagedBatch::key_order.fill";
constexpr std::string_view kOrderSortSpan = "StagedBatch::key_order.sort";
constexpr std::string_view kOrderLastSpan = "StagedBatch::key_order.last";
constexpr std::string_view kOrderScatterSpan = "StagedBatch::key_order.scatter";

// How far ahead a walk in key order over the staged ops prefetches.
constexpr size_t kPrefetchAhead = 16;

// The LSN of a write framed into a segment, from its record's header: on
// the line before its key, where the entry's own copy lies at its end.
uint64_t framed_lsn(const uint8_t* payload) {
  return load_le<uint64_t>(payload - kWalRecordHeaderBytes + 8);
}

// Where a framed write's key lies, read in place.
StagedKeyFields framed_key_fields(const uint8_t* payload, size_t size) {
  const OwnEntryView v(payload, size);
  if (v.is_node()) return StagedKeyFields{false, {}, v.node_id(), NodeId()};
  return StagedKeyFields{true, v.edge_type(), v.src(), v.dst()};
}

// The record of an upsert framed at `payload` (`size` bytes, a key of
// `key_bytes`), sharing the segment through `owner`.
SharedBytes framed_record(const uint8_t* payload, size_t size, size_t key_bytes,
                          const std::shared_ptr<const void>& owner) {
  const std::string_view record = OwnEntryView::record_by_size(payload, size, key_bytes);
  return SharedBytes::from_owner(owner, reinterpret_cast<const uint8_t*>(record.data()),
                                 record.size());
}

// Gives the pages wholly inside [begin, end) back to the system: memory
// read for the last time, whose contents are lost.
void release_pages(const void* begin, const void* end) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Sorted items of a batch at least this large are let go as the apply
// passes them, this many at a time.
constexpr size_t kReleaseItemsMin = size_t{1} << 18;
constexpr size_t kReleaseStride = size_t{1} << 14;

// Room for one more element, growing geometrically.
template <class T>
void grow(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(64, v.capacity() * 2));
}

}  // namespace

namespace {

// Sort items: a staged key as integers that compare as the keys do, then
// its position, so that equal keys end in staging order. A batch of nodes
// only sorts the 24-byte form; one with edges the 40-byte form, whose rank is
// 0 for nodes and 1 + the type's rank among the batch's types for edges.
// word(w) gives the key's integers in the order they compare.
struct NodeSortItem {
  uint64_t hi;
  uint64_t lo;
  uint32_t pos;

  static constexpr int kWords = 2;
  void set(uint32_t, const NodeId& a, const NodeId&) {
    hi = a.high();
    lo = a.low();
  }
  uint64_t word(int w) const { return w == 0 ? hi : lo; }
  // The leading word for bucketing, when the key words before `w` are equal.
  uint64_t lead(int w) const { return word(w); }
  bool operator<(const NodeSortItem& o) const {
    if (hi != o.hi) return hi < o.hi;
    if (lo != o.lo) return lo < o.lo;
    return pos < o.pos;
  }
  bool same_key(const NodeSortItem& o) const { return hi == o.hi && lo == o.lo; }
  // The key back from the item.
  static constexpr uint32_t rank = 0;  // every item is a node's
  bool node() const { return true; }
  NodeId a() const { return NodeId::from_halves(hi, lo); }
  NodeId b() const { return NodeId(); }
};

struct EdgeSortItem {
  uint32_t rank;
  uint32_t pos;
  uint64_t k[4];  // source (or node id) halves, then destination halves

  static constexpr int kWords = 5;
  void set(uint32_t r, const NodeId& a, const NodeId& b) {
    rank = r;
    k[0] = a.high();
    k[1] = a.low();
    k[2] = b.high();
    k[3] = b.low();
  }
  uint64_t word(int w) const { return w == 0 ? rank : k[w - 1]; }
  uint64_t lead(int w) const {
    if (w != 0) return k[w - 1];
    // The rank above the source's leading bits: ranks past 16 bits all
    // lead alike, which keeps the order.
    constexpr uint64_t kLow = (uint64_t{1} << 48) - 1;
    if (rank >= 0xFFFF) return (uint64_t{0xFFFF} << 48) | kLow;
    return (uint64_t{rank} << 48) | (k[0] >> 16);
  }
  bool operator<(const EdgeSortItem& o) const {
    if (rank != o.rank) return rank < o.rank;
    for (int j = 0; j < 4; ++j)
      if (k[j] != o.k[j]) return k[j] < o.k[j];
    return pos < o.pos;
  }
  bool same_key(const EdgeSortItem& o) const {
    return rank == o.rank && k[0] == o.k[0] && k[1] == o.k[1] && k[2] == o.k[2] && k[3] == o.k[3];
  }
  bool node() const { return rank == 0; }
  NodeId a() const { return NodeId::from_halves(k[0], k[1]); }
  NodeId b() const { return NodeId::from_halves(k[2], k[3]); }
};
static_assert(sizeof(NodeSortItem) == 24 && sizeof(EdgeSortItem) == 40);

// Sort items in a buffer that is not zeroed first (a vector's would be):
// every item is written before it is read, and zeroing a large batch's
// items costs as much as filling them. Grows as items are pushed.
template <class Item>
class ItemBuffer {
 public:
  ItemBuffer() = default;
  explicit ItemBuffer(size_t n) : data_(allocate(n)), size_(n), capacity_(n) {}
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  Item* begin() const { return data_.get(); }
  Item* end() const { return data_.get() + size_; }
  Item& operator[](size_t i) const { return data_[i]; }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    Data more = allocate(n);
    std::copy(begin(), end(), more.get());
    data_ = std::move(more);
    capacity_ = n;
  }
  // Room for one more push, so that the push itself cannot fail.
  void make_room() {
    if (size_ == capacity_) reserve(std::max<size_t>(64, 2 * capacity_));
  }
  void push(const Item& item) { data_[size_++] = item; }
  // Keeps the first `n` items (no more than held).
  void truncate(size_t n) { size_ = std::min(size_, n); }

 private:
  static_assert(std::is_trivially_copyable_v<Item> &&
                std::is_trivially_default_constructible_v<Item>);
  struct Free {
    void operator()(Item* p) const { std::free(p); }
  };
  using Data = std::unique_ptr<Item[], Free>;
  // No large-page hint: on a host that takes back the memory a guest frees
  // (free page reporting), a fresh large page can cost tens of
  // milliseconds to fault in, where small pages come from memory the
  // guest still holds.
  static Data allocate(size_t n) {
    if (n == 0) return nullptr;
    void* p = std::malloc(n * sizeof(Item));
    if (!p) throw std::bad_alloc();
    return Data(static_cast<Item*>(p));
  }
  Data data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Samples taken per bucket to choose the bucket bounds.
constexpr size_t kSamplesPerBucket = 16;
// Most buckets: a piece scatters into this many places at once.
constexpr size_t kMaxBuckets = 1024;

// Buckets items by one 64-bit word of their key that never decreases along
// the key order: the first word on which a sample of the items differs (the
// words before it shared by the sample; an item that differs there goes
// before or after every other). The bounds come from the sample; a table of
// cells over their range starts the count of bounds at or below a word
// near its end, so that evenly spread keys take a step or two.
template <class Item>
class BucketOf {
 public:
  BucketOf(const ItemBuffer<Item>& items, size_t buckets) {
    const size_t n = items.size();
    const size_t samples = std::min(n, buckets * kSamplesPerBucket);
    std::vector<const Item*> sample;
    sample.reserve(samples);
    for (size_t s = 0; s < samples; ++s) sample.push_back(&items[s * n / samples]);
    word_ = Item::kWords - 1;
    for (int w = 0; w < Item::kWords - 1; ++w) {
      const uint64_t first = sample[0]->word(w);
      if (std::any_of(sample.begin(), sample.end(),
                      [&](const Item* it) { return it->word(w) != first; })) {
        word_ = w;
        break;
      }
      prefix_[w] = first;
    }
    std::vector<uint64_t> leads;
    leads.reserve(samples);
    for (const Item* it : sample) leads.push_back(lead(*it));
    std::sort(leads.begin(), leads.end());
    for (size_t b = 1; b < buckets; ++b) bounds_.push_back(leads[b * samples / buckets]);
    lo_ = bounds_.front();
    hi_ = bounds_.back();
    const size_t cells = 4 * buckets;
    while (((hi_ - lo_) >> shift_) >= cells) ++shift_;
    first_.resize(((hi_ - lo_) >> shift_) + 1);
    size_t b = 0;
    for (size_t c = 0; c < first_.size(); ++c) {
      const uint64_t start = lo_ + (uint64_t{c} << shift_);
      while (b < bounds_.size() && bounds_[b] <= start) ++b;
      first_[c] = static_cast<uint32_t>(b);
    }
  }
  size_t buckets() const { return bounds_.size() + 1; }
  // Bucket b holds the items whose word lies in [bounds[b-1], bounds[b]).
  size_t operator()(const Item& item) const {
    const uint64_t x = lead(item);
    if (x < lo_) return 0;
    if (x >= hi_) return bounds_.size();
    size_t b = first_[(x - lo_) >> shift_];
    while (bounds_[b] <= x) ++b;  // ends below the last bound, which is above x
    return b;
  }

 private:
  uint64_t lead(const Item& item) const {
    for (int w = 0; w < word_; ++w) {
      const uint64_t x = item.word(w);
      if (x != prefix_[w]) return x < prefix_[w] ? 0 : std::numeric_limits<uint64_t>::max();
    }
    return item.lead(word_);
  }
  int word_ = 0;
  uint64_t prefix_[Item::kWords] = {};
  std::vector<uint64_t> bounds_;
  uint64_t lo_ = 0, hi_ = 0;
  int shift_ = 0;
  std::vector<uint32_t> first_;
};

// Runs this short are sorted by insertion.
constexpr size_t kInsertionMax = 16;
// Most cells one spreading pass counts into (its counts live on the stack).
constexpr size_t kMaxCells = 2048;

template <class Item>
void insertion_sort(Item* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (!(a[i] < a[i - 1])) continue;
    const Item x = a[i];
    size_t j = i;
    do {
      a[j] = a[j - 1];
      --j;
    } while (j > 0 && x < a[j - 1]);
    a[j] = x;
  }
}

// Sorts a[0, n), whose key words before `from` are all equal, using
// tmp[0, n) as scratch: the items are spread into cells by the first word
// on which they differ (its distance from the least, shifted so that the
// cells span the range), each cell keeping the items' order, and each cell
// is then sorted the same way. A key written several times ends as one run
// in position order. A cell's range is at least 4 bits narrower than the
// one spread, so the recursion is at most 17 deep per key word.
template <class Item>
void spread_sort(Item* a, size_t n, Item* tmp, int from) {
  if (n <= kInsertionMax) {
    insertion_sort(a, n);
    return;
  }
  int w = from;
  uint64_t lo = 0, hi = 0;
  for (; w < Item::kWords; ++w) {
    lo = hi = a[0].word(w);
    for (size_t i = 1; i < n; ++i) {
      const uint64_t x = a[i].word(w);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (lo != hi) break;
  }
  if (w == Item::kWords) {
    // One key: the positions decide.
    if (!std::is_sorted(a, a + n)) std::sort(a, a + n);
    return;
  }
  const size_t cells = std::min(kMaxCells, std::bit_ceil(n) / 2);
  const int cell_bits = std::countr_zero(cells);
  const int width = std::bit_width(hi - lo);
  const int shift = width > cell_bits ? width - cell_bits : 0;
  uint32_t end[kMaxCells + 1];
  std::fill(end, end + cells + 1, 0);
  for (size_t i = 0; i < n; ++i) ++end[((a[i].word(w) - lo) >> shift) + 1];
  for (size_t c = 1; c <= cells; ++c) end[c] += end[c - 1];
  // end[c] is where cell c starts; it ends where cell c + 1 starts, so once
  // the scatter has moved it there end[c] is the end of cell c.
  for (size_t i = 0; i < n; ++i) tmp[end[(a[i].word(w) - lo) >> shift]++] = a[i];
  std::copy(tmp, tmp + n, a);
  size_t start = 0;
  for (size_t c = 0; c < cells && start < n; ++c) {
    if (end[c] - start > 1) spread_sort(a + start, end[c] - start, tmp, w);
    start = end[c];
  }
}

// Takes nothing beside the key order.
struct NoGather {
  void resize(size_t) {}
  void prefetch(uint32_t) {}
  void put(size_t, uint32_t) {}
};

// Keeps the last write of each key of `items`, sorted, where equal keys sit
// side by side in pieces of `piece_len` that look one item past their end:
// on return `items` holds only those, still in key order.
template <class Item>
void keep_last_of_each_key(ItemBuffer<Item>& items, size_t piece_len) {
  const size_t n = items.size();
  const size_t pieces = (n + piece_len - 1) / piece_len;
  auto kept = [&](size_t i) { return i + 1 == n || !items[i + 1].same_key(items[i]); };
  std::vector<size_t> start(pieces + 1, 0);
  parallel_for(pieces, [&](size_t p) {
    size_t c = 0;
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i) c += kept(i);
    start[p + 1] = c;
  });
  for (size_t p = 0; p < pieces; ++p) start[p + 1] += start[p];
  if (start[pieces] == n) return;  // every key written once: nothing moves
  ItemBuffer<Item> packed(start[pieces]);
  parallel_for(pieces, [&](size_t p) {
    size_t to = start[p];
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i)
      if (kept(i)) packed[to++] = items[i];
  });
  items = std::move(packed);
}

// The positions of `items` (one per key, in key order), each also told to
// `gather` with its place in the key order (and, ahead, the positions to
// come), in pieces on the pool.
template <class Item, class Gather>
KeyOrder positions_of(const ItemBuffer<Item>& items, size_t piece_len, Gather& gather) {
  const size_t n = items.size();
  KeyOrder order(n);  // written below, on the pool
  gather.resize(n);
  parallel_for((n + piece_len - 1) / piece_len, [&](size_t p) {
    const size_t end = std::min(n, (p + 1) * piece_len);
    for (size_t i = p * piece_len; i < end; ++i) {
      if (i + kPrefetchAhead < end) gather.prefetch(items[i + kPrefetchAhead].pos);
      order[i] = items[i].pos;
      gather.put(i, items[i].pos);
    }
  });
  return order;
}

// Whether `items` are in order already (a batch staged in key order): the
// pieces are checked side by side, each looking one item past its end, and
// all stop once one finds an item out of order.
template <class Item>
bool in_order(const ItemBuffer<Item>& items, const KeySortShape& shape) {
  const size_t n = items.size();
  const size_t piece_len = std::max<size_t>(shape.fill_piece, 1);
  const size_t pieces = (n + piece_len - 1) / piece_len;
  std::atomic<bool> out_of_order{false};
  parallel_for(pieces, [&](size_t p) {
    const size_t end = std::min(n - 1, (p + 1) * piece_len);
    for (size_t i = p * piece_len; i < end; ++i) {
      if (i % 4096 == 0 && out_of_order.load(std::memory_order_relaxed)) return;
      if (items[i + 1] < items[i]) {
        out_of_order.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !out_of_order.load(std::memory_order_relaxed);
}

// Sorts `items` and keeps the last write of each key: returns the positions
// in key order, and leaves in `items` the item of each, in that order, so
// that later steps read the keys front to back instead of each write where
// it lies. Items already in order are only walked. One thread sorts below
// shape.parallel_min; above, a bucket sort on the pool: every piece of the
// input counted and scattered into its buckets (BucketOf), then the
// buckets sorted side by side (spread_sort), each keeping the last write of
// its keys (equal keys share a bucket). The order is total (positions
// differ), so the result is the same however the batch is cut.
template <class Item, class Gather>
KeyOrder sorted_key_order(ItemBuffer<Item>& items, const KeySortShape& shape, Gather& gather) {
  const size_t n = items.size();
  const size_t threads = global_worker_pool().size() + 1;
  const size_t piece_len = std::max<size_t>(shape.fill_piece, 1);
  std::optional<ProfileSpan> sort_span(std::in_place, kOrderSortSpan);
  const bool sorted = in_order(items, shape);
  if (sorted || n < std::max<size_t>(shape.parallel_min, 2) || threads == 1) {
    if (!sorted) std::sort(items.begin(), items.end());
    sort_span.emplace(kOrderLastSpan);
    keep_last_of_each_key(items, piece_len);
    return positions_of(items, piece_len, gather);
  }
  std::optional<ProfileSpan> span(std::in_place, kOrderScatterSpan);
  // Buckets of a few thousand items sort within the cache.
  const BucketOf<Item> bucket_of(
      items, std::clamp<size_t>(n / std::max<size_t>(shape.bucket_items, 1), 2, kMaxBuckets));
  const size_t buckets = bucket_of.buckets();

  // Many more pieces than threads, so that a thread the machine holds back
  // leaves its share to the others.
  const size_t pieces = (n + piece_len - 1) / piece_len;
  std::vector<size_t> at(pieces * buckets, 0);  // counts, then where each piece writes
  parallel_for(pieces, [&](size_t p) {
    size_t* count = &at[p * buckets];
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i)
      ++count[bucket_of(items[i])];
  });
  std::vector<size_t> bucket_start(buckets + 1, 0);
  size_t sum = 0;
  for (size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = sum;
    for (size_t p = 0; p < pieces; ++p) {
      const size_t c = at[p * buckets + b];
      at[p * buckets + b] = sum;
      sum += c;
    }
  }
  bucket_start[buckets] = n;
  ItemBuffer<Item> out(n);
  parallel_for(pieces, [&](size_t p) {
    size_t* to = &at[p * buckets];
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i)
      out[to[bucket_of(items[i])]++] = items[i];
  });
  // The unsorted items are the scratch of the bucket sorts: they are
  // already resident, and the scatter held both buffers anyway.
  std::swap(items, out);
  span.reset();
  // Each bucket keeps the last write of each of its keys at its front.
  std::vector<size_t> kept(buckets + 1, 0);
  parallel_for(buckets, [&](size_t b) {
    const size_t begin = bucket_start[b], end = bucket_start[b + 1];
    spread_sort(items.begin() + begin, end - begin, out.begin() + begin, 0);
    size_t count = 0;
    for (size_t i = begin; i < end; ++i) {
      if (i + 1 < end && items[i + 1].same_key(items[i])) continue;
      items[begin + count++] = items[i];
    }
    kept[b + 1] = count;
  });
  sort_span.emplace(kOrderLastSpan);
  for (size_t b = 0; b < buckets; ++b) kept[b + 1] += kept[b];
  if (kept[buckets] != n) {
    // Some key was written twice: the buckets' fronts are joined in the
    // scratch, which is resident and large enough.
    parallel_for(buckets, [&](size_t b) {
      std::copy_n(items.begin() + bucket_start[b], kept[b + 1] - kept[b], out.begin() + kept[b]);
    });
    std::swap(items, out);
    items.truncate(kept[buckets]);
  }
  out = ItemBuffer<Item>();
  return positions_of(items, piece_len, gather);
}

// Replaces the rank of every edge item, numbered 1 + the type's place in
// `types` (in the order met), by 1 + its place in byte order: items of one
// piece at a time, the numbering of piece p being piece_types[p]. Returns
// the types in byte order (rank r names the (r - 1)-th).
template <class Item>
std::vector<std::string> rank_edge_types(
    ItemBuffer<Item>& items, size_t piece_len,
    const std::vector<std::vector<std::string_view>>& piece_types) {
  std::vector<std::string_view> types;
  for (const auto& local : piece_types) types.insert(types.end(), local.begin(), local.end());
  if (types.empty()) return {};
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  const size_t pieces = piece_types.size();
  std::vector<std::vector<uint32_t>> rank_of(pieces);
  for (size_t p = 0; p < pieces; ++p) {
    for (std::string_view t : piece_types[p]) {
      const auto r = std::lower_bound(types.begin(), types.end(), t) - types.begin();
      rank_of[p].push_back(1 + static_cast<uint32_t>(r));
    }
  }
  const size_t n = items.size();
  parallel_for(pieces, [&](size_t p) {
    // A piece whose numbers are already the ranks (a batch of one type,
    // say) is left alone.
    bool same = true;
    for (size_t j = 0; j < rank_of[p].size(); ++j) same = same && rank_of[p][j] == 1 + j;
    if (same) return;
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i) {
      if (items[i].rank != 0) items[i].rank = rank_of[p][items[i].rank - 1];
    }
  });
  return std::vector<std::string>(types.begin(), types.end());
}

// The item of each key of a sorted batch (its last write), in key order,
// as the sort left it: what later steps read of each key front to back,
// instead of each write where it lies.
struct SortedKeys {
  ItemBuffer<NodeSortItem> nodes;  // a batch of nodes only
  ItemBuffer<EdgeSortItem> edges;  // any other
  bool with_edges = false;
  std::vector<std::string> types;  // edge rank r names types[r - 1]

  size_t size() const { return with_edges ? edges.size() : nodes.size(); }
  void hold(ItemBuffer<NodeSortItem> items, std::vector<std::string>) {
    *this = SortedKeys();
    nodes = std::move(items);
  }
  void hold(ItemBuffer<EdgeSortItem> items, std::vector<std::string> ranked) {
    *this = SortedKeys();
    edges = std::move(items);
    with_edges = true;
    types = std::move(ranked);
  }
  // Calls read(items) with the items held.
  template <class Read>
  decltype(auto) visit(Read&& read) const {
    return with_edges ? read(edges) : read(nodes);
  }
  template <class Item>
  std::string_view type_of(const Item& item) const {
    return item.node() ? std::string_view() : std::string_view(types[item.rank - 1]);
  }
  template <class Item>
  StagedKeyFields fields(const Item& item) const {
    return StagedKeyFields{!item.node(), type_of(item), item.a(), item.b()};
  }
  template <class Item>
  size_t key_bytes(const Item& item) const {
    return OwnEntryView::key_bytes(item.node(), type_of(item).size());
  }
};

// Positions of `n` staged writes in key order, one per key (the last
// staged): key_of(i) gives write i's StagedKeyFields, and is called for
// different i at once. `with_edges`: some write has an edge key.
//
// One pass on the pool fills the items, each piece numbering the edge types
// it meets (most batches write runs of one type, so a type equal to the
// previous key's skips the lookup); then the types of all pieces are ranked
// in byte order and the pieces' numbers replaced by the ranks.
template <class Item, class KeyOf, class Gather>
KeyOrder sort_items_of(size_t n, const KeyOf& key_of, const KeySortShape& shape, Gather& gather,
                       SortedKeys* keep) {
  const size_t piece_len = std::max<size_t>(shape.fill_piece, 1);
  const size_t pieces = (n + piece_len - 1) / piece_len;
  std::optional<ProfileSpan> span(std::in_place, kOrderFillSpan);
  ItemBuffer<Item> items(n);
  std::vector<std::vector<std::string_view>> piece_types(pieces);
  parallel_for(pieces, [&](size_t p) {
    std::vector<std::string_view>& local = piece_types[p];
    std::unordered_map<std::string_view, uint32_t> seen;
    std::optional<std::string_view> last;
    uint32_t last_index = 0;
    for (size_t i = p * piece_len; i < std::min(n, (p + 1) * piece_len); ++i) {
      const StagedKeyFields key = key_of(i);
      Item& it = items[i];
      it.pos = static_cast<uint32_t>(i);
      if (!key.edge) {
        it.set(0, key.a, NodeId());
        continue;
      }
      if (!last || key.edge_type != *last) {
        auto [found, added] = seen.try_emplace(key.edge_type, static_cast<uint32_t>(local.size()));
        if (added) local.push_back(key.edge_type);
        last = key.edge_type;
        last_index = found->second;
      }
      it.set(1 + last_index, key.a, key.b);
    }
  });
  std::vector<std::string> types;
  if constexpr (std::is_same_v<Item, EdgeSortItem>)
    types = rank_edge_types(items, piece_len, piece_types);
  span.reset();
  KeyOrder order = sorted_key_order(items, shape, gather);
  if (keep) keep->hold(std::move(items), std::move(types));
  return order;
}

// `keep`, when given, is told the sorted items.
template <class KeyOf, class Gather = NoGather>
KeyOrder sort_staged_keys(size_t n, bool with_edges, const KeyOf& key_of, const KeySortShape& shape,
                          Gather&& gather = {}, SortedKeys* keep = nullptr) {
  if (with_edges) return sort_items_of<EdgeSortItem>(n, key_of, shape, gather, keep);
  return sort_items_of<NodeSortItem>(n, key_of, shape, gather, keep);
}

StagedKeyFields key_fields(const MemKey& key) {
  if (key.is_node()) return StagedKeyFields{false, {}, key.node_id(), NodeId()};
  return StagedKeyFields{true, key.edge_type(), key.src(), key.dst()};
}

}  // namespace

struct StagedBatch::SortItems {
  ItemBuffer<NodeSortItem> nodes;  // while every staged write is a node's
  ItemBuffer<EdgeSortItem> edges;  // once one is an edge's
  bool with_edges = false;
  // Edge types in the order met: an edge item's rank is 1 + its type's
  // place here until the sort ranks the types.
  std::vector<std::string> types;
  std::unordered_map<std::string, uint32_t> type_index;
  uint32_t last_type = 0;  // the type met last, when types is not empty
  // Whether the items cover every staged write: the sort takes them, and a
  // batch staged on after that is sorted from its keys.
  bool held = true;

  size_t size() const { return with_edges ? edges.size() : nodes.size(); }

  // Everything that can fail before the write of `key` is staged: room for
  // its item, and its type's number (the rank its item takes, 0 for a node).
  uint32_t prepare(const MemKey& key) {
    if (!held) return 0;
    if (key.is_node()) {
      if (with_edges)
        edges.make_room();
      else
        nodes.make_room();
      return 0;
    }
    if (!with_edges) {
      ItemBuffer<EdgeSortItem> wide;
      wide.reserve(std::max<size_t>(64, nodes.capacity()));
      for (const NodeSortItem& n : nodes) {
        EdgeSortItem e;
        e.rank = 0;
        e.pos = n.pos;
        e.k[0] = n.hi;
        e.k[1] = n.lo;
        e.k[2] = e.k[3] = 0;
        wide.push(e);
      }
      edges = std::move(wide);
      nodes = ItemBuffer<NodeSortItem>();
      with_edges = true;
    }
    edges.make_room();
    const std::string& type = key.edge_type();
    if (types.empty() || types[last_type] != type) {
      auto [at, added] = type_index.try_emplace(type, static_cast<uint32_t>(types.size()));
      if (added) types.push_back(type);
      last_type = at->second;
    }
    return 1 + last_type;
  }
  // The item of the write just staged at `pos`; prepare(key) made room.
  void add(const MemKey& key, uint32_t rank, size_t pos) {
    if (!held) return;
    const auto at = static_cast<uint32_t>(pos);
    if (with_edges) {
      EdgeSortItem e;
      e.pos = at;
      if (key.is_node())
        e.set(0, key.node_id(), NodeId());
      else
        e.set(rank, key.src(), key.dst());
      edges.push(e);
    } else {
      NodeSortItem n;
      n.pos = at;
      n.set(0, key.node_id(), NodeId());
      nodes.push(n);
    }
  }

  // Positions in key order, one per key, from the items, which it takes
  // (`keep`, when given, is told them sorted).
  template <class Gather>
  KeyOrder take_sorted(const KeySortShape& shape, Gather& gather, SortedKeys* keep) {
    held = false;
    if (!with_edges) {
      ItemBuffer<NodeSortItem> items = std::move(nodes);
      KeyOrder order = sorted_key_order(items, shape, gather);
      if (keep) keep->hold(std::move(items), {});
      return order;
    }
    ItemBuffer<EdgeSortItem> items = std::move(edges);
    std::vector<std::string> ranked;
    {
      ProfileSpan span(kOrderFillSpan);  // what is left of filling the items
      const size_t piece_len = std::max<size_t>(shape.fill_piece, 1);
      const std::vector<std::string_view> met(types.begin(), types.end());
      ranked = rank_edge_types(items, piece_len,
                               std::vector<std::vector<std::string_view>>(
                                   (items.size() + piece_len - 1) / piece_len, met));
    }
    KeyOrder order = sorted_key_order(items, shape, gather);
    if (keep) keep->hold(std::move(items), std::move(ranked));
    return order;
  }

  // With a batch framed in place, the items of its key order (kept with
  // placed_in_order_, the same length).
  SortedKeys sorted;
};

StagedBatch::StagedBatch() = default;
StagedBatch::StagedBatch(StagingLimits limits) : limits_(limits) {}
StagedBatch::~StagedBatch() = default;
StagedBatch::StagedBatch(StagedBatch&&) noexcept = default;
StagedBatch& StagedBatch::operator=(StagedBatch&&) noexcept = default;

StagedBatch::SortItems& StagedBatch::sort_items() const {
  if (!items_) items_ = std::make_unique<SortItems>();
  return *items_;
}

StorageResult<void> StagedBatch::admit(const MemKey& key, uint64_t encoded_size) const {
  if (size() >= limits_.max_writes)
    return std::unexpected(refusal(StagingFault::kBatchFull, {dec(uint64_t{size()})}));
  if (key.is_edge() && !json_text_is_utf8(key.edge_type()))
    return std::unexpected(refusal(StagingFault::kEdgeTypeNotUtf8));
  if (encoded_size > limits_.max_entry_bytes)
    return std::unexpected(
        refusal(StagingFault::kEntryTooLarge, {dec(encoded_size), dec(limits_.max_entry_bytes)}));
  return {};
}

void StagedBatch::expect_writes(size_t n) {
  if (n >= kBuildSegmentMin && empty() && !builder_) {
    // A system that charges reserved address space against memory refuses
    // the large range; a smaller one still takes most batches.
    builder_ = WalSegmentBuilder::create();
    if (!builder_) builder_ = WalSegmentBuilder::create(size_t{1} << 30);
    built_ = 0;
    if (builder_ && ops_.capacity() > 0) {
      // A reservation made for writes held one by one moves to the 16-byte
      // form the framed writes take.
      const size_t want = ops_.capacity();
      std::vector<PendingWalRecord>().swap(pending_);
      std::vector<StagedOp>().swap(ops_);
      try {
        placed_.reserve(want);
      } catch (const std::bad_alloc&) {
        // Staging grows the list as it goes.
      }
    }
  }
}

StorageResult<SharedBytes> StagedBatch::segment() {
  if (built_in_place()) return builder_->finish();
  if (placed_count_ > 0) hold_placed();  // unreachable: placed writes are all built
  return WalSegment::encode_shared(pending_);
}

bool StagedBatch::write_segment_ahead(WalSegmentBuilder::Sink sink) {
  if (!builder_ || built_ > 0 || !empty()) return false;
  return builder_->write_ahead(std::move(sink));
}

void StagedBatch::digest_segment_ahead() {
  if (built_in_place()) builder_->digest_ahead();
}

uint64_t StagedBatch::segment_digest(const SharedBytes& segment) {
  if (built_in_place()) return builder_->digest();
  return xxh3_64(ByteView(segment.data(), segment.size()));
}

StagedOp StagedBatch::placed_op(const Placed& w, const std::shared_ptr<const void>& owner,
                                MemKey* typed) const {
  OwnEntryView v(w.payload, w.size);
  WriteValue value =
      v.is_tombstone()
          ? WriteValue::tombstone()
          : WriteValue::upsert(SharedBytes::from_owner(owner, v.record_data(), v.record_size()));
  value.set_label_hint(w.label_hint);
  MemKey key;
  if (!typed || v.is_node()) {
    key = v.key();
  } else {
    if (!typed->is_edge() || typed->edge_type() != v.edge_type())
      *typed = MemKey::edge(v.edge_type(), NodeId(), NodeId());
    key = MemKey::edge_like(*typed, v.src(), v.dst());
  }
  return StagedOp{std::move(key), framed_lsn(w.payload), std::move(value)};
}

uint64_t StagedBatch::lsn_of(size_t pos, const uint8_t* payload) const {
  return lsns_follow_ ? first_lsn_ + pos : framed_lsn(payload);
}

StagedOp StagedBatch::staged_op(size_t i) const {
  if (placed_count_ == 0) return ops_[i];
  return placed_op(placed()[i], builder_->owner());
}

std::vector<PendingWalRecord> StagedBatch::pending_wal() const {
  if (placed_count_ == 0) return pending_;
  std::vector<PendingWalRecord> out;
  out.reserve(placed_count_);
  const std::shared_ptr<const void> owner = builder_->owner();
  for (const Placed& w : placed()) {
    out.push_back(
        PendingWalRecord{SharedBytes::from_owner(owner, w.payload, w.size), framed_lsn(w.payload)});
  }
  return out;
}

void StagedBatch::hold_placed() {
  std::vector<PendingWalRecord> pending;
  std::vector<StagedOp> ops;
  pending.reserve(placed_count_);
  ops.reserve(placed_count_);
  const std::shared_ptr<const void> owner = builder_->owner();
  for (const Placed& w : placed()) {
    pending.push_back(
        PendingWalRecord{SharedBytes::from_owner(owner, w.payload, w.size), framed_lsn(w.payload)});
    ops.push_back(placed_op(w, owner));
  }
  pending_ = std::move(pending);
  ops_ = std::move(ops);
  std::vector<Placed>().swap(placed_);
  PlacedRun().swap(placed_in_order_);
  sort_items().sorted = SortedKeys();
  keys_released_ = false;
  placed_count_ = 0;
}

void StagedBatch::release_staging_order() {
  if (placed_count_ == 0 || order_of_ != size() || placed_released_) return;
  std::vector<Placed>().swap(placed_);
  KeyOrder().swap(order_);
  placed_released_ = true;
}

const std::vector<StagedBatch::Placed>& StagedBatch::placed() const {
  if (!placed_released_) return placed_;
  // The records lie one after the other in the segment, in staging order;
  // only the last write of a key needs its labels (the others are replaced
  // wherever they are applied), and the sorted run still has those.
  placed_.resize(placed_count_);
  const uint8_t* at = first_payload_;
  for (size_t i = 0; i < placed_count_; ++i) {
    const uint32_t size = load_le<uint32_t>(at - kWalRecordHeaderBytes);
    placed_[i] = Placed{at, size, kLabelsUnread};
    at += size + kWalRecordHeaderBytes;
  }
  // Payloads lie in staging order, so a write's position is found by where
  // its payload lies.
  order_.resize(placed_in_order_.size());
  for (size_t i = 0; i < placed_in_order_.size(); ++i) {
    auto it = std::lower_bound(placed_.begin(), placed_.end(), placed_in_order_[i].payload,
                               [](const Placed& w, const uint8_t* p) { return w.payload < p; });
    it->label_hint = placed_in_order_[i].label_hint;
    order_[i] = static_cast<uint32_t>(it - placed_.begin());
  }
  placed_released_ = false;
  return placed_;
}

void StagedBatch::append(WalEntry& entry, SharedBytes& payload, std::optional<uint32_t> crc) {
  const bool node = entry.key.is_node();
  const size_t pos = size();
  SortItems& items = sort_items();
  const uint32_t rank = items.prepare(entry.key);
  if (builder_ && built_ == size()) {
    // The write's bytes are copied into the segment; its own buffer is the
    // caller's to let go. Only where it lies is kept while every write of
    // the batch is there.
    placed();
    grow(placed_);
    if (!crc) crc = wal_record_checksum(entry.lsn, payload.span());
    if (const uint8_t* at = builder_->append(entry.lsn, payload.span(), *crc)) {
      ++built_;
      if (ops_.empty()) {
        items.add(entry.key, rank, pos);
        if (placed_count_ == 0) {
          first_payload_ = at;
          first_lsn_ = entry.lsn;
          lsns_follow_ = true;
        }
        lsns_follow_ = lsns_follow_ && entry.lsn == first_lsn_ + pos;
        placed_.push_back(
            Placed{at, static_cast<uint32_t>(payload.size()), entry.value.label_hint()});
        ++placed_count_;
        last_lsn_ = entry.lsn;
        if (node) has_node_writes_ = true;
        if (!node) has_edge_writes_ = true;
        return;
      }
      SharedBytes placed = SharedBytes::from_owner(builder_->owner(), at, payload.size());
      if (entry.value.is_upsert()) {
        // Only the 8-byte LSN follows the record in the payload.
        const size_t end = placed.size() - 8;
        const uint32_t hint = entry.value.label_hint();
        entry.value = WriteValue::upsert(placed.slice(end - entry.value.record().size(), end));
        entry.value.set_label_hint(hint);
      }
      payload = std::move(placed);
    }
  }
  if (placed_count_ > 0) hold_placed();
  // Both lists grow before either changes (the moves below allocate
  // nothing), so an allocation failure cannot leave them out of step.
  grow(pending_);
  grow(ops_);
  items.add(entry.key, rank, pos);
  pending_.push_back(PendingWalRecord{std::move(payload), entry.lsn});
  ops_.push_back(StagedOp{std::move(entry.key), entry.lsn, std::move(entry.value)});
  last_lsn_ = entry.lsn;
  if (node) has_node_writes_ = true;
  if (!node) has_edge_writes_ = true;
}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
  TRY(admit(entry.key, entry.encoded_size()));
  SharedBytes payload = entry.encode();
  append(entry, payload, std::nullopt);
  return {};
}

StorageResult<void> StagedBatch::stage(EncodedEntry encoded) { return stage_in_place(encoded); }

StorageResult<void> StagedBatch::stage_in_place(EncodedEntry& encoded) {
  TRY(admit(encoded.entry.key, encoded.payload.size()));
  append(encoded.entry, encoded.payload, encoded.record_crc);
  return {};
}

std::span<const uint32_t> StagedBatch::key_order() const {
  placed();  // brings order_ back too
  if (order_of_ != size() || keys_released_) {
    keys_released_ = false;
    SortItems& items = sort_items();
    const bool staged_items = items.held && items.size() == size();
    if (placed_count_ == 0) {
      NoGather none;
      order_ = staged_items ? items.take_sorted(sort_shape_, none, nullptr)
                            : sort_staged_keys(
                                  ops_.size(), has_edge_writes_,
                                  [&](size_t i) { return key_fields(ops_[i].key); }, sort_shape_);
    } else {
      // The framed writes are also kept in the order the deltas and the
      // merge read them, so that they read them front to back; gathered
      // as the key order is made, fetching ahead (the reads jump).
      struct GatherPlaced {
        const std::vector<Placed>& from;
        PlacedRun& to;
        void resize(size_t n) { to.resize(n); }
        void prefetch(uint32_t pos) const { __builtin_prefetch(&from[pos]); }
        void put(size_t at, uint32_t pos) const { to[at] = from[pos]; }
      };
      const std::vector<Placed>& framed = placed();
      GatherPlaced gather{framed, placed_in_order_};
      // The sorted items stay beside them: the keys are read from there.
      order_ =
          staged_items
              ? items.take_sorted(sort_shape_, gather, &items.sorted)
              : sort_staged_keys(
                    framed.size(), has_edge_writes_,
                    [&](size_t i) { return framed_key_fields(framed[i].payload, framed[i].size); },
                    sort_shape_, gather, &items.sorted);
    }
    order_of_ = size();
  }
  return order_;
}

const Memtable& StagedBatch::overlay() const {
  if (overlay_synced_ < size()) {
    if (placed_count_ == 0) {
      copy_in_key_order(std::span<const StagedOp>(ops_).subspan(overlay_synced_), overlay_);
    } else {
      const std::vector<Placed>& framed = placed();
      std::vector<StagedOp> ops;
      ops.reserve(framed.size() - overlay_synced_);
      const std::shared_ptr<const void> owner = builder_->owner();
      for (size_t i = overlay_synced_; i < framed.size(); ++i)
        ops.push_back(placed_op(framed[i], owner));
      move_in_key_order(ops, overlay_);
    }
    overlay_synced_ = size();
  }
  return overlay_;
}

StagedNodeWrites StagedBatch::node_writes() const {
  std::span<const uint32_t> order = key_order();
  StagedNodeWrites out;
  if (placed_count_ == 0) {
    for (size_t i = 0; i < order.size(); ++i) {
      // Visited in key order, not where they lie: fetch ahead.
      if (i + 8 < order.size()) __builtin_prefetch(&ops_[order[i + 8]]);
      const StagedOp& op = ops_[order[i]];
      if (!op.key.is_node()) break;  // node keys sort first
      const WriteValue& v = op.value;
      out.push_back(StagedNodeWrite{op.key.node_id(), v.is_tombstone(), v.label_hint(),
                                    v.is_tombstone() ? std::string_view() : v.record().view()});
    }
    return out;
  }
  // Node keys sort first: the node writes are a prefix of the key order.
  // Their keys come from the sorted items and their records from where
  // they lie, by their sizes: nothing of a write is read until its record
  // is.
  const PlacedRun& sorted = placed_in_order_;
  const SortedKeys& keys = sort_items().sorted;
  keys.visit([&](const auto& items) {
    const size_t nodes = static_cast<size_t>(
        std::partition_point(items.begin(), items.end(), [](const auto& it) { return it.node(); }) -
        items.begin());
    out.resize(nodes);
    constexpr size_t kPiece = 16384;
    parallel_for((nodes + kPiece - 1) / kPiece, [&](size_t p) {
      constexpr size_t kKey = OwnEntryView::key_bytes(true, 0);
      const size_t end = std::min(nodes, (p + 1) * kPiece);
      for (size_t i = p * kPiece; i < end; ++i) {
        const Placed& w = sorted[i];
        const bool tombstone = OwnEntryView::sized_as_tombstone(w.size, kKey);
        ::new (&out[i]) StagedNodeWrite{
            items[i].a(), tombstone, w.label_hint,
            tombstone ? std::string_view() : OwnEntryView::record_by_size(w.payload, w.size, kKey)};
      }
    });
  });
  return out;
}

void StagedBatch::merge_placed(std::span<const Placed> run, Memtable& into) const {
  // Each write's key comes from the sorted items and its value from where
  // its payload lies and how long it is (sized_as_tombstone,
  // record_by_size): both lists are read front to back and no write's bytes
  // are touched, which in key order would be a cache and page miss each.
  // Each piece of the merge holds the segment through a holder of its own,
  // so that the references its records take are counted apart from other
  // pieces'. Each piece also keeps a key of the edge type it met last,
  // whose text the keys it makes share: no look-up of the type per key.
  const std::shared_ptr<const void> owner = builder_->owner();
  const SortedKeys& keys = sort_items().sorted;
  const size_t pieces = Memtable::merge_pieces(run.size());
  std::vector<std::shared_ptr<const void>> holders(pieces);
  struct alignas(64) Typed {
    MemKey key;
    uint32_t rank = 0;
  };
  std::vector<Typed> typed(pieces);
  auto holder = [&](size_t p) -> const std::shared_ptr<const void>& {
    if (p >= holders.size()) return owner;
    if (!holders[p]) holders[p] = std::make_shared<std::shared_ptr<const void>>(owner);
    return holders[p];
  };
  // A large batch's sorted items go as the merge passes them (each piece
  // lets go of the pages wholly inside what it took), so that the new tree
  // does not stand beside all of them: the keys are sorted again if the
  // batch is applied again.
  const bool release = keys.size() >= kReleaseItemsMin;
  struct alignas(64) Passed {
    const void* next = nullptr;  // the first byte not let go
    size_t taken = 0;            // items taken since
  };
  std::vector<Passed> passed(release ? pieces : 0);
  if (release) keys_released_ = true;
  keys.visit([&](const auto& items) {
    auto take = [&](size_t p, size_t i) {
      const auto& it = items[i];
      if (release) {
        Passed& s = passed[std::min(p, pieces - 1)];
        if (!s.next) s.next = &it;  // a page shared with the piece before stays
        if (++s.taken == kReleaseStride) {
          release_pages(s.next, &it);
          s.next = &it;
          s.taken = 0;
        }
      }
      const Placed& w = run[i];
      MemKey key;
      if (it.node()) {
        key = MemKey::node(it.a());
      } else {
        Typed& t = typed[std::min(p, typed.size() - 1)];
        if (t.rank != it.rank) {
          t.key = MemKey::edge(std::string(keys.type_of(it)), NodeId(), NodeId());
          t.rank = it.rank;
        }
        key = MemKey::edge_like(t.key, it.a(), it.b());
      }
      const size_t key_bytes = keys.key_bytes(it);
      WriteValue value =
          OwnEntryView::sized_as_tombstone(w.size, key_bytes)
              ? WriteValue::tombstone()
              : WriteValue::upsert(framed_record(w.payload, w.size, key_bytes, holder(p)));
      value.set_label_hint(w.label_hint);
      return std::pair<MemKey, MemEntry>(std::move(key),
                                         MemEntry{std::move(value), lsn_of(it.pos, w.payload)});
    };
    if (!keys.with_edges) {
      into.insert_sorted_run(
          run.size(), [&](size_t i) { return MemKey::node(items[i].a()); }, take);
      return;
    }
    // Keys are compared as their fields: no edge key is made (nor its
    // type's text counted) until the entry is taken.
    into.insert_sorted_run(
        run.size(), [&](size_t i) { return keys.fields(items[i]); }, take);
  });
}

Memtable StagedBatch::applied_to(const Memtable& base) const {
  Memtable out = base;
  merge_placed(placed_in_order_, out);
  return out;
}

bool StagedBatch::apply_to(Memtable& memtable) {
  const bool had_node_writes = has_node_writes_;
  std::span<const uint32_t> order = key_order();
  if (placed_count_ > 0) {
    // The forms in staging order are not needed any more: they go first, so
    // that the new leaves can take their memory.
    std::optional<ProfileSpan> span(std::in_place, kApplyReleaseSpan);
    const PlacedRun run = std::move(placed_in_order_);
    std::vector<Placed>().swap(placed_);
    KeyOrder().swap(order_);
    span.emplace(kApplyMergeSpan);
    merge_placed(run, memtable);
    span.emplace(kApplyFreeSpan);
    clear();
    return had_node_writes;
  }
  // The pending records are not needed to apply: they go first, so that the
  // memtable's new leaves can take their memory. Each releases a reference
  // to its entry's buffer: scattered writes, spread over the pool for a
  // large batch, unless all of them refer to the one segment built, whose
  // count one thread best changes alone.
  constexpr size_t kReleasePiece = 1 << 16;
  std::optional<ProfileSpan> span(std::in_place, kApplyReleaseSpan);
  const bool one_buffer = builder_ && built_ == pending_.size();
  if (!one_buffer && pending_.size() > kReleasePiece) {
    parallel_for((pending_.size() + kReleasePiece - 1) / kReleasePiece, [&](size_t p) {
      const size_t end = std::min(pending_.size(), (p + 1) * kReleasePiece);
      for (size_t i = p * kReleasePiece; i < end; ++i) pending_[i].payload = SharedBytes();
    });
  }
  std::vector<PendingWalRecord>().swap(pending_);
  span.emplace(kApplyMergeSpan);
  memtable.insert_sorted_run(
      order.size(), [&](size_t i) -> const MemKey& { return ops_[order[i]].key; },
      [&](size_t, size_t i) {
        // The ops are visited in key order, not where they lie: fetch ahead.
        if (i + kPrefetchAhead < order.size()) {
          // An op spans two or three cache lines; its key and value both move.
          const char* ahead = reinterpret_cast<const char*>(&ops_[order[i + kPrefetchAhead]]);
          __builtin_prefetch(ahead, 1);
          __builtin_prefetch(ahead + 64, 1);
          __builtin_prefetch(ahead + sizeof(StagedOp) - 1, 1);
        }
        StagedOp& op = ops_[order[i]];
        return std::pair<MemKey, MemEntry>(std::move(op.key),
                                           MemEntry{std::move(op.value), op.lsn});
      });
  span.emplace(kApplyFreeSpan);
  clear();
  return had_node_writes;
}

void StagedBatch::reserve(uint64_t more) {
  const uint64_t staged = size();
  const uint64_t room = limits_.max_writes > staged ? limits_.max_writes - staged : 0;
  const uint64_t want = staged + std::min({more, room, kMaxReserveWrites});
  try {
    SortItems& items = sort_items();
    if (items.held && items.with_edges)
      items.edges.reserve(static_cast<size_t>(want));
    else if (items.held)
      items.nodes.reserve(static_cast<size_t>(want));
    if (builder_ && built_ == staged) {
      placed();
      placed_.reserve(static_cast<size_t>(want));
      return;
    }
    if (want <= ops_.capacity() && want <= pending_.capacity()) return;
    pending_.reserve(static_cast<size_t>(want));
    ops_.reserve(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    // Staging grows the lists as it goes.
  }
}

void StagedBatch::clear() {
  // The lists give their memory back: a bulk load's batch is large, and the
  // memtable now holds what it staged.
  builder_.reset();
  built_ = 0;
  std::vector<Placed>().swap(placed_);
  PlacedRun().swap(placed_in_order_);
  placed_count_ = 0;
  placed_released_ = false;
  last_lsn_ = 0;
  std::vector<PendingWalRecord>().swap(pending_);
  std::vector<StagedOp>().swap(ops_);
  KeyOrder().swap(order_);
  order_of_ = 0;
  overlay_.clear();
  overlay_synced_ = 0;
  has_node_writes_ = false;
  has_edge_writes_ = false;
  items_.reset();
  keys_released_ = false;
}

namespace {

template <class Op>
void insert_sorted(std::span<Op> ops, Memtable& table) {
  auto put = [&](Op& op) {
    if constexpr (std::is_const_v<Op>)
      table.insert(op.key, op.lsn, op.value);
    else
      table.insert(std::move(op.key), op.lsn, std::move(op.value));
  };
  if (ops.size() == 1) {
    put(ops[0]);
    return;
  }
  // The prefix and the ids settle almost every comparison without touching
  // the keys (edges of one type share their prefix, so comparing the keys
  // would compare the type text every time); ties fall back to the keys,
  // then positions. Nodes and the edges of one type come out in key order;
  // edges of types sharing their first 8 bytes are grouped by ids first,
  // which still puts equal keys next to each other.
  struct Item {
    uint64_t prefix;
    uint64_t ids[4];
    size_t pos;
  };
  std::vector<Item> order;
  order.reserve(ops.size());
  MemKeyPrefix prefix;
  for (size_t i = 0; i < ops.size(); ++i) {
    const MemKey& k = ops[i].key;
    if (k.is_node())
      order.push_back(Item{prefix(k), {k.node_id().high(), k.node_id().low(), 0, 0}, i});
    else
      order.push_back(
          Item{prefix(k), {k.src().high(), k.src().low(), k.dst().high(), k.dst().low()}, i});
  }
  std::sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    for (int j = 0; j < 4; ++j)
      if (a.ids[j] != b.ids[j]) return a.ids[j] < b.ids[j];
    auto c = ops[a.pos].key <=> ops[b.pos].key;
    if (c != 0) return c < 0;
    return a.pos < b.pos;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal keys only the last staged one counts.
    if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
        ops[order[i + 1].pos].key == ops[order[i].pos].key)
      continue;
    put(ops[order[i].pos]);
  }
}

}  // namespace

std::vector<uint32_t> sort_key_order(std::span<const StagedOp> ops, KeySortShape shape) {
  const bool with_edges =
      std::any_of(ops.begin(), ops.end(), [](const StagedOp& op) { return op.key.is_edge(); });
  const KeyOrder order = sort_staged_keys(
      ops.size(), with_edges, [ops](size_t i) { return key_fields(ops[i].key); }, shape);
  return std::vector<uint32_t>(order.begin(), order.end());
}

void copy_in_key_order(std::span<const StagedOp> ops, Memtable& table) {
  insert_sorted(ops, table);
}

void move_in_key_order(std::span<StagedOp> ops, Memtable& table) { insert_sorted(ops, table); }

EncodedEntry EncodedEntry::upsert(MemKey key, std::string_view record, uint64_t lsn) {
  // The record is only read while the payload is written.
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  WalEntry entry{std::move(key),
                 WriteValue::upsert(SharedBytes::from_owner(nullptr, bytes, record.size())), lsn};
  SharedBytes payload = entry.encode();
  // In the payload only the 8-byte LSN follows the record.
  const size_t end = payload.size() - 8;
  entry.value = WriteValue::upsert(payload.slice(end - record.size(), end));
  const uint32_t crc = wal_record_checksum(lsn, payload.span());
  return EncodedEntry{std::move(entry), std::move(payload), crc};
}

namespace {

// Scratch a thread keeps between records; an unusually large record's is let go.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;

template <class Record>
EncodedEntry encode_record_upsert(MemKey key, const Record& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  EncodedEntry out = EncodedEntry::upsert(std::move(key), json, lsn);
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
  return out;
}

// The labels of a record written here are known without reading it: the
// hint a node record's value carries, when it has at most one.
std::optional<uint32_t> label_hint_of(const NodeWriteRecord& record) {
  if (record.labels.empty()) return kNoLabels;
  if (record.labels.size() == 1 && record.labels[0] < kNoLabels) return record.labels[0];
  return std::nullopt;
}

}  // namespace

EncodedEntry encode_upsert(MemKey key, const NodeWriteRecord& record, uint64_t lsn) {
  EncodedEntry out = encode_record_upsert(std::move(key), record, lsn);
  if (auto hint = label_hint_of(record)) out.entry.value.set_label_hint(*hint);
  return out;
}

EncodedEntry encode_upsert(MemKey key, const EdgeWriteRecord& record, uint64_t lsn) {
  return encode_record_upsert(std::move(key), record, lsn);
}

void EncodedRun::add_json(MemKey key, std::string_view record, uint64_t lsn,
                          std::optional<uint32_t> label_hint) {
  // The record is only read while the payload is written.
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  WalEntry entry{std::move(key),
                 WriteValue::upsert(SharedBytes::from_owner(nullptr, bytes, record.size())), lsn};
  const size_t offset = bytes_.size();
  if (bytes_.capacity() - offset < entry.encoded_size()) {
    bytes_.reserve(std::max<size_t>(2 * bytes_.capacity(), offset + entry.encoded_size()));
  }
  entry.encode_to(bytes_);
  writes_.push_back(
      Write{std::move(entry.key), lsn, offset, bytes_.size() - offset, record.size(), label_hint});
}

void EncodedRun::add(MemKey key, const NodeWriteRecord& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  add_json(std::move(key), json, lsn, label_hint_of(record));
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
}

void EncodedRun::add(MemKey key, const EdgeWriteRecord& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  add_json(std::move(key), json, lsn, std::nullopt);
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
}

void EncodedRun::finish(std::span<EncodedEntry> out) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes_));
  bytes_ = {};
  for (size_t i = 0; i < writes_.size(); ++i) {
    Write& w = writes_[i];
    SharedBytes payload = SharedBytes::from_owner(owner, owner->data() + w.offset, w.size);
    // In the payload only the 8-byte LSN follows the record.
    const size_t end = w.size - 8;
    WriteValue value = WriteValue::upsert(payload.slice(end - w.record_size, end));
    if (w.label_hint) value.set_label_hint(*w.label_hint);
    const uint32_t crc = wal_record_checksum(w.lsn, payload.span());
    out[i] =
        EncodedEntry{WalEntry{std::move(w.key), std::move(value), w.lsn}, std::move(payload), crc};
  }
  writes_.clear();
}

WalEntry node_upsert_entry(const NodeId& id, std::shared_ptr<const std::string> record,
                           uint64_t lsn) {
  return WalEntry{MemKey::node(id), WriteValue::upsert(SharedBytes::from_string(std::move(record))),
                  lsn};
}

WalEntry node_tombstone_entry(const NodeId& id, uint64_t lsn) {
  return WalEntry{MemKey::node(id), WriteValue::tombstone(), lsn};
}

WalEntry edge_upsert_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                           std::shared_ptr<const std::string> record, uint64_t lsn) {
  return WalEntry{MemKey::edge(std::move(edge_type), src, dst),
                  WriteValue::upsert(SharedBytes::from_string(std::move(record))), lsn};
}

WalEntry edge_tombstone_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                              uint64_t lsn) {
  return WalEntry{MemKey::edge(std::move(edge_type), src, dst), WriteValue::tombstone(), lsn};
}

}  // namespace tavrin
