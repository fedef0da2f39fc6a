/*
 * Exercises the stored form of node records and the two paged indexes that find them by id. A
 * record is encoded, pushed with its id in ascending order to a builder, and finished into one
 * object: locator index, record index, then record values. The reads then take ids back to row
 * ordinals or to decoded records. The in-memory builder serves as the model for the spooled one,
 * whose output must match byte for byte. The shared helpers fix ids, sequence numbers and
 * tombstones by row number, so expected values can be worked out from the row alone.
 */
#include "storage/sst/nodes/node_locator.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "sst_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::bytes_of;
using testing::id16;
using testing::MemoryRangeSource;
using testing::str_of;

NodeId node(uint64_t i) { return NodeId(id16(i)); }

// The sixty repeated characters give zstd something to shrink, while the row number keeps records
// different from each other.
std::string record_json(uint64_t i) {
  return fill(
      R"({"properties":{"name":"node number {}","note":"{}"},"schema_version":1,"labels":[0]})",
      {dec(i), std::string(60, 'x')});
}

TEST(ExactNodeRecord, tombstone_is_13_bytes) {
  auto e = encode_exact_node_record(std::nullopt, 0x0102030405060708ull);
  ASSERT_TRUE(e.has_value());
  // The header is one encoding byte, 0 for a tombstone, then the sequence number in eight bytes
  // and the raw length in four, both with the least significant byte first.
  EXPECT_EQ(*e, (std::vector<uint8_t>{0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0}));
  auto d = decode_exact_node_record(*e);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (ExactNodeRecord{0x0102030405060708ull, std::nullopt}));
}

TEST(ExactNodeRecord, stores_raw_unless_zstd_is_smaller) {
  // An empty payload is as long as a tombstone, 13 bytes, so only the encoding byte tells them
  // apart: 1 decodes to an empty string, 0 to no payload at all.
  auto empty = encode_exact_node_record(bytes_of(""), 5);
  ASSERT_EQ(empty->size(), 13u);
  EXPECT_EQ((*empty)[0], 1);
  EXPECT_EQ(decode_exact_node_record(*empty)->payload, std::string());

  auto small = encode_exact_node_record(bytes_of("0123456789"), 6);
  // Ten bytes are stored as they are behind the header, 13 + 10 = 23, because a frame would not be
  // smaller.
  ASSERT_EQ(small->size(), 23u);
  EXPECT_EQ((*small)[0], 1);

  const std::string big = record_json(1) + std::string(2000, ' ') + record_json(2);
  auto packed = encode_exact_node_record(bytes_of(big), 7);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ((*packed)[0], 2);
  EXPECT_LT(packed->size(), big.size());
  auto back = decode_exact_node_record(*packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lsn, 7u);
  EXPECT_EQ(*back->payload, big);
}

// What the encoding must give, straight from a fresh level-1 compression:
// the frame when it is smaller, else the raw bytes.
std::vector<uint8_t> reference_exact(std::string_view payload, uint64_t lsn) {
  std::vector<uint8_t> frame(ZSTD_compressBound(payload.size()));
  const size_t n = ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  // The comparison is strict, so a frame exactly as long as its payload loses and the raw bytes
  // are kept.
  const bool zstd = n < payload.size();
  std::vector<uint8_t> out(13);
  out[0] = zstd ? 2 : 1;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(lsn >> (8 * i));
  // The length field holds the size of the payload before compression, also when a frame follows.
  for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<uint8_t>(payload.size() >> (8 * i));
  if (zstd) {
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Payloads no longer than the smallest frame skip compression; that must
// never change a byte. Random, repetitive and record-like payloads of
// every length up to well past that size, each encoded alone and all
// packed into one buffer, against a fresh compression of each.
TEST(ExactNodeRecord, encoding_matches_a_fresh_compression_at_every_size) {
  std::mt19937_64 rng(17);
  std::vector<std::string> payloads;
  for (size_t len = 0; len <= 160; ++len) {
    std::string random(len, '\0'), repeated(len, 'a'), two(len, 'b'), text;
    for (auto& c : random) c = static_cast<char>(rng());
    for (size_t i = 0; i < len; i += 2) two[i] = 'c';
    // The row number is the length itself, so the text varies too. Once len passes the size of the
    // record, substr returns the whole record and this payload stops growing.
    text = record_json(len).substr(0, len);
    for (std::string* p : {&random, &repeated, &two, &text}) payloads.push_back(*p);
  }
  size_t never_shrank = 0;
  std::vector<uint8_t> packed{0xAB};  // bytes already there stay
  std::vector<uint8_t> want{0xAB};
  // The index doubles as the sequence number, which makes each header differ and would expose
  // records appended in the wrong order.
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& p = payloads[i];
    const std::vector<uint8_t> reference = reference_exact(p, i);
    auto one = encode_exact_node_record(bytes_of(p), i);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, reference) << "length " << p.size() << " case " << i % 4;
    // This checks the reference and not the encoder: at these sizes a real compression never wins,
    // which is what allows the encoder to skip it.
    if (p.size() <= kExactRecordMinZstdFrame) {
      EXPECT_EQ(reference[0], 1) << "a frame shorter than its payload of " << p.size();
      ++never_shrank;
    }
    ASSERT_TRUE(append_exact_node_record(bytes_of(p), i, packed).has_value());
    want.insert(want.end(), reference.begin(), reference.end());
  }
  EXPECT_EQ(packed, want);
  // Four payloads were made for each length from 0 up to and including the limit, hence the plus
  // one.
  EXPECT_EQ(never_shrank, 4 * (kExactRecordMinZstdFrame + 1));
  // Longer repetitive payloads do compress: the skip stops where it must.
  EXPECT_EQ(reference_exact(std::string(kExactRecordMinZstdFrame + 30, 'a'), 0)[0], 2);
}

// Every damaged record must be refused as an Invariant error. The edits rely on the layout: byte 0
// is the encoding, byte 9 the lowest byte of the raw length and byte 13 the first byte of the
// stored payload.
TEST(ExactNodeRecord, decode_corruption_matrix) {
  const std::string big(3000, 'a');
  const auto zstd = *encode_exact_node_record(bytes_of(big), 9);
  const auto raw = *encode_exact_node_record(bytes_of("abc"), 9);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The bytes are taken by value, so each case edits its own copy and the two good records stay
  // intact for the next one.
  auto edit = [](std::vector<uint8_t> b, auto f) {
    f(b);
    return b;
  };
  const Case cases[] = {
      {"12 bytes", std::vector<uint8_t>(12, 0), std::string(locator_msg::kTruncated)},
      {"tombstone with payload", std::vector<uint8_t>(14, 0),
       std::string(locator_msg::kTombstonePayload)},
      {"tombstone with raw length", edit(std::vector<uint8_t>(13, 0), [](auto& b) { b[9] = 1; }),
       std::string(locator_msg::kTombstonePayload)},
      {"encoding 3", edit(raw, [](auto& b) { b[0] = 3; }),
       fill(locator_msg::kUnknownEncoding, {"3"})},
      {"raw one byte short", std::vector<uint8_t>(raw.begin(), raw.end() - 1),
       std::string(locator_msg::kRawLength)},
      {"raw trailing byte", edit(raw, [](auto& b) { b.push_back('x'); }),
       std::string(locator_msg::kRawLength)},
      {"zstd length disagrees with the frame", edit(zstd, [](auto& b) { b[9] += 1; }),
       std::string(locator_msg::kDecodedLength)},
      {"zstd not a frame", edit(zstd, [](auto& b) { b[13] ^= 0xFF; }), ""},
      {"zstd truncated", std::vector<uint8_t>(zstd.begin(), zstd.end() - 3), ""},
      {"zstd data after the frame", edit(zstd, [](auto& b) { b.push_back(0); }), ""},
      {"zstd a second frame",
       edit(zstd, [&](auto& b) { b.insert(b.end(), zstd.begin() + 13, zstd.end()); }), ""},
  };
  for (const auto& c : cases) {
    auto r = decode_exact_node_record(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << c.name;
    // An empty message marks the cases where zstd itself reports the fault. Only the prefix is
    // compared there, since the rest of the text comes from the library.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else {
      EXPECT_EQ(r.error().message().rfind("exact node record zstd decode: ", 0), 0u)
          << c.name << ": " << r.error().message();
    }
  }
}

// A record whose zstd frame does not declare its content size.
std::vector<uint8_t> record_without_content_size(const std::string& payload, uint32_t raw_length) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With the flag off the frame no longer states its size, so the decoder has only the length in
  // the record header to hold the output against.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(payload.size()));
  const size_t n = ZSTD_compress2(c, frame.data(), frame.size(), payload.data(), payload.size());
  ZSTD_freeCCtx(c);
  frame.resize(n);
  // Encoding 2 and sequence number 1 make up the first nine bytes; the loop below adds the four
  // length bytes that complete the 13-byte header.
  std::vector<uint8_t> out = {2, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(raw_length >> (8 * i)));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST(ExactNodeRecord, decompression_stops_at_the_declared_length) {
  const std::string payload(5000, 'a');
  auto exact = decode_exact_node_record(record_without_content_size(payload, 5000));
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  EXPECT_EQ(*exact->payload, payload);
  // A header claiming ~4 GiB allocates only what the frame produces.
  auto huge = decode_exact_node_record(record_without_content_size(payload, 4000000000u));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), locator_msg::kDecodedLength);
  // One byte too few is refused as well: 5000 bytes against a declared 4999 is an error, not a
  // payload cut short.
  auto short_cap = decode_exact_node_record(record_without_content_size(payload, 4999));
  ASSERT_FALSE(short_cap.has_value());
  EXPECT_EQ(short_cap.error().message(), locator_msg::kDecodedLength);
}

// Holds the finished sections joined in their stored order, next to the build result they came
// from, so tests can address the object by offset and still check the reported sizes.
struct Assembled {
  std::vector<uint8_t> object;
  NodeLocatorBuild build;
};

// Pushes `rows` rows, a tombstone every tenth, to a locator builder.
template <class Builder>
void push_rows(Builder& b, uint64_t rows) {
  // Row i gets id 2 * i and sequence number 100 + i. The odd ids stay free for lookups that must
  // find nothing, and the ids ascend as the builder demands. Row 9, for example, is a tombstone
  // with id 18 and number 109.
  for (uint64_t i = 0; i < rows; ++i) {
    const std::string json = record_json(i);
    auto rec = i % 10 == 9 ? encode_exact_node_record(std::nullopt, 100 + i)
                           : encode_exact_node_record(bytes_of(json), 100 + i);
    EXPECT_TRUE(b.push(node(2 * i), *rec).has_value());
  }
}

Assembled assemble(uint64_t rows) {
  NodeLocatorBuilder b;
  push_rows(b, rows);
  // Finishing consumes the builder, hence the move; no row can be pushed after it.
  auto built = std::move(b).finish();
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  Assembled a;
  a.object = built->locator_index;
  a.object.insert(a.object.end(), built->record_index.begin(), built->record_index.end());
  // There are no record values when no rows were pushed, and the object then ends after the two
  // indexes.
  if (built->record_values) {
    auto v = testing::read_all(*built->record_values);
    a.object.insert(a.object.end(), v.begin(), v.end());
  }
  // The build is moved out last, because the lines above still read its sections.
  a.build = std::move(*built);
  return a;
}

// One row more than a locator leaf holds: 145 entries fill the first leaf and one goes to the
// second. A record leaf holds 120, so that index splits into 120 and 26.
TEST(NodeLocatorBuilder, one_hundred_forty_six_rows_take_two_leaves_in_each_index) {
  auto a = assemble(146);
  EXPECT_EQ(a.build.row_count, 146u);
  EXPECT_EQ(a.build.size, a.object.size());
  auto loc = PagedIndexHeader::decode(a.object, PagedIndexKind::NodeLocator);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->leaf_count, 2u);
  EXPECT_EQ(loc->page_count, 3u);
  // A 64-byte header and three pages of 4096 bytes, two leaves and the root above them: 64 + 3 *
  // 4096 = 12352. The record index starts at this offset.
  EXPECT_EQ(loc->page_region_end, 12352u);
  ASSERT_EQ(a.build.locator_index.size(), 12352u);
  auto first_leaf = decode_paged_index_entries(ByteView(a.object.data() + 64, 4096),
                                               PagedIndexKind::NodeLocator, true);
  EXPECT_EQ(first_leaf->size(), 145u);
  auto rec =
      PagedIndexHeader::decode(ByteView(a.object.data() + 12352, 64), PagedIndexKind::NodeRecord);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->leaf_count, 2u);
  EXPECT_EQ(rec->page_count, 3u);
  auto rec_leaf = decode_paged_index_entries(ByteView(a.object.data() + 12352 + 64, 4096),
                                             PagedIndexKind::NodeRecord, true);
  EXPECT_EQ(rec_leaf->size(), 120u);
  // Value offsets count from the start of the record values, not from the start of the object, so
  // the first one is zero.
  EXPECT_EQ((*rec_leaf)[0].value_offset, 0u);
  // The first record starts right behind the record index's page region.
  const size_t values = 12352 + rec->page_region_end;
  auto first =
      decode_exact_node_record(ByteView(a.object.data() + values, (*rec_leaf)[0].value_length));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lsn, 100u);
  EXPECT_EQ(*first->payload, record_json(0));
}

// The spooled builder writes the object the in-memory one writes, for an
// empty SST, one leaf, and several leaves with tombstones between records.
TEST(SpooledNodeLocatorBuilder, writes_the_bytes_of_the_in_memory_builder) {
  for (const uint64_t rows : {0u, 1u, 146u, 1000u}) {
    SpooledNodeLocatorBuilder b;
    push_rows(b, rows);
    auto built = std::move(b).finish();
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    std::vector<uint8_t> object;
    // The parts are joined in the order given, which is the order they have in the object.
    for (ScratchFile& f : built->parts) {
      const auto more = testing::read_all(f);
      object.insert(object.end(), more.begin(), more.end());
    }
    const Assembled want = assemble(rows);
    EXPECT_EQ(built->size, object.size()) << rows;
    EXPECT_EQ(built->row_count, rows);
    EXPECT_EQ(object, want.object) << rows;
  }
}

// With records, the object comes as one file where the spool's file system
// can insert ranges (the page regions written in front of the records) and
// as the three parts elsewhere; the bytes are the same either way.
// Points the spool directory at `dir` (when given) for its lifetime.
class SpoolDirFor {
 public:
  explicit SpoolDirFor(const char* dir) {
    if (!dir) return;
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change.
    if (const char* old = std::getenv("TAVRIN_SPOOL_DIR")) saved_ = old;
    ::setenv("TAVRIN_SPOOL_DIR", dir, 1);
    set_ = true;
  }
  // Puts back the old value, or removes the variable if there was none, so later tests see the
  // environment they would have had. Nothing is touched if no directory was given.
  ~SpoolDirFor() {
    if (!set_) return;
    if (saved_) {
      ::setenv("TAVRIN_SPOOL_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TAVRIN_SPOOL_DIR");
    }
  }

 private:
  bool set_ = false;
  // Empty when the variable was not set before, which is different from being set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST(SpooledNodeLocatorBuilder, folds_the_object_into_one_file_where_it_can) {
  struct Case {
    const char* spool;  // nullptr: the default spool directory
    uint64_t rows;
  };
  const Case cases[] = {
      {nullptr, 0}, {nullptr, 1}, {nullptr, 2000}, {"/dev/shm", 1}, {"/dev/shm", 2000}};
  for (const Case& c : cases) {
    // A host without this directory skips the case instead of failing it.
    if (c.spool && !std::filesystem::is_directory(c.spool)) continue;
    // This must come before the probe and the builder are created, so that both work under the
    // same spool setting and the probe's answer holds for the builder.
    SpoolDirFor spool(c.spool);
    auto probe = ScratchFile::create();
    ASSERT_TRUE(probe.has_value());
    const bool can = *probe->can_insert_front();
    SpooledNodeLocatorBuilder b;
    push_rows(b, c.rows);
    auto built = std::move(b).finish();
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    // Without rows there are no record values, so the two indexes remain two parts on any file
    // system. With rows it is one file where inserting in front works, and three parts otherwise.
    const size_t want_parts = c.rows == 0 ? 2 : can ? 1 : 3;
    EXPECT_EQ(built->parts.size(), want_parts) << c.rows << " " << (c.spool ? c.spool : "");
    std::vector<uint8_t> object;
    for (ScratchFile& f : built->parts) {
      const auto more = testing::read_all(f);
      object.insert(object.end(), more.begin(), more.end());
    }
    EXPECT_EQ(object, assemble(c.rows).object) << c.rows;
  }
}

TEST(NodeLocatorBuilder, refuses_ids_out_of_order) {
  NodeLocatorBuilder b;
  auto rec = *encode_exact_node_record(std::nullopt, 1);
  ASSERT_TRUE(b.push(node(5), rec).has_value());
  // Pushing the same id again is already out of order: ids must strictly ascend, so duplicates are
  // refused too.
  auto r = b.push(node(5), rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), paged_build_msg::kNotAscending);
}

TEST(NodeLocatorBuilder, an_empty_sst_gives_two_empty_indexes) {
  auto a = assemble(0);
  // An empty index still takes its 64-byte header and one page of 4096 bytes, 4160 in all, and
  // there are two of them.
  EXPECT_EQ(a.object.size(), 2u * 4160);
  EXPECT_FALSE(a.build.record_values.has_value());
}

TEST(NodeLocatorReads, ordinals_and_exact_records_round_trip) {
  auto a = assemble(5000);
  MemoryRangeSource src(a.object);
  // Node 1 has an odd id that push_rows never uses, so four of the five ids are found. An absent
  // id is left out of the result and causes no error.
  std::vector<NodeId> ids = {node(0), node(1), node(2 * 4999), node(2 * 19), node(2 * 2500)};
  auto ords = node_locator_ordinals(src, ids);
  ASSERT_TRUE(ords.has_value()) << ords.error().to_string();
  EXPECT_EQ(ords->ordinals.size(), 4u);
  // The ordinal is the row number and not the id: id 9998 sits in row 4999.
  EXPECT_EQ(ords->ordinals.at(node(2 * 4999)), 4999u);
  EXPECT_EQ(ords->ordinals.at(node(2 * 2500)), 2500u);
  EXPECT_EQ(ords->stats.entry_count, 5000u);

  auto recs = node_locator_exact_records(src, ids);
  ASSERT_TRUE(recs.has_value()) << recs.error().to_string();
  EXPECT_EQ(recs->records.size(), 4u);
  EXPECT_EQ(recs->records.at(node(2 * 2500)), (ExactNodeRecord{2600, record_json(2500)}));
  // Row 19 is a tombstone. It is returned as a record with its sequence number, 100 + 19, and no
  // payload, so a deleted node can be told from one the SST never held.
  EXPECT_EQ(recs->records.at(node(2 * 19)), (ExactNodeRecord{119, std::nullopt}));
}

TEST(NodeLocatorReads, a_record_that_disagrees_with_its_entry_checksum_is_refused) {
  auto a = assemble(10);
  // Row 9 is a tombstone of 13 bytes, so this hits its byte 8, the top byte of the sequence
  // number. The damaged record would still decode, which leaves the checksum as the only way to
  // notice.
  a.object[a.object.size() - 5] ^= 0x20;  // inside the last record
  MemoryRangeSource src(a.object);
  auto r = node_locator_exact_records(src, std::vector<NodeId>{node(2 * 9)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), paged_msg::kValueChecksum);
  // The ordinals live in the other index and still read.
  EXPECT_TRUE(node_locator_ordinals(src, std::vector<NodeId>{node(2 * 9)}).has_value());
}

// Entries the reads cannot take as a node id and its row: an ordinal that
// is not 8 bytes, a record key that is not 16.
TEST(NodeLocatorReads, malformed_entries_are_refused_with_their_texts) {
  SpooledPagedIndexBuilder b(PagedIndexKind::NodeLocator, true);
  // The four-byte value stands where an eight-byte ordinal belongs. The index itself is well
  // formed, so the fault only shows when the entry for node 2 is read.
  ASSERT_TRUE(b.push_inline(id16(2), bytes_of("abcd")).has_value());
  auto built = std::move(b).finish();
  ASSERT_TRUE(built.has_value());
  MemoryRangeSource src(testing::read_all(built->pages));
  auto ords = node_locator_ordinals(src, std::vector<NodeId>{node(2)});
  ASSERT_FALSE(ords.has_value());
  EXPECT_EQ(ords.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(ords.error().message(), locator_msg::kInvalidLocatorEntry);
  // An id the index does not hold is simply absent.
  auto none = node_locator_ordinals(src, std::vector<NodeId>{node(4)});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ordinals.empty());

  // Keys one byte too short, one too long and empty are refused alike; only 16 bytes make an id.
  for (const std::string key : {std::string(15, 'k'), std::string(17, 'k'), std::string()}) {
    auto id = node_record_id(key);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), locator_msg::kRecordKeyWidth);
  }
  EXPECT_EQ(*node_record_id(str_of(id16(9))), node(9));
}

TEST(NodeLocatorObject, names_the_object_under_its_level) {
  auto a = assemble(3);
  const Uuid id = *Uuid::parse("0190c8e2-1111-7000-8000-0000000000aa");
  // Level 0 becomes the "sst/level0" directory. The relative key leaves out the namespace, and the
  // full path puts "tenants/acme" in front of it.
  auto o = node_locator_object_key(NamespaceLocation{"tenants", "acme"}, 0, id, a.build);
  EXPECT_EQ(o.name, "0190c8e2-1111-7000-8000-0000000000aa-nodes.nloc2");
  EXPECT_EQ(o.relative_key, "sst/level0/0190c8e2-1111-7000-8000-0000000000aa-nodes.nloc2");
  EXPECT_EQ(o.path.str(),
            "tenants/acme/sst/level0/0190c8e2-1111-7000-8000-0000000000aa-nodes.nloc2");
  // The size covers the whole object, both indexes and the record values, while the entry count is
  // the number of rows.
  EXPECT_EQ(o.size, a.object.size());
  EXPECT_EQ(o.entry_count, 3u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
