/*
 * Decodes the property streams of an edge SST into one optional text per edge, and encodes the
 * header, directory entries and page bodies of the paged form. A lookup by name goes from the
 * section table to the codec switch, then either through the page directory and each page in turn
 * or through Arrow's IPC reader. Both page decoders share page_body, which checks and
 * decompresses, and walk_page_rows, which checks rows; they differ only in what they keep. The
 * directory must be parsed before its pages, because the page checks compare against its entries.
 */
#include "storage/sst/edges/property_pages.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <memory>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "core/xxh3.h"
#include "storage/arrow_pool.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Faults in the stored bytes go through here and become corruption errors. IPC reader, column type
// and whole-stream zstd failures are built as invariant errors instead, so the choice of helper
// decides which kind a caller sees.
std::unexpected<StorageError> bad(std::string m) {
  return std::unexpected(edge_corrupted(std::move(m)));
}

// Decompresses one whole zstd input, refusing output beyond `cap` bytes and
// input that is not consumed entirely by complete frames.
Result<std::vector<uint8_t>, std::string> zstd_decompress_capped(ByteView in, uint64_t cap) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(std::string("cannot create decompression context"));
  std::vector<uint8_t> out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t last = 0;
  uint8_t chunk[65536];
  // A non-zero `last` means zstd is still inside a frame or holds output to flush, so the loop
  // goes on even when all input is consumed. Several frames in a row are decoded into one output,
  // and empty input gives an empty result.
  while (input.pos < input.size || last != 0) {
    ZSTD_outBuffer output{chunk, sizeof chunk, 0};
    const size_t before = input.pos;
    last = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    // Tested before the append, so `out` never exceeds `cap` and the subtraction cannot wrap. With
    // a cap of 100 and 90 bytes held, a chunk of 10 passes and one of 11 is refused.
    if (output.pos > cap - out.size()) {
      return std::unexpected(fill(edge_text::kPsDecodedTooLarge, {dec(cap)}));
    }
    out.insert(out.end(), chunk, chunk + output.pos);
    if (input.pos == before && output.pos == 0) {
      // No progress: the input ended inside a frame.
      return std::unexpected(std::string(edge_text::kPsZstdIncomplete));
    }
  }
  return out;
}

StorageResult<PropertyRows> decode_ipc_stream(ByteView bytes, uint64_t edge_count,
                                              std::string_view name) {
  using namespace edge_text;
  const std::string n(name);
  auto reader_error = [&](const arrow::Status& st) {
    return std::unexpected(StorageError::invariant(fill(kPsIpcReader, {n, st.ToString()})));
  };
  // Arrays reference the input; what Arrow allocates itself (buffer
  // decompression, realignment) is capped.
  arrow::ProxyMemoryPool proxy(storage_memory_pool());
  // The proxy counts only what is allocated through it, so the cap applies to this one stream and
  // not to everything on the shared pool. Both pools are declared before the reader, and so are
  // destroyed after it and after the batches that may hold their memory.
  arrow::CappedMemoryPool pool(&proxy, static_cast<int64_t>(kPropertyIpcMaxDecodedBytes));
  // This buffer borrows `bytes` without owning them; the caller's storage must stay alive until
  // the function returns. The rows are copied into their own strings below, so the result does not
  // depend on it.
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  arrow::ipc::IpcReadOptions options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = &pool;
  options.use_threads = false;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!opened.ok()) return reader_error(opened.status());
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;
  PropertyRows rows;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    if (!st.ok()) return reader_error(st);
    if (!batch) break;
    // The value offsets come from the input, so they are validated in full before GetView follows
    // them. For a string column this also covers UTF-8, which the paged path checks row by row.
    st = batch->ValidateFull();
    if (!st.ok()) return reader_error(st);
    if (batch->num_columns() == 0) {
      return std::unexpected(StorageError::invariant(fill(kPsIpcNoColumn, {n})));
    }
    // Only the first column is read; further columns in the batch are ignored.
    const auto& column = batch->column(0);
    if (column->type_id() != arrow::Type::STRING) {
      return std::unexpected(StorageError::invariant(fill(kPsIpcNotUtf8, {n})));
    }
    const auto& strings = static_cast<const arrow::StringArray&>(*column);
    const uint64_t len = static_cast<uint64_t>(strings.length());
    // The right side is the number of rows still allowed, with min keeping it from wrapping. With
    // 10 edges and 7 rows held, a batch of 3 passes and a batch of 4 fails.
    if (len > edge_count - std::min<uint64_t>(edge_count, rows.size())) {
      // More rows than edges: stop before holding them all.
      return bad(fill(kPsIpcRowCount, {n, dec(uint64_t{rows.size()} + len), dec(edge_count)}));
    }
    for (int64_t i = 0; i < strings.length(); ++i) {
      if (strings.IsNull(i)) {
        rows.emplace_back(std::nullopt);
      } else {
        rows.emplace_back(std::string(strings.GetView(i)));
      }
    }
  }
  // Too many rows were refused inside the loop, so a mismatch here means the stream ended early.
  if (rows.size() != edge_count) {
    return bad(fill(kPsIpcRowCount, {n, dec(uint64_t{rows.size()}), dec(edge_count)}));
  }
  return rows;
}

}  // namespace

// Succeeds only if the whole directory fits in the section, but `bytes` itself may still be
// shorter than the returned end. The row count is skipped, not checked;
// parse_edge_property_page_directory reads it and compares it with the entries.
StorageResult<uint64_t> EdgePropertyPageHeader::decode(ByteView bytes, uint64_t section_length) {
  using namespace edge_text;
  if (bytes.size() < kPropertyPageHeaderSize) return bad(std::string(kPpHeaderTruncated));
  if (std::memcmp(bytes.data(), kPropertyPageMagic.data(), 8) != 0) {
    return bad(std::string(kPpMagic));
  }
  // The fields after the magic take 2 + 2 + 4 + 8 + 4 + 4 = 24 bytes, exactly this view, so the
  // unchecked dereferences below cannot fail.
  BinaryReader r(bytes.subview(8, 24));
  const uint16_t version = *r.u16();
  const uint16_t flags = *r.u16();
  const uint32_t pages = *r.u32();
  (void)r.u64();
  const uint32_t entry_size = *r.u32();
  const uint32_t reserved = *r.u32();
  if (version != 1) return bad(fill(kPpVersion, {dec(uint32_t{version})}));
  if (flags != 0) return bad(std::string(kPpFlags));
  if (entry_size != kPropertyPageEntrySize) {
    return bad(fill(kPpEntryLength, {dec(entry_size), dec(uint64_t{kPropertyPageEntrySize})}));
  }
  if (reserved != 0) return bad(std::string(kPpReserved));
  // Widened to 64 bits before multiplying, so no u32 page count can overflow. The limit admits
  // 1,525,201 pages (67,108,844 bytes); one more would need 67,108,888.
  const uint64_t dir_bytes = uint64_t{kPropertyPageEntrySize} * pages;
  if (dir_bytes > kPropertyPageMaxBytes) {
    return bad(fill(kPpDirTooLarge, {dec(dir_bytes), dec(kPropertyPageMaxBytes)}));
  }
  const uint64_t end = kPropertyPageHeaderSize + dir_bytes;
  if (section_length < end) return bad(std::string(kPpDirExceedsSection));
  return end;
}

// Appends 32 bytes in the field order decode reads. The directory entries must follow directly,
// since decode places them at offset 32.
void EdgePropertyPageHeader::encode(uint32_t page_count, uint64_t row_count,
                                    std::vector<uint8_t>& out) {
  ByteVectorWriter w(out);
  w.bytes(kPropertyPageMagic);
  w.u16(1);
  w.u16(0);
  w.u32(page_count);
  w.u64(row_count);
  w.u32(kPropertyPageEntrySize);
  w.u32(0);
}

// Accepts a directory only if its pages tile both the rows and the payload bytes exactly. With two
// pages the directory ends at 32 + 88 = 120, so the first payload starts at 120; if it stores 50
// bytes, the second must start at 170. With no pages, the row count must be 0 and the section must
// end at 32.
StorageResult<EdgePropertyPageDirectory> parse_edge_property_page_directory(
    ByteView prefix, uint64_t section_length) {
  using namespace edge_text;
  TRY_ASSIGN(const uint64_t dir_end, EdgePropertyPageHeader::decode(prefix, section_length));
  // decode compared the directory only with the section length; this makes sure the bytes at hand
  // reach its end before entries are read.
  if (prefix.size() < dir_end) return bad(std::string(kPpDirTruncated));
  EdgePropertyPageDirectory d;
  d.row_count = load_le<uint64_t>(prefix.data() + 16);
  const uint64_t pages = (dir_end - kPropertyPageHeaderSize) / kPropertyPageEntrySize;
  d.entries.reserve(pages);
  // The view holds exactly 44 bytes per page and each pass reads 8 + 4 + 8 + 8 + 8 + 8 = 44, so
  // these dereferences cannot fail either.
  BinaryReader r(prefix.subview(kPropertyPageHeaderSize, dir_end - kPropertyPageHeaderSize));
  uint64_t next_row = 0;
  uint64_t next_payload = dir_end;
  for (uint64_t i = 0; i < pages; ++i) {
    EdgePropertyPageEntry e;
    e.first_row = *r.u64();
    e.row_count = *r.u32();
    e.payload_offset = *r.u64();
    e.stored_len = *r.u64();
    e.decoded_len = *r.u64();
    e.xxh3 = *r.u64();
    if (e.row_count == 0) return bad(std::string(kPpZeroRows));
    if (e.first_row != next_row) return bad(std::string(kPpRowsGap));
    if (e.payload_offset != next_payload) return bad(std::string(kPpPayloadGap));
    if (e.decoded_len > kPropertyPageMaxBytes) {
      return bad(fill(kPpDecodedLen, {dec(e.decoded_len), dec(kPropertyPageMaxBytes)}));
    }
    // Both sums are tested before they are formed; a wrapped payload end could otherwise pass the
    // section check below.
    if (e.row_count > kU64Max - e.first_row) return bad(std::string(kPpRowOverflow));
    if (e.stored_len > kU64Max - e.payload_offset) return bad(std::string(kPpPayloadOverflow));
    const uint64_t payload_end = e.payload_offset + e.stored_len;
    if (payload_end > section_length) return bad(std::string(kPpPastSection));
    next_row = e.first_row + e.row_count;
    next_payload = payload_end;
    d.entries.push_back(e);
  }
  if (next_row != d.row_count) {
    return bad(fill(kPpCoverRows, {dec(next_row), dec(d.row_count)}));
  }
  if (next_payload != section_length) {
    return bad(fill(kPpEndAt, {dec(next_payload), dec(section_length)}));
  }
  return d;
}

// The field order puts payload_offset at byte 12 of the entry. EdgePropertyColumn::finish patches
// it there, turning a spool offset into a section offset, so the two must change together.
void encode_property_page_entry(const EdgePropertyPageEntry& e, std::vector<uint8_t>& out) {
  ByteVectorWriter w(out);
  w.u64(e.first_row);
  w.u32(e.row_count);
  w.u64(e.payload_offset);
  w.u64(e.stored_len);
  w.u64(e.decoded_len);
  w.u64(e.xxh3);
}

namespace {

// Checks one page's stored bytes against its entry and calls
// on_body(body) with the decoded body (the stored bytes themselves when raw;
// under codec 3 a buffer decompressed into `scratch`).
StorageResult<void> page_body(ByteView stored, const EdgePropertyPageEntry& entry, bool compressed,
                              std::vector<uint8_t>& scratch, ByteView& body) {
  using namespace edge_text;
  // Length and checksum cover the bytes as stored, so damage is found before zstd sees them.
  if (stored.size() != entry.stored_len) return bad(std::string(kPpEncodedLen));
  if (xxh3_64(stored) != entry.xxh3) return bad(std::string(kPpChecksum));
  if (entry.decoded_len > kPropertyPageMaxBytes) {
    return bad(fill(kPpDecodedLen, {dec(entry.decoded_len), dec(kPropertyPageMaxBytes)}));
  }
  // `body` borrows either `stored` or `scratch`, so whichever it points to must outlive its use
  // and stay unmodified.
  body = stored;
  if (compressed) {
    // A frame that declares its size must declare the entry's.
    const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
    // An undeclared or unreadable size is let through here; the decompression below then reports
    // the error or the wrong length.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared != entry.decoded_len) {
      return bad(std::string(kPpDecodedMismatch));
    }
    // The buffer is sized from the entry, at most 64 MiB after the check above, and its size is
    // also the limit on what zstd may write. A frame that yields less is caught by comparing `n`.
    scratch.resize(entry.decoded_len);
    const size_t n = ZSTD_decompress(scratch.data(), scratch.size(), stored.data(), stored.size());
    if (ZSTD_isError(n)) return bad(fill(kPpZstd, {ZSTD_getErrorName(n)}));
    if (n != entry.decoded_len) return bad(std::string(kPpDecodedMismatch));
    body = ByteView(scratch);
  } else if (entry.stored_len != entry.decoded_len) {
    return bad(std::string(kPpRawLen));
  }
  return {};
}

// Walks a decoded page body of `expected` rows: on_row(tag_offset, value)
// per row, value nullopt for a row without one. Stops at the first fault.
template <class OnRow>
StorageResult<void> walk_page_rows(ByteView body, uint32_t expected, OnRow&& on_row) {
  using namespace edge_text;
  // A body holding no value and then "ab" is 4 + 1 + (1 + 4 + 2) = 12 bytes, with tags at offsets
  // 4 and 5. Each row consumes at least one byte, so a row count too large for the body ends in a
  // truncation error.
  BinaryReader r(body);
  auto count = r.u32();
  if (!count) return bad(std::string(kPpRowHeader));
  if (*count != expected) return bad(std::string(kPpRowCount));
  for (uint32_t i = 0; i < *count; ++i) {
    const size_t at = r.position();
    auto tag = r.u8();
    if (!tag) return bad(std::string(kPpTagTruncated));
    if (*tag == 0) {
      on_row(at, std::optional<ByteView>());
    } else if (*tag == 1) {
      auto len = r.u32();
      if (!len) return bad(std::string(kPpLenTruncated));
      auto value = r.bytes(*len);
      if (!value) return bad(std::string(kPpValueTruncated));
      if (auto fault = utf8_fault(value->as_chars())) return bad(fill(kPpNotUtf8, {*fault}));
      on_row(at, std::optional<ByteView>(*value));
    } else {
      return bad(fill(kPpUnknownTag, {dec(uint32_t{*tag})}));
    }
  }
  // Bytes left after the last row are an error, so the rows account for the entire body.
  if (!r.at_end()) return bad(std::string(kPpTrailing));
  return {};
}

}  // namespace

StorageResult<void> decode_edge_property_page_into(ByteView stored,
                                                   const EdgePropertyPageEntry& entry,
                                                   bool compressed, PropertyRows& rows) {
  std::vector<uint8_t> decoded;
  ByteView body;
  TRY(page_body(stored, entry, compressed, decoded, body));
  // Rows already in the vector belong to the caller. A fault partway through the page cuts back to
  // this size, dropping only what this page appended.
  const size_t base = rows.size();
  // Every row takes at least its tag byte.
  rows.reserve(base + std::min<uint64_t>(entry.row_count, body.size()));
  auto walked = walk_page_rows(body, entry.row_count, [&](size_t, std::optional<ByteView> value) {
    if (value) {
      rows.emplace_back(value->to_string());
    } else {
      rows.emplace_back(std::nullopt);
    }
  });
  if (!walked) rows.resize(base);
  return walked;
}

// Reads the tag, then the length at +1 and the text at +5, with no checks of its own, because
// rows_ holds only offsets that walk_page_rows accepted. The view points into body_ and is valid
// only as long as that buffer.
std::optional<std::string_view> PropertyPageCells::operator[](size_t i) const {
  const uint8_t* at = body_.data() + rows_[i];
  if (*at == 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(at + 5), load_le<uint32_t>(at + 1));
}

StorageResult<PropertyPageCells> decode_edge_property_page_cells(ByteView stored,
                                                                 const EdgePropertyPageEntry& entry,
                                                                 bool compressed) {
  PropertyPageCells cells;
  ByteView body;
  // A compressed page is decompressed straight into the cells' own buffer. A raw page leaves
  // `body` pointing at the caller's bytes, hence the copy on the next line, so that the cells own
  // their text in both cases.
  TRY(page_body(stored, entry, compressed, cells.body_, body));
  if (!compressed) cells.body_.assign(body.data(), body.data() + body.size());
  // Every row takes at least its tag byte.
  cells.rows_.reserve(std::min<uint64_t>(entry.row_count, body.size()));
  TRY(walk_page_rows(ByteView(cells.body_), entry.row_count,
                     [&](size_t at, const std::optional<ByteView>&) {
                       // The cast loses nothing: page_body limits a body to 64 MiB, raw or
                       // compressed, so offsets fit in 32 bits.
                       cells.rows_.push_back(static_cast<uint32_t>(at));
                     }));
  return cells;
}

StorageResult<PropertyRows> decode_edge_property_page(ByteView stored,
                                                      const EdgePropertyPageEntry& entry,
                                                      bool compressed) {
  PropertyRows rows;
  TRY(decode_edge_property_page_into(stored, entry, compressed, rows));
  return rows;
}

StorageResult<PropertyRows> decode_property_stream_bytes(ByteView section, uint8_t codec,
                                                         uint64_t edge_count,
                                                         std::string_view name) {
  using namespace edge_text;
  const std::string n(name);
  // There is no default case, so a codec byte outside the four known values drops out of the
  // switch to the error at the end.
  switch (static_cast<PropertyStreamCodec>(codec)) {
    case PropertyStreamCodec::Paged:
    case PropertyStreamCodec::ZstdPaged: {
      TRY_ASSIGN(EdgePropertyPageDirectory dir,
                 parse_edge_property_page_directory(section, section.size()));
      if (dir.row_count != edge_count) {
        return bad(fill(kPsRowCount, {n, dec(dir.row_count), dec(edge_count)}));
      }
      PropertyRows rows;
      const bool compressed = codec == static_cast<uint8_t>(PropertyStreamCodec::ZstdPaged);
      // Directory order is row order without gaps, and each page must hold the row count of its
      // entry, so appending page by page gives exactly edge_count rows. An error in a later page
      // discards the rows already decoded.
      for (const auto& e : dir.entries) {
        // The directory parser has already bounded this sum and the end of each payload; the
        // checks are repeated right before the casts and the subview that rely on them.
        if (e.stored_len > kU64Max - e.payload_offset) {
          return std::unexpected(StorageError::invariant(kPsPageEnd));
        }
        if (e.payload_offset + e.stored_len > section.size()) {
          return bad(fill(kPsTruncated, {n}));
        }
        TRY(decode_edge_property_page_into(section.subview(static_cast<size_t>(e.payload_offset),
                                                           static_cast<size_t>(e.stored_len)),
                                           e, compressed, rows));
      }
      return rows;
    }
    case PropertyStreamCodec::ArrowIpc:
      return decode_ipc_stream(section, edge_count, name);
    case PropertyStreamCodec::ZstdArrowIpc: {
      auto plain = zstd_decompress_capped(section, kPropertyIpcMaxDecodedBytes);
      if (!plain) {
        return std::unexpected(StorageError::invariant(fill(kPsZstd, {n, plain.error()})));
      }
      // `plain` has to live through this call because Arrow reads from it in place.
      return decode_ipc_stream(ByteView(*plain), edge_count, name);
    }
  }
  return bad(fill(kPsUnknownCodec, {dec(uint32_t{codec}), n}));
}

// Returns the first section whose kind and name both match; later ones with the same name are not
// looked at. A missing stream is an empty optional and not an error, which keeps it distinct from
// a stream whose rows all lack a value.
StorageResult<std::optional<PropertyRows>> decode_edge_property_streams(
    const std::vector<SectionRecord>& table, ByteView object, uint64_t edge_count,
    std::string_view name) {
  for (const auto& s : table) {
    if (s.kind != static_cast<uint16_t>(SectionKind::PropertyStream) || s.name != name) continue;
    TRY_ASSIGN(ByteView bytes, edge_verified_section(object, s));
    TRY_ASSIGN(PropertyRows rows, decode_property_stream_bytes(bytes, s.codec, edge_count, name));
    return std::optional<PropertyRows>(std::move(rows));
  }
  return std::optional<PropertyRows>();
}

// Appends to `out` in the layout walk_page_rows reads and EdgePropertyColumn::push builds in
// place, so the three must stay in step. It applies none of the limits on rows or bytes per page;
// those are the caller's to keep.
void encode_property_page_body(const PropertyRows& rows, std::vector<uint8_t>& out) {
  ByteVectorWriter w(out);
  w.u32(static_cast<uint32_t>(rows.size()));
  for (const auto& row : rows) {
    if (!row) {
      w.u8(0);
    } else {
      w.u8(1);
      (void)w.blob_u32(*row);
    }
  }
}

}  // namespace tavrin
