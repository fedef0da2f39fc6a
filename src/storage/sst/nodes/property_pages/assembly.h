// The second half of NodePropertyPagesBuilder::finish: cells in key order
// become the five sections of the object. Each property's cells are cut into
// pages at page_target_bytes from their lengths alone, so the layout runs on
// the calling thread while the pages are built on the worker pool: a page
// task copies its values out of the canonical value spool (their CRCs
// checked) and compresses the page with zstd level 3, kept compressed only
// when that is strictly shorter. Built pages are joined in layout order into
// the section spools, so the offsets, the checksums and the first error are
// those of a build that made one page after the other. Pages in flight are
// bounded (count and raw bytes); no section is held in memory whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crc32.h"
#include "core/worker_pool.h"
#include "core/xxh3.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/format.h"

namespace tavrin {

// Raw cell bytes of the pages being built at once (at least one page).
inline constexpr uint64_t kNodePropertyPagesInFlightBytes = 64ull << 20;

namespace npp_detail {

using AssemblyCell = NodePropertyCell;

// The page being laid out.
struct AssemblyPage {
  std::vector<AssemblyCell> cells;
  uint64_t raw_len = 0;  // cells without the page header
};

// A page as stored in the payload, with its checksums.
struct BuiltPage {
  std::vector<uint8_t> stored;
  uint64_t decoded_len = 0;
  bool zstd = false;
  uint32_t crc32 = 0;
  uint64_t xxh3 = 0;
};

// The property being laid out.
struct AssemblyProperty {
  std::string name;
  uint32_t ordinal = 0;
  uint32_t pages = 0;
  uint64_t cells = 0;
  std::optional<NodeId> first_node, last_node;
  uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
};

// One step of the join, in layout order: a page being built, or the end of
// a property (its catalog entry).
struct AssemblyStep {
  std::optional<TaskFuture<StorageResult<BuiltPage>>> page;
  uint32_t property_ordinal = 0, page_ordinal = 0, rows = 0;
  NodeId first_node, last_node;
  uint64_t first_ordinal = 0, last_ordinal = 0;
  uint64_t raw_len = 0;
  std::optional<AssemblyProperty> property_end;
};

// What the join has gathered of the property whose pages it is taking.
struct JoinedProperty {
  uint64_t index_offset = 0;
  uint32_t pages = 0;
  Crc32 entries_crc;
  Xxh3Hasher entries_xxh3;
};

}  // namespace npp_detail

class NodePropertyAssembler {
 public:
  // `canonical` is the builder's value spool; it must outlive the assembler
  // and take no more appends (pages read it from pool threads).
  // `payload_start`, when not 0, is where the payload is expected to start
  // (the caller's forecast of the sections before it): the payload is then
  // written that far into its file, and when the forecast holds, finish()
  // writes the other sections around it and gives the object as one file,
  // which a local store can link rather than copy. A forecast that misses
  // costs one copy of the payload, never a different byte.
  static StorageResult<std::unique_ptr<NodePropertyAssembler>> create(
      const NodePropertyLimits& limits, const Uuid& object_uuid, ScratchFile& canonical,
      uint64_t payload_start = 0);

  NodePropertyAssembler(const NodePropertyAssembler&) = delete;
  NodePropertyAssembler& operator=(const NodePropertyAssembler&) = delete;
  // Pages still in flight are dropped unbuilt or waited for.
  ~NodePropertyAssembler();

  // The next cell of property `name`; cells must come in key order. Precondition for the
  // format limits (max_properties, max_page_bytes, max_catalog_bytes);
  // Corrupted for a value extent or a name that the spool or UTF-8 refutes;
  // Invariant and Io otherwise. An error is the first that a build making one
  // page after the other would meet, wherever it was found.
  StorageResult<void> add(std::string_view name, const NodePropertyCell& cell);
  // add() for each of `cells` in order, all of property `name`, until the
  // first error (the cells before it stay added).
  StorageResult<void> add_run(std::string_view name, std::span<const NodePropertyCell> cells);

  // Waits for the pages laid out so far and checks the values of the page
  // being filled: the error those would give before anything that comes
  // after the cells added so far (for the caller's own errors).
  StorageResult<void> settle();

  // Closes the last property and returns the sealed sections: one file
  // when the payload start was forecast right, else the five sections.
  StorageResult<NodePropertyPagesOutput> finish(uint64_t node_count) &&;

  uint64_t cell_count() const { return cell_count_; }

 private:
  using Page = npp_detail::AssemblyPage;
  using Property = npp_detail::AssemblyProperty;
  using Step = npp_detail::AssemblyStep;

  NodePropertyAssembler(const NodePropertyLimits& limits, const Uuid& object_uuid,
                        ScratchFile& canonical, uint64_t payload_start);

  // Settles, then gives `error`.
  StorageError fail(StorageError error);
  // Queues the page being filled on the pool, joining the oldest steps
  // while too many are in flight.
  StorageResult<void> close_page();
  // Puts `cell` of the open property on the page, cutting the page first
  // at the target size; the property's counters are the caller's.
  StorageResult<void> place_cell(const NodePropertyCell& cell);
  StorageResult<void> close_property();
  // Joins the oldest step.
  StorageResult<void> join_front();
  StorageResult<void> join_page(Step& step);
  StorageResult<void> join_property_end(const Property& p);
  StorageResult<void> append_section(std::optional<ScratchFile>& spool, ByteView bytes);

  NodePropertyLimits limits_;
  Uuid object_uuid_;
  ScratchFile& canonical_;
  uint64_t canonical_len_ = 0;
  WorkerPool& pool_;
  size_t max_steps_ = 0;
  std::shared_ptr<std::atomic<bool>> abandoned_;

  // Layout, on the calling thread.
  uint32_t property_count_ = 0;
  uint64_t cell_count_ = 0;
  std::optional<Property> property_;
  Page page_;

  // The join, in layout order.
  std::deque<Step> steps_;
  uint64_t raw_in_flight_ = 0;
  npp_detail::JoinedProperty joined_;
  std::optional<ScratchFile> catalog_, index_, payload_;
  uint64_t catalog_len_ = 0, index_len_ = 0, payload_len_ = 0;
  uint64_t payload_front_ = 0;  // bytes in the payload's file before it
  Crc32 catalog_crc_, index_crc_, payload_crc_;
  Xxh3Hasher catalog_xxh3_, index_xxh3_, payload_xxh3_;
  uint32_t page_count_ = 0;
};

// Syncs `spool` (created empty first when absent), checks that the file's
// size is `tracked_len` (Invariant kSpoolLength) and rewinds it.
StorageResult<ScratchFile> seal_spool(std::optional<ScratchFile> spool, uint64_t tracked_len);

}  // namespace tavrin
