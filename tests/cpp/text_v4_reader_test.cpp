/*
 * Builds small text segments in memory, opens them through a source that counts reads, and checks
 * what the reader returns and which message each damaged input gives. An object ends in a footer
 * followed by a 20-byte trailer, and opening goes trailer first, then footer, then the checks of
 * the footer against the catalog record. Damaged objects are made either by editing raw bytes or
 * by re-encoding a changed footer with a matching trailer, so that one chosen check fails and not
 * an earlier one. Blocks and document records are read only after a successful open, each through
 * its own reference in the footer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/binary.h"
#include "core/crc32.h"
#include "search_delta_test_util.h"
#include "storage/sst/text/v4/reader.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Two documents with filters of two properties (one dense, one sparse).
BuiltTextV4 sample(bool delta = true) {
  // Makes 40 documents of four tokens each, with LSN 3 + i. Every document has a color, blue for
  // even and red for odd indexes, while size exists only for 0, 13, 26 and 39, so its values have
  // one document each. The expected numbers in the tests below follow from this layout.
  std::vector<TextV4Mutation> ms;
  for (uint64_t i = 0; i < 40; ++i) {
    std::map<std::string, FilterValue> f = {{"color", FilterValue::of_str(i % 2 ? "red" : "blue")}};
    if (i % 13 == 0) f.emplace("size", FilterValue::of_i64(int64_t(i)));
    ms.push_back(insert_doc(i, "the quick fox " + std::to_string(i % 4), f, 3 + i));
  }
  // The last argument picks a delta or a base segment. The two differ in which statistics checks
  // they get at open, so the base is built only where that matters.
  auto b = build_text_v4(ms, text_config(), {"color", "size"}, delta);
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

// Keeps the source next to the result of the open, so that a test can still ask how many reads the
// open and the later calls made.
struct Opened {
  std::shared_ptr<FaultRangeSource> source;
  StorageResult<std::shared_ptr<TextV4Segment>> segment;
};

// The object's real size is passed along, so a shortened or lengthened object reaches the reader's
// own checks and not a length mismatch made by the helper.
Opened open_object(const std::string& object, const SearchSegmentRef& catalog,
                   const SearchLsmState& generation = text_generation()) {
  auto src = std::make_shared<FaultRangeSource>(object);
  auto seg = open_text_v4_segment(src, object.size(), generation, catalog);
  return Opened{src, std::move(seg)};
}

// The object with its footer replaced by `footer` (trailer and, when
// `rebind`, the content digest and the catalog record made to agree).
std::string with_footer(const BuiltTextV4& b, TextV4Footer footer, SearchSegmentRef& catalog,
                        bool rebind) {
  // The digest has to be stored before the footer is encoded, because it is itself part of the
  // encoded footer. Without rebind the old digest and the caller's catalog stay as they were,
  // which is how a row reaches the digest comparison.
  if (rebind) {
    auto digest = text_v4_content_digest(footer);
    EXPECT_TRUE(digest.has_value());
    footer.binding.segment.content_xxh3 = *digest;
    catalog = footer.binding.segment;
  }
  auto bytes = encode_text_v4_footer(footer);
  EXPECT_TRUE(bytes.has_value());
  // The trailer is 8 bytes of end marker, a u64 footer length and a u32 CRC. The length therefore
  // starts 12 bytes before the end, and the footer starts at size - 20 - length.
  const uint64_t offset =
      b.object.size() - 20 -
      load_le<uint64_t>(reinterpret_cast<const uint8_t*>(b.object.data() + b.object.size() - 12));
  std::string out = b.object.substr(0, offset) + *bytes;
  // The trailer is rebuilt from the new footer bytes, since a changed field can change the encoded
  // length as well as the CRC. With the old trailer each changed footer would stop at the checksum
  // and never reach the check under test.
  uint8_t trailer[20];
  std::memcpy(trailer, "TFT4END!", 8);
  store_le<uint64_t>(trailer + 8, bytes->size());
  store_le<uint32_t>(trailer + 16, crc32(ByteView(*bytes)));
  out.append(reinterpret_cast<char*>(trailer), 20);
  return out;
}

// Follows each kind of reference in the footer to its data: dictionary block, posting block,
// document records and filter postings. Blocks are fetched by hand from offset and stored_len,
// then unpacked, then decoded, which is the order the decoders need.
TEST(TextV4Reader, opens_and_reads_every_structure) {
  const auto b = sample();
  auto o = open_object(b.object, b.segment.segment);
  ASSERT_TRUE(o.segment) << o.segment.error().to_string();
  const TextV4Segment& seg = **o.segment;
  EXPECT_EQ(seg.footer(), b.segment.footer);
  EXPECT_EQ(seg.footer().document_table.count, 40u);
  // Magic and trailer in one batched read, then the footer.
  EXPECT_EQ(o.source->batch_sizes(), (std::vector<size_t>{2}));

  auto block = load_text_v4_dictionary_block(seg, 0);
  ASSERT_TRUE(block);
  std::vector<std::string> terms;
  for (const auto& e : **block) terms.push_back(e.term);
  EXPECT_EQ(terms, (std::vector<std::string>{"0", "1", "2", "3", "fox", "quick", "the"}));
  // Terms are in byte order, so digits come before letters and "fox" is entry 4, after "0" to "3".
  const TextV4TermEntry& fox = (**block)[4];
  ASSERT_EQ(fox.blocks.size(), 1u);
  const auto& meta = fox.blocks[0];
  auto stored = o.source->read_range(meta.block.offset, meta.block.offset + meta.block.stored_len);
  auto raw =
      read_text_v4_block(ByteView(stored->data(), stored->size()), meta.block, "posting block");
  ASSERT_TRUE(raw);
  auto postings = decode_text_v4_posting_block(ByteView(raw->data(), raw->size()), meta);
  ASSERT_TRUE(postings);
  ASSERT_EQ(postings->size(), 40u);
  // Ordinal 7 is "the quick fox 3": four tokens, with fox at position 2 counted from zero.
  EXPECT_EQ((*postings)[7], (TextV4Posting{7, 4, {2}}));

  // The ordinals are given in descending order on purpose: results come back in request order and
  // not in table order. Record 0 is thus document 39, whose LSN is 3 + 39 = 42.
  const std::vector<uint64_t> ordinals = {39, 0};
  auto records = read_text_v4_document_records(seg, ordinals);
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].node_id, text_node(39));
  EXPECT_EQ((*records)[0].lsn, 42u);
  EXPECT_EQ((*records)[1].document_length, 4u);

  ASSERT_EQ(seg.footer().filters.size(), 2u);
  const auto& color = seg.footer().filters[0];
  ASSERT_EQ(color.values.size(), 2u);
  // Values are sorted, so blue comes before red, and its set must hold exactly the even ordinals.
  const auto& blue = color.values[0];
  EXPECT_EQ(blue.value, FilterValue::of_str("blue"));
  stored = o.source->read_range(blue.block.offset, blue.block.offset + blue.block.stored_len);
  raw = read_text_v4_block(ByteView(stored->data(), stored->size()), blue.block,
                           "filter posting block");
  ASSERT_TRUE(raw);
  auto set = decode_text_v4_filter_posting(ByteView(raw->data(), raw->size()), blue.cardinality,
                                           blue.encoding, 40);
  ASSERT_TRUE(set);
  for (uint64_t i = 0; i < 40; ++i) EXPECT_EQ(set->contains(i), i % 2 == 0) << i;
}

// One row per structural field of the object and its footer.
TEST(TextV4Reader, corruption_table) {
  const auto b = sample();
  const uint64_t footer_len =
      load_le<uint64_t>(reinterpret_cast<const uint8_t*>(b.object.data() + b.object.size() - 12));
  // Worked out from the trailer of the good object, so that rows can damage a byte inside the
  // footer or stretch a region up to it.
  const uint64_t footer_offset = b.object.size() - 20 - footer_len;
  // The object function may rewrite the catalog record it is given. An empty message marks a row
  // that must open.
  struct Row {
    const char* name;
    std::function<std::string(SearchSegmentRef&)> object;
    std::string message;
  };
  // Wraps a raw byte edit. The inner lambda copies f because it runs after this call has returned,
  // when the parameter no longer exists; the sample object outlives all rows and is held by
  // reference.
  const auto bytes = [&](std::function<void(std::string&)> f) {
    return [&, f](SearchSegmentRef&) {
      std::string o = b.object;
      f(o);
      return o;
    };
  };
  // Wraps a footer edit. By default the digest is made to agree with the edited footer, so the row
  // gets past the digest comparison and fails at the structural check it names.
  const auto footer = [&](std::function<void(TextV4Footer&)> f, bool rebind = true) {
    return [&, f, rebind](SearchSegmentRef& catalog) {
      TextV4Footer copy = b.segment.footer;
      f(copy);
      return with_footer(b, copy, catalog, rebind);
    };
  };
  const std::vector<Row> rows = {
      {"short", bytes([](auto& o) { o.resize(27); }), "text v4 body is too short"},
      {"magic", bytes([](auto& o) { o[0] = 'X'; }),
       "text v4 magic/trailer range probes are malformed"},
      {"end marker", bytes([](auto& o) { o[o.size() - 20] = 'X'; }),
       "text v4 trailer magic/length mismatch"},
      {"footer length 0", bytes([](auto& o) { std::memset(o.data() + o.size() - 12, 0, 8); }),
       "text v4 footer length is invalid"},
      {"footer length past object", bytes([](auto& o) {
         // A footer as long as the whole object would have to start 20 bytes before its beginning,
         // so the subtraction that finds its start must be refused and not wrap around.
         store_le<uint64_t>(reinterpret_cast<uint8_t*>(o.data() + o.size() - 12), o.size());
       }),
       "text v4 footer starts before object"},
      {"footer crc", bytes([](auto& o) { o[o.size() - 1] ^= 1; }),
       "text v4 footer checksum mismatch"},
      {"footer byte", bytes([&](auto& o) { o[footer_offset + 1] ^= 1; }),
       "text v4 footer checksum mismatch"},
      {"footer version", footer([](auto& f) { f.footer_version = 2; }),
       "text v4 footer version/generation kind is unsupported"},
      {"catalog content", footer([](auto&) {}, false), ""},
      {"content digest", footer([](auto& f) { f.total_length += 1; }, false),
       "text v4 footer disagrees with segment statistics/content"},
      {"document table offset", footer([](auto& f) { f.document_table.offset += 1; }),
       "text v4 document table reference is inconsistent"},
      {"document table digest", footer([](auto& f) { f.document_table.digest = 0; }),
       "text v4 document table reference is inconsistent"},
      {"postings offset", footer([](auto& f) { f.postings_region.offset -= 1; }),
       "text v4 postings region reference is inconsistent"},
      {"postings length", footer([&](auto& f) { f.postings_region.length = footer_offset; }),
       "text v4 postings region overlaps footer"},
      {"dictionary first term", footer([](auto& f) { f.dictionary[0].first_term = ""; }),
       "text v4 sparse dictionary is not strictly ordered"},
      {"dictionary term count", footer([](auto& f) { f.dictionary[0].term_count = 0; }),
       "text v4 sparse dictionary is not strictly ordered"},
      {"dictionary offset", footer([](auto& f) { f.dictionary[0].block.offset += 1; }),
       "text v4 dictionary block ranges are not contiguous"},
      {"dictionary stored length", footer([](auto& f) { f.dictionary[0].block.stored_len = 0; }),
       "text v4 block reference exceeds wire limits"},
      {"dictionary digest", footer([](auto& f) { f.dictionary[0].block.digest = 0; }),
       "text v4 block reference exceeds wire limits"},
      {"filter row count", footer([](auto& f) { f.filters[0].row_count = 41; }),
       "text v4 filter directory is inconsistent"},
      {"filter value order",
       footer([](auto& f) { std::swap(f.filters[0].values[0], f.filters[0].values[1]); }),
       "text v4 filter directory is inconsistent"},
      {"filter cardinality", footer([](auto& f) { f.filters[0].values[0].cardinality = 41; }),
       "text v4 filter cardinality is inconsistent"},
      {"dense length", footer([](auto& f) {
         // A dense posting is a bitmap of whole 8-byte words: 40 documents need exactly 8 bytes,
         // so 9 is refused. In the sparse row below, the value has one document, and one 64-bit
         // varint takes at most 10 bytes, so 11 cannot be right.
         f.filters[0].values[0].encoding = FilterPostingEncoding::Dense;
         f.filters[0].values[0].block.raw_len = 9;
       }),
       "text v4 dense filter posting length is inconsistent"},
      {"sparse length", footer([](auto& f) { f.filters[1].values[0].block.raw_len = 11; }),
       "text v4 sparse filter posting length is inconsistent"},
      {"filter block offset", footer([](auto& f) { f.filters[1].values[0].block.offset += 1; }),
       "text v4 filter posting block ranges are not contiguous"},
      {"payload end", footer([](auto& f) { f.filters[1].values.pop_back(); }),
       "text v4 payload blocks do not end at footer"},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh catalog record, so a rebind in one row does not leak into the
    // next. The object must be made before the open, as making it may change the catalog.
    SearchSegmentRef catalog = b.segment.segment;
    const std::string object = row.object(catalog);
    auto o = open_object(object, catalog);
    if (row.message.empty()) {
      EXPECT_TRUE(o.segment) << row.name;
      continue;
    }
    ASSERT_FALSE(o.segment) << row.name;
    // A row passes when either the bare message or the full text of the error equals its message.
    const std::string got = o.segment.error().message();
    const std::string full = o.segment.error().to_string();
    EXPECT_TRUE(got == row.message || full == row.message) << row.name << ": " << full;
  }
}

TEST(TextV4Reader, footer_decoding_and_base_statistics) {
  auto b = sample();
  // A spare byte in the footer: the decoder's left-over description.
  {
    // The extra byte follows a complete footer, so every field decodes and only the check for
    // left-over bytes can fail.
    auto bytes = *encode_text_v4_footer(b.segment.footer);
    bytes.push_back('\0');
    auto decoded = decode_text_v4_footer(ByteView(bytes));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(),
              "text v4 footer decode failed: Slice had bytes remaining after deserialization");
  }
  // A base with a negative document count fails at the statistics step; the
  // same footer passes that step in a delta.
  const auto base = sample(false);
  EXPECT_TRUE(open_object(base.object, base.segment.segment).segment);
  SearchSegmentRef catalog = base.segment.segment;
  TextV4Footer f = base.segment.footer;
  f.document_count = -1;
  // The catalog is passed by reference to both calls, so the open sees the record that with_footer
  // has just rewritten. Passed by value, it could be copied before the rewrite and fail on the
  // digest instead.
  auto o = open_object(with_footer(base, f, catalog, true), catalog);
  ASSERT_FALSE(o.segment);
  EXPECT_EQ(o.segment.error().message(), "text v4 base document count is negative or exceeds u64");
}

// Calls the block and record decoders directly with one wrong value at a time. The changes are
// ordered so that each one leaves the checks before it satisfied.
TEST(TextV4Reader, block_and_record_checks) {
  const auto b = sample();
  auto o = open_object(b.object, b.segment.segment);
  ASSERT_TRUE(o.segment);
  const TextV4Segment& seg = **o.segment;
  const SearchBlockRef ref = seg.footer().dictionary[0].block;
  std::string stored = b.object.substr(ref.offset, ref.stored_len);
  const auto read = [&](std::string s, SearchBlockRef r) {
    return fault_of(read_text_v4_block(ByteView(s), r, "dictionary block"));
  };
  EXPECT_EQ(read(stored.substr(1), ref), "text v4 dictionary block range returned " +
                                             std::to_string(ref.stored_len - 1) +
                                             " bytes, expected " + std::to_string(ref.stored_len));
  // One flipped bit in the stored bytes is caught by the checksum over the compressed form, before
  // the raw bytes are looked at.
  std::string flipped = stored;
  flipped[3] ^= 1;
  EXPECT_EQ(read(flipped, ref), "text v4 dictionary block compressed checksum mismatch");
  // Here the stored bytes are intact and only the digest in the reference is wrong, so the
  // compressed checksum passes and the comparison with the unpacked bytes fails.
  SearchBlockRef r2 = ref;
  r2.digest ^= 2;
  EXPECT_EQ(read(stored, r2), "text v4 dictionary block raw checksum mismatch");
  // The unpacked length is compared with raw_len before the raw checksum, so the message names the
  // two lengths.
  r2 = ref;
  r2.raw_len += 1;
  EXPECT_EQ(read(stored, r2), "text v4 dictionary block range returned " +
                                  std::to_string(ref.raw_len) + " bytes, expected " +
                                  std::to_string(ref.raw_len + 1));

  // Posting block against its directory entry.
  PostingBlockMeta meta{0, 1, 2, 3, 3, {}};
  // A count of 4 bytes, two posting headers of 16 and four positions of 4 bytes give 52 bytes. The
  // first posting takes 4 to 31 with its three positions, the second 32 to 51 with its one.
  std::vector<uint8_t> raw(4 + 2 * 16 + 4 * 4);
  store_le<uint32_t>(raw.data(), 2);
  // Writes one posting at a byte offset: u64 ordinal, u32 document length, u32 term frequency,
  // then the positions. The frequency comes from the number of positions, so the two agree unless
  // a test overwrites one.
  const auto posting = [&](size_t at, uint64_t ord, uint32_t len, std::vector<uint32_t> pos) {
    store_le<uint64_t>(raw.data() + at, ord);
    store_le<uint32_t>(raw.data() + at + 8, len);
    store_le<uint32_t>(raw.data() + at + 12, uint32_t(pos.size()));
    for (size_t i = 0; i < pos.size(); ++i)
      store_le<uint32_t>(raw.data() + at + 16 + 4 * i, pos[i]);
  };
  posting(4, 0, 3, {0, 1, 2});  // tf = document length
  posting(32, 1, 3, {2});
  const auto decode = [&](const PostingBlockMeta& m) {
    return fault_of(decode_text_v4_posting_block(ByteView(raw.data(), raw.size()), m));
  };
  EXPECT_EQ(decode(meta), "<ok>");
  PostingBlockMeta m2 = meta;
  // The first posting has frequency 3, so a directory entry that says 2 is refused even though the
  // block itself is well formed.
  m2.max_term_frequency = 2;
  EXPECT_EQ(decode(m2), "text v4 posting block disagrees with directory");
  m2 = meta;
  m2.posting_count = 3;
  EXPECT_EQ(decode(m2), "text v4 posting block header is inconsistent");
  store_le<uint32_t>(raw.data() + 4 + 12, 4);  // tf above the length
  EXPECT_EQ(decode(meta), "text v4 posting tf/document length is invalid");
  // Writes the whole first posting again, which also puts its frequency back to 3 after the edit
  // above. Otherwise the frequency check would fail before the positions 0, 2, 1 are found out of
  // order.
  posting(4, 0, 3, {0, 2, 1});
  EXPECT_EQ(decode(meta), "text v4 posting positions are inconsistent");

  // Filter postings.
  const auto filter = [](std::vector<uint8_t> bytes, uint64_t card, FilterPostingEncoding e,
                         uint64_t n) {
    return fault_of(
        decode_text_v4_filter_posting(ByteView(bytes.data(), bytes.size()), card, e, n));
  };
  using E = FilterPostingEncoding;
  // Sixty-four set bits fill one word exactly. One document more, as in the next call, needs a
  // second word, so 8 bytes are then too few.
  EXPECT_EQ(filter(std::vector<uint8_t>(8, 0xff), 64, E::Dense, 64), "<ok>");
  EXPECT_EQ(filter(std::vector<uint8_t>(8, 0), 0, E::Dense, 65),
            "text v4 dense filter bitmap length is inconsistent");
  // Byte 8 with value 0b10 sets bit 8 * 8 + 1 = 65, while 65 documents use bits 0 to 64. The
  // cardinality of 1 matches the number of set bits, but that bit lies past the last document.
  std::vector<uint8_t> tail(16, 0);
  tail[8] = 0b10;  // bit 65 of 65 documents
  EXPECT_EQ(filter(tail, 1, E::Dense, 65),
            "text v4 dense filter bitmap/cardinality is inconsistent");
  EXPECT_EQ(filter({}, 0, E::Sparse, 5), "<ok>");
  EXPECT_EQ(filter({0}, 0, E::Sparse, 5), "text v4 sparse filter posting has trailing bytes");
  EXPECT_EQ(filter({1, 0}, 2, E::Sparse, 5), "text v4 sparse filter ordinals are not increasing");
  // Ordinals of a five-document table run from 0 to 4, so 5 is the first one outside.
  EXPECT_EQ(filter({5}, 1, E::Sparse, 5), "text v4 sparse filter ordinal leaves document table");
  // The bytes 0x80 0x00 spell zero in two bytes where one is enough; each number has one accepted
  // spelling.
  EXPECT_EQ(filter({0x80, 0}, 1, E::Sparse, 5), "text v4 sparse varint is not canonical");

  // Document records.
  EXPECT_EQ(fault_of(text_v4_document_entry(seg.footer(), 40)),
            "text v4 document ordinal leaves table");
  // The damage is inside the first document record, which opening does not read. The open
  // therefore succeeds and the fault shows only when that record is fetched.
  std::string damaged = b.object;
  damaged[seg.footer().document_table.offset + 36] = 1;
  auto o2 = open_object(damaged, b.segment.segment);
  ASSERT_TRUE(o2.segment);
  const std::vector<uint64_t> zero = {0};
  EXPECT_EQ(fault_of(read_text_v4_document_records(**o2.segment, zero)),
            "text v4 document record is malformed");
  EXPECT_EQ(fault_of(load_text_v4_dictionary_block(seg, 1)),
            "text v4 dictionary block 1 leaves the 1-block directory");
}

TEST(TextV4Reader, document_reads_batch_512_and_cache_holds_16_blocks) {
  std::vector<TextV4Mutation> ms;
  for (uint64_t i = 0; i < 600; ++i)
    ms.push_back(insert_doc(i, "w" + std::to_string(1000 + i % 20)));
  auto config = text_config();
  // One term per dictionary block turns the 20 distinct words into 20 blocks, more than the cache
  // of 16 can hold.
  config.dictionary_block_cardinality = 1;
  auto b = build_text_v4(ms, config);
  ASSERT_TRUE(b);
  auto o = open_object(b->object, b->segment.segment);
  ASSERT_TRUE(o.segment);
  const TextV4Segment& seg = **o.segment;
  std::vector<uint64_t> ordinals(513);
  // Asks for 513 records from ordinal 512 down to 0, one more than a batch holds. The recorded
  // batches are 2 for the open, then 512 and 1, and the results keep the request order across the
  // batch border.
  for (uint64_t i = 0; i < 513; ++i) ordinals[i] = 512 - i;
  auto records = read_text_v4_document_records(seg, ordinals);
  ASSERT_TRUE(records);
  EXPECT_EQ(o.source->batch_sizes(), (std::vector<size_t>{2, 512, 1}));
  EXPECT_EQ((*records)[0].node_id, text_node(512));
  EXPECT_EQ((*records)[512].node_id, text_node(0));

  ASSERT_EQ(seg.footer().dictionary.size(), 20u);
  for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(load_text_v4_dictionary_block(seg, i));
  EXPECT_EQ(seg.cached_blocks(), 16u);
  const uint64_t reads = o.source->single_reads();
  ASSERT_TRUE(load_text_v4_dictionary_block(seg, 3));  // cached: no read
  EXPECT_EQ(o.source->single_reads(), reads);
  // A seventeenth block finds the cache full. The cache is emptied as a whole and keeps just the
  // new block, so the count drops from 16 to 1.
  ASSERT_TRUE(load_text_v4_dictionary_block(seg, 16));
  EXPECT_EQ(seg.cached_blocks(), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
