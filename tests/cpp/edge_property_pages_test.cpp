// Edge property streams: the paged form, its column builder and the Arrow
// IPC forms.
#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <random>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/edges/property_column.h"
#include "storage/sst/edges/property_pages.h"
#include "support/edge_sst_fixture.h"
#include "support/ipc_stream_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ipc_stream;
namespace t = edge_text;

// A paged stream from rows, through the column builder.
std::vector<uint8_t> build_stream(const PropertyRows& rows, bool zstd, uint8_t* codec = nullptr) {
  EdgePropertyColumn column("p", zstd);
  for (const auto& r : rows) EXPECT_TRUE(column.push(r).has_value());
  auto s = std::move(column).finish();
  EXPECT_TRUE(s.has_value());
  if (!s->has_value()) return {};
  if (codec) *codec = (*s)->codec;
  return *(*s)->read_all();
}

TEST(EdgePropertyColumn, builds_streams_that_decode_to_the_rows) {
  PropertyRows rows;
  for (int i = 0; i < 2500; ++i) {
    if (i % 3 == 0) {
      rows.emplace_back(std::nullopt);
    } else {
      rows.emplace_back("{\"v\":" + std::to_string(i) + "}");
    }
  }
  rows.emplace_back("");  // an empty text is a value, not an absence
  for (bool zstd : {false, true}) {
    uint8_t codec = 0;
    auto stream = build_stream(rows, zstd, &codec);
    EXPECT_EQ(codec, zstd ? 3 : 2);
    auto decoded = decode_property_stream_bytes(stream, codec, rows.size(), "p");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, rows);
    auto dir = parse_edge_property_page_directory(stream, stream.size());
    ASSERT_TRUE(dir.has_value());
    ASSERT_EQ(dir->entries.size(), 3u);  // 1024 + 1024 + 453
    EXPECT_EQ(dir->entries[0].payload_offset, 32u + 44 * 3);
    EXPECT_EQ(dir->entries[1].payload_offset,
              dir->entries[0].payload_offset + dir->entries[0].stored_len);
    if (!zstd) {
      EXPECT_EQ(dir->entries[0].stored_len, dir->entries[0].decoded_len);
    }
    // A wrong edge count is refused before any page is decoded.
    EXPECT_EQ(decode_property_stream_bytes(stream, codec, 7, "p").error().detail(),
              fill(t::kPsRowCount, {"p", dec(uint64_t{rows.size()}), "7"}));
  }
}

TEST(EdgePropertyColumn, only_absent_values_produce_no_stream) {
  EdgePropertyColumn column("p", true);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(column.push(std::nullopt).has_value());
  auto s = std::move(column).finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
}

TEST(EdgePropertyColumn, page_boundaries) {
  // 1023 one-byte values keep the page open; the 1024th closes it.
  EdgePropertyColumn a("p", false);
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(a.push("x").has_value());
  EXPECT_EQ(a.page_count(), 0u);
  ASSERT_TRUE(a.push("x").has_value());
  EXPECT_EQ(a.page_count(), 1u);
  // A value that would push a non-empty page above 1 MiB starts a new page;
  // a value above 1 MiB forms a page of its own.
  EdgePropertyColumn b("p", true);
  ASSERT_TRUE(b.push(std::string(600 * 1024, 'a')).has_value());
  ASSERT_TRUE(b.push(std::string(600 * 1024, 'b')).has_value());
  EXPECT_EQ(b.page_count(), 1u);
  ASSERT_TRUE(b.push(std::string(2 * 1024 * 1024, 'c')).has_value());
  EXPECT_EQ(b.page_count(), 3u);
  auto s = std::move(b).finish();
  auto bytes = *(*s)->read_all();
  auto rows = decode_property_stream_bytes(bytes, 3, 3, "p");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ((*rows)[2]->size(), 2u * 1024 * 1024);
}

TEST(EdgePropertyColumn, refuses_a_page_body_above_64_mib) {
  // Two values just under the 1 MiB target each would not do; a single value
  // page of more than 64 MiB is refused.
  EdgePropertyColumn c("big", false);
  auto r = c.push(std::string(64 * 1024 * 1024, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fill(t::kPcPageBytes, {"big", dec(uint64_t{64 * 1024 * 1024 + 9}), "67108864"}));
}

// Pages compressed on a pool are written in page order: the stream is the
// one the same rows make without a pool, whether the in-flight limit is set
// by page count (small pages) or by body bytes (pages near 1 MiB).
TEST(EdgePropertyColumn, a_pool_compressing_pages_writes_the_same_stream) {
  std::mt19937_64 rng(5);
  auto text = [&rng](size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 8);
    return s;
  };
  struct Case {
    const char* what;
    PropertyRows rows;
  };
  std::vector<Case> cases(3);
  cases[0].what = "many small pages";
  for (int i = 0; i < 30000; ++i) {
    if (i % 7 == 0) {
      cases[0].rows.emplace_back(std::nullopt);
    } else {
      cases[0].rows.emplace_back(text(1 + rng() % 40));
    }
  }
  cases[1].what = "pages near 1 MiB";
  for (int i = 0; i < 40; ++i) cases[1].rows.emplace_back(text(700 * 1024 + rng() % 4096));
  cases[2].what = "one open page";
  cases[2].rows.emplace_back("{}");
  WorkerPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EdgePropertyColumn inline_column("p", true);
    EdgePropertyColumn pooled("p", true, &pool);
    for (const auto& r : c.rows) {
      ASSERT_TRUE(inline_column.push(r).has_value());
      ASSERT_TRUE(pooled.push(r).has_value());
    }
    EXPECT_LE(pooled.page_count(), inline_column.page_count());
    auto a = std::move(inline_column).finish();
    auto b = std::move(pooled).finish();
    ASSERT_TRUE(a.has_value() && a->has_value());
    ASSERT_TRUE(b.has_value() && b->has_value());
    const auto bytes = *(*b)->read_all();
    EXPECT_EQ(bytes, *(*a)->read_all());
    auto rows = decode_property_stream_bytes(bytes, 3, c.rows.size(), "p");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(*rows, c.rows);
  }
}

// The page frame as a streaming encoder writes it: level 3, the body's size
// pledged (so declared in the frame), fed in 64 KiB steps.
std::vector<uint8_t> streamed_frame(ByteView body) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setPledgedSrcSize(cctx, body.size());
  std::vector<uint8_t> frame;
  uint8_t out[4096];
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min<size_t>(65536, body.size() - at);
    at += n;
    const bool last = at == body.size();
    ZSTD_inBuffer in{body.data() + at - n, n, 0};
    while (true) {
      ZSTD_outBuffer o{out, sizeof out, 0};
      const size_t left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(left));
      frame.insert(frame.end(), out, out + o.pos);
      if (ZSTD_isError(left) || (last ? left == 0 : in.pos == in.size)) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return frame;
}

// Every page, small or of several zstd blocks, is the frame a streaming
// encoder would write of its body: same level, its size declared.
TEST(EdgePropertyColumn, pages_are_the_frames_of_a_pledged_stream) {
  std::mt19937_64 rng(9);
  PropertyRows rows;
  for (int i = 0; i < 3000; ++i) {
    rows.emplace_back("{\"w\":" + std::to_string(rng() % 100000) + ".25}");
  }
  for (int i = 0; i < 3; ++i) rows.emplace_back(std::string(300 * 1024 + i, 'a' + i));
  const std::vector<uint8_t> stream = build_stream(rows, true);
  auto dir = parse_edge_property_page_directory(stream, stream.size());
  ASSERT_TRUE(dir.has_value());
  // Two pages of small rows, then one of several zstd blocks.
  ASSERT_EQ(dir->entries.size(), 3u);
  EXPECT_GT(dir->entries.back().decoded_len, 900u * 1024);
  for (const EdgePropertyPageEntry& e : dir->entries) {
    SCOPED_TRACE(e.first_row);
    const ByteView stored(stream.data() + e.payload_offset, e.stored_len);
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), e.decoded_len);
    std::vector<uint8_t> body(e.decoded_len);
    ASSERT_EQ(ZSTD_decompress(body.data(), body.size(), stored.data(), stored.size()),
              e.decoded_len);
    const std::vector<uint8_t> want = streamed_frame(ByteView(body));
    EXPECT_TRUE(
        std::equal(want.begin(), want.end(), stored.data(), stored.data() + stored.size()) &&
        want.size() == stored.size());
  }
}

// One page stream with a chosen body, raw.
std::vector<uint8_t> raw_stream(const std::vector<uint8_t>& body, uint32_t rows,
                                uint64_t header_rows, uint64_t decoded_len) {
  std::vector<uint8_t> out;
  EdgePropertyPageHeader::encode(1, header_rows, out);
  EdgePropertyPageEntry e;
  e.row_count = rows;
  e.payload_offset = 32 + 44;
  e.stored_len = body.size();
  e.decoded_len = decoded_len;
  e.xxh3 = xxh3_64(body);
  encode_property_page_entry(e, out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(EdgePropertyPages, single_absent_row_decodes) {
  std::vector<uint8_t> body = {1, 0, 0, 0, 0};
  auto s = raw_stream(body, 1, 1, body.size());
  auto rows = decode_property_stream_bytes(s, 2, 1, "p");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].has_value());
}

// Pages kept as cells read as the decoded rows, raw and compressed, and
// weigh about their body plus four bytes a row (not a block per text).
TEST(EdgePropertyPages, cells_read_as_the_decoded_rows) {
  PropertyRows rows;
  for (int i = 0; i < 2500; ++i) {
    if (i % 7 == 0) {
      rows.emplace_back(std::nullopt);
    } else if (i % 11 == 0) {
      rows.emplace_back("");
    } else {
      rows.emplace_back("{\"w\":0." + std::to_string(1000003LL * i) + ",\"c\":\"\u00e9\"}");
    }
  }
  for (bool zstd : {false, true}) {
    uint8_t codec = 0;
    auto s = build_stream(rows, zstd, &codec);
    auto dir = parse_edge_property_page_directory(s, s.size());
    ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
    ASSERT_GT(dir->entries.size(), 1u);
    for (const auto& e : dir->entries) {
      const ByteView stored = ByteView(s).subview(static_cast<size_t>(e.payload_offset),
                                                  static_cast<size_t>(e.stored_len));
      auto want = decode_edge_property_page(stored, e, zstd);
      auto cells = decode_edge_property_page_cells(stored, e, zstd);
      ASSERT_TRUE(want.has_value() && cells.has_value());
      ASSERT_EQ(cells->size(), want->size());
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ(cells->operator[](i),
                  (*want)[i] ? std::optional<std::string_view>(*(*want)[i]) : std::nullopt);
      }
      EXPECT_LE(cells->heap_bytes(), e.decoded_len + 4 * e.row_count);
    }
  }
}

TEST(EdgePropertyPages, page_and_directory_faults) {
  struct Case {
    std::vector<uint8_t> body;
    uint32_t rows;
    std::string message;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 2}, 1, fill(t::kPpUnknownTag, {"2"})},
      {{1, 0, 0, 0}, 1, std::string(t::kPpTagTruncated)},
      {{1, 0, 0, 0, 1, 5, 0}, 1, std::string(t::kPpLenTruncated)},
      {{1, 0, 0, 0, 1, 5, 0, 0, 0, 'a'}, 1, std::string(t::kPpValueTruncated)},
      {{1, 0, 0, 0, 1, 1, 0, 0, 0, 0xFF},
       1,
       fill(t::kPpNotUtf8, {"invalid utf-8 sequence of 1 bytes from index 0"})},
      {{1, 0, 0, 0, 0, 0}, 1, std::string(t::kPpTrailing)},
      {{2, 0, 0, 0, 0}, 1, std::string(t::kPpRowCount)},
      {{1, 0, 0}, 1, std::string(t::kPpRowHeader)},
  };
  for (const auto& c : cases) {
    auto s = raw_stream(c.body, c.rows, c.rows, c.body.size());
    auto r = decode_property_stream_bytes(s, 2, c.rows, "p");
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().detail(), c.message);
    // The kept form checks the same way.
    auto dir = parse_edge_property_page_directory(s, s.size());
    ASSERT_TRUE(dir.has_value()) << c.message;
    const auto& e = dir->entries[0];
    auto cells = decode_edge_property_page_cells(
        ByteView(s).subview(static_cast<size_t>(e.payload_offset), c.body.size()), e, false);
    ASSERT_FALSE(cells.has_value()) << c.message;
    EXPECT_EQ(cells.error().detail(), c.message);
  }
  std::vector<uint8_t> body = {1, 0, 0, 0, 0};
  {
    auto s = raw_stream(body, 1, 1, 6);
    EXPECT_EQ(decode_property_stream_bytes(s, 2, 1, "p").error().detail(), t::kPpRawLen);
  }
  {
    auto s = raw_stream(body, 1, 1, 5);
    s.back() ^= 1;
    EXPECT_EQ(decode_property_stream_bytes(s, 2, 1, "p").error().detail(), t::kPpChecksum);
  }
  {
    // A page claiming more rows than the header declares.
    auto s = raw_stream(body, 1, 2, 5);
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(),
              fill(t::kPpCoverRows, {"1", "2"}));
  }
  {
    auto s = raw_stream(body, 0, 0, 5);
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(), t::kPpZeroRows);
  }
  {
    // decoded_len 2^26 is accepted at the directory; one more is refused.
    auto s = raw_stream(body, 1, 1, 67108864);
    EXPECT_TRUE(parse_edge_property_page_directory(s, s.size()).has_value());
    s = raw_stream(body, 1, 1, 67108865);
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(),
              fill(t::kPpDecodedLen, {"67108865", "67108864"}));
  }
  {
    auto s = raw_stream(body, 1, 1, 5);
    s.push_back(0);  // the payload no longer ends the section
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(),
              fill(t::kPpEndAt, {"81", "82"}));
    EXPECT_EQ(decode_property_stream_bytes(s, 4, 1, "p").error().detail(),
              fill(t::kPsUnknownCodec, {"4", "p"}));
  }
  {
    auto s = raw_stream(body, 1, 1, 5);
    s[8] = 2;
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(),
              fill(t::kPpVersion, {"2"}));
    s[8] = 1;
    s[12] = 0xFF;  // 255 pages: the directory would pass the section's end
    EXPECT_EQ(parse_edge_property_page_directory(s, s.size()).error().detail(),
              t::kPpDirExceedsSection);
    s[12] = 0xD2;
    s[13] = 0x45;
    s[14] = 0x17;  // 1525202 pages: above 64 MiB of directory
    EXPECT_EQ(parse_edge_property_page_directory(s, 1ull << 40).error().detail(),
              fill(t::kPpDirTooLarge, {"67108888", "67108864"}));
  }
}

TEST(EdgePropertyPages, contiguity_faults) {
  PropertyRows rows(1500, std::string("v"));
  auto s = build_stream(rows, false);
  {
    auto bad = s;
    bad[32 + 44] += 1;  // second page starts one row late
    EXPECT_EQ(parse_edge_property_page_directory(bad, bad.size()).error().detail(), t::kPpRowsGap);
  }
  {
    auto bad = s;
    bad[32 + 44 + 12] += 1;  // a one-byte gap before the second payload
    EXPECT_EQ(parse_edge_property_page_directory(bad, bad.size()).error().detail(),
              t::kPpPayloadGap);
  }
}

TEST(EdgePropertyPages, zstd_decompression_is_capped_by_the_declared_length) {
  std::vector<uint8_t> body = {2, 0, 0, 0, 1, 3, 0, 0, 0, 'a', 'b', 'c', 0};
  std::vector<uint8_t> frame(ZSTD_compressBound(body.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 3));
  EdgePropertyPageEntry e;
  e.row_count = 2;
  e.stored_len = frame.size();
  e.xxh3 = xxh3_64(frame);
  e.decoded_len = body.size();
  auto rows = decode_edge_property_page(frame, e, true);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ((*rows)[0], std::optional<std::string>("abc"));
  e.decoded_len = body.size() - 1;  // less than the frame holds
  EXPECT_EQ(decode_edge_property_page(frame, e, true).error().detail(), t::kPpDecodedMismatch);
  // A frame without a declared size is stopped at the declared length.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> blind(ZSTD_compressBound(body.size()));
  blind.resize(ZSTD_compress2(cctx, blind.data(), blind.size(), body.data(), body.size()));
  ZSTD_freeCCtx(cctx);
  e.stored_len = blind.size();
  e.xxh3 = xxh3_64(blind);
  auto r = decode_edge_property_page(blind, e, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail().rfind("edge property page zstd decode: ", 0), 0u);
}

TEST(EdgePropertyIpc, reads_utf8_batches_with_nulls) {
  auto bytes = ipc_stream({{"a", std::nullopt}, {"", "d"}});
  auto rows = decode_property_stream_bytes(bytes, 0, 4, "w");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  PropertyRows expect = {"a", std::nullopt, "", "d"};
  EXPECT_EQ(*rows, expect);
  // The zstd form.
  std::vector<uint8_t> z(ZSTD_compressBound(bytes.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), bytes.data(), bytes.size(), 3));
  rows = decode_property_stream_bytes(z, 1, 4, "w");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(*rows, expect);
  EXPECT_EQ(decode_property_stream_bytes(bytes, 0, 3, "w").error().detail(),
            fill(t::kPsIpcRowCount, {"w", "4", "3"}));
}

// A zstd-compressed Arrow IPC stream is decompressed only up to 1 GiB: a
// small frame of zeros that expands past the cap is refused by the cap, not
// decoded whole.
TEST(EdgePropertyIpc, compressed_stream_expanding_past_one_gib_is_refused) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ASSERT_TRUE(cctx);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> frame;
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  const uint64_t total = kPropertyIpcMaxDecodedBytes + 1;
  for (uint64_t fed = 0; fed < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), total - fed));
    fed += n;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    const ZSTD_EndDirective mode = fed == total ? ZSTD_e_end : ZSTD_e_continue;
    size_t left;
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      ASSERT_FALSE(ZSTD_isError(left));
      frame.insert(frame.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.pos));
    } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
  }
  ASSERT_LT(frame.size(), 1u << 20);
  auto r = decode_property_stream_bytes(frame, 1, 1, "w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      fill(t::kPsZstd, {"w", fill(t::kPsDecodedTooLarge, {dec(kPropertyIpcMaxDecodedBytes)})}));
}

TEST(EdgePropertyIpc, refuses_bad_streams_without_crashing) {
  auto ints = ipc_stream({{"1"}}, false);
  EXPECT_EQ(decode_property_stream_bytes(ints, 0, 1, "w").error().message(),
            fill(t::kPsIpcNotUtf8, {"w"}));
  auto garbage = std::vector<uint8_t>(64, 0xAB);
  auto r = decode_property_stream_bytes(garbage, 0, 1, "w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(r.error().message().rfind("property IPC reader (w): ", 0), 0u);
  r = decode_property_stream_bytes(garbage, 1, 1, "w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("zstd decode (property stream w): ", 0), 0u);
  // Damage inside a valid stream: never a crash, always an error or rows.
  auto good = ipc_stream({{"abc", "def", std::nullopt}});
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x5A;
    auto x = decode_property_stream_bytes(bad, 0, 3, "w");
    if (x) {
      EXPECT_EQ(x->size(), 3u);
    }
  }
}

TEST(EdgePropertyStreams, absent_stream_is_not_an_error) {
  std::vector<SectionRecord> table;
  std::vector<uint8_t> object(200, 0);
  auto r = decode_edge_property_streams(table, object, 0, "nothing");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
