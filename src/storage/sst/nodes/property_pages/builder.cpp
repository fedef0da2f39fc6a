#include "storage/sst/nodes/property_pages/builder.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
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

// Cells in merge order: those of one push never tie (distinct names, rising
// NodeIds), and a later push of the same name has a greater NodeId and
// ordinal, so grouping by name in name order while keeping push order within
// a name is the full key. The distinct names of a buffer are few; each cell
// is bucketed by its name's rank.
std::vector<uint32_t> sorted_order(const std::vector<NodePropertyScratchRecord>& cells) {
  std::unordered_map<std::string_view, uint32_t> slot;
  std::vector<std::string_view> names;
  std::vector<uint32_t> cell_slot(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    auto [it, fresh] = slot.try_emplace(cells[i].name, static_cast<uint32_t>(names.size()));
    if (fresh) names.push_back(cells[i].name);
    cell_slot[i] = it->second;
  }
  std::vector<uint32_t> by_rank(names.size());
  std::iota(by_rank.begin(), by_rank.end(), 0u);
  std::sort(by_rank.begin(), by_rank.end(),
            [&](uint32_t a, uint32_t b) { return compare_property_names(names[a], names[b]) < 0; });
  std::vector<uint32_t> start(names.size() + 1, 0);
  std::vector<uint32_t> rank_of(names.size());
  for (uint32_t r = 0; r < by_rank.size(); ++r) rank_of[by_rank[r]] = r;
  for (uint32_t s : cell_slot) ++start[rank_of[s] + 1];
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<uint32_t> order(cells.size());
  for (size_t i = 0; i < cells.size(); ++i)
    order[start[rank_of[cell_slot[i]]]++] = static_cast<uint32_t>(i);
  return order;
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

size_t NodePropertyPagesBuilder::fan_in() const {
  if (largest_cell_ == 0) return kNodePropertyMaxFanIn;
  return static_cast<size_t>(
      std::clamp<uint64_t>(retained_budget_ / largest_cell_, 2, kNodePropertyMaxFanIn));
}

std::vector<size_t> NodePropertyPagesBuilder::level_sizes() const {
  std::vector<size_t> sizes;
  for (const auto& level : levels_) sizes.push_back(level.size());
  return sizes;
}

void NodePropertyPagesBuilder::skip(StorageError why) {
  skipped_ = std::move(why);
  std::vector<NodePropertyScratchRecord>().swap(cells_);
  levels_.clear();
  spool_.reset();
  retained_bytes_ = 0;
}

StorageResult<void> NodePropertyPagesBuilder::push_node(const NodeId& node, uint64_t ordinal,
                                                        const ValueMap& properties) {
  if (last_node_ && !(*last_node_ < node))
    return std::unexpected(precondition(std::string(npp_msg::kRowsNotSorted)));
  if (last_ordinal_ && !(*last_ordinal_ < ordinal))
    return std::unexpected(precondition(std::string(npp_msg::kOrdinalsNotAscending)));
  if (!skipped_ && !properties.empty()) {
    auto pushed = push_cells(node, ordinal, properties);
    if (!pushed) {
      if (pushed.error().kind() != StorageErrorKind::Precondition) return pushed;
      skip(std::move(pushed).error());
    }
  }
  if (node_count_ == kU64Max) return std::unexpected(invariant(npp_msg::kNodeCountU64));
  ++node_count_;
  last_node_ = node;
  last_ordinal_ = ordinal;
  return {};
}

StorageResult<void> NodePropertyPagesBuilder::push_cells(const NodeId& node, uint64_t ordinal,
                                                         const ValueMap& properties) {
  for (const auto& [name, value] : properties) {
    if (name.empty() || name.size() > limits_.max_name_bytes)
      return std::unexpected(precondition(
          fill(npp_msg::kNameLength, {dec(uint64_t{name.size()}), dec(limits_.max_name_bytes)})));
    // A name the reader would refuse makes the object unusable: skip it here.
    if (auto bad = utf8_fault(name))
      return std::unexpected(precondition(fill(npp_msg::kCatalogNameNotUtf8, {*bad})));
    if (!spool_) {
      TRY_ASSIGN(ScratchFile f, ScratchFile::create());
      spool_.emplace(std::move(f));
    }
    NodePropertyScratchRecord cell;
    cell.node = node;
    cell.ordinal = ordinal;
    cell.value_offset = spool_->length();
    if (!value.is_null()) {
      uint64_t elements = 0;
      TRY_ASSIGN(const uint64_t measured, measure_value(value, 0, elements, limits_));
      const uint64_t offset = spool_->length();
      uint64_t written = 0;
      uint32_t crc = 0;
      if (measured <= kSmallValueBytes) {
        // Small values (nearly all) go to the spool in one piece.
        value_buffer_.clear();
        BufferSink sink(value_buffer_);
        TRY(write_value(value, sink));
        written = value_buffer_.size();
        if (written == measured) {
          if (offset > kU64Max - written)
            return std::unexpected(StorageError::io(std::string(npp_msg::kSpoolU64)));
          TRY(spool_->append(ByteView(value_buffer_)));
          crc = crc32(ByteView(value_buffer_));
        }
      } else {
        CountingSpoolWriter writer(*spool_);
        TRY(write_value(value, writer));
        written = writer.total();
        crc = writer.crc();
      }
      if (written != measured)
        return std::unexpected(
            invariant(fill(npp_msg::kStreamedMismatch, {dec(written), dec(measured)})));
      if (offset > kU64Max - measured) return std::unexpected(invariant(npp_msg::kValueExtentU64));
      if (spool_->length() != offset + measured)
        return std::unexpected(invariant(npp_msg::kSpoolPosition));
      cell.has_value = true;
      cell.value_offset = offset;
      // validate() keeps max_value_bytes within u32.
      cell.value_len = static_cast<uint32_t>(measured);
      cell.value_crc = crc;
    }
    const uint64_t retained = uint64_t{name.size()} + kNodePropertyCellOverheadBytes;
    if (retained > retained_budget_ / 2)
      return std::unexpected(precondition(
          fill(npp_msg::kCellTooLarge, {dec(retained), dec(limits_.sort_memory_bytes)})));
    if (!cells_.empty()) {
      const uint64_t after =
          retained_bytes_ > kU64Max - retained ? kU64Max : retained_bytes_ + retained;
      if (after > retained_budget_) TRY(spill_run());
    }
    cell.name = name;
    cells_.push_back(std::move(cell));
    if (retained_bytes_ > kU64Max - retained)
      return std::unexpected(invariant(npp_msg::kSortMemoryUsize));
    retained_bytes_ += retained;
    peak_retained_bytes_ = std::max(peak_retained_bytes_, retained_bytes_);
    largest_cell_ = std::max(largest_cell_, retained);
    if (cell_count_ == kU64Max) return std::unexpected(invariant(npp_msg::kCellCountU64));
    ++cell_count_;
  }
  return {};
}

StorageResult<void> NodePropertyPagesBuilder::spill_run() {
  const auto order = sorted_order(cells_);
  TRY_ASSIGN(ScratchFile file, ScratchFile::create());
  {
    PropertyRunWriter writer(file);
    for (uint32_t i : order) TRY(writer.add(cells_[i]));
    TRY(writer.flush());
  }
  // Run files are anonymous and read back by this process only: no sync.
  TRY(file.rewind());
  const uint64_t count = cells_.size();
  cells_.clear();
  retained_bytes_ = 0;
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(NodePropertyRun{std::move(file), count});
  const size_t fan = fan_in();
  for (size_t level = 0; level < levels_.size(); ++level) {
    while (levels_[level].size() >= fan) {
      std::vector<NodePropertyRun> group;
      group.reserve(fan);
      for (size_t i = 0; i < fan; ++i) group.push_back(std::move(levels_[level][i]));
      levels_[level].erase(levels_[level].begin(), levels_[level].begin() + fan);
      TRY_ASSIGN(NodePropertyRun merged, merge_property_runs(std::move(group)));
      if (level + 1 == levels_.size()) levels_.emplace_back();
      levels_[level + 1].push_back(std::move(merged));
    }
  }
  return {};
}

StorageResult<NodePropertyPagesBuild> NodePropertyPagesBuilder::finish() && {
  NodePropertyPagesBuild build;
  build.node_count = node_count_;
  if (skipped_) {
    build.skipped = std::move(skipped_);
    return build;
  }
  if (!spool_) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spool_.emplace(std::move(f));
  }
  TRY_ASSIGN(std::unique_ptr<NodePropertyAssembler> assembler,
             NodePropertyAssembler::create(limits_, object_uuid_, *spool_));
  uint64_t final_runs = 0;
  // An assembler error: a format limit skips the object, anything else fails
  // the build.
  std::optional<StorageError> limit;
  auto assembly_failed = [&](StorageError e) -> StorageResult<void> {
    if (e.kind() != StorageErrorKind::Precondition) return std::unexpected(std::move(e));
    limit = std::move(e);
    return {};
  };
  // Feeds one cell to the assembler: false once it has failed.
  auto feed = [&](const NodePropertyScratchRecord& cell) -> StorageResult<bool> {
    auto r = assembler->add(cell);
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

  if (levels_.empty()) {
    // Everything fits the budget: merge straight from memory.
    final_runs = cells_.empty() ? 0 : 1;
    for (uint32_t i : sorted_order(cells_)) {
      TRY_ASSIGN(const bool go_on, feed(cells_[i]));
      if (!go_on) break;
    }
    std::vector<NodePropertyScratchRecord>().swap(cells_);
  } else {
    if (!cells_.empty()) TRY(spill_run());
    std::vector<NodePropertyRun> runs;
    for (auto& level : levels_)
      for (auto& run : level) runs.push_back(std::move(run));
    levels_.clear();
    const size_t fan = fan_in();
    while (runs.size() > fan) {
      std::vector<NodePropertyRun> next;
      for (size_t at = 0; at < runs.size(); at += fan) {
        std::vector<NodePropertyRun> group;
        for (size_t i = at; i < std::min(runs.size(), at + fan); ++i)
          group.push_back(std::move(runs[i]));
        TRY_ASSIGN(NodePropertyRun merged, merge_property_runs(std::move(group)));
        next.push_back(std::move(merged));
      }
      runs = std::move(next);
    }
    final_runs = runs.size();
    TRY_ASSIGN(NodePropertyRunMerger merger, NodePropertyRunMerger::open(std::move(runs)));
    NodePropertyScratchRecord cell;
    for (;;) {
      auto more = merger.next(cell);
      if (!more) {
        TRY(own_error(std::move(more).error()));
        break;
      }
      if (!*more) break;
      TRY_ASSIGN(const bool go_on, feed(cell));
      if (!go_on) break;
    }
  }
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
  const uint64_t reserve_peak = peak_retained_bytes_ > kU64Max - kNodePropertySortReserveBytes
                                    ? kU64Max
                                    : peak_retained_bytes_ + kNodePropertySortReserveBytes;
  const uint64_t merge_peak = final_runs != 0 && largest_cell_ > kU64Max / final_runs
                                  ? kU64Max
                                  : largest_cell_ * final_runs;
  out.sort_memory_high_water = std::max(reserve_peak, merge_peak);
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
