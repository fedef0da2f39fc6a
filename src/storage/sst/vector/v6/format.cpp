/*
 * Turns the v6 footer into bytes and back, hashes the segment's content fields, and lays out raw
 * page blocks. The wire format has no field names, so encoders and decoders agree only by order: a
 * field moved on one side must move on the other. The footer and digest encoders are templates
 * over the writer because encode_bounded runs them under a size bound before a buffer is handed
 * back.
 */
#include "storage/sst/vector/v6/format.h"

#include <bit>

#include "core/binary.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// Limits what is reserved on the strength of a count that may be damaged; 10,922 x 88 = 961,136
// wire bytes.
constexpr uint64_t kDirectoryPrealloc = 10922;  // about 1 MiB of 88-byte entries

template <class W>
void encode_footer_to(W& w, const VectorV6Footer& f) {
  w.u16(f.footer_version);
  w.u32(f.variant_tag);
  f.binding.encode_to(w);
  w.u32(f.dimension);
  w.u32(f.metric);
  w.i64(f.live_delta);
  w.count(f.pages.size());
  for (const VectorPageRef& p : f.pages) p.encode(w);
  encode_filter_directory(w, f.filters);
}

template <class W>
void encode_content_to(W& w, const SearchVersionTableRef& table, uint32_t dimension,
                       uint32_t metric, int64_t live_delta, const std::vector<VectorPageRef>& pages,
                       const std::vector<FilterDirectoryEntry>& filters) {
  // These leading constants are part of the hashed bytes. Changing one changes the digest of
  // existing segments, and validate_vector_v6_footer would then refuse them.
  w.text(kVectorV6ContentDomain);
  w.u16(6);
  w.u32(0);
  table.encode(w);
  w.u32(dimension);
  w.u32(metric);
  w.i64(live_delta);
  w.count(pages.size());
  for (const VectorPageRef& p : pages) p.encode(w);
  encode_filter_directory(w, filters);
}

}  // namespace

// Reads fields in the order VectorPageRef::encode writes them. Ranges and ordering are not judged
// here; check_vector_v6_directories does that once the whole footer is known.
WireResult<VectorPageRef> VectorPageRef::decode(WireReader& r) {
  VectorPageRef p;
  TRY_ASSIGN(p.first_ordinal, r.u64());
  TRY_ASSIGN(p.row_count, r.u32());
  TRY_ASSIGN(p.first_node_id, r.node_id());
  TRY_ASSIGN(p.last_node_id, r.node_id());
  TRY_ASSIGN(p.min_lsn, r.u64());
  TRY_ASSIGN(p.max_lsn, r.u64());
  TRY_ASSIGN(p.block, SearchBlockRef::decode(r));
  return p;
}

StorageResult<std::string> encode_vector_v6_footer(const VectorV6Footer& footer) {
  return encode_bounded("vector v6 footer", kV6MaxFooterBytes, 1, kV6MaxFooterBytes,
                        [&](auto& w) { encode_footer_to(w, footer); });
}

WireResult<std::vector<VectorPageRef>> decode_vector_v6_directory(WireReader& r) {
  return read_wire_list<VectorPageRef>(r, kDirectoryPrealloc, VectorPageRef::decode);
}

StorageResult<VectorV6Footer> decode_vector_v6_footer(ByteView bytes) {
  // The inner lambda gives the TRY macros a WireResult to return through, so a failure at any
  // field ends up in the single Invariant error below.
  auto decoded = [&]() -> WireResult<VectorV6Footer> {
    WireReader r(bytes);
    VectorV6Footer f;
    TRY_ASSIGN(f.footer_version, r.u16());
    TRY_ASSIGN(f.variant_tag, r.variant(1));
    TRY_ASSIGN(f.binding, CommonDeltaFooter::deserialize(r));
    TRY_ASSIGN(f.dimension, r.u32());
    TRY_ASSIGN(f.metric, r.u32());
    TRY_ASSIGN(f.live_delta, r.i64());
    TRY_ASSIGN(f.pages, decode_vector_v6_directory(r));
    TRY_ASSIGN(f.filters, decode_filter_directory(r));
    TRY(r.finish());
    return f;
  }();
  if (!decoded)
    return std::unexpected(
        StorageError::invariant("vector v6 footer decode failed: " + decoded.error()));
  return std::move(*decoded);
}

// The reader calls this on decoded footer fields and compares the result with the manifest's
// content_xxh3, so both sides must pass the directories in the same order.
StorageResult<uint64_t> vector_v6_content_digest(const SearchVersionTableRef& table,
                                                 uint32_t dimension, uint32_t metric,
                                                 int64_t live_delta,
                                                 const std::vector<VectorPageRef>& pages,
                                                 const std::vector<FilterDirectoryEntry>& filters) {
  TRY_ASSIGN(std::string buffer, encode_bounded("vector v6 content digest", kV6MaxFooterBytes, 1,
                                                kV6MaxFooterBytes, [&](auto& w) {
                                                  encode_content_to(w, table, dimension, metric,
                                                                    live_delta, pages, filters);
                                                }));
  return xxh3_nonzero(ByteView(buffer));
}

// Adds 16 + 8 + 8 + 4 x dim bytes, so 44 for dimension 3. The vector's length is not checked
// against the page header, yet readers step by the header's dimension.
void append_vector_v6_row(std::string& page, const NodeId& node_id, uint64_t lsn,
                          uint64_t fingerprint, std::span<const float> vector) {
  BinaryWriter w(page);
  w.bytes(ByteView(node_id.bytes().data(), 16));
  w.u64(lsn);
  w.u64(fingerprint);
  for (float x : vector) w.f32(x);
}

std::string encode_vector_v6_page(std::span<const VectorV6Row> rows, uint32_t dimension) {
  std::string page;
  // Two rows of dimension 3 reserve 8 + 2 x 44 = 96 bytes. VectorV6Row::ordinal is not written;
  // decoding rebuilds it from the page's first_ordinal.
  page.reserve(kV6PageHeaderBytes + rows.size() * vector_v6_row_bytes(dimension));
  BinaryWriter w(page);
  w.u32(static_cast<uint32_t>(rows.size()));
  w.u32(dimension);
  for (const VectorV6Row& row : rows)
    append_vector_v6_row(page, row.node_id, row.lsn, row.fingerprint, row.vector);
  return page;
}

}  // namespace tavrin
