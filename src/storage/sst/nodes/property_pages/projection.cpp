#include "storage/sst/nodes/property_pages/projection.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>

#include "core/text_format.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/node_key.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

using IdKey = NodeKey;

bool filtered_to_no_rows(const StorageError& e) {
  return e.kind() == StorageErrorKind::Corrupted || e.kind() == StorageErrorKind::Invariant ||
         e.is_store(ObjectStoreErrorKind::NotFound) ||
         e.is_store(ObjectStoreErrorKind::Precondition);
}

// The request limits shared by project and scrub (Precondition).
StorageResult<std::vector<std::string_view>> request_names(const NodePropertyLimits& limits,
                                                           std::span<const std::string> names) {
  if (names.size() > limits.max_properties)
    return std::unexpected(StorageError::precondition(fill(
        npp_msg::kProjectionNames, {dec(uint64_t{names.size()}), dec(limits.max_properties)})));
  std::vector<std::string_view> set;
  set.reserve(names.size());
  for (const std::string& n : names) {
    if (n.empty() || n.size() > limits.max_name_bytes)
      return std::unexpected(StorageError::precondition(
          fill(npp_msg::kProjectionNameLength, {dec(uint64_t{n.size()})})));
    set.push_back(n);
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

template <class ArrayT>
StorageResult<const ArrayT*> column(const arrow::RecordBatch& batch, const char* name,
                                    arrow::Type::type type, std::string_view missing) {
  const int at = batch.schema()->GetFieldIndex(name);
  if (at < 0) return std::unexpected(invariant(missing));
  const auto& array = batch.column(at);
  if (array->type_id() != type) return std::unexpected(invariant(missing));
  return static_cast<const ArrayT*>(array.get());
}

// Fetches the chosen pages of one property group by group and walks each.
StorageResult<void> read_pages(const NodePropertyReader& reader,
                               std::span<const NodePropertyPageEntry> chosen,
                               NodePropertyCellVisitor& visitor, uint64_t& pages_read,
                               uint64_t& probe_bytes, bool scrub) {
  size_t at = 0;
  NodePropertyPageScratch scratch;
  for (const size_t n : reader.fetch_groups(chosen)) {
    const auto group = chosen.subspan(at, n);
    at += n;
    TRY_ASSIGN(std::vector<SharedBytes> stored, reader.fetch_pages(group));
    for (size_t i = 0; i < group.size(); ++i) {
      const NodePropertyPageEntry& e = group[i];
      if (!scrub) {
        ++pages_read;
        if (probe_bytes > kU64Max - e.stored_len)
          return std::unexpected(invariant(npp_msg::kProbeBytes));
        probe_bytes += e.stored_len;
      }
      TRY_ASSIGN(const uint64_t cells, reader.walk_page(e, stored[i].span(), visitor, &scratch));
      if (scrub) {
        if (cells != e.row_count)
          return std::unexpected(node_property_corrupted(std::string(npp_msg::kScrubRows)));
        if (pages_read == kU64Max) return std::unexpected(invariant(npp_msg::kScrubPages));
        ++pages_read;
        if (probe_bytes > kU64Max - e.stored_len)
          return std::unexpected(invariant(npp_msg::kScrubBytes));
        probe_bytes += e.stored_len;
      }
      stored[i] = SharedBytes();  // release the page once its cells are filed
    }
  }
  return {};
}

}  // namespace

// A cell of a shared page where a walk may start: where the cell starts,
// how many cells come before it, its id and ordinal, and those of the cell
// before it (where a walk that stops short of it ends).
struct NodePropertyCellMark {
  uint64_t offset = 0;
  uint32_t index = 0;
  NodeKey key;
  NodeId id;
  uint64_t ordinal = 0;
  NodeId prev_id;
  uint64_t prev_ordinal = 0;
};

// One page of a share: pending while its claimant fetches, decodes and
// walks it, then its decoded bytes and cell marks, or the error of decoding
// or walking it; dropped when the claimant's fetch failed.
struct NodePropertySharedPage {
  enum class Status : uint8_t { Pending, Ready, Dropped };
  std::mutex mutex;
  std::condition_variable ready;
  Status status = Status::Pending;
  std::optional<StorageResult<SharedBytes>> page;
  std::vector<NodePropertyCellMark> marks;  // ascending
};

struct NodePropertyPageShare::State {
  using Key = std::pair<uint32_t, uint32_t>;  // property ordinal, page ordinal
  explicit State(size_t k) : kept(std::max<size_t>(k, 1)) {}

  // The page of `key`, and whether the caller claimed it (and so must
  // settle it: publish or drop).
  std::pair<std::shared_ptr<NodePropertySharedPage>, bool> claim(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = pages.find(key);
    if (it != pages.end()) return {it->second, false};
    auto page = std::make_shared<NodePropertySharedPage>();
    pages.emplace(key, page);
    // The earliest pages of the property go first: the filings move on in
    // row order.
    const auto first = pages.lower_bound({key.first, 0});
    const auto past = pages.upper_bound({key.first, UINT32_MAX});
    if (static_cast<size_t>(std::distance(first, past)) > kept)
      pages.erase(first->first == key ? std::next(first) : first);
    return {std::move(page), true};
  }

  // Publishes a claimed page (its decoded bytes or their error), or drops
  // it (nullopt) from the share before its waiters wake, so that they claim
  // it afresh.
  void settle(const Key& key, NodePropertySharedPage& page,
              std::optional<StorageResult<SharedBytes>> r,
              std::vector<NodePropertyCellMark> marks = {}) {
    const bool ready = r.has_value();
    if (!ready) {
      std::lock_guard lock(mutex);
      if (auto it = pages.find(key); it != pages.end() && it->second.get() == &page)
        pages.erase(it);
    }
    {
      std::lock_guard lock(page.mutex);
      page.status =
          ready ? NodePropertySharedPage::Status::Ready : NodePropertySharedPage::Status::Dropped;
      if (ready) {
        page.page = std::move(r);
        page.marks = std::move(marks);
      }
    }
    page.ready.notify_all();
    if (ready) decoded.fetch_add(1, std::memory_order_relaxed);
  }

  const size_t kept;
  std::mutex mutex;
  std::map<Key, std::shared_ptr<NodePropertySharedPage>> pages;  // guarded by mutex
  std::atomic<uint64_t> decoded{0};
};

NodePropertyPageShare::NodePropertyPageShare(size_t kept) : state_(std::make_unique<State>(kept)) {}
NodePropertyPageShare::~NodePropertyPageShare() = default;
uint64_t NodePropertyPageShare::decoded() const {
  return state_->decoded.load(std::memory_order_relaxed);
}

namespace {

// Pages claimed from a share and not yet settled: dropped when the filing
// leaves early, so that no other filing waits for them in vain.
class Claims {
 public:
  explicit Claims(NodePropertyPageShare::State& share) : share_(share) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  ~Claims() {
    for (auto& [key, page] : open_)
      if (page) share_.settle(key, *page, std::nullopt);
  }

  size_t add(const NodePropertyPageShare::State::Key& key,
             std::shared_ptr<NodePropertySharedPage> page) {
    open_.emplace_back(key, std::move(page));
    return open_.size() - 1;
  }
  void publish(size_t at, StorageResult<SharedBytes> r, std::vector<NodePropertyCellMark> marks) {
    auto& [key, page] = open_[at];
    share_.settle(key, *page, std::move(r), std::move(marks));
    page.reset();
  }

 private:
  NodePropertyPageShare::State& share_;
  std::vector<std::pair<NodePropertyPageShare::State::Key, std::shared_ptr<NodePropertySharedPage>>>
      open_;
};

// Cells between two marks of a shared page.
constexpr uint32_t kCellsPerMark = 64;

// Walks every cell of a page once, wanting each (no value is decoded), and
// marks a cell with a value about every kCellsPerMark cells.
class MarkingVisitor final : public NodePropertyCellVisitor {
 public:
  MarkingVisitor(ByteView page, std::vector<NodePropertyCellMark>& marks)
      : page_(page), marks_(marks) {}

  bool wanted(const NodeId&) override { return true; }
  StorageResult<void> cell(const NodeId& node, uint64_t ordinal, std::optional<Value>) override {
    step(node, ordinal, nullptr);
    return {};
  }
  StorageResult<void> encoded_cell(const NodeId& node, uint64_t ordinal, ByteView bytes,
                                   const NodePropertyLimits&) override {
    step(node, ordinal, bytes.data());
    return {};
  }

 private:
  // `value`: where the cell's value starts, null for a Null cell.
  void step(const NodeId& node, uint64_t ordinal, const uint8_t* value) {
    if (value && index_ >= next_) {
      const auto offset =
          static_cast<uint64_t>(value - page_.data()) - kNodePropertyCellHeaderBytes;
      marks_.push_back({offset, index_, NodeKey::of(node), node, ordinal, prev_id_, prev_ordinal_});
      next_ = index_ + kCellsPerMark;
    }
    prev_id_ = node;
    prev_ordinal_ = ordinal;
    ++index_;
  }

  ByteView page_;
  std::vector<NodePropertyCellMark>& marks_;
  uint32_t index_ = 0;
  uint32_t next_ = kCellsPerMark;
  NodeId prev_id_;
  uint64_t prev_ordinal_ = 0;
};

// Decodes a claimed page and walks all its cells once, with every check of
// the walk: a damaged page fails each filing that reads it, as its own walk
// would.
StorageResult<SharedBytes> decode_and_mark(const NodePropertyReader& reader,
                                           const NodePropertyPageEntry& entry, SharedBytes stored,
                                           NodePropertyPageScratch& scratch,
                                           std::vector<NodePropertyCellMark>& marks) {
  TRY_ASSIGN(SharedBytes page, reader.decode_page(entry, std::move(stored), scratch));
  MarkingVisitor marking(page.span(), marks);
  TRY(reader.walk_cells(entry, page.span(), marking));
  return page;
}

// Walks the part of a marked page that can hold ids in [lo, hi]: from the
// last mark at or below `lo` up to the first mark above `hi`, as a page of
// those cells alone. Its cells were checked when the page was marked.
StorageResult<uint64_t> walk_part(const NodePropertyReader& reader,
                                  const NodePropertyPageEntry& entry, ByteView page,
                                  const std::vector<NodePropertyCellMark>& marks, const IdKey& lo,
                                  const IdKey& hi, NodePropertyCellVisitor& visitor) {
  const auto above = [](const IdKey& k, const NodePropertyCellMark& m) { return k < m.key; };
  const auto after_lo = std::upper_bound(marks.begin(), marks.end(), lo, above);
  const auto after_hi = std::upper_bound(marks.begin(), marks.end(), hi, above);
  const NodePropertyCellMark* start = after_lo == marks.begin() ? nullptr : &*std::prev(after_lo);
  const NodePropertyCellMark* stop = after_hi == marks.end() ? nullptr : &*after_hi;
  if (!start && !stop) return reader.walk_cells(entry, page, visitor);
  NodePropertyPageEntry part = entry;
  uint64_t from = kNodePropertyPageHeaderBytes, to = page.size();
  uint32_t first = 0, last = entry.row_count;
  if (start) {
    from = start->offset;
    first = start->index;
    part.first_node_id = start->id;
    part.first_ordinal = start->ordinal;
  }
  if (stop) {
    to = stop->offset;
    last = stop->index;
    part.last_node_id = stop->prev_id;
    part.last_ordinal = stop->prev_ordinal;
  }
  part.row_count = last - first;
  // The walk starts past a page header: the bytes before the first cell
  // stand in for it.
  const uint64_t base = from - kNodePropertyPageHeaderBytes;
  part.decoded_len = to - base;
  return reader.walk_cells(part, ByteView(page.data() + base, to - base), visitor);
}

// The decoded page of `entry` through the share: waits while another filing
// decodes it, fetches and decodes it alone when that filing's fetch failed.
StorageResult<std::shared_ptr<NodePropertySharedPage>> shared_page(
    const NodePropertyReader& reader, const NodePropertyPageEntry& entry,
    NodePropertyPageShare::State& share, std::shared_ptr<NodePropertySharedPage> page,
    NodePropertyPageScratch& scratch) {
  const NodePropertyPageShare::State::Key key{entry.property_ordinal, entry.page_ordinal};
  for (;;) {
    {
      std::unique_lock lock(page->mutex);
      page->ready.wait(lock,
                       [&] { return page->status != NodePropertySharedPage::Status::Pending; });
      if (page->status == NodePropertySharedPage::Status::Ready) return page;
    }
    auto [next, mine] = share.claim(key);
    if (!mine) {
      page = std::move(next);
      continue;
    }
    Claims claims(share);
    const size_t at = claims.add(key, next);
    TRY_ASSIGN(std::vector<SharedBytes> stored, reader.fetch_pages({&entry, 1}));
    std::vector<NodePropertyCellMark> marks;
    auto decoded = decode_and_mark(reader, entry, std::move(stored[0]), scratch, marks);
    claims.publish(at, std::move(decoded), std::move(marks));
    return next;
  }
}

// read_pages through a share: each fetch group's pages claimed, those
// claimed here fetched in one read and decoded (before waiting for any
// other filing, so that no two filings wait for each other), the rest
// waited for; then the group's pages walked in order.
StorageResult<void> read_shared_pages(const NodePropertyReader& reader,
                                      std::span<const NodePropertyPageEntry> chosen,
                                      NodePropertyCellVisitor& visitor, uint64_t& pages_read,
                                      uint64_t& probe_bytes, NodePropertyPageShare::State& share,
                                      std::span<const IdKey> ids) {
  size_t at = 0;
  NodePropertyPageScratch scratch;
  for (const size_t n : reader.fetch_groups(chosen)) {
    const auto group = chosen.subspan(at, n);
    at += n;
    std::vector<std::shared_ptr<NodePropertySharedPage>> pages(n);
    {
      Claims claims(share);
      std::vector<NodePropertyPageEntry> fetch;
      std::vector<size_t> claimed;
      for (size_t i = 0; i < n; ++i) {
        auto [page, mine] = share.claim({group[i].property_ordinal, group[i].page_ordinal});
        if (mine) {
          claimed.push_back(claims.add({group[i].property_ordinal, group[i].page_ordinal}, page));
          fetch.push_back(group[i]);
        }
        pages[i] = std::move(page);
      }
      if (!fetch.empty()) {
        TRY_ASSIGN(std::vector<SharedBytes> stored, reader.fetch_pages(fetch));
        for (size_t k = 0; k < fetch.size(); ++k) {
          std::vector<NodePropertyCellMark> marks;
          auto decoded = decode_and_mark(reader, fetch[k], std::move(stored[k]), scratch, marks);
          claims.publish(claimed[k], std::move(decoded), std::move(marks));
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const NodePropertyPageEntry& e = group[i];
      TRY_ASSIGN(pages[i], shared_page(reader, e, share, std::move(pages[i]), scratch));
      ++pages_read;
      if (probe_bytes > kU64Max - e.stored_len)
        return std::unexpected(invariant(npp_msg::kProbeBytes));
      probe_bytes += e.stored_len;
      const StorageResult<SharedBytes>& page = *pages[i]->page;
      if (!page) return std::unexpected(page.error());
      TRY(walk_part(reader, e, page->span(), pages[i]->marks, ids.front(), ids.back(), visitor));
      pages[i].reset();  // the share keeps what later filings read
    }
  }
  return {};
}

// The requested NodeIds, ascending and distinct, each with the batch rows
// that carry it.
struct RequestedIds {
  std::vector<IdKey> ids;
  std::vector<uint32_t> first;  // ids[k]'s rows are rows[first[k] .. first[k + 1])
  std::vector<uint32_t> rows;
};

RequestedIds requested_ids(const std::vector<IdKey>& row_ids) {
  RequestedIds r;
  const size_t n = row_ids.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = row_ids[i - 1] < row_ids[i];
  r.rows.resize(n);
  std::iota(r.rows.begin(), r.rows.end(), 0u);
  if (!sorted)
    std::sort(r.rows.begin(), r.rows.end(), [&](uint32_t a, uint32_t b) {
      return row_ids[a] != row_ids[b] ? row_ids[a] < row_ids[b] : a < b;
    });
  r.ids.reserve(n);
  r.first.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const IdKey& id = row_ids[r.rows[i]];
    if (r.ids.empty() || r.ids.back() != id) {
      r.ids.push_back(id);
      r.first.push_back(static_cast<uint32_t>(i));
    }
  }
  r.first.push_back(static_cast<uint32_t>(n));
  return r;
}

// Hands the cells of one property to the sink. Cells come in ascending
// NodeId order across the property's pages, so one cursor over the
// requested ids answers both "wanted?" and "which rows?".
class ProjectionVisitor final : public NodePropertyCellVisitor {
 public:
  ProjectionVisitor(const RequestedIds& req, NodePropertyCellSink& sink, std::vector<uint8_t>& seen,
                    std::vector<uint64_t>& noted)
      : req_(req), sink_(sink), seen_(seen), noted_(noted) {}

  void start(std::string_view name) {
    sink_.property(name);
    cursor_ = 0;
  }

  bool wanted(const NodeId& node) override {
    const IdKey key = IdKey::of(node);
    while (cursor_ < req_.ids.size() && req_.ids[cursor_] < key) ++cursor_;
    return cursor_ < req_.ids.size() && req_.ids[cursor_] == key;
  }

  StorageResult<void> cell(const NodeId& node, uint64_t ordinal,
                           std::optional<Value> value) override {
    return file(node, ordinal, [&](uint32_t row, bool last) {
      return sink_.cell(row, !value ? Value::null() : (last ? std::move(*value) : *value));
    });
  }

  // Scalars go to the sink as they lie in the page; anything else is
  // decoded whole (which also reports damage) before it is filed.
  StorageResult<void> encoded_cell(const NodeId& node, uint64_t ordinal, ByteView bytes,
                                   const NodePropertyLimits& limits) override {
    const std::optional<NodePropertyScalar> scalar = decode_node_property_scalar(bytes, limits);
    if (!scalar) return NodePropertyCellVisitor::encoded_cell(node, ordinal, bytes, limits);
    return file(node, ordinal, [&](uint32_t row, bool) { return sink_.scalar_cell(row, *scalar); });
  }

 private:
  // Checks the cell against the requested rows and hands it to `put` for
  // each row that keeps it (`last` for the final one).
  template <class Put>
  StorageResult<void> file(const NodeId& node, uint64_t ordinal, const Put& put) {
    if (cursor_ >= req_.ids.size() || !(req_.ids[cursor_] == IdKey::of(node)))
      return std::unexpected(invariant(npp_msg::kUnrequestedNodeId));
    const uint32_t begin = req_.first[cursor_];
    const uint32_t end = req_.first[cursor_ + 1];
    for (uint32_t k = begin; k < end; ++k) {
      const uint32_t row = req_.rows[k];
      if (!seen_[row]) {
        seen_[row] = 1;
        noted_[row] = ordinal;
      } else if (noted_[row] != ordinal) {
        return std::unexpected(invariant(npp_msg::kOrdinalDiffers));
      }
      if (row >= seen_.size()) return std::unexpected(invariant(npp_msg::kSlotGone));
      // A tombstone's cells are checked but not kept.
      if (!sink_.keeps(row)) continue;
      TRY(put(row, k + 1 == end));
    }
    return {};
  }

  const RequestedIds& req_;
  NodePropertyCellSink& sink_;
  std::vector<uint8_t>& seen_;
  std::vector<uint64_t>& noted_;
  size_t cursor_ = 0;
};

}  // namespace

const arrow::ListArray* node_label_ids(const arrow::RecordBatch& batch) {
  const int at = batch.schema()->GetFieldIndex("__labels");
  if (at < 0) return nullptr;
  const auto& a = batch.column(at);
  if (a->type_id() != arrow::Type::LIST) return nullptr;
  const auto* list = static_cast<const arrow::ListArray*>(a.get());
  if (list->values()->type_id() != arrow::Type::UINT32) return nullptr;
  return list;
}

namespace {

// Label names of batch rows: the row's "__labels" ids through the
// dictionary (unknown ids and null items dropped, sorted, distinct), or the
// scope when that leaves none. Neighbouring rows mostly carry the same ids,
// so the last answer is kept.
class RowLabels {
 public:
  RowLabels(const arrow::RecordBatch& batch, const LabelDict& labels, std::string_view scope)
      : labels_(labels), scope_(scope) {
    list_ = node_label_ids(batch);
    if (list_) values_ = static_cast<const arrow::UInt32Array*>(list_->values().get());
  }

  void fill(int64_t row, std::vector<std::string>& out) {
    if (list_ && !list_->IsNull(row)) {
      const int64_t from = list_->value_offset(row);
      const int64_t to = from + list_->value_length(row);
      bool same = cached_ && to - from == static_cast<int64_t>(last_ids_.size());
      for (int64_t k = from; same && k < to; ++k)
        same = !values_->IsNull(k) && values_->Value(k) == last_ids_[k - from];
      if (same) {
        out = last_names_;
      } else {
        for (int64_t k = from; k < to; ++k) {
          if (values_->IsNull(k)) continue;
          if (auto name = labels_.name_of(values_->Value(k))) out.emplace_back(*name);
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        cached_ = true;
        last_ids_.clear();
        for (int64_t k = from; k < to && cached_; ++k) {
          if (values_->IsNull(k))
            cached_ = false;
          else
            last_ids_.push_back(values_->Value(k));
        }
        last_names_ = out;
      }
    }
    if (out.empty() && !scope_.empty()) out.emplace_back(scope_);
  }

 private:
  const LabelDict& labels_;
  std::string_view scope_;
  const arrow::ListArray* list_ = nullptr;
  const arrow::UInt32Array* values_ = nullptr;
  bool cached_ = false;
  std::vector<uint32_t> last_ids_;
  std::vector<std::string> last_names_;
};

class CountingVisitor final : public NodePropertyCellVisitor {
 public:
  bool wanted(const NodeId&) override { return true; }
  StorageResult<void> cell(const NodeId&, uint64_t, std::optional<Value>) override { return {}; }
};

}  // namespace

StorageResult<std::optional<NodePropertyFiling>> file_node_properties(
    const NodePropertyReader& reader, const arrow::RecordBatch& batch,
    std::span<const std::string> names, uint64_t base_ordinal, NodePropertyCellSink& sink,
    NodePropertyPageShare* share) {
  const NodePropertyLimits& limits = reader.limits();
  const size_t rows = static_cast<size_t>(batch.num_rows());
  NodePropertyFiling out;
  std::vector<uint8_t> seen;
  std::vector<uint64_t> noted;
  std::pair<uint64_t, uint64_t> counters_before{0, 0};

  // Columns, limits and pages; their damage errors mean "no rows". The sink
  // lays the rows out (ids, LSNs, labels) before the cells are filed.
  auto read = [&]() -> StorageResult<void> {
    NodePropertyBatchColumns cols;
    TRY_ASSIGN(cols.ids,
               column<arrow::FixedSizeBinaryArray>(batch, "node_id", arrow::Type::FIXED_SIZE_BINARY,
                                                   npp_msg::kNodeIdColumn));
    if (cols.ids->byte_width() != 16) return std::unexpected(invariant(npp_msg::kNodeIdLength));
    TRY_ASSIGN(cols.tombstone, column<arrow::BooleanArray>(batch, "tombstone", arrow::Type::BOOL,
                                                           npp_msg::kTombstoneColumn));
    TRY_ASSIGN(cols.lsn,
               column<arrow::UInt64Array>(batch, "lsn", arrow::Type::UINT64, npp_msg::kLsnColumn));
    TRY_ASSIGN(cols.schema_version,
               column<arrow::UInt64Array>(batch, "__schema_version", arrow::Type::UINT64,
                                          npp_msg::kSchemaVersionColumn));
    if (rows > limits.max_query_rows)
      return std::unexpected(StorageError::precondition(
          fill(npp_msg::kBatchRows, {dec(uint64_t{rows}), dec(limits.max_query_rows)})));
    TRY_ASSIGN(const std::vector<std::string_view> set, request_names(limits, names));
    counters_before = reader.read_counters();

    std::vector<IdKey> row_ids(rows);
    for (size_t i = 0; i < rows; ++i) row_ids[i] = IdKey::of(cols.ids->GetValue(int64_t(i)));
    cols.keys = row_ids;
    sink.begin(cols);
    const RequestedIds req = requested_ids(row_ids);
    seen.assign(rows, 0);
    noted.assign(rows, 0);
    ProjectionVisitor visitor(req, sink, seen, noted);
    std::vector<NodePropertyPageEntry> chosen;
    for (std::string_view name : set) {
      const NodePropertyCatalogEntry* entry = reader.find(name);
      if (!entry) continue;
      TRY_ASSIGN(const std::vector<NodePropertyPageEntry> entries,
                 reader.load_page_entries(*entry));
      chosen.clear();
      size_t r = 0;
      for (const auto& e : entries) {
        const IdKey first = IdKey::of(e.first_node_id), last = IdKey::of(e.last_node_id);
        while (r < req.ids.size() && req.ids[r] < first) ++r;
        if (r < req.ids.size() && !(last < req.ids[r])) chosen.push_back(e);
      }
      visitor.start(entry->name);
      if (share) {
        TRY(read_shared_pages(reader, chosen, visitor, out.pages_read, out.probe_bytes,
                              share->state(), req.ids));
      } else {
        TRY(read_pages(reader, chosen, visitor, out.pages_read, out.probe_bytes, false));
      }
    }
    return {};
  };
  if (auto r = read(); !r) {
    if (filtered_to_no_rows(r.error())) return std::optional<NodePropertyFiling>();
    return std::unexpected(r.error());
  }

  // Cells whose ordinals do not match the batch's rows: the pages describe
  // other rows than these.
  for (size_t i = 0; i < rows; ++i) {
    if (base_ordinal > kU64Max - i) return std::unexpected(invariant(npp_msg::kOrdinalU64));
    if (seen[i] && noted[i] != base_ordinal + i) return std::optional<NodePropertyFiling>();
  }
  const auto counters_after = reader.read_counters();
  out.counter_growth_first = counters_after.first - counters_before.first;
  out.counter_growth_second = counters_after.second - counters_before.second;
  return std::optional<NodePropertyFiling>(out);
}

namespace {

// Files the cells into the rows' property maps.
class MapSink final : public NodePropertyCellSink {
 public:
  MapSink(const arrow::RecordBatch& batch, const LabelDict& labels, std::string_view scope,
          std::vector<ProjectedNodeRow>& rows)
      : batch_(batch), labels_(labels), scope_(scope), rows_(rows) {}

  void begin(const NodePropertyBatchColumns& cols) override {
    const size_t n = static_cast<size_t>(batch_.num_rows());
    rows_.resize(n);
    RowLabels row_labels(batch_, labels_, scope_);
    for (size_t i = 0; i < n; ++i) {
      const auto at = static_cast<int64_t>(i);
      ProjectedNodeRow& row = rows_[i];
      NodeId::Bytes b;
      std::memcpy(b.data(), cols.ids->GetValue(at), 16);
      row.id = NodeId(b);
      row.lsn = cols.lsn->Value(at);
      if (cols.tombstone->Value(at)) continue;
      ProjectedNode& node = row.node.emplace();
      node.id = row.id;
      node.lsn = row.lsn;
      node.schema_version = cols.schema_version->Value(at);
      row_labels.fill(at, node.labels);
    }
  }

  bool keeps(uint32_t row) const override { return row < rows_.size() && rows_[row].node; }

  void property(std::string_view name) override { name_ = name; }

  StorageResult<void> cell(uint32_t row, Value value) override {
    ValueMap& map = rows_[row].node->properties;
    // Names are filed in ascending order, so a duplicate would be the last key.
    if (!map.empty() && map.rbegin()->first == name_)
      return std::unexpected(invariant(npp_msg::kDuplicateCell));
    map.emplace_hint(map.end(), std::string(name_), std::move(value));
    return {};
  }

 private:
  const arrow::RecordBatch& batch_;
  const LabelDict& labels_;
  std::string_view scope_;
  std::vector<ProjectedNodeRow>& rows_;
  std::string_view name_;
};

}  // namespace

StorageResult<std::optional<NodePropertyProjection>> project_node_properties(
    const NodePropertyReader& reader, const arrow::RecordBatch& batch,
    std::span<const std::string> names, uint64_t base_ordinal, const LabelDict& labels,
    std::string_view scope, NodePropertyPageShare* share) {
  NodePropertyProjection out;
  MapSink sink(batch, labels, scope, out.rows);
  TRY_ASSIGN(auto filed, file_node_properties(reader, batch, names, base_ordinal, sink, share));
  if (!filed) return std::optional<NodePropertyProjection>();
  out.pages_read = filed->pages_read;
  out.probe_bytes = filed->probe_bytes;
  out.counter_growth_first = filed->counter_growth_first;
  out.counter_growth_second = filed->counter_growth_second;
  return std::optional<NodePropertyProjection>(std::move(out));
}

StorageResult<NodePropertyScrub> scrub_node_properties(const NodePropertyReader& reader,
                                                       std::span<const std::string> names) {
  TRY_ASSIGN(const std::vector<std::string_view> set, request_names(reader.limits(), names));
  const auto before = reader.read_counters();
  NodePropertyScrub out;
  CountingVisitor visitor;
  for (std::string_view name : set) {
    const NodePropertyCatalogEntry* entry = reader.find(name);
    if (!entry) continue;
    TRY_ASSIGN(const std::vector<NodePropertyPageEntry> entries, reader.load_page_entries(*entry));
    TRY(read_pages(reader, entries, visitor, out.pages, out.bytes, true));
  }
  const auto after = reader.read_counters();
  out.counter_growth_first = after.first - before.first;
  out.counter_growth_second = after.second - before.second;
  return out;
}

}  // namespace tavrin
