/*
 * Tests the search version table, a sorted run of fixed-size records with a checksummed header and
 * a sparse directory, from writing to batched lookups. In the built objects the table starts at
 * byte 8: a 160-byte header, 48-byte records in pages of 512, then one 80-byte directory entry per
 * page. Opening validates the reference and reads header and directory; lookups use the directory
 * to pick pages, and scrubbing reads them all. The corruption tests edit bytes of a good table and
 * re-seal a checksum where a later check has to be reached, so the exact fault text shows which
 * check fired.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/xxh3.h"
#include "search_delta_test_util.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/search_delta/version_table_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::build_version_table;
using testing::BuiltTable;
using testing::FaultRangeSource;
using testing::sv_node;

// Turns a result into its error text. A success becomes "(succeeded)", so a call that wrongly goes
// through shows up as a readable mismatch with the expected fault.
template <class R>
std::string fault_of(const R& r) {
  if (r.has_value()) return "(succeeded)";
  return r.error().to_string();
}
// Adds the prefix that invariant faults carry in their text, so the cases can list the bare
// message.
std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }

// Rounds up to whole pages: 512 records give 1023 / 512 = 1, and 513 give 1024 / 512 = 2.
uint64_t pages_for(uint64_t n) { return (n + 511) / 512; }

// A reference that passes validate, for the cases to break field by field. The byte length follows
// from the counts: 513 records take 160 + 24624 + 160 = 24944 bytes. First and last id are the
// same two for each count; good_ref(1) passes although they differ, so validate does not demand
// equal ids for a single record.
SearchVersionTableRef good_ref(uint64_t records) {
  SearchVersionTableRef r;
  r.offset = 8;
  r.record_count = records;
  r.live_count = records;
  r.page_count = static_cast<uint32_t>(pages_for(records));
  r.byte_len = 160 + 48 * records + 80 * uint64_t{r.page_count};
  r.first_node_id = sv_node(0);
  r.last_node_id = sv_node(1);
  r.min_lsn = 1;
  r.max_lsn = 2;
  r.semantic_xxh3 = 7;
  return r;
}

// Tables written by the writer, read back through a counting source with the
// promised request counts.
TEST(SearchVersionTable, written_tables_read_back_with_bounded_requests) {
  // One record, both sides of a page boundary, and a size that needs several batches: 100000
  // records make 196 pages, hence 4 lookup batches of up to 64 pages and 7 scrub reads of up to
  // 32.
  for (uint64_t n : {uint64_t{1}, uint64_t{512}, uint64_t{513}, uint64_t{100000}}) {
    SCOPED_TRACE(n);
    BuiltTable t = build_version_table(n);
    const uint64_t pages = pages_for(n);
    EXPECT_EQ(t.ref.offset, 8u);
    EXPECT_EQ(t.ref.page_count, pages);
    EXPECT_EQ(t.ref.byte_len, 160 + 48 * n + 80 * pages);
    EXPECT_EQ(t.object.size(), 8 + t.ref.byte_len);
    EXPECT_EQ(t.ref.record_count, n);
    EXPECT_EQ(t.ref.live_count + t.ref.suppress_count, n);
    EXPECT_EQ(t.ref.first_node_id, sv_node(0));
    EXPECT_EQ(t.ref.last_node_id, sv_node(n - 1));
    // The semantic hash covers the record bytes alone, without header or directory.
    EXPECT_EQ(t.ref.semantic_xxh3,
              xxh3_nonzero(ByteView(std::string_view(t.object).substr(8 + 160, 48 * n))));
    auto header =
        SearchVersionTableHeader::decode(ByteView(std::string_view(t.object).substr(8, 160)));
    ASSERT_TRUE(header.has_value()) << fault_of(header);
    // The position comes from the caller, here 8; the reference rebuilt from the header must equal
    // the one the writer returned.
    EXPECT_EQ(*header->table_ref(8), t.ref);

    auto src = std::make_shared<FaultRangeSource>(t.object);
    auto table = open_version_table(src, t.ref);
    ASSERT_TRUE(table.has_value()) << fault_of(table);
    // Opening costs two single reads, header and directory, whatever the number of pages.
    EXPECT_EQ(src->single_reads(), 2u);
    EXPECT_EQ(table->pages.size(), pages);
    if (n > 512) EXPECT_EQ(table->pages[1].first_record, 512u);

    // Every id, in reverse, plus the gap ids between them and one repeated.
    std::vector<NodeId> ids;
    // The test and decrement in one step lets the unsigned counter run from n - 1 down to 0 and
    // stop there. The odd id 2 * i + 3 falls just after sv_node(i), so no record has it.
    for (uint64_t i = n; i-- > 0;) {
      ids.push_back(sv_node(i));
      ids.push_back(NodeId::from_halves(0, 2 * i + 3));
    }
    ids.push_back(sv_node(0));
    auto slots = load_version_table(*table, ids);
    ASSERT_TRUE(slots.has_value()) << fault_of(slots);
    // Slots follow the order of the request, not of the table: slot 2 * k answers sv_node(n - 1 -
    // k) and slot 2 * k + 1 the absent id after it. With n = 513, slot 0 is record 512.
    for (uint64_t k = 0; k < n; ++k) {
      ASSERT_EQ((*slots)[2 * k], t.records[n - 1 - k]);
      ASSERT_FALSE((*slots)[2 * k + 1].has_value());
    }
    EXPECT_EQ(slots->back(), t.records[0]);
    // Ids on the same page share one read: for n = 513 the 1027 ids need only two pages and so a
    // single batch.
    EXPECT_EQ(src->batch_sizes().size(), (pages + 63) / 64);
    for (size_t b : src->batch_sizes()) EXPECT_LE(b, 64u);

    // The counter keeps running over the lookups above, so only its increase belongs to the scrub.
    auto before = src->multi_reads();
    ASSERT_TRUE(scrub_version_table(*table).has_value());
    EXPECT_EQ(src->multi_reads() - before, (pages + 31) / 32);

    auto last = read_version_page(*table, pages - 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->back(), t.records.back());
    // Page indexes end at pages - 1. Asking for more is a mistake of the caller and not of the
    // data, hence the Precondition kind.
    auto beyond = read_version_page(*table, pages);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(beyond.error().message(), "search version page " + std::to_string(pages) +
                                            " is outside page count " + std::to_string(pages));
  }
}

TEST(SearchVersionTable, writer_refusals) {
  // Hands out a writer on a new scratch file. finish consumes the writer, so each table that gets
  // finished needs one of its own.
  auto make = [] {
    auto f = ScratchFile::create_in(::testing::TempDir());
    return std::move(*SearchVersionTableWriter::create(std::move(*f)));
  };
  {
    auto w = make();
    EXPECT_EQ(fault_of(std::move(w).finish()),
              inv("empty search delta must use ProvenEmpty coverage, not a version table"));
  }
  auto w = make();
  // Refused records leave no trace: this same writer later takes one good record, refuses two
  // more, and still finishes with a count of 1.
  EXPECT_EQ(fault_of(w.push_record(sv_node(1), 0, 1, SearchVersionOperation::live(0))),
            inv("search version record uses reserved LSN zero"));
  // UINT64_MAX in the ordinal field marks a suppress record, so a live record must not carry it.
  EXPECT_EQ(fault_of(w.push_record(sv_node(1), 1, 1, SearchVersionOperation::live(UINT64_MAX))),
            inv("search version live ordinal uses the suppress sentinel"));
  ASSERT_TRUE(w.push_record(sv_node(1), 5, 1, SearchVersionOperation::suppress()).has_value());
  // The order is strict, so a second record for sv_node(1) is refused even with a higher LSN: a
  // table holds one version per node.
  EXPECT_EQ(fault_of(w.push_record(sv_node(1), 6, 1, SearchVersionOperation::live(0))),
            inv("search version records are not strictly sorted by NodeId"));
  EXPECT_EQ(fault_of(w.push_record(sv_node(0), 6, 1, SearchVersionOperation::live(0))),
            inv("search version records are not strictly sorted by NodeId"));
  EXPECT_EQ(w.record_count(), 1u);
  auto done = std::move(w).finish();
  ASSERT_TRUE(done.has_value());
  const SearchVersionTableRef& ref = done->second;
  // Header, one record and one directory entry: 160 + 48 + 80 = 288. The writer's file begins with
  // the table itself, so the offset is 0 here and not 8.
  EXPECT_EQ(ref.byte_len, 288u);
  EXPECT_EQ(ref.offset, 0u);
  EXPECT_EQ(ref.suppress_count, 1u);
  EXPECT_EQ(ref.first_node_id, ref.last_node_id);
  EXPECT_EQ(done->first.length(), 288u);
  uint8_t rec[48];
  ASSERT_TRUE(done->first.read_at(160, rec, 48).has_value());
  // On disk a suppress record has the sentinel as its ordinal at byte 32 and the tag 2 at byte 40.
  EXPECT_EQ(load_le<uint64_t>(rec + 32), UINT64_MAX);
  EXPECT_EQ(rec[40], 2);

  // Bytes written to the spool file by someone else.
  auto moved = make();
  ASSERT_TRUE(moved.push_record(sv_node(1), 5, 1, SearchVersionOperation::live(0)).has_value());
  // finish compares the writer's position with what the record count implies, so a single extra
  // byte is enough to stop it.
  ASSERT_TRUE(moved.file().append("x").has_value());
  EXPECT_EQ(fault_of(std::move(moved).finish()),
            inv("search version writer position disagrees with record count"));
}

TEST(SearchVersionTable, reference_validation_order_and_bounds) {
  EXPECT_TRUE(good_ref(1).validate().has_value());
  auto big = good_ref(kSvMaxRecords);
  // At the limit the directory takes 838860 * 80 = 67108800 bytes, 64 short of 64 MiB; one more
  // page would pass that mark.
  EXPECT_EQ(big.page_count, 838860u);
  EXPECT_TRUE(big.validate().has_value());
  struct Case {
    std::function<void(SearchVersionTableRef&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.record_count = 0; }, "inconsistent statistics"},
      {[](auto& r) { r.first_node_id = sv_node(9); }, "inconsistent statistics"},
      {[](auto& r) { r.min_lsn = 0; }, "inconsistent statistics"},
      {[](auto& r) { r.max_lsn = 0; }, "inconsistent statistics"},
      {[](auto& r) { r.semantic_xxh3 = 0; }, "inconsistent statistics"},
      {[](auto& r) { r.suppress_count = UINT64_MAX; }, "inconsistent statistics"},
      {[](auto& r) { r.page_count += 1; }, "inconsistent page count"},
      {[](auto& r) { r.page_count -= 1; }, "inconsistent page count"},
      {[](auto& r) { r.byte_len += 1; }, "inconsistent byte length"},
      {[](auto& r) { r.offset = UINT64_MAX - 100; }, "object range overflows u64"},
      {[](auto& r) {
         // The page count is raised along with the records so that it agrees, and the directory
         // bound is what fails. byte_len still belongs to 513 records, so this also shows that the
         // bound is checked before the length.
         r.record_count = r.live_count = kSvMaxRecords + 1;
         r.page_count = 838861;
       },
       "exceeds the bounded sparse directory"},
      {[](auto& r) { r.record_count = r.live_count = UINT64_MAX; }, "page count overflows"},
  };
  for (const Case& c : cases) {
    // 513 records span two pages, so page_count can be lowered by one and still be non-zero.
    auto r = good_ref(513);
    c.edit(r);
    // The cases keep only the ending of a message. Three endings belong to sentences of their own;
    // the others share the "reference has" prefix.
    std::string want = c.message == "page count overflows"
                           ? "search version page count overflows"
                           : (c.message == "exceeds the bounded sparse directory"
                                  ? "search version table exceeds the bounded sparse directory"
                                  : (c.message == "object range overflows u64"
                                         ? "search version table object range overflows u64"
                                         : "search version table reference has " + c.message));
    EXPECT_EQ(fault_of(r.validate()), inv(want)) << c.message;
  }
  // The 100-byte wire form round-trips without length prefixes.
  std::string wire;
  WireWriter w(wire);
  good_ref(3).encode(w);
  // Eight 8-byte numbers, a 4-byte page count and two 16-byte ids: 64 + 4 + 32 = 100.
  EXPECT_EQ(wire.size(), 100u);
  WireReader rd{ByteView(wire)};
  EXPECT_EQ(*SearchVersionTableRef::decode(rd), good_ref(3));
  EXPECT_TRUE(rd.finish().has_value());
}

// Re-seals the table's header (CRC over the edited bytes).
void reseal_header(std::string& object) {
  uint8_t* h = reinterpret_cast<uint8_t*>(object.data()) + 8;
  // The checksum at byte 144 is computed with its own four bytes set to zero, so they must be
  // cleared before hashing.
  std::memset(h + 144, 0, 4);
  store_le<uint32_t>(h + 144, crc32(ByteView(h, 160)));
}

TEST(SearchVersionTable, header_corruption) {
  BuiltTable t = build_version_table(600);
  auto decode = [](const std::string& o) {
    return SearchVersionTableHeader::decode(ByteView(std::string_view(o).substr(8, 160)));
  };
  // Starts at 8 because damage to the leading magic gives a different fault, tested below. The
  // range includes the stored CRC itself, and since format fields such as byte 8 also answer with
  // a mismatch, the checksum is checked before them.
  for (size_t at = 8; at < 160; ++at) {
    std::string o = t.object;
    o[8 + at] ^= 0x01;
    ASSERT_EQ(fault_of(decode(o)), inv("search version table header checksum mismatch")) << at;
  }
  std::string o = t.object;
  o[8] = 'X';
  EXPECT_EQ(fault_of(decode(o)), inv("search version table header magic/length mismatch"));
  EXPECT_EQ(fault_of(SearchVersionTableHeader::decode(
                ByteView(std::string_view(t.object).substr(8, 159)))),
            inv("search version table header magic/length mismatch"));
  struct Case {
    size_t at;
    uint64_t value;
    int width;
    std::string message;
  };
  // Offsets count from the start of the header, and each edit is re-sealed so that the checksum
  // passes and the field check is reached. 600 records need two pages, so a page count of 3 at
  // byte 48 fails, as does a directory length of 81 instead of 160 at byte 72.
  for (const Case& c : std::vector<Case>{
           {8, 2, 2, "search version table header format is unsupported"},
           {20, 1, 1, "search version table header format is unsupported"},
           {150, 1, 1, "search version table header format is unsupported"},
           {56, 161, 8, "search version table header format is unsupported"},
           {136, 0, 8, "search version table header bounds are inconsistent"},
           {48, 3, 4, "search version table reference has inconsistent page count"},
           {72, 81, 8, "search version table reference has inconsistent byte length"},
       }) {
    std::string e = t.object;
    uint8_t* p = reinterpret_cast<uint8_t*>(e.data()) + 8 + c.at;
    // Writes just the width of the field, since a wider store would also change its neighbour and
    // could bring up another fault.
    if (c.width == 1) *p = static_cast<uint8_t>(c.value);
    if (c.width == 2) store_le<uint16_t>(p, static_cast<uint16_t>(c.value));
    if (c.width == 4) store_le<uint32_t>(p, static_cast<uint32_t>(c.value));
    if (c.width == 8) store_le<uint64_t>(p, c.value);
    reseal_header(e);
    EXPECT_EQ(fault_of(decode(e)), inv(c.message)) << c.at;
  }
  // The directory moved 80 bytes forward and grown by as much: the implied
  // reference still holds, the offset does not.
  std::string e = t.object;
  uint8_t* h = reinterpret_cast<uint8_t*>(e.data()) + 8;
  // The start drops by 80 while the length grows from 160 to 240, so the end and the total byte
  // length stay the same. Only a check of the directory's start can catch this.
  store_le<uint64_t>(h + 64, load_le<uint64_t>(h + 64) - 80);
  store_le<uint64_t>(h + 72, load_le<uint64_t>(h + 72) + 80);
  reseal_header(e);
  EXPECT_EQ(fault_of(decode(e)), inv("search version table header bounds are inconsistent"));
}

// Directory entries of a 3-page table, edited and re-checked.
TEST(SearchVersionTable, directory_and_page_corruption) {
  // 1100 records fill two pages and leave 76 for the third.
  BuiltTable t = build_version_table(1100);
  auto header =
      *SearchVersionTableHeader::decode(ByteView(std::string_view(t.object).substr(8, 160)));
  const size_t dir_at = 8 + 160 + 48 * 1100;
  const std::string dir = t.object.substr(dir_at);
  ASSERT_EQ(dir.size(), 240u);
  // The header passed in is the untouched one, and this function does not test the directory
  // checksum, so the edits need no re-sealing. That checksum fault comes up when a table is
  // opened, as the reader test shows.
  auto decode_dir = [&](const std::string& d) {
    return decode_version_directory(ByteView(d), header);
  };
  auto entries = *decode_dir(dir);
  struct Case {
    std::function<void(uint8_t*)> edit;  // over the directory bytes
    std::string message;
  };
  const std::string partition = "search version directory is not a valid ordered partition";
  const std::string disagrees = "search version directory disagrees with header statistics";
  // Entries are 80 bytes apart, so d + 80 is the second one. Within an entry the first id is at
  // byte 0, the last id at 16, the first record at 32 and the record count at 40. A second entry
  // starting at 513 would leave record 512 uncovered, which breaks the partition.
  for (const Case& c : std::vector<Case>{
           {[](uint8_t* d) { d[80 + 75] = 1; }, "search version directory entry is malformed"},
           // reserved bytes are looked at before the counts
           {[](uint8_t* d) {
              d[80 + 75] = 1;
              store_le<uint32_t>(d + 80 + 40, 0);
            },
            "search version directory entry is malformed"},
           {[](uint8_t* d) { store_le<uint64_t>(d + 80 + 32, 513); }, partition},
           {[](uint8_t* d) { store_le<uint32_t>(d + 40, 513); }, partition},
           {[](uint8_t* d) { store_le<uint64_t>(d + 56, 0); }, partition},
           {[](uint8_t* d) { store_le<uint32_t>(d + 44, 0); }, partition},
           // previous last equal to next first: the ranges touch
           {[](uint8_t* d) { std::memcpy(d + 80, d + 16, 16); }, partition},
           {[](uint8_t* d) { store_le<uint64_t>(d + 64, 5000); }, disagrees},
           {[](uint8_t* d) { d[160 + 31] ^= 0x10; }, disagrees},
       }) {
    std::string d = dir;
    c.edit(reinterpret_cast<uint8_t*>(d.data()));
    EXPECT_EQ(fault_of(decode_dir(d)), inv(c.message));
  }
  // Two whole entries for a table of three pages, and then one stray byte at the end: the length
  // must be exactly 240.
  EXPECT_EQ(fault_of(decode_dir(dir.substr(0, 160))),
            inv("search version directory entry count is inconsistent"));
  EXPECT_EQ(fault_of(decode_dir(dir + "x")),
            inv("search version directory entry count is inconsistent"));

  // Pages: each edit is re-sealed with a fresh CRC in a copy of the entry.
  const std::string page0 = t.object.substr(8 + 160, 48 * 512);
  struct PageCase {
    std::function<void(uint8_t*)> edit;
    std::string message;
  };
  // In a record the LSN is at byte 16, the ordinal at 32 and the operation tag at 40. Record 0 is
  // live and record 2, at p + 96, is a suppress record, which is why the two ordinal edits go to
  // different records.
  for (const PageCase& c : std::vector<PageCase>{
           {[](uint8_t* p) { p[45] = 1; }, "search version record reserved bytes are non-zero"},
           {[](uint8_t* p) { p[40] = 0; }, "search version record has unknown operation tag 0"},
           {[](uint8_t* p) { p[40] = 3; }, "search version record has unknown operation tag 3"},
           {[](uint8_t* p) { store_le<uint64_t>(p + 32, UINT64_MAX); },
            "search version live record uses suppress sentinel"},
           {[](uint8_t* p) { store_le<uint64_t>(p + 96 + 32, 0); },
            "search version suppress record has a payload ordinal"},
           {[](uint8_t* p) { store_le<uint64_t>(p + 16, 0); },
            "search version record uses reserved LSN zero"},
           {[](uint8_t* p) { std::memcpy(p + 48, p, 16); },
            "search version page records are not strictly sorted"},
           {[](uint8_t* p) { store_le<uint64_t>(p + 48 + 16, 5000); },
            "search version page disagrees with its sparse directory entry"},
       }) {
    std::string p = page0;
    c.edit(reinterpret_cast<uint8_t*>(p.data()));
    // The copied entry takes the new CRC so that the edit gets past the checksum. Its other fields
    // stay as they were, and so an LSN of 5000 in the page disagrees with it.
    SearchVersionPageEntry e = entries[0];
    e.page_crc32 = crc32(ByteView(p));
    EXPECT_EQ(fault_of(decode_version_page(ByteView(p), e)), inv(c.message));
  }
  std::string flipped = page0;
  // Here the entry keeps its old CRC, so a single flipped bit, and below it a page of 511 records
  // instead of 512, stop at the length/checksum test.
  flipped[100] ^= 1;
  EXPECT_EQ(fault_of(decode_version_page(ByteView(flipped), entries[0])),
            inv("search version page length/checksum mismatch"));
  EXPECT_EQ(fault_of(decode_version_page(ByteView(page0.substr(0, 48 * 511)), entries[0])),
            inv("search version page length/checksum mismatch"));

  // Locating: below, inside, in a gap, between pages, above.
  EXPECT_EQ(locate_version_page(entries, NodeId::from_halves(0, 1)),
            std::make_pair(false, size_t{0}));
  // Page 1 covers records 512 to 1023. The flag says that an id lies between a page's first and
  // last id, not that it exists: the gap id after record 600 also gives true, and only reading the
  // page can rule it out.
  EXPECT_EQ(locate_version_page(entries, sv_node(600)), std::make_pair(true, size_t{1}));
  EXPECT_EQ(locate_version_page(entries, NodeId::from_halves(0, 2 * 600 + 3)),
            std::make_pair(true, size_t{1}));
  // This id is above the last of page 0 and below the first of page 1, so no page can hold it and
  // the index names the page that follows. Above the last page the index equals the page count, 3.
  EXPECT_EQ(locate_version_page(entries, NodeId::from_halves(0, 2 * 511 + 3)),
            std::make_pair(false, size_t{1}));
  EXPECT_EQ(locate_version_page(entries, sv_node(5000)), std::make_pair(false, size_t{3}));

  // Page ranges: checked arithmetic and containment.
  EXPECT_EQ(*version_page_range(8, t.ref.byte_len, entries[1]),
            (ByteRange{8 + 160 + 48 * 512, 8 + 160 + 48 * 1024}));
  // The start plus 100 passes 2^64. In the next case the sum is fine, but page 1 begins 160 +
  // 24576 = 24736 bytes into the table, far beyond its 200 bytes.
  EXPECT_EQ(fault_of(version_page_range(UINT64_MAX - 10, 100, entries[1])),
            inv("search version table end overflows"));
  EXPECT_EQ(fault_of(version_page_range(8, 200, entries[1])),
            inv("search version page range leaves the containing table"));
  SearchVersionPageEntry far = entries[1];
  // 48 bytes times this record number is about six times 2^64, so the multiplication itself has to
  // be checked before the result is compared with the table's end.
  far.first_record = UINT64_MAX / 8;
  EXPECT_EQ(fault_of(version_page_range(8, 200, far)), inv("search version page offset overflows"));
}

// Each row spoils a source or its reference and states the fault expected from opening, loading
// and scrubbing, which shows how early each kind of damage is noticed.
TEST(SearchVersionTable, reader_corruption_table) {
  BuiltTable t = build_version_table(40000);  // 79 pages
  // Where the directory begins; its 79 entries take 6320 bytes, the size the short-directory row
  // expects.
  const size_t dir_at = 8 + 160 + 48 * 40000;
  struct Case {
    std::string name;
    std::function<void(FaultRangeSource&, SearchVersionTableRef&)> setup;
    std::string open_fault, load_fault, scrub_fault;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"short header",
       [](FaultRangeSource& s, auto&) {
         s.on_range = [](uint64_t start, SharedBytes& b) {
           if (start == 8) b = b.slice(0, 159);
         };
       },
       inv("search version header range returned 159 bytes, expected 160"), "", ""},
      {"short directory",
       [&](FaultRangeSource& s, auto&) {
         s.on_range = [&](uint64_t start, SharedBytes& b) {
           if (start == dir_at) b = b.slice(0, b.size() - 1);
         };
       },
       inv("search version directory range returned 6319 bytes, expected 6320"), "", ""},
      {"flipped directory byte", [&](FaultRangeSource& s, auto&) { s.object()[dir_at + 100] ^= 4; },
       inv("search version directory checksum mismatch"), "", ""},
      {"header of another table",
       [](FaultRangeSource&, SearchVersionTableRef& r) { r.semantic_xxh3 ^= 1; },
       inv("search version header disagrees with its outer footer reference"), "", ""},
      {"footer page count", [](FaultRangeSource&, SearchVersionTableRef& r) { r.page_count += 1; },
       inv("search version table reference has inconsistent page count"), "", ""},
      {"flipped page byte",
       [](FaultRangeSource& s, auto&) { s.object()[8 + 160 + 48 * 600 + 20] ^= 1; }, "",
       inv("search version page length/checksum mismatch"),
       inv("search version page length/checksum mismatch")},
      {"one buffer fewer",
       [](FaultRangeSource& s, auto&) {
         // Drops the last buffer of a batch. Load and scrub word this fault differently, so the
         // text tells which path noticed it.
         s.on_batch = [](std::vector<SharedBytes>& b) { b.pop_back(); };
       },
       "", inv("search version range source returned the wrong page count"),
       inv("search version range source returned the wrong scrub page count")},
      {"short page",
       [](FaultRangeSource& s, auto&) {
         s.on_batch = [](std::vector<SharedBytes>& b) { b[0] = b[0].slice(0, 48); };
       },
       "", inv("search version page range returned 48 bytes, expected 24576"),
       inv("search version page range returned 48 bytes, expected 24576")},
      {"semantic checksum of other records",
       [](FaultRangeSource& s, SearchVersionTableRef& r) {
         // Reference and header get the same wrong hash and the header is re-sealed, so opening
         // finds them in agreement. Loading does not notice either; the fault appears only when
         // scrubbing compares the hash with the records.
         r.semantic_xxh3 ^= 0x100;
         uint8_t* h = reinterpret_cast<uint8_t*>(s.object().data()) + 8;
         store_le<uint64_t>(h + 128, r.semantic_xxh3);
         reseal_header(s.object());
       },
       "", "", inv("search version semantic content checksum mismatch")},
      {"source error",
       [](FaultRangeSource& s, auto&) { s.fail = StorageError::corrupted("<test>", "gone"); },
       "corrupted artefact at <test>: gone", "", ""},
  };
  std::vector<NodeId> ids;
  // The step of 97 is smaller than a page, so each of the 79 pages holds a requested id. Loading
  // therefore meets the flipped byte of record 600, on page 1, just as scrubbing does.
  for (uint64_t i = 0; i < 40000; i += 97) ids.push_back(sv_node(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source and a copy of the reference for each row, so that hooks and edits do not carry
    // over to the next.
    auto src = std::make_shared<FaultRangeSource>(t.object);
    SearchVersionTableRef ref = t.ref;
    c.setup(*src, ref);
    auto table = open_version_table(src, ref);
    // Without an open table there is nothing to load or scrub, so the other two columns of such a
    // row are not looked at.
    if (!c.open_fault.empty()) {
      EXPECT_EQ(fault_of(table), c.open_fault);
      // A reference that fails its own validation is refused before the source is read at all.
      if (c.name == "footer page count") EXPECT_EQ(src->single_reads(), 0u);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << fault_of(table);
    auto slots = load_version_table(*table, ids);
    if (c.load_fault.empty()) {
      EXPECT_TRUE(slots.has_value()) << fault_of(slots);
    } else {
      EXPECT_EQ(fault_of(slots), c.load_fault);
    }
    auto scrub = scrub_version_table(*table);
    if (c.scrub_fault.empty()) {
      EXPECT_TRUE(scrub.has_value()) << fault_of(scrub);
    } else {
      EXPECT_EQ(fault_of(scrub), c.scrub_fault);
    }
  }
}

TEST(SearchVersionTable, lookups_read_only_the_pages_they_need) {
  // 65 full pages, one more than a lookup batch takes.
  BuiltTable t = build_version_table(65 * 512);
  auto src = std::make_shared<FaultRangeSource>(t.object);
  auto table = *open_version_table(src, t.ref);
  std::vector<NodeId> none;
  EXPECT_TRUE(load_version_table(table, none)->empty());
  // Below the first id, between pages 0 and 1, and above the last id. The directory alone rules
  // these out, so they get empty slots and cost no page read.
  std::vector<NodeId> outside = {NodeId::from_halves(0, 1), NodeId::from_halves(0, 2 * 511 + 3),
                                 NodeId::from_halves(1, 0)};
  auto empty = load_version_table(table, outside);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 3u);
  for (const auto& s : *empty) EXPECT_FALSE(s.has_value());
  EXPECT_EQ(src->multi_reads(), 0u);
  std::vector<NodeId> spread;
  // Record 7 of each page, so all 65 pages are needed and the reads split into batches of 64 and
  // 1.
  for (uint64_t p = 0; p < 65; ++p) spread.push_back(sv_node(p * 512 + 7));
  ASSERT_TRUE(load_version_table(table, spread).has_value());
  EXPECT_EQ(src->batch_sizes(), (std::vector<size_t>{64, 1}));
}

TEST(SearchVersionTable, query_loads_deliver_in_item_order_and_fail_at_the_first) {
  std::vector<BuiltTable> built;
  std::vector<std::shared_ptr<FaultRangeSource>> sources;
  std::vector<SearchVersionTable> tables;
  // Twenty tables of 600 to 619 records, two pages each, every one with a source of its own so
  // that single items can be made to fail later.
  for (uint64_t k = 0; k < 20; ++k) {
    built.push_back(build_version_table(600 + k));
    sources.push_back(std::make_shared<FaultRangeSource>(built.back().object));
    tables.push_back(*open_version_table(sources.back(), built.back().ref));
  }
  std::vector<std::vector<NodeId>> ids(20);
  std::vector<SearchVersionQueryItem> items;
  // The items point at elements of tables, so this loop must wait until that vector has stopped
  // growing; a push_back could move them.
  for (uint64_t k = 0; k < 20; ++k) {
    // The first two ids are on different pages, the second being the last record of table k.
    // sv_node(10000) is above all records and must leave its slot empty.
    ids[k] = {sv_node(k), sv_node(599 + k), sv_node(10000)};
    items.push_back({&tables[k], ids[k]});
  }
  auto all = load_version_records_for_query(items);
  ASSERT_TRUE(all.has_value()) << fault_of(all);
  ASSERT_EQ(all->size(), 20u);
  for (uint64_t k = 0; k < 20; ++k) {
    EXPECT_EQ((*all)[k][0], built[k].records[k]);
    EXPECT_EQ((*all)[k][1], built[k].records[599 + k]);
    EXPECT_FALSE((*all)[k][2].has_value());
  }
  // The third and the fifth fail; the fifth fails at once, the third only
  // after a delay: the third's error is the answer.
  sources[2]->on_batch = [](std::vector<SharedBytes>& b) {
    // The delay gives the fifth item time to fail first, so code that returned the earliest error
    // would answer "gone". Clearing the buffers then causes the page count fault expected below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.clear();
  };
  sources[4]->fail = StorageError::corrupted("<fifth>", "gone");
  std::span<const SearchVersionQueryItem> five(items.data(), 5);
  EXPECT_EQ(fault_of(load_version_records_for_query(five)),
            inv("search version range source returned the wrong page count"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
