#include "storage/sst/nodes/property_pages/builder.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "core/worker_pool.h"
#include "storage/sst/nodes/property_pages/assembly.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/value_codec.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

// Appends each piece of a value's encoding to the canonical value spool,
// with its CRC-32 and byte count.
class CountingSpoolWriter final : public NodePropertyValueSink {
 public:
  explicit CountingSpoolWriter(ScratchFile& spool) : spool_(spool) {}

  StorageResult<void> write(ByteView bytes) override {
    if (spool_.length() > kU64Max - bytes.size())
      return std::unexpected(StorageError::io(std::string(npp_msg::kSpoolU64)));
    TRY(spool_.append(bytes));
    crc_.update(bytes);
    if (total_ > kU64Max - bytes.size()) return std::unexpected(invariant(npp_msg::kStreamedU64));
    total_ += bytes.size();
    return {};
  }

  uint32_t crc() const { return crc_.value(); }
  uint64_t total() const { return total_; }

 private:
  ScratchFile& spool_;
  Crc32 crc_;
  uint64_t total_ = 0;
};

// Collects a small value's encoding in memory.
class BufferSink final : public NodePropertyValueSink {
 public:
  explicit BufferSink(std::vector<uint8_t>& out) : out_(out) {}
  StorageResult<void> write(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

// Values up to this size are encoded in memory and appended at once.
constexpr uint64_t kSmallValueBytes = 4096;

// Closing a large unlinked file frees its page cache on the closing thread,
// which would hold up the build's return: the pool closes it instead.
template <class Owner>
void close_on_pool(Owner& file) {
  if (!file) return;
  global_worker_pool().post([f = std::move(file)]() mutable { (void)f; });
  file = Owner();
}

}  // namespace

NodePropertyPagesBuilder::NodePropertyPagesBuilder(const NodePropertyLimits& limits,
                                                   const Uuid& object_uuid)
    : limits_(limits),
      object_uuid_(object_uuid),
      retained_budget_(limits.sort_memory_bytes > kNodePropertySortReserveBytes
                           ? limits.sort_memory_bytes - kNodePropertySortReserveBytes
                           : 0) {}

StorageResult<NodePropertyPagesBuilder> NodePropertyPagesBuilder::create(
    const NodePropertyLimits& limits, const Uuid& object_uuid) {
  TRY(limits.validate());
  return NodePropertyPagesBuilder(limits, object_uuid);
}

void NodePropertyPagesBuilder::skip(StorageError why) {
  skipped_ = std::move(why);
  std::vector<Bucket>().swap(buckets_);
  bucket_of_.clear();
  row_buckets_.clear();
  held_cells_ = 0;
  spill_.reset();
  spool_.reset();
  retained_bytes_ = 0;
}

namespace {

// A small value's encoding appended to `out`, with its CRC-32: measured,
// written, and checked to be as long as measured.
struct SmallValue {
  uint64_t measured = 0;
  uint32_t crc = 0;
  bool small = false;  // else nothing was written: the value is streamed
};
StorageResult<SmallValue> encode_small_value(const Value& value, const NodePropertyLimits& limits,
                                             std::vector<uint8_t>& out) {
  uint64_t elements = 0;
  SmallValue v;
  TRY_ASSIGN(v.measured, measure_value(value, 0, elements, limits));
  if (v.measured > kSmallValueBytes) return v;
  v.small = true;
  const size_t start = out.size();
  BufferSink sink(out);
  TRY(write_value(value, sink));
  const uint64_t written = out.size() - start;
  if (written != v.measured)
    return std::unexpected(
        invariant(fill(npp_msg::kStreamedMismatch, {dec(written), dec(v.measured)})));
  v.crc = crc32(ByteView(out.data() + start, written));
  return v;
}

}  // namespace

void NodePropertyEncodedRows::add_row(const ValueMap& properties,
                                      const NodePropertyLimits& limits) {
  for (const auto& [name, value] : properties) {
    Cell cell;
    if (!value.is_null()) {
      cell.offset = bytes.size();
      auto encoded = encode_small_value(value, limits, bytes);
      if (!encoded) {
        bytes.resize(cell.offset);
        cell.error = std::move(encoded).error();
      } else if (encoded->small) {
        cell.encoded = true;
        cell.len = static_cast<uint32_t>(encoded->measured);
        cell.crc = encoded->crc;
      }
    }
    cells.push_back(std::move(cell));
  }
  row_ends.push_back(cells.size());
}

StorageResult<void> NodePropertyPagesBuilder::push_node(const NodeId& node, uint64_t ordinal,
                                                        const ValueMap& properties) {
  return push_row(node, ordinal, properties, {}, {});
}

StorageResult<void> NodePropertyPagesBuilder::push_encoded(
    const NodeId& node, uint64_t ordinal, const ValueMap& properties,
    std::span<const NodePropertyEncodedRows::Cell> cells, ByteView bytes) {
  if (cells.size() != properties.size()) return std::unexpected(invariant(npp_msg::kEncodedCells));
  return push_row(node, ordinal, properties, cells, bytes);
}

StorageResult<void> NodePropertyPagesBuilder::push_row(
    const NodeId& node, uint64_t ordinal, const ValueMap& properties,
    std::span<const NodePropertyEncodedRows::Cell> cells, ByteView bytes) {
  if (last_node_ && !(*last_node_ < node))
    return std::unexpected(precondition(std::string(npp_msg::kRowsNotSorted)));
  if (last_ordinal_ && !(*last_ordinal_ < ordinal))
    return std::unexpected(precondition(std::string(npp_msg::kOrdinalsNotAscending)));
  if (!skipped_ && !properties.empty()) {
    auto pushed = push_cells(node, ordinal, properties, cells, bytes);
    if (!pushed) {
      if (pushed.error().kind() != StorageErrorKind::Precondition) return pushed;
      // A spill written before this row failed first.
      TRY(settle_spill());
      skip(std::move(pushed).error());
    }
  }
  if (node_count_ == kU64Max) return std::unexpected(invariant(npp_msg::kNodeCountU64));
  ++node_count_;
  last_node_ = node;
  last_ordinal_ = ordinal;
  return {};
}

StorageResult<void> NodePropertyPagesBuilder::push_cells(
    const NodeId& node, uint64_t ordinal, const ValueMap& properties,
    std::span<const NodePropertyEncodedRows::Cell> cells, ByteView bytes) {
  size_t slot = 0;
  for (const auto& [name, value] : properties) {
    const NodePropertyEncodedRows::Cell* ahead = cells.empty() ? nullptr : &cells[slot];
    TRY_ASSIGN(const uint32_t bucket, bucket_for(slot++, name));
    if (!spool_) {
      TRY_ASSIGN(ScratchFile f, ScratchFile::create());
      spool_.emplace(std::move(f));
    }
    NodePropertyCell cell;
    cell.node = node;
    cell.ordinal = ordinal;
    cell.value_offset = spool_->length();
    if (!value.is_null()) {
      const uint64_t offset = spool_->length();
      SmallValue small;
      ByteView encoding;
      if (ahead && ahead->error) return std::unexpected(*ahead->error);
      if (ahead && ahead->encoded) {
        if (ahead->offset > bytes.size() || ahead->len > bytes.size() - ahead->offset)
          return std::unexpected(invariant(npp_msg::kEncodedCells));
        small = SmallValue{ahead->len, ahead->crc, true};
        encoding = bytes.subview(static_cast<size_t>(ahead->offset), ahead->len);
      } else {
        value_buffer_.clear();
        TRY_ASSIGN(small, encode_small_value(value, limits_, value_buffer_));
        encoding = ByteView(value_buffer_);
      }
      uint64_t measured = small.measured;
      if (small.small) {
        // Small values (nearly all) go to the spool in one piece.
        if (offset > kU64Max - measured)
          return std::unexpected(StorageError::io(std::string(npp_msg::kSpoolU64)));
        TRY(spool_->append(encoding));
      } else {
        CountingSpoolWriter writer(*spool_);
        TRY(write_value(value, writer));
        if (writer.total() != measured)
          return std::unexpected(
              invariant(fill(npp_msg::kStreamedMismatch, {dec(writer.total()), dec(measured)})));
        small.crc = writer.crc();
      }
      if (offset > kU64Max - measured) return std::unexpected(invariant(npp_msg::kValueExtentU64));
      if (spool_->length() != offset + measured)
        return std::unexpected(invariant(npp_msg::kSpoolPosition));
      cell.has_value = true;
      cell.value_offset = offset;
      // validate() keeps max_value_bytes within u32.
      cell.value_len = static_cast<uint32_t>(measured);
      cell.value_crc = small.crc;
    }
    const uint64_t retained = uint64_t{name.size()} + kNodePropertyCellOverheadBytes;
    if (retained > retained_budget_ / 2)
      return std::unexpected(precondition(
          fill(npp_msg::kCellTooLarge, {dec(retained), dec(limits_.sort_memory_bytes)})));
    if (held_cells_ != 0) {
      const uint64_t after =
          retained_bytes_ > kU64Max - retained ? kU64Max : retained_bytes_ + retained;
      if (after > retained_budget_) TRY(spill());
    }
    Bucket& held_in = buckets_[bucket];
    held_in.held.push_back(cell);
    ++held_cells_;
    const uint64_t cell_bytes = kNodePropertyCellHeaderBytes + uint64_t{cell.value_len};
    if (held_in.pages == 0 || held_in.page_bytes + cell_bytes > limits_.page_target_bytes) {
      ++held_in.pages;
      held_in.page_bytes = kNodePropertyPageHeaderBytes;
    }
    held_in.page_bytes += cell_bytes;
    if (retained_bytes_ > kU64Max - retained)
      return std::unexpected(invariant(npp_msg::kSortMemoryUsize));
    retained_bytes_ += retained;
    peak_retained_bytes_ = std::max(peak_retained_bytes_, retained_bytes_);
    if (cell_count_ == kU64Max) return std::unexpected(invariant(npp_msg::kCellCountU64));
    ++cell_count_;
  }
  return {};
}

StorageResult<uint32_t> NodePropertyPagesBuilder::bucket_for(size_t slot, const std::string& name) {
  if (slot < row_buckets_.size() && buckets_[row_buckets_[slot]].name == name)
    return row_buckets_[slot];
  uint32_t bucket;
  if (auto it = bucket_of_.find(std::string_view(name)); it != bucket_of_.end()) {
    bucket = it->second;
  } else {
    // Checked once per name: a name the reader would refuse makes the object
    // unusable, so it skips the object here.
    if (name.empty() || name.size() > limits_.max_name_bytes)
      return std::unexpected(precondition(
          fill(npp_msg::kNameLength, {dec(uint64_t{name.size()}), dec(limits_.max_name_bytes)})));
    if (auto bad = utf8_fault(name))
      return std::unexpected(precondition(fill(npp_msg::kCatalogNameNotUtf8, {*bad})));
    bucket = static_cast<uint32_t>(buckets_.size());
    buckets_.push_back(Bucket{name, {}, {}});
    bucket_of_.emplace(name, bucket);
  }
  if (slot >= row_buckets_.size()) row_buckets_.resize(slot + 1);
  row_buckets_[slot] = bucket;
  return bucket;
}

StorageResult<void> NodePropertyPagesBuilder::settle_spill() {
  if (spill_ && spill_->writing) {
    auto written = spill_->writing->get();
    spill_->writing.reset();
    if (!written) {
      if (!spill_error_) spill_error_ = std::move(written).error();
    } else {
      for (const auto& [b, segment] : *written) buckets_[b].spilled.push_back(segment);
    }
  }
  if (spill_error_) return std::unexpected(*spill_error_);
  return {};
}

StorageResult<void> NodePropertyPagesBuilder::spill() {
  // One spill at a time: the file takes the spills in order.
  TRY(settle_spill());
  if (!spill_) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spill_ = std::make_unique<Spill>(Spill{std::move(f), std::nullopt});
  }
  std::vector<SpillRun> runs;
  for (uint32_t b = 0; b < buckets_.size(); ++b) {
    if (buckets_[b].held.empty()) continue;
    const size_t count = buckets_[b].held.size();
    runs.push_back(SpillRun{b, buckets_[b].name, std::move(buckets_[b].held)});
    // The next spill's cells of a name are about as many: reserved at once
    // rather than grown and copied (its pages are touched only as filled).
    buckets_[b].held = {};
    buckets_[b].held.reserve(count);
  }
  // Written by a pool task while the rows go on; read back by this process
  // only: no sync.
  spill_->writing = global_worker_pool().submit(
      [&file = spill_->file, runs = std::move(runs)]() -> StorageResult<SpilledSegments> {
        PropertyRunWriter writer(file);
        SpilledSegments segments;
        uint64_t at = file.length();
        for (const SpillRun& run : runs) {
          for (const NodePropertyCell& cell : run.cells) TRY(writer.add(run.name, cell));
          TRY(writer.flush());
          const uint64_t end = file.length();
          segments.emplace_back(run.bucket, Segment{at, end - at});
          at = end;
        }
        return segments;
      });
  held_cells_ = 0;
  retained_bytes_ = 0;
  ++spill_count_;
  return {};
}

StorageResult<NodePropertyPagesBuild> NodePropertyPagesBuilder::finish() && {
  NodePropertyPagesBuild build;
  build.node_count = node_count_;
  if (skipped_) {
    build.skipped = std::move(skipped_);
    return build;
  }
  TRY(settle_spill());
  if (!spool_) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spool_.emplace(std::move(f));
  }
  // Where the payload will start: the header, a catalog entry per name and
  // an index entry per page before it.
  uint64_t payload_start = kNodePropertyHeaderBytes;
  for (const Bucket& b : buckets_) {
    if (b.pages == 0) continue;
    payload_start +=
        kNodePropertyCatalogEntryBytes + b.name.size() + b.pages * kNodePropertyPageEntryBytes;
  }
  TRY_ASSIGN(std::unique_ptr<NodePropertyAssembler> assembler,
             NodePropertyAssembler::create(limits_, object_uuid_, *spool_, payload_start));
  // An assembler error: a format limit skips the object, anything else fails
  // the build.
  std::optional<StorageError> limit;
  auto assembly_failed = [&](StorageError e) -> StorageResult<void> {
    if (e.kind() != StorageErrorKind::Precondition) return std::unexpected(std::move(e));
    limit = std::move(e);
    return {};
  };
  // Feeds cells of one name to the assembler: false once it has failed.
  auto feed = [&](std::string_view name,
                  std::span<const NodePropertyCell> cells) -> StorageResult<bool> {
    auto r = assembler->add_run(name, cells);
    if (r) return true;
    TRY(assembly_failed(std::move(r).error()));
    return false;
  };
  // An error of our own comes after whatever the cells fed so far give.
  auto own_error = [&](StorageError e) -> StorageResult<void> {
    auto settled = assembler->settle();
    if (!settled) return assembly_failed(std::move(settled).error());
    return std::unexpected(std::move(e));
  };

  // Names in name order; each name's cells are in key order already.
  std::vector<uint32_t> order(buckets_.size());
  for (uint32_t b = 0; b < order.size(); ++b) order[b] = b;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return compare_property_names(buckets_[a].name, buckets_[b].name) < 0;
  });
  // The spilled segments are read back and checked on the pool, a few
  // ahead of the layout, which feeds their cells in order (the cells read
  // before a damaged record first, then its error).
  struct SegmentCells {
    std::vector<NodePropertyCell> cells;
    // Cells whose record names another property: fed under that name.
    std::vector<std::pair<size_t, std::string>> renamed;
    std::optional<StorageError> error;
  };
  std::vector<std::pair<uint32_t, Segment>> segments;
  for (uint32_t b : order)
    for (const Segment& segment : buckets_[b].spilled) segments.emplace_back(b, segment);
  // Appends still buffered are written out before the readers share the file.
  if (spill_) TRY(spill_->file.read_at(0, nullptr, 0));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto read_segment = [this, stop](uint32_t b, Segment segment) {
    SegmentCells out;
    if (stop->load(std::memory_order_relaxed)) return out;
    const std::string& name = buckets_[b].name;
    PropertySegmentReader reader(spill_->file, segment.offset, segment.bytes);
    out.cells.reserve(segment.bytes / (kNodePropertyScratchHeaderBytes + name.size()));
    NodePropertyCell cell;
    std::string_view record_name;
    for (;;) {
      auto more = reader.next(cell, record_name);
      if (!more) {
        out.error = std::move(more).error();
        return out;
      }
      if (!*more) return out;
      if (record_name != name) out.renamed.emplace_back(out.cells.size(), record_name);
      out.cells.push_back(cell);
    }
  };
  WorkerPool& pool = global_worker_pool();
  const size_t ahead_limit = 2 * (pool.size() + 1);
  std::deque<TaskFuture<SegmentCells>> ahead;
  // However the layout ends, the segments still ahead are not read.
  struct StopReading {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopReading() { stop->store(true, std::memory_order_relaxed); }
  } stop_reading{stop};
  size_t next_segment = 0;
  bool go_on = true;
  for (size_t k = 0; k < order.size() && go_on; ++k) {
    Bucket& bucket = buckets_[order[k]];
    for (size_t s = 0; s < bucket.spilled.size(); ++s) {
      while (next_segment < segments.size() && ahead.size() < ahead_limit) {
        auto [b, segment] = segments[next_segment++];
        ahead.push_back(
            pool.submit([&read_segment, b, segment] { return read_segment(b, segment); }));
      }
      SegmentCells segment = ahead.front().get();
      ahead.pop_front();
      // The cells between two renamed ones go in as one run.
      const std::span<const NodePropertyCell> cells(segment.cells);
      size_t c = 0;
      for (size_t r = 0; r <= segment.renamed.size() && go_on; ++r) {
        const size_t end = r < segment.renamed.size() ? segment.renamed[r].first : cells.size();
        TRY_ASSIGN(go_on, feed(bucket.name, cells.subspan(c, end - c)));
        if (!go_on || end == cells.size()) break;
        TRY_ASSIGN(go_on, feed(segment.renamed[r].second, cells.subspan(end, 1)));
        c = end + 1;
      }
      if (go_on && segment.error) {
        TRY(own_error(std::move(*segment.error)));
        go_on = false;
      }
      if (!go_on) break;
    }
    if (go_on) {
      TRY_ASSIGN(go_on, feed(bucket.name, bucket.held));
    }
    std::vector<NodePropertyCell>().swap(bucket.held);
  }
  // Every segment has been read once the layout took them all.
  if (ahead.empty() && next_segment == segments.size()) close_on_pool(spill_);
  if (!limit && assembler->cell_count() != cell_count_)
    TRY(own_error(invariant(npp_msg::kMergeLost)));
  if (limit) {
    build.skipped = std::move(limit);
    return build;
  }
  auto assembled = std::move(*assembler).finish(node_count_);
  if (!assembled) {
    if (assembled.error().kind() != StorageErrorKind::Precondition)
      return std::unexpected(assembled.error());
    build.skipped = std::move(assembled).error();
    return build;
  }
  NodePropertyPagesOutput out = std::move(*assembled);
  out.canonical_value_bytes = spool_->length();
  // Every page is built: no task reads the values any more.
  close_on_pool(spool_);
  const uint64_t reserve_peak = peak_retained_bytes_ > kU64Max - kNodePropertySortReserveBytes
                                    ? kU64Max
                                    : peak_retained_bytes_ + kNodePropertySortReserveBytes;
  out.sort_memory_high_water = reserve_peak;
  build.object = std::move(out);
  return build;
}

StorageResult<std::vector<uint8_t>> read_node_property_pages_object(
    NodePropertyPagesOutput& output) {
  std::vector<uint8_t> bytes;
  bytes.reserve(output.object_len);
  for (ScratchFile& part : output.parts) {
    const size_t at = bytes.size();
    bytes.resize(at + part.length());
    TRY(part.read_at(0, bytes.data() + at, part.length()));
  }
  return bytes;
}

}  // namespace tavrin
