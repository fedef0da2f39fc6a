/*
 * Checks the reading side of text v3 segments: opening an object, finding terms in its dictionary,
 * and decoding and validating single blocks. Objects come from assemble, whose hooks alter one
 * structure while the object is being built, so a damaged field reaches the check under test and
 * not merely a checksum. A RecordingSource logs range requests and can tamper with its answers,
 * which lets tests count reads or imitate a faulty store. Refusals are compared by exact message,
 * so a table row also pins down which of several successive checks sees the damage first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "storage/sst/text/v3/reader.h"
#include "text_v3_test_util.h"

namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS {
namespace {

// A reservation every block of these tests fits in.
const SearchWorkspaceLease& ample_charge() {
  // Both objects are function statics, built on first use and destroyed in reverse order, so the
  // lease goes before the pool it came from. Callers share one lease of 1 MiB out of 64 MiB.
  // Swapping the two declarations would not compile, as the lease is taken from the pool.
  static SearchWorkspacePool pool(uint64_t{64} << 20);
  static const SearchWorkspaceLease lease = pool.acquire("test block reads", 1 << 20).value();
  return lease;
}

using text_v3_fixture::assemble;
using text_v3_fixture::Built;
using text_v3_fixture::Doc;
using text_v3_fixture::docs_of;
using text_v3_fixture::Hooks;
using text_v3_fixture::id;
using text_v3_fixture::Layout;
using text_v3_fixture::RecordingSource;

// Passes the true size of the bytes along with the source, so a refusal comes from the content of
// the object and not from a wrong size.
StorageResult<TextV3Segment> open_bytes(const std::vector<uint8_t>& object) {
  return open_text_v3_segment(std::make_shared<RecordingSource>(object), object.size());
}

// Turns a result into text that a table can compare. A success becomes "(success)", which equals
// none of the expected messages, so a check that lets damage through shows up as a readable
// mismatch. The error kind is checked here too: a refusal of any kind other than Invariant fails
// the test even if its message is right.
template <class T>
std::string message_of(const StorageResult<T>& r) {
  if (r) return "(success)";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << r.error().to_string();
  return r.error().message();
}

// Overwrites eight bytes in place in the host's byte order and does not check bounds, so the
// caller must leave at least eight bytes after `at`.
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Follows one small object through open, lookup, block read and posting decode. The numbers are
// literal instead of being derived from the writer's constants, so a change of the layout on both
// sides at once still fails here.
TEST(TextV3Reader, one_document_example_reads_back) {
  const Built b = assemble({Doc{id(7), {"hello", "world"}}});
  auto source = std::make_shared<RecordingSource>(b.object);
  auto seg = open_text_v3_segment(source, b.object.size());
  ASSERT_TRUE(seg) << seg.error().to_string();
  // Probe (magic + tail) in one request, then the footer alone.
  ASSERT_EQ(source->calls.size(), 2u);
  // The two ranges of the probe are the magic at the front and the trailer at the end. The footer
  // needs a request of its own because its length is known only from the trailer.
  EXPECT_EQ(source->calls[0].size(), 2u);
  EXPECT_EQ(source->calls[1].size(), 1u);
  const Footer& f = seg->footer;
  // Between the data end and the 20-byte trailer lies just the encoded footer, so this difference
  // is its length.
  EXPECT_EQ(b.object.size() - 20 - seg->data_end, 124u);
  EXPECT_EQ(f.version, 3);
  EXPECT_EQ(f.doc_count, 1u);
  EXPECT_EQ(f.total_len, 2u);
  // The table starts right after the 8 bytes of magic and holds 20 bytes per document, so it ends
  // at 28 here. That is where the first posting block is expected below.
  EXPECT_EQ(f.doc_table_offset, 8u);
  EXPECT_EQ(f.doc_table_len, 20u);
  EXPECT_EQ(f.term_count, 2u);
  EXPECT_EQ(f.min_node_id, id(7));
  EXPECT_EQ(f.max_node_id, id(7));
  ASSERT_EQ(f.dictionary_blocks.size(), 1u);
  EXPECT_EQ(f.dictionary_blocks[0].first_term, "hello");
  EXPECT_EQ(f.dictionary_blocks[0].last_term, "world");
  EXPECT_EQ(f.dictionary_blocks[0].block.raw_len, 130u);

  TextV3Dictionary dict(*seg, ample_charge());
  const std::vector<uint8_t> raw_postings[2] = {{1, 0, 1, 2, 1, 0}, {1, 0, 1, 2, 1, 1}};
  // Advanced by stored_len after each term, which requires the posting blocks to lie back to back
  // in term order, starting at 8 + 20 = 28.
  uint64_t expected_offset = 28;
  for (int t = 0; t < 2; ++t) {
    auto entry = dict.lookup(t == 0 ? "hello" : "world");
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->doc_freq, 1u);
    ASSERT_EQ((*entry)->posting_blocks.size(), 1u);
    const PostingBlockRef& p = (*entry)->posting_blocks[0];
    EXPECT_EQ(p.block.offset, expected_offset);
    // The only document has ordinal 0, holds each term once and is two tokens long, which gives
    // first_doc 0, last_doc 0, max_tf 1 and min_doc_len 2 for both terms.
    EXPECT_EQ(std::make_tuple(p.first_doc, p.last_doc, p.max_tf, p.min_doc_len),
              std::make_tuple(0u, 0u, 1u, 2u));
    auto raw =
        read_text_v3_block(ByteView(b.object), seg->data_end, p.block, "posting", ample_charge());
    ASSERT_TRUE(raw) << raw.error().to_string();
    EXPECT_EQ(*raw, raw_postings[t]);
    auto postings = decode_text_v3_posting_block(ByteView(*raw), 1);
    ASSERT_TRUE(postings);
    EXPECT_TRUE(check_text_v3_posting_block_meta(*postings, p));
    // "hello" is token 0 and "world" token 1 of the document, so the loop index doubles as the
    // expected position.
    EXPECT_EQ((*postings)[0].positions, std::vector<uint32_t>{uint32_t(t)});
    expected_offset += p.block.stored_len;
  }
  // Absent terms before, between and after the directory's bounds.
  for (const char* t : {"a", "hellp", "zzz"}) {
    // "hellp" falls between "hello" and "world", so only the block's own entries can rule it out,
    // while "a" and "zzz" fall outside the directory bounds. In each case absence is a successful,
    // empty answer and not an error.
    auto entry = dict.lookup(t);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(*entry) << t;
  }
  // The first lookup loaded the block; the other four lookups had to be answered without loading
  // it again.
  EXPECT_EQ(dict.blocks_loaded(), 1u);
}

TEST(TextV3Reader, dictionary_cache_reads_each_block_once) {
  // Six terms at two per block give the blocks {a, b}, {c, d} and {e, f}.
  const Built b = assemble(docs_of({"a b c d e f"}), {}, Layout{256, 2});
  auto source = std::make_shared<RecordingSource>(b.object);
  auto seg = open_text_v3_segment(source, b.object.size());
  ASSERT_TRUE(seg);
  ASSERT_EQ(seg->footer.dictionary_blocks.size(), 3u);
  // Opening has already made requests on this source, so later counts are taken relative to this
  // number.
  const size_t opened = source->calls.size();
  TextV3Dictionary dict(*seg, ample_charge());
  for (const char* t : {"a", "b", "f", "e", "a"}) ASSERT_TRUE(*dict.lookup(t)) << t;
  // "a" and "b" share block 0, "f" and "e" share block 2, and the second "a" is served from the
  // cache. Five lookups therefore cost two reads, and block 1 is not touched.
  EXPECT_EQ(source->calls.size() - opened, 2u);
  EXPECT_EQ(dict.blocks_loaded(), 2u);
  // Valid indexes are 0 to 2. An index one past the directory must be refused with an error, not
  // read out of range.
  auto absent = dict.load_block(3);
  EXPECT_EQ(message_of(absent), "text v3 dictionary block 3 is absent");
}

// The opening steps, one row per check of the probe, trailer and footer.
TEST(TextV3Reader, opening_refuses_each_damaged_structure) {
  // One term per block gives three dictionary blocks, for alpha, beta and gamma. The rows about
  // order, overlap and the last block's end need several of them, and two documents are needed so
  // that swapping the NodeId bounds changes anything.
  const Built good = assemble(docs_of({"alpha beta", "beta gamma"}), {}, Layout{256, 1});
  const uint64_t flen = good.object.size() - 20 - good.data_end;
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    std::string message;
  };
  // Edits a copy of the finished object, leaving its checksums as they were. That suits damage to
  // the magic and the trailer, which are examined before the footer is decoded. `good` is captured
  // by reference and must outlive the case table.
  auto edit_object = [&](std::function<void(std::vector<uint8_t>&)> edit) {
    return [&good, edit] {
      auto obj = good.object;
      edit(obj);
      return obj;
    };
  };
  // Changes the footer before it is encoded, by building the object anew with a hook. The row then
  // gets past the footer checksum and reaches the check of the field itself.
  auto edit_footer = [](std::function<void(Footer&)> edit) {
    return [edit] {
      Hooks h;
      h.footer = edit;
      return assemble(docs_of({"alpha beta", "beta gamma"}), h, Layout{256, 1}).object;
    };
  };
  // Makes the smallest object that passes the length check: 8 bytes of magic and a 20-byte
  // trailer, 28 in all. Length 1 puts the footer's start at 7 and length 8 puts it at 0, both
  // inside the magic. Length 9 would start before byte 0, so it has to be caught without letting
  // the subtraction wrap.
  auto tiny = [](uint64_t footer_len) {
    return [footer_len] {
      std::vector<uint8_t> obj(kMagic.begin(), kMagic.end());
      const auto tail = Tail{footer_len, 0}.encode();
      obj.insert(obj.end(), tail.begin(), tail.end());
      return obj;
    };
  };
  const std::vector<Case> cases = {
      {"27 bytes", [] { return std::vector<uint8_t>(27, 0); }, "text v3 body too short"},
      {"magic", edit_object([](auto& o) { o[7] = '2'; }), "text v3 magic mismatch"},
      {"end marker", edit_object([](auto& o) { o[o.size() - 5] ^= 1; }),
       "text v3 trailer magic mismatch"},
      {"footer length 0", tiny(0), "text v3 footer length 0 is invalid"},
      {"footer length 1", tiny(1), "text v3 footer overlaps the header"},
      {"footer length 8", tiny(8), "text v3 footer overlaps the header"},
      {"footer length 9", tiny(9), "text v3 footer starts before the object"},
      {"footer length 64 MiB + 1",
       edit_object([](auto& o) { put_u64(o, o.size() - 20, 67108865); }),
       "text v3 footer length 67108865 is invalid"},
      {"footer crc", edit_object([](auto& o) { o[o.size() - 1] ^= 1; }),
       "text v3 footer checksum mismatch"},
      {"footer one byte long",
       [&] {
         // The extra byte is added before the trailer is made, which is why decoding reports it
         // and not the checksum. A footer must be consumed to its last byte.
         Hooks h;
         h.footer_bytes = [](std::vector<uint8_t>& f) { f.push_back(0); };
         return assemble(docs_of({"alpha beta", "beta gamma"}), h, Layout{256, 1}).object;
       },
       "text v3 footer decode failed: Slice had bytes remaining after deserialization"},
      {"footer cut short",
       [&] {
         Hooks h;
         h.footer_bytes = [](std::vector<uint8_t>& f) { f.resize(70); };
         return assemble(docs_of({"alpha beta", "beta gamma"}), h, Layout{256, 1}).object;
       },
       "text v3 footer decode failed: unexpected end of file"},
      {"version", edit_footer([](Footer& f) { f.version = 4; }),
       "text v3 footer version 4 is unsupported"},
      {"doc_count", edit_footer([](Footer& f) { f.doc_count = 0; }),
       "text v3 non-empty object declares zero documents"},
      {"NodeId bounds", edit_footer([](Footer& f) { std::swap(f.min_node_id, f.max_node_id); }),
       "text v3 NodeId bounds are reversed"},
      {"doc_table_offset", edit_footer([](Footer& f) { f.doc_table_offset = 28; }),
       "text v3 document table must immediately follow the magic"},
      {"doc_table_len", edit_footer([](Footer& f) { f.doc_table_len = 41; }),
       "text v3 document table length 41, expected 40"},
      {"doc table past the footer", edit_footer([](Footer& f) {
         // Count and length are changed together so that 1,000,000 x 20 still matches and the
         // length check passes. Only the comparison with the footer's start is left to refuse it.
         f.doc_count = 1000000;
         f.doc_table_len = 20000000;
       }),
       "text v3 document table overlaps the footer"},
      {"term_count 0 with blocks", edit_footer([](Footer& f) { f.term_count = 0; }),
       "text v3 empty vocabulary has dictionary blocks"},
      {"directory empty", edit_footer([](Footer& f) { f.dictionary_blocks.clear(); }),
       "text v3 non-empty vocabulary has no dictionary"},
      {"first_term empty", edit_footer([](Footer& f) { f.dictionary_blocks[0].first_term = ""; }),
       "text v3 dictionary directory is not strictly sorted"},
      {"first_term above last_term",
       edit_footer([](Footer& f) { f.dictionary_blocks[0].first_term = "alphb"; }),
       "text v3 dictionary directory is not strictly sorted"},
      {"last_term reaches the next record",
       edit_footer([](Footer& f) { f.dictionary_blocks[0].last_term = "beta"; }),
       "text v3 dictionary directory is not strictly sorted"},
      {"stored_len 0", edit_footer([](Footer& f) { f.dictionary_blocks[1].block.stored_len = 0; }),
       "text v3 dictionary block lengths are invalid"},
      {"stored_len 64 MiB + 1",
       edit_footer([](Footer& f) { f.dictionary_blocks[1].block.stored_len = 67108865; }),
       "text v3 dictionary block lengths are invalid"},
      {"raw_len 0", edit_footer([](Footer& f) { f.dictionary_blocks[1].block.raw_len = 0; }),
       "text v3 dictionary block lengths are invalid"},
      {"raw_len 256 MiB + 1",
       edit_footer([](Footer& f) { f.dictionary_blocks[1].block.raw_len = 268435457; }),
       "text v3 dictionary block lengths are invalid"},
      {"block range overflow",
       edit_footer([](Footer& f) { f.dictionary_blocks[2].block.offset = UINT64_MAX - 3; }),
       "text v3 block range overflows u64"},
      {"block before the data section",
       edit_footer([](Footer& f) { f.dictionary_blocks[0].block.offset = 4; }),
       "text v3 dictionary block is outside the data section"},
      {"block one byte past the data end", edit_footer([&](Footer& f) {
         // Places the block so that it ends at data_end + 1, the smallest possible overrun. One
         // byte less would be accepted as ending exactly at the data end.
         auto& b = f.dictionary_blocks[2].block;
         b.offset = good.data_end - b.stored_len + 1;
       }),
       "text v3 dictionary block is outside the data section"},
      {"blocks overlap", edit_footer([](Footer& f) {
         // Starts block 1 one byte into block 0. Both stay within the data section, so only the
         // comparison of neighbouring blocks can notice. The next row differs from the one with
         // offset 4 in the same way: offset 8 passes the range check but precedes the end of the
         // document table at 48.
         f.dictionary_blocks[1].block.offset = f.dictionary_blocks[0].block.offset + 1;
       }),
       "text v3 dictionary blocks overlap or are out of order"},
      {"block inside the document table",
       edit_footer([](Footer& f) { f.dictionary_blocks[0].block.offset = 8; }),
       "text v3 dictionary blocks overlap or are out of order"},
  };
  ASSERT_EQ(flen, good.object.size() - 20 - good.data_end);
  // Control for the table: the unedited object opens, so each refusal below is due to its edit.
  ASSERT_TRUE(open_bytes(good.object));
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(open_bytes(c.make())), c.message) << c.name;
  }
}

// Answers of the range source that do not match the request.
TEST(TextV3Reader, opening_checks_what_the_source_returns) {
  const Built b = assemble(docs_of({"alpha beta"}));
  // Length of the encoded footer, needed because the short-footer message states how many bytes
  // were asked for.
  const uint64_t flen = b.object.size() - 20 - b.data_end;
  struct Case {
    const char* name;
    std::function<void(RecordingSource&)> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"probe count",
       [](RecordingSource& s) {
         // tamper_many sees the answer to a request of several ranges, here the probe, whose
         // element 0 is the magic and element 1 the trailer. The footer is a single-range read and
         // goes through tamper_one instead. Dropping an element must be noticed before the answers
         // are indexed.
         s.tamper_many = [](const auto&, std::vector<SharedBytes>& out) { out.pop_back(); };
       },
       "text v3 range source returned the wrong probe count"},
      {"short trailer",
       [](RecordingSource& s) {
         s.tamper_many = [](const auto&, std::vector<SharedBytes>& out) {
           out[1] = out[1].slice(0, 19);
         };
       },
       "text v3 trailer range returned 19 bytes, expected 20"},
      {"short footer",
       [](RecordingSource& s) { s.tamper_one = [](SharedBytes& b) { b = b.slice(0, 10); }; },
       "text v3 footer range returned 10 bytes, expected " + std::to_string(flen)},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<RecordingSource>(b.object);
    c.tamper(*source);
    EXPECT_EQ(message_of(open_text_v3_segment(source, b.object.size())), c.message) << c.name;
  }
}

// Dictionary block loads, one row per check of the block and its entries.
TEST(TextV3Reader, dictionary_load_refuses_each_damaged_field) {
  // 300 documents so that a df of 257 is within N; "common" is in all of them.
  std::vector<std::string> texts;
  // The dictionary holds common, w0, w1 and w2 in that order, so e[0] is "common" with 300
  // postings in two blocks (256 and 44) and e[1] is "w0" with 100 postings in one.
  for (int i = 0; i < 300; ++i) texts.push_back("common w" + std::to_string(i % 3));
  const auto docs = docs_of(texts);
  struct Case {
    const char* name;
    Hooks hooks;
    std::string message;
  };
  // Edits the entries before the block is encoded, so length and checksum fit the damaged content
  // and the entry checks are reached.
  auto entries = [](std::function<void(std::vector<TermEntry>&)> edit) {
    Hooks h;
    h.entries = [edit](size_t, std::vector<TermEntry>& e) { edit(e); };
    return h;
  };
  // Edits the encoded but not yet compressed bytes, for damage that a list of entries cannot
  // express.
  auto raw = [](std::function<void(std::vector<uint8_t>&)> edit) {
    Hooks h;
    h.dictionary_raw = [edit](size_t, std::vector<uint8_t>& r) { edit(r); };
    return h;
  };
  auto posting_ref = [](std::function<void(PostingBlockRef&)> edit) {
    return [edit](std::vector<TermEntry>& e) { edit(e[1].posting_blocks[0]); };
  };
  const std::vector<Case> cases = {
      {"trailing bytes", raw([](auto& r) { r.push_back(0); }),
       "text v3 dictionary block decode failed: Slice had bytes remaining after deserialization"},
      {"cut short", raw([](auto& r) { r.resize(r.size() - 1); }),
       "text v3 dictionary block decode failed: unexpected end of file"},
      {"zero entries", raw([](auto& r) { r.assign(8, 0); }),
       "text v3 dictionary block entry count is invalid"},
      {"129 entries", entries([](auto& e) {
         // Builds one entry more than the limit of 128 with names that stay in increasing order,
         // then restores the first and last term to match the directory. With order and bounds
         // intact, the count is the only thing left to object to.
         std::vector<TermEntry> more;
         for (int i = 0; i < 129; ++i) {
           TermEntry t = e[0];
           t.term = "common" + std::string(1, char('a' + i / 26)) + char('a' + i % 26);
           more.push_back(t);
         }
         more.front().term = e.front().term;
         more.back().term = e.back().term;
         e = more;
       }),
       "text v3 dictionary block entry count is invalid"},
      {"first term differs from the directory", entries([](auto& e) { e[0].term = "commom"; }),
       "text v3 dictionary block bounds/order mismatch"},
      {"last term differs from the directory", entries([](auto& e) { e.back().term = "w3"; }),
       "text v3 dictionary block bounds/order mismatch"},
      {"terms not increasing", entries([](auto& e) { e[2].term = "w0"; }),
       "text v3 dictionary block bounds/order mismatch"},
      {"empty term", entries([](auto& e) { e[1].term = ""; }),
       "text v3 dictionary block bounds/order mismatch"},
      {"df 0", entries([](auto& e) { e[1].doc_freq = 0; }),
       "text v3 dictionary term metadata is invalid"},
      {"df above N", entries([](auto& e) { e[1].doc_freq = 301; }),
       "text v3 dictionary term metadata is invalid"},
      {"no posting blocks", entries([](auto& e) { e[1].posting_blocks.clear(); }),
       "text v3 term block count cannot contain its document frequency"},
      {"df 257 in one block", entries([](auto& e) {
         // A posting block holds at most 256 postings, so 257 cannot fit in one. The value must
         // also stay within the 300 documents, or the document frequency check would answer first.
         e[0].doc_freq = 257;
         e[0].posting_blocks.resize(1);
       }),
       "text v3 term block count cannot contain its document frequency"},
      {"posting stored_len 0", entries(posting_ref([](auto& p) { p.block.stored_len = 0; })),
       "text v3 posting block lengths are invalid"},
      {"posting block outside", entries(posting_ref([](auto& p) { p.block.offset = 1 << 30; })),
       "text v3 posting block is outside the data section"},
      {"first_doc above last_doc",
       entries(posting_ref([](auto& p) { p.first_doc = p.last_doc + 1; })),
       "text v3 posting block metadata is invalid"},
      {"last_doc at N", entries(posting_ref([](auto& p) { p.last_doc = 300; })),
       "text v3 posting block metadata is invalid"},
      {"max_tf 0", entries(posting_ref([](auto& p) { p.max_tf = 0; })),
       "text v3 posting block metadata is invalid"},
      {"min_doc_len 0", entries(posting_ref([](auto& p) { p.min_doc_len = 0; })),
       "text v3 posting block metadata is invalid"},
      {"blocks overlap in ordinals",
       entries([](auto& e) { e[0].posting_blocks[1].first_doc = e[0].posting_blocks[0].last_doc; }),
       "text v3 posting block metadata is invalid"},
  };
  for (const Case& c : cases) {
    const Built b = assemble(docs, c.hooks);
    auto seg = open_bytes(b.object);
    ASSERT_TRUE(seg) << c.name << ": " << seg.error().to_string();
    TextV3Dictionary dict(*seg, ample_charge());
    // The lookup asks for "common" even where the damage sits in another entry. The whole block is
    // validated when it is loaded, so any bad entry makes it unusable for its neighbours too.
    EXPECT_EQ(message_of(dict.lookup("common")), c.message) << c.name;
    // A block that failed is not cached: the next load fails again.
    EXPECT_EQ(message_of(dict.load_block(0)), c.message) << c.name;
    EXPECT_EQ(dict.blocks_loaded(), 0u);
  }
  const Built good = assemble(docs);
  auto seg = open_bytes(good.object);
  ASSERT_TRUE(seg);
  TextV3Dictionary dict(*seg, ample_charge());
  auto common = dict.lookup("common");
  ASSERT_TRUE(common && *common);
  // 300 postings at 256 per block take two blocks. This also shows that the corpus is accepted
  // without hooks.
  EXPECT_EQ((*common)->posting_blocks.size(), 2u);
}

// Block decode: each check on the stored bytes, in the order they are made.
TEST(TextV3Reader, block_decode_checks_stored_bytes_before_decompressing) {
  const Built b = assemble(docs_of({"alpha beta"}));
  const BlockRef good = b.footer.dictionary_blocks[0].block;
  const ByteView stored(b.object.data() + good.offset, good.stored_len);
  std::vector<uint8_t> flipped(stored.begin(), stored.end());
  // Flips one bit in the middle of a copy and leaves the reference alone, so the length still fits
  // and only the checksum can tell.
  flipped[flipped.size() / 2] ^= 0x40;
  // Not a zstd frame, with a matching CRC: only decompression can refuse it.
  const std::vector<uint8_t> junk(32, 0x41);
  BlockRef junk_ref = good;
  junk_ref.stored_len = junk.size();
  junk_ref.crc32 = crc32(ByteView(junk));
  BlockRef short_raw = good, long_raw = good, huge_raw = good;
  short_raw.raw_len -= 1;
  long_raw.raw_len += 1;
  // 256 MiB + 1. The stored bytes and their checksum are intact in this row, so the refusal has to
  // come from the declared length, before decompression makes room for it.
  huge_raw.raw_len = 268435457;
  struct Case {
    const char* name;
    ByteView bytes;
    BlockRef ref;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short read", stored.subview(0, stored.size() - 1), good,
       "text v3 dictionary range returned " + std::to_string(good.stored_len - 1) +
           " bytes, expected " + std::to_string(good.stored_len)},
      {"flipped byte", ByteView(flipped), good, "text v3 dictionary block checksum mismatch"},
      {"raw length above the limit", stored, huge_raw,
       "text v3 dictionary raw block length exceeds the format limit"},
      {"not a zstd frame", ByteView(junk), junk_ref,
       "text v3 dictionary decompression failed: Unknown frame descriptor"},
      {"content longer than declared", stored, short_raw,
       "text v3 decompressed block range returned " + std::to_string(good.raw_len) +
           " bytes, expected " + std::to_string(good.raw_len - 1)},
      {"content shorter than declared", stored, long_raw,
       "text v3 decompressed block range returned " + std::to_string(good.raw_len) +
           " bytes, expected " + std::to_string(good.raw_len + 1)},
  };
  for (const Case& c : cases) {
    // In the two rows with a wrong declared length the message gives the real content length as
    // returned. The decoder thus may neither cut the content to the declared size nor accept less
    // than it.
    EXPECT_EQ(message_of(decode_text_v3_block(c.bytes, c.ref, "dictionary", ample_charge())),
              c.message)
        << c.name;
  }
  auto raw = decode_text_v3_block(stored, good, "dictionary", ample_charge());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), good.raw_len);
}

TEST(TextV3Reader, in_memory_block_read_checks_the_reference_first) {
  const Built b = assemble(docs_of({"alpha beta"}));
  const BlockRef good = b.footer.dictionary_blocks[0].block;
  const ByteView obj(b.object);
  // The dictionary block ends exactly at data_end. That is accepted here, while a data end one
  // byte lower is refused below.
  EXPECT_TRUE(read_text_v3_block(obj, b.data_end, good, "dictionary", ample_charge()));
  BlockRef zero = good;
  zero.stored_len = 0;
  EXPECT_EQ(message_of(read_text_v3_block(obj, b.data_end, zero, "dictionary", ample_charge())),
            "text v3 dictionary block lengths are invalid");
  EXPECT_EQ(message_of(read_text_v3_block(obj, b.data_end - 1, good, "dictionary", ample_charge())),
            "text v3 dictionary block is outside the data section");
  // A data end the caller got wrong cannot make the read leave the buffer.
  EXPECT_EQ(message_of(read_text_v3_block(obj.subview(0, b.data_end - 1), b.data_end, good,
                                          "dictionary", ample_charge())),
            "text v3 dictionary block is outside the data section");
}

TEST(TextV3Reader, dictionary_block_past_the_data_end_is_not_read) {
  const Built b = assemble(docs_of({"alpha beta"}));
  auto source = std::make_shared<RecordingSource>(b.object);
  auto seg = open_text_v3_segment(source, b.object.size());
  ASSERT_TRUE(seg);
  // A segment whose data end was taken smaller than the directory allows.
  TextV3Segment narrowed = *seg;
  // Changing a copy after opening gets round the checks made while opening, so the dictionary has
  // to test the block against data_end itself.
  narrowed.data_end -= 1;
  const size_t before = source->calls.size();
  TextV3Dictionary dict(narrowed, ample_charge());
  EXPECT_EQ(message_of(dict.lookup("alpha")), "text v3 dictionary block overlaps the footer");
  // The request count is unchanged: the range is refused before anything is asked of the source.
  EXPECT_EQ(source->calls.size(), before);
}

TEST(TextV3Reader, posting_meta_must_match_the_payload) {
  // The metadata follows from the postings: first document 3, last document 9, largest term
  // frequency max(2, 1) = 2 and shortest document min(5, 4) = 4.
  const std::vector<Posting> postings = {{3, 2, 5, {0, 4}}, {9, 1, 4, {2}}};
  const PostingBlockRef good{{}, 3, 9, 2, 4};
  EXPECT_TRUE(check_text_v3_posting_block_meta(postings, good));
  const std::string mismatch = "text v3 posting block metadata does not match its payload";
  // Raises one field at a time by 1. The conditional yields an lvalue that can be incremented only
  // because the four fields have the same type; giving one of them another type stops this from
  // compiling.
  for (int field = 0; field < 4; ++field) {
    PostingBlockRef bad = good;
    (field == 0   ? bad.first_doc
     : field == 1 ? bad.last_doc
     : field == 2 ? bad.max_tf
                  : bad.min_doc_len) += 1;
    EXPECT_EQ(message_of(check_text_v3_posting_block_meta(postings, bad)), mismatch) << field;
  }
  // An empty list has no first or last posting to compare, so it needs its own refusal ahead of
  // the comparison.
  EXPECT_EQ(message_of(check_text_v3_posting_block_meta({}, good)),
            "text v3 posting block is empty");
}

TEST(TextV3Reader, ordering_tests_find_the_first_non_increasing_pair) {
  // Empty and one-element lists have no pair and count as ordered. Equal neighbours count as a
  // violation, since the order must be strict.
  const std::vector<std::pair<std::vector<uint64_t>, bool>> numbers = {
      {{}, false}, {{5}, false}, {{1, 2, 9}, false}, {{1, 1}, true}, {{3, 2, 4}, true}};
  for (const auto& [v, expected] : numbers) EXPECT_EQ(has_non_increasing_pair(v), expected);
  // Byte-wise: a byte above 0x7f sorts after ASCII.
  const std::vector<std::pair<std::vector<std::string>, bool>> strings = {
      {{}, false},        {{"a", "b"}, false},       {{"z", "\xc3\xa9"}, false},
      {{"b", "b"}, true}, {{"\xc3\xa9", "z"}, true}, {{"ab", "a"}, true}};
  // "z" is 0x7a and the other string starts with 0xc3, so comparing as signed char would reverse
  // those two rows. "ab" before "a" is a violation because a prefix sorts first.
  for (const auto& [v, expected] : strings) EXPECT_EQ(has_non_increasing_string_pair(v), expected);
}

}  // namespace
}  // namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS
