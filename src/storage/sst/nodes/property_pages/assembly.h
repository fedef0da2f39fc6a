// The second half of NodePropertyPagesBuilder::finish: cells in merge order
// become the five sections of the object. Each property's cells are cut into
// pages at page_target_bytes; each value is copied out of the canonical value
// spool (its CRC checked); each page is compressed with zstd level 3 and kept
// compressed only when that is strictly shorter. Every copy goes through a
// 64 KiB buffer and every page through spool files, so no page or section is
// held in memory whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/format.h"

namespace tavrin {

namespace npp_detail {

// The page being filled: its cells so far, in a spool.
struct AssemblyPage {
  std::optional<ScratchFile> raw;  // cells without the page header
  uint64_t raw_len = 0;
  uint32_t rows = 0;
  NodeId first_node, last_node;
  uint64_t first_ordinal = 0, last_ordinal = 0;
};

// The property being assembled.
struct AssemblyProperty {
  std::string name;
  uint32_t ordinal = 0;
  uint64_t index_offset = 0;
  uint32_t pages = 0;
  uint64_t cells = 0;
  Crc32 entries_crc;
  Xxh3Hasher entries_xxh3;
  std::optional<NodeId> first_node, last_node;
  uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
};

}  // namespace npp_detail

class NodePropertyAssembler {
 public:
  // `canonical` is the builder's value spool; it must outlive the assembler.
  NodePropertyAssembler(const NodePropertyLimits& limits, const Uuid& object_uuid,
                        ScratchFile& canonical);

  NodePropertyAssembler(const NodePropertyAssembler&) = delete;
  NodePropertyAssembler& operator=(const NodePropertyAssembler&) = delete;

  // The next cell; cells must come in merge order. Precondition for the
  // format limits (max_properties, max_page_bytes, max_catalog_bytes);
  // Corrupted for a value extent or a name that the spool or UTF-8 refutes;
  // Invariant and Io otherwise.
  StorageResult<void> add(const NodePropertyScratchRecord& cell);

  // Closes the last property and returns the sealed sections.
  StorageResult<NodePropertyPagesOutput> finish(uint64_t node_count) &&;

  uint64_t cell_count() const { return cell_count_; }

 private:
  using Page = npp_detail::AssemblyPage;
  using Property = npp_detail::AssemblyProperty;

  StorageResult<void> finish_page();
  StorageResult<void> finish_property();
  StorageResult<void> copy_value(const NodePropertyScratchRecord& cell, ScratchFile& raw);
  StorageResult<void> append_section(std::optional<ScratchFile>& spool, ByteView bytes);

  NodePropertyLimits limits_;
  Uuid object_uuid_;
  ScratchFile& canonical_;
  uint64_t canonical_len_ = 0;
  std::vector<uint8_t> window_;  // a 64 KiB window over the canonical spool
  uint64_t window_offset_ = 0;
  std::vector<uint8_t> copy_buffer_;

  std::optional<ScratchFile> catalog_, index_, payload_;
  uint64_t catalog_len_ = 0, index_len_ = 0, payload_len_ = 0;
  Crc32 catalog_crc_, index_crc_, payload_crc_;
  Xxh3Hasher catalog_xxh3_, index_xxh3_, payload_xxh3_;
  uint32_t property_count_ = 0;
  uint32_t page_count_ = 0;
  uint64_t cell_count_ = 0;
  std::optional<Property> property_;
  Page page_;
};

// Syncs `spool` (created empty first when absent), checks that the file's
// size is `tracked_len` (Invariant kSpoolLength) and rewinds it.
StorageResult<ScratchFile> seal_spool(std::optional<ScratchFile> spool, uint64_t tracked_len);

}  // namespace tavrin
