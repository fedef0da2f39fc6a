// Vector v5 segments: the base segment of one vector index. A tree of
// centroids whose leaves own one page each; per page a zstd navigation block
// (int8 codes, per-row scales, NodeIds, filter bitmaps) and a zstd exact
// block (the f32 vectors).
//
//   offset     size  field
//   0          8     magic "TAVRVG05"
//   8          ...   per page, in footer order: navigation block, exact block
//   L-20-F     F     footer (below), F <= 256 MiB
//   L-20       8     end marker "TVG5END!"
//   L-12       8     F, u64
//   L-4        4     CRC-32 of the footer bytes
//
// Footer fields in order (wire rules: little-endian, texts and lists with a
// u64 length, NodeIds bare, optionals as a 0/1 byte and the value):
//   format_version u16 (5), dimension u32, metric text, point_count u64,
//   min_node_id, max_node_id, root u32,
//   nodes: list of (centroid: list of i8, scale f32, children: list of u32,
//          page: optional u32),
//   pages: list of (rows u32, navigation ref, exact ref), a ref being
//          (offset u64, stored_len u32, raw_len u32, crc32 u32),
//   filter_properties: list of text, page_rows u32, branch_factor u16.
//
// Navigation page: node_ids (list of NodeId), codes (list of i8, rows x
// dimension), scales (list of f32), filters (map property -> map value key
// -> list of u64 words; bit r%64 of word r/64 is row r). Exact page: rows x
// dimension little-endian f32, row-major.
//
// Every decoder here treats its bytes as untrusted; failures are Invariant
// errors with the texts below.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kVectorV5Magic = "TAVRVG05";
inline constexpr std::string_view kVectorV5EndMarker = "TVG5END!";
inline constexpr uint64_t kV5HeaderBytes = 8;
inline constexpr uint64_t kV5TailBytes = 20;
inline constexpr uint64_t kV5MaxFooterBytes = 268435456;
inline constexpr uint32_t kV5MaxStoredBlock = 536870912;
inline constexpr uint32_t kV5MaxRawBlock = 1073741824;
inline constexpr uint32_t kV5MaxDimension = 1048576;

struct V5PageBlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
};

struct V5PageEntry {
  uint32_t rows = 0;
  V5PageBlockRef navigation;
  V5PageBlockRef exact;
};

struct V5CentroidNode {
  std::vector<int8_t> centroid;
  float scale = 0.0f;
  std::vector<uint32_t> children;
  std::optional<uint32_t> page;
};

struct V5Footer {
  uint16_t format_version = 5;
  uint32_t dimension = 0;
  std::string metric;
  uint64_t point_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint32_t root = 0;
  std::vector<V5CentroidNode> nodes;
  std::vector<V5PageEntry> pages;
  std::vector<std::string> filter_properties;
  uint32_t page_rows = 0;
  uint16_t branch_factor = 0;
};

// property -> value key -> row bitmap.
using V5PageFilters = std::map<std::string, std::map<std::string, std::vector<uint64_t>>>;

struct V5NavigationPage {
  std::vector<NodeId> node_ids;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  V5PageFilters filters;
};

// The footer's and the navigation page's fields, in order, to any wire
// writer (a WireWriter, a WireSizer for the size pass, or a streaming sink).
template <class W>
void write_v5_block_ref(W& w, const V5PageBlockRef& b) {
  w.u64(b.offset);
  w.u32(b.stored_len);
  w.u32(b.raw_len);
  w.u32(b.crc32);
}

template <class W>
void write_v5_footer_fields(W& w, const V5Footer& f) {
  w.u16(f.format_version);
  w.u32(f.dimension);
  w.text(f.metric);
  w.u64(f.point_count);
  w.node_id(f.min_node_id);
  w.node_id(f.max_node_id);
  w.u32(f.root);
  w.count(f.nodes.size());
  for (const auto& n : f.nodes) {
    w.count(n.centroid.size());
    for (int8_t c : n.centroid) w.u8(static_cast<uint8_t>(c));
    w.u32(std::bit_cast<uint32_t>(n.scale));
    w.count(n.children.size());
    for (uint32_t c : n.children) w.u32(c);
    w.u8(n.page ? 1 : 0);
    if (n.page) w.u32(*n.page);
  }
  w.count(f.pages.size());
  for (const auto& p : f.pages) {
    w.u32(p.rows);
    write_v5_block_ref(w, p.navigation);
    write_v5_block_ref(w, p.exact);
  }
  w.count(f.filter_properties.size());
  for (const auto& s : f.filter_properties) w.text(s);
  w.u32(f.page_rows);
  w.u16(f.branch_factor);
}

template <class W>
void write_v5_navigation_page_fields(W& w, const V5NavigationPage& p) {
  w.count(p.node_ids.size());
  for (const auto& id : p.node_ids) w.node_id(id);
  w.count(p.codes.size());
  for (int8_t c : p.codes) w.u8(static_cast<uint8_t>(c));
  w.count(p.scales.size());
  for (float s : p.scales) w.u32(std::bit_cast<uint32_t>(s));
  w.count(p.filters.size());
  for (const auto& [name, values] : p.filters) {
    w.text(name);
    w.count(values.size());
    for (const auto& [key, words] : values) {
      w.text(key);
      w.count(words.size());
      for (uint64_t x : words) w.u64(x);
    }
  }
}

std::string encode_v5_footer(const V5Footer& footer);
WireResult<V5Footer> decode_v5_footer(ByteView bytes);
std::string encode_v5_navigation_page(const V5NavigationPage& page);

// Checks a decoded footer against everything the query relies on (sizes,
// block placement inside [8, footer_offset), one tree whose leaves own the
// pages one to one).
StorageResult<void> validate_v5_footer(const V5Footer& footer, uint64_t footer_offset);

// Workspace label of a page block decode that its reservation cannot hold.
inline constexpr const char* kV5PageWorkspaceLabel = "vector v5 page decoding";

// Verifies length and CRC of a stored block and inflates it to exactly
// raw_len bytes (never more than raw_len + 1 are produced). `label` is
// "navigation page" or "exact page". The inflated buffer is charged to
// `charge`, the caller's workspace reservation: a block whose raw_len + 1
// bytes exceed it is refused with QueryWorkspaceExceeded before anything is
// sized or decompressed.
StorageResult<std::vector<uint8_t>> decode_page_block(ByteView stored, const V5PageBlockRef& ref,
                                                      std::string_view label,
                                                      const SearchWorkspaceLease& charge);
StorageResult<V5NavigationPage> decode_navigation_page(ByteView raw, const V5PageEntry& page,
                                                       uint32_t dimension);
// Checks the length of an exact page (rows x dimension x 4).
StorageResult<void> decode_exact_page(ByteView raw, const V5PageEntry& page, uint32_t dimension);

}  // namespace tavrin
