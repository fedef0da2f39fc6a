/*
 * Encodes and decodes the footer and the pages of a vector v5 segment, and checks what was decoded
 * before it is used. The encoders run the field templates of the header, so each decoder has to
 * read the same fields in the same order. Decoding the footer only parses it; validate_v5_footer
 * then proves sizes, block placement and tree shape. A page block goes through decode_page_block
 * first, for length, checksum and inflation. The raw bytes then go to decode_navigation_page,
 * which parses them, or to decode_exact_page, which checks their length alone.
 */
#include "storage/sst/vector/v5/format.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

StorageError fail(std::string_view tmpl, std::initializer_list<std::string_view> args = {}) {
  return StorageError::invariant(fill(tmpl, args));
}

// A list of int8 codes has the wire form of a byte string: read it in one
// piece rather than one value at a time (the hot part of a page's decoding).
WireResult<std::vector<int8_t>> read_i8_list(WireReader& r) {
  TRY_ASSIGN(std::vector<uint8_t> bytes, r.byte_string(wire_prealloc_cap<int8_t>()));
  std::vector<int8_t> codes(bytes.size());
  // An empty vector may hand out a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(codes.data(), bytes.data(), bytes.size());
  return codes;
}

WireResult<V5PageBlockRef> read_ref(WireReader& r) {
  V5PageBlockRef b;
  TRY_ASSIGN(b.offset, r.u64());
  TRY_ASSIGN(b.stored_len, r.u32());
  TRY_ASSIGN(b.raw_len, r.u32());
  TRY_ASSIGN(b.crc32, r.u32());
  return b;
}

// Written as not-less-than-zero, so zero passes, including negative zero. A zero scale is legal
// and stands for an all-zero vector.
bool valid_scale(float s) { return std::isfinite(s) && !(s < 0.0f); }

}  // namespace

std::string encode_v5_footer(const V5Footer& f) {
  std::string out;
  WireWriter w(out);
  write_v5_footer_fields(w, f);
  return out;
}

// Parses only. Even the format version is just stored here, so bytes of another version are read
// with this layout first and turned away by validate_v5_footer. Callers must run that check before
// they use an index or offset from the result.
WireResult<V5Footer> decode_v5_footer(ByteView bytes) {
  WireReader r(bytes);
  V5Footer f;
  TRY_ASSIGN(f.format_version, r.u16());
  TRY_ASSIGN(f.dimension, r.u32());
  TRY_ASSIGN(f.metric, r.text());
  TRY_ASSIGN(f.point_count, r.u64());
  TRY_ASSIGN(f.min_node_id, r.node_id());
  TRY_ASSIGN(f.max_node_id, r.node_id());
  TRY_ASSIGN(f.root, r.u32());
  TRY_ASSIGN(
      f.nodes,
      read_wire_list<V5CentroidNode>(
          r, wire_prealloc_cap<V5CentroidNode>(), [](WireReader& r) -> WireResult<V5CentroidNode> {
            V5CentroidNode n;
            TRY_ASSIGN(n.centroid, read_i8_list(r));
            TRY_ASSIGN(n.scale, r.f32());
            TRY_ASSIGN(n.children, read_wire_list<uint32_t>(r, wire_prealloc_cap<uint32_t>(),
                                                            [](WireReader& r) { return r.u32(); }));
            TRY_ASSIGN(bool has_page, r.option_tag());
            if (has_page) {
              TRY_ASSIGN(uint32_t p, r.u32());
              n.page = p;
            }
            return n;
          }));
  TRY_ASSIGN(f.pages, read_wire_list<V5PageEntry>(r, wire_prealloc_cap<V5PageEntry>(),
                                                  [](WireReader& r) -> WireResult<V5PageEntry> {
                                                    V5PageEntry p;
                                                    TRY_ASSIGN(p.rows, r.u32());
                                                    TRY_ASSIGN(p.navigation, read_ref(r));
                                                    TRY_ASSIGN(p.exact, read_ref(r));
                                                    return p;
                                                  }));
  TRY_ASSIGN(f.filter_properties,
             read_wire_list<std::string>(r, wire_prealloc_cap<std::string>(),
                                         [](WireReader& r) { return r.text(); }));
  TRY_ASSIGN(f.page_rows, r.u32());
  TRY_ASSIGN(f.branch_factor, r.u16());
  TRY(r.finish());
  return f;
}

std::string encode_v5_navigation_page(const V5NavigationPage& p) {
  std::string out;
  WireWriter w(out);
  write_v5_navigation_page_fields(w, p);
  return out;
}

namespace {

// Requires the stored bytes [offset, offset + stored_len) to lie inside [min_start,
// footer_offset). The caller passes the end of the preceding block as min_start, so blocks cannot
// overlap or run backwards, while gaps between them are accepted.
StorageResult<void> check_block(const V5PageBlockRef& b, uint64_t min_start,
                                uint64_t footer_offset) {
  if (b.stored_len < 1 || b.stored_len > kV5MaxStoredBlock || b.raw_len < 1 ||
      b.raw_len > kV5MaxRawBlock)
    return std::unexpected(fail("vector v5 page block size is invalid"));
  uint64_t end;
  // A wrapped sum would come out small and slip past the comparison with footer_offset.
  if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end))
    return std::unexpected(fail("vector v5 block range overflows u64"));
  if (b.offset < min_start || end > footer_offset)
    return std::unexpected(fail("vector v5 page blocks overlap or leave object bounds"));
  return {};
}

}  // namespace

// The order of the checks matters: dimension, list sizes and index ranges are settled first,
// because the page arithmetic and the tree walk further down build on them. footer_offset is the
// position of the footer's first byte in the object.
StorageResult<void> validate_v5_footer(const V5Footer& f, uint64_t footer_offset) {
  if (f.format_version != 5)
    return std::unexpected(
        fail("vector v5 unsupported format version {}", {dec(uint64_t{f.format_version})}));
  if (f.dimension < 1 || f.dimension > kV5MaxDimension)
    return std::unexpected(fail("vector v5 footer has invalid dimension"));
  if (f.point_count < 1 || f.point_count > UINT32_MAX)
    return std::unexpected(fail("vector v5 footer has invalid point count"));
  if (f.nodes.empty() || f.pages.empty())
    return std::unexpected(fail("vector v5 footer has no centroid tree/pages"));
  if (f.root >= f.nodes.size()) return std::unexpected(fail("vector v5 footer root out of range"));
  if (f.page_rows == 0 || f.branch_factor < 2)
    return std::unexpected(fail("vector v5 footer has invalid build parameters"));
  // Strict order also rules out duplicates. VectorV5Reader::search looks properties up by binary
  // search, which needs a sorted list.
  for (size_t i = 1; i < f.filter_properties.size(); ++i) {
    if (!(f.filter_properties[i - 1] < f.filter_properties[i]))
      return std::unexpected(fail("vector v5 filter properties are not strictly sorted"));
  }
  // end is where the last accepted block stops. With a navigation block of 100 bytes at offset 8
  // and an exact block of 400 at 108, the next page may start at 508 or later.
  uint64_t end = kV5HeaderBytes, sum = 0;
  for (const auto& p : f.pages) {
    if (p.rows < 1 || p.rows > f.page_rows)
      return std::unexpected(fail("vector v5 page has invalid row count"));
    if (__builtin_add_overflow(sum, uint64_t{p.rows}, &sum))
      return std::unexpected(fail("vector v5 page row sum overflows"));
    TRY(check_block(p.navigation, end, footer_offset));
    // This sum cannot wrap, since check_block has just accepted the same one for the navigation
    // block.
    TRY(check_block(p.exact, p.navigation.offset + p.navigation.stored_len, footer_offset));
    const uint64_t cells = uint64_t{p.rows} * f.dimension;  // < 2^52 by the limits above
    if (cells >= (uint64_t{1} << 62))
      return std::unexpected(fail("vector v5 exact page size overflows"));
    // 512 rows of dimension 768 are 393216 cells, so raw_len must be 1572864. Row offsets computed
    // from the footer then stay inside the inflated block.
    if (p.exact.raw_len != cells * 4)
      return std::unexpected(fail("vector v5 exact page declared length mismatch"));
    end = p.exact.offset + p.exact.stored_len;
  }
  if (sum != f.point_count)
    return std::unexpected(fail("vector v5 page rows do not equal point count"));

  const size_t nn = f.nodes.size();
  for (const auto& n : f.nodes) {
    bool coords_ok = n.centroid.size() == f.dimension && valid_scale(n.scale);
    // With a scale of zero, nonzero codes would contradict the zero vector the scale implies, so
    // each code must be zero too.
    if (coords_ok && n.scale == 0.0f) {
      for (int8_t c : n.centroid) coords_ok = coords_ok && c == 0;
    }
    if (!coords_ok) return std::unexpected(fail("vector v5 centroid has invalid coordinates"));
    // The two sides are equal in just the two forbidden cases: a node with both a page and
    // children (true, true) and a node with neither (false, false).
    if (n.page.has_value() == !n.children.empty())
      return std::unexpected(fail("vector v5 centroid must be either branch or leaf"));
    if (n.page) {
      if (*n.page >= f.pages.size())
        return std::unexpected(fail("vector v5 leaf page out of range"));
    } else {
      if (n.children.size() > f.branch_factor)
        return std::unexpected(fail("vector v5 centroid children are invalid"));
      for (uint32_t c : n.children) {
        if (c >= nn) return std::unexpected(fail("vector v5 centroid children are invalid"));
      }
    }
  }
  // Depth-first walk with its own stack, so a deep tree cannot exhaust the call stack. A node is
  // kInProgress while its descendants are being visited and kDone afterwards.
  enum : uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<uint8_t> state(nn, kUnvisited);
  std::vector<bool> page_seen(f.pages.size(), false);
  std::vector<std::pair<uint32_t, bool>> stack = {{f.root, false}};
  while (!stack.empty()) {
    // These are references into the stack's last entry, and a push_back may move the entries. That
    // is why expanded is set and the node looked up before any child is pushed.
    auto& [node, expanded] = stack.back();
    if (node >= nn) return std::unexpected(fail("vector v5 tree node out of range"));
    // The entry comes to the top a second time once everything pushed above it is gone, which
    // means its whole subtree is finished.
    if (expanded) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    // Only ancestors of the current entry are in progress, so meeting one again closes a loop.
    // Meeting a finished node means a second parent or a child listed twice: children {3, 3} fail
    // on the second 3.
    if (state[node] == kInProgress)
      return std::unexpected(fail("vector v5 centroid tree contains a cycle"));
    if (state[node] == kDone)
      return std::unexpected(fail("vector v5 centroid tree shares a child"));
    state[node] = kInProgress;
    expanded = true;
    const auto& n = f.nodes[node];
    if (n.page) {
      if (page_seen[*n.page])
        return std::unexpected(fail("vector v5 page is referenced by multiple leaves"));
      page_seen[*n.page] = true;
    } else {
      // Pushed in reverse so that the first child is popped, and visited, first.
      for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
        stack.push_back({*it, false});
    }
  }
  // The walk reaches a node once at most; this adds that none is left out. With page_seen, leaves
  // and pages then match one to one, which search needs when it ranks pages by their leaf
  // centroids.
  for (size_t i = 0; i < nn; ++i) {
    if (state[i] != kDone)
      return std::unexpected(fail("vector v5 centroid tree has unreachable nodes/pages"));
  }
  for (bool seen : page_seen) {
    if (!seen) return std::unexpected(fail("vector v5 centroid tree has unreachable nodes/pages"));
  }
  return {};
}

// The cheap checks come first and the inflation last, so a block that fails on length, limits,
// reservation or checksum costs no output buffer.
StorageResult<std::vector<uint8_t>> decode_page_block(ByteView stored, const V5PageBlockRef& ref,
                                                      std::string_view label,
                                                      const SearchWorkspaceLease& charge) {
  if (stored.size() != ref.stored_len)
    return std::unexpected(fail("vector v5 {} compressed length mismatch", {label}));
  if (ref.stored_len > kV5MaxStoredBlock || ref.raw_len > kV5MaxRawBlock)
    return std::unexpected(fail("vector v5 {} declares an oversized block", {label}));
  // A CRC is no proof against a crafted block: a few KiB of zstd can expand
  // to the format's limit. Only what the reservation holds may be sized.
  const uint64_t needed = uint64_t{ref.raw_len} + 1;
  // A raw_len of 1000 needs a lease of at least 1001 bytes. The lease is only compared, not
  // reduced, so each block is measured against its full size.
  if (needed > charge.bytes())
    return std::unexpected(
        StorageError::query_workspace_exceeded(kV5PageWorkspaceLabel, needed, charge.bytes()));
  if (crc32(stored) != ref.crc32)
    return std::unexpected(fail("vector v5 {} checksum mismatch", {label}));
  // One decoder per thread, and a buffer no larger than the frame can fill.
  auto out = zstd_decompress_bounded(stored, ref.raw_len);
  if (!out)
    return std::unexpected(fail("vector v5 {} decode failed: {}", {label, out.error().text}));
  // The bound above stops output that is too long; this also refuses a frame that inflates to
  // fewer bytes than declared.
  if (out->size() != ref.raw_len)
    return std::unexpected(fail("vector v5 {} raw length mismatch", {label}));
  return std::move(*out);
}

// Parses the inflated block, then holds it against the footer's entry for the page, so that row r
// indexes ids, codes, scales and bitmaps alike.
StorageResult<V5NavigationPage> decode_navigation_page(ByteView raw, const V5PageEntry& page,
                                                       uint32_t dimension) {
  WireReader r(raw);
  // The lambda lets the TRY macros return a wire error, which is turned into a StorageError in one
  // place below.
  auto decoded = [&]() -> WireResult<V5NavigationPage> {
    V5NavigationPage p;
    TRY_ASSIGN(p.node_ids, read_wire_list<NodeId>(r, wire_prealloc_cap<NodeId>(),
                                                  [](WireReader& r) { return r.node_id(); }));
    TRY_ASSIGN(p.codes, read_i8_list(r));
    TRY_ASSIGN(p.scales, read_wire_list<float>(r, wire_prealloc_cap<float>(),
                                               [](WireReader& x) { return x.f32(); }));
    TRY_ASSIGN(uint64_t props, r.count());
    for (uint64_t i = 0; i < props; ++i) {
      TRY_ASSIGN(std::string name, r.text());
      TRY_ASSIGN(uint64_t nvalues, r.count());
      std::map<std::string, std::vector<uint64_t>> values;
      for (uint64_t j = 0; j < nvalues; ++j) {
        TRY_ASSIGN(std::string key, r.text());
        TRY_ASSIGN(auto words, read_wire_list<uint64_t>(r, wire_prealloc_cap<uint64_t>(),
                                                        [](WireReader& r) { return r.u64(); }));
        // If a key appears twice, the later entry replaces the earlier one; the same holds for
        // property names.
        values.insert_or_assign(std::move(key), std::move(words));
      }
      p.filters.insert_or_assign(std::move(name), std::move(values));
    }
    TRY(r.finish());
    return p;
  }();
  if (!decoded)
    return std::unexpected(
        fail("vector v5 {} decode failed: {}", {"navigation page", decoded.error()}));
  V5NavigationPage& p = *decoded;
  const uint64_t n = p.node_ids.size();
  // n is compared with the 32-bit row count first, so n * dimension is evaluated only when it fits
  // in 64 bits.
  if (n != page.rows || p.scales.size() != n || p.codes.size() != n * dimension)
    return std::unexpected(fail("vector v5 navigation page length mismatch"));
  for (float s : p.scales) {
    if (!valid_scale(s))
      return std::unexpected(fail("vector v5 navigation page has invalid scale"));
  }
  // One bit per row, rounded up to whole words: 64 rows take one word, 100 rows take two.
  const uint64_t words = (n + 63) / 64;
  for (const auto& [name, values] : p.filters) {
    for (const auto& [key, bits] : values) {
      if (bits.size() != words)
        return std::unexpected(fail("vector v5 navigation filter bitmap length mismatch"));
      // For 100 rows, n % 64 is 36, so bits 36 to 63 of the last word must be zero. A multiple of
      // 64 uses the last word fully and has nothing to test.
      if (n % 64 != 0 && words > 0 && (bits.back() >> (n % 64)) != 0)
        return std::unexpected(fail("vector v5 navigation filter has out-of-range bits"));
    }
  }
  // p is a reference into decoded, so without the move the page would be copied.
  return std::move(p);
}

// The vectors stay as raw bytes; the reader copies single rows out of them. The bound on cells
// keeps cells * 4 from wrapping.
StorageResult<void> decode_exact_page(ByteView raw, const V5PageEntry& page, uint32_t dimension) {
  const uint64_t cells = uint64_t{page.rows} * dimension;
  if (cells >= (uint64_t{1} << 62))
    return std::unexpected(fail("vector v5 exact page size overflows"));
  if (raw.size() != cells * 4)
    return std::unexpected(fail("vector v5 exact page length {} != expected {}",
                                {dec(uint64_t{raw.size()}), dec(cells * 4)}));
  return {};
}

}  // namespace tavrin
