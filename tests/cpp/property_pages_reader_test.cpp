// NodePropertyReader: the open (gate, filter, binding), the corruption
// matrix of header, footer, sections, catalog, page entries and pages, and
// the per-snapshot reader cache.
#include <gtest/gtest.h>
#include <zstd.h>

#include "core/text_format.h"
#include "property_pages_test_util.h"
#include "storage/sst/nodes/property_pages/manifest_binding.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/reader.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Builds small property page objects in memory, damages chosen bytes, and checks what the reader
// answers. One group of tests opens raw bytes directly and compares the exact corruption message;
// another walks handmade pages through a fixture class; the last goes through the full open with a
// manifest request, a HEAD function and an optional cache. Damage behind a checksum must be
// resealed first, or the checksum check answers in place of the intended one. In the full open, a
// null reader inside a successful result means the object is unusable, while an error result is
// kept for failures that do not judge the object.
const std::string kRel = "sst/level0/x-nodes.npp";
// The prefix matches the default namespace of open_request, so a request built from kRel resolves
// to this path and the in-memory HEAD finds it.
const std::string kPath = "tenants/ns/" + kRel;

// Gives three properties of different density over 40 nodes: "age" on all 40, "name" on the 20
// even ones and "nil" on the 8 multiples of 5. Several expected numbers below, such as the 3
// properties and the 40 rows of "age", come from these.
std::vector<PropRow> sample_rows() {
  std::vector<PropRow> rows;
  for (uint64_t i = 0; i < 40; ++i) {
    PropRow r{nid(i), i, {}};
    r.props["age"] = Value::i64(static_cast<int64_t>(i));
    if (i % 2 == 0) r.props["name"] = Value::str("node " + std::to_string(i));
    // A stored null is still a cell, so "nil" gets its own catalog entry, unlike a property that
    // is absent from a node.
    if (i % 5 == 0) r.props["nil"] = Value::null();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keeps the build result, the raw bytes and the decoded header together, so a test can locate
// sections from the header and then damage a copy of the bytes.
struct Fixture {
  NodePropertyPagesBuild build;
  std::vector<uint8_t> bytes;
  NodePropertyHeader header;
};

// Limits are taken by value because the page target is overridden here. An "age" cell is 32 bytes
// plus a 9-byte value, so 40 of them need about 1640 bytes and cannot fit one 512-byte page.
Fixture sample(NodePropertyLimits l = {}) {
  l.page_target_bytes = 512;  // several pages per property
  Fixture f;
  f.build = build_pages(sample_rows(), l);
  f.bytes = object_bytes(f.build);
  // The header is the first 192 bytes; the dereference assumes a freshly built object decodes.
  f.header = *NodePropertyHeader::decode(ByteView(f.bytes.data(), 192));
  return f;
}

// Opens bytes without the manifest gate, the HEAD call or the cache, so the corruption reaches the
// test as an error and not as a null reader.
StorageResult<std::shared_ptr<const NodePropertyReader>> open_raw(
    std::vector<uint8_t> bytes, const NodePropertyLimits& l = {}) {
  // This object dies when the function returns, but the handle shares ownership of the byte
  // source, so a returned reader does not depend on this local.
  MemoryObject obj(kPath, std::move(bytes));
  return NodePropertyReader::open_object(kPath, obj.handle(), test_sst_id(), l);
}

// Reduces an open to one comparable string. A mutation that goes undetected yields "opened", which
// matches none of the expected messages, and an error of another kind fails the test as well.
std::string open_error(std::vector<uint8_t> bytes, const NodePropertyLimits& l = {}) {
  auto r = open_raw(std::move(bytes), l);
  if (r) return "opened";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted) << r.error().to_string();
  return r.error().detail();
}

TEST(NodePropertyReader, opens_a_written_object_and_finds_properties_by_exact_name) {
  Fixture f = sample();
  auto r = open_raw(f.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& reader = **r;
  EXPECT_EQ(reader.catalog().size(), 3u);
  EXPECT_NE(reader.find("age"), nullptr);
  // A prefix and an extension of a real name must both miss, which rules out partial matching.
  EXPECT_EQ(reader.find("ag"), nullptr);
  EXPECT_EQ(reader.find("ages"), nullptr);
  // The weight is a fixed 256 plus, for each property, 112 and the name length: 256 + 115 + 116 +
  // 115 = 602. The cache charges this amount against its budget.
  EXPECT_EQ(reader.weight(), 256u + (112 + 3) + (112 + 4) + (112 + 3));
  EXPECT_EQ(reader.header().cell_count, f.build.object->cell_count);
}

// Header, sections and footer: one mutation each, resealed where the check
// sits behind a checksum.
TEST(NodePropertyReader, corrupted_headers_footers_and_sections_are_reported) {
  Fixture f = sample();
  const auto h = f.header;
  const uint64_t footer = h.footer_start;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
    // Only the ceiling and overflow cases set this; the rest open with default limits.
    NodePropertyLimits limits = {};
  };
  // The sample has three properties, so a ceiling of one refuses an undamaged object.
  NodePropertyLimits one_property;
  one_property.max_properties = 1;
  NodePropertyLimits short_catalog;
  short_catalog.max_catalog_bytes = 10;
  // The order of checks matters to these cases. Magic and version damage is left unsealed and
  // still gets its own message, so those checks come before the header CRC; flags, reserved bytes
  // and the UUID are resealed because theirs come after it. The smallest object is a 192-byte
  // header plus an 80-byte footer, hence 271 against 272.
  const std::vector<Case> cases = {
      {"too small", [](auto& b) { b.resize(271); }, fill(npp_msg::kObjectTooSmall, {"271", "272"})},
      {"magic", [](auto& b) { b[0] = 'X'; }, std::string(npp_msg::kHeaderMagic)},
      {"version", [](auto& b) { b[8] = 2; }, fill(npp_msg::kHeaderVersion, {"2", "192"})},
      {"header crc", [](auto& b) { b[33] ^= 1; }, std::string(npp_msg::kHeaderCrc)},
      {"flags",
       [](auto& b) {
         // Byte 12 belongs to the flags, and the value 2 is refused with the same message as a
         // nonzero reserved byte.
         b[12] = 2;
         reseal(b);
       },
       std::string(npp_msg::kHeaderReserved)},
      {"reserved",
       [](auto& b) {
         b[170] = 1;
         reseal(b);
       },
       std::string(npp_msg::kHeaderReserved)},
      {"uuid",
       [](auto& b) {
         // Flips byte 1 of the UUID, which starts at offset 16. The expected message is built by
         // flipping the same byte of the test id.
         b[17] ^= 0xFF;
         reseal(b);
       },
       fill(npp_msg::kUuidMismatch, {[] {
                                       auto u = test_sst_id().bytes();
                                       u[1] ^= 0xFF;
                                       return Uuid(u).to_string();
                                     }(),
                                     test_sst_id().to_string()})},
      {"property ceiling", [](auto&) {}, fill(npp_msg::kPropertyCountCeiling, {"3", "1"}),
       one_property},
      {"catalog ceiling", [](auto&) {},
       fill(npp_msg::kCatalogLengthCeiling, {dec(h.catalog_len), "10"}), short_catalog},
      {"index length",
       [](auto& b) {
         // Adds the size of one page entry to the index length, so the sections no longer meet end
         // to end even though the checksums have been rewritten.
         set_le(b, 80, 8, get_le(b, 80, 8) + 100);
         reseal(b);
       },
       std::string(npp_msg::kSectionsNotExact)},
      {"catalog end overflows",
       [](auto& b) {
         // 192 plus this length wraps past 64 bits. Resealing skips the catalog here because its
         // bounds check rejects the length before touching any bytes.
         set_le(b, 64, 8, ~uint64_t{0} - 10);
         reseal(b);
       },
       std::string(npp_msg::kCatalogEndOverflows),
       [] {
         NodePropertyLimits l;
         // The ceiling is lifted out of the way, since the catalog length limit would otherwise
         // refuse the object before the overflow check.
         l.max_catalog_bytes = ~uint64_t{0};
         return l;
       }()},
      {"object longer", [](auto& b) { b.push_back(0); }, std::string(npp_msg::kSectionsNotExact)},
      {"empty accounting",
       [](auto& b) {
         // Zeroes the counts at 40 and 48 but leaves the page count at 52, so the header is
         // neither consistently empty nor consistently filled.
         set_le(b, 40, 8, 0);
         set_le(b, 48, 4, 0);
         reseal(b);
       },
       std::string(npp_msg::kEmptyAccounting)},
      {"empty required",
       [](auto& b) {
         // With only the count at 40 zeroed, a different check answers than in the case above.
         set_le(b, 40, 8, 0);
         reseal(b);
       },
       std::string(npp_msg::kEmptyRequiredSection)},
      {"footer magic", [footer](auto& b) { b[footer] = 'x'; }, std::string(npp_msg::kFooterMagic)},
      {"footer reserved", [footer](auto& b) { b[footer + 73] = 1; },
       std::string(npp_msg::kFooterReserved)},
      {"footer crc", [footer](auto& b) { b[footer + 50] ^= 1; }, std::string(npp_msg::kFooterCrc)},
      {"footer binding",
       [footer](auto& b) {
         // The footer CRC at offset 76 is recomputed by hand. A full reseal would copy the
         // header's field at 32 back over the 999 and undo the damage.
         set_le(b, footer + 64, 8, 999);
         set_le(b, footer + 76, 4, crc32(ByteView(b.data() + footer, 76)));
       },
       std::string(npp_msg::kFooterBinding)},
      {"catalog checksum", [](auto& b) { b[192 + 40] ^= 1; },
       std::string(npp_msg::kCatalogChecksum)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on its own copy, so damage never carries over to the next one.
    auto bytes = f.bytes;
    c.damage(bytes);
    EXPECT_EQ(open_error(bytes, c.limits), c.message);
  }
}

// An entry has 92 fixed bytes followed by its name. Offsets used here are 0 for the name length, 4
// for the ordinal, 8 for the index offset, 16 for the page count, 32 for the rows and 40 for the
// lowest node id.
TEST(NodePropertyReader, catalog_entries_are_checked_one_by_one) {
  Fixture f = sample();
  // Entry 1 ("name") starts at 192 + 95.
  const size_t e1 = 192 + 92 + 3;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  };
  // Several different faults share the order message: entry 0 renamed to "zge" now sorts after
  // "name", and a wrong ordinal, a repeated index offset, zero rows or a minimum id above the
  // maximum are reported the same way. Adding one row to "name" leaves each entry plausible alone
  // but breaks the sum against the header.
  const std::vector<Case> cases = {
      {"reserved", [](auto& b) { b[192 + 2] = 1; }, std::string(npp_msg::kCatalogReserved)},
      {"name not utf-8", [](auto& b) { b[192 + 92] = 0xFF; },
       fill(npp_msg::kCatalogNameNotUtf8, {"invalid utf-8 sequence of 1 bytes from index 0"})},
      {"order", [](auto& b) { b[192 + 92] = 'z'; }, std::string(npp_msg::kCatalogOrder)},
      {"ordinal", [e1](auto& b) { set_le(b, e1 + 4, 4, 5); }, std::string(npp_msg::kCatalogOrder)},
      {"index offset", [e1](auto& b) { set_le(b, e1 + 8, 8, 0); },
       std::string(npp_msg::kCatalogOrder)},
      {"zero rows", [e1](auto& b) { set_le(b, e1 + 32, 8, 0); },
       std::string(npp_msg::kCatalogOrder)},
      {"min above max", [e1](auto& b) { b[e1 + 40] = 0xFF; }, std::string(npp_msg::kCatalogOrder)},
      {"span beyond index", [e1](auto& b) { set_le(b, e1 + 16, 4, 1000); },
       std::string(npp_msg::kCatalogIndexSpan)},
      {"rows disagree with header",
       [e1](auto& b) { set_le(b, e1 + 32, 8, get_le(b, e1 + 32, 8) + 1); },
       std::string(npp_msg::kCatalogTotals)},
      {"name length zero", [](auto& b) { set_le(b, 192, 2, 0); },
       fill(npp_msg::kCatalogNameLength, {"0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = f.bytes;
    c.damage(bytes);
    // Without this the catalog checksum would answer for each of these cases.
    reseal(bytes);
    EXPECT_EQ(open_error(bytes), c.message);
  }
  NodePropertyLimits short_names;
  // "age" just fits three bytes and passes, so the refusal comes from the four-byte "name".
  short_names.max_name_bytes = 3;
  EXPECT_EQ(open_error(f.bytes, short_names), fill(npp_msg::kCatalogNameLength, {"4"}));
}

// The page entries of "age" (the first property): damaged one field at a time.
TEST(NodePropertyReader, page_entries_are_checked_when_a_property_is_loaded) {
  Fixture f = sample();
  const size_t e0 = f.header.index_start;  // first entry of "age"
  // Page entries have a fixed size of 100 bytes, so this is the second page of the same property.
  const size_t e1 = e0 + 100;
  // If "age" had a single page, e1 would point at an entry of "name" and the cases using it would
  // damage the wrong property.
  ASSERT_GE(get_le(f.bytes, 192 + 16, 4), 2u) << "age needs two pages";
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  };
  // Entry offsets used here: 4 page ordinal, 8 first id, 24 last id, 56 payload offset, 64 stored
  // length, 72 decoded length, 80 row count, 84 codec, 86 reserved. The overlap case copies page
  // 0's last id over page 1's first id; the contiguity case moves page 1's payload back by one
  // byte.
  const std::vector<Case> cases = {
      {"codec 2", [e0](auto& b) { b[e0 + 84] = 2; }, std::string(npp_msg::kPageIndexFlags)},
      {"reserved", [e0](auto& b) { b[e0 + 86] = 1; }, std::string(npp_msg::kPageIndexFlags)},
      {"raw length mismatch",
       [e0](auto& b) {
         // Codec 0 means the page is stored raw, so its stored and decoded lengths must be equal;
         // one byte of difference makes the entry invalid.
         b[e0 + 84] = 0;
         set_le(b, e0 + 72, 8, get_le(b, e0 + 64, 8) + 1);
       },
       fill(npp_msg::kPageEntryInvalid, {"0"})},
      {"page ordinal", [e1](auto& b) { set_le(b, e1 + 4, 4, 7); },
       fill(npp_msg::kPageEntryInvalid, {"1"})},
      {"payload beyond", [e0](auto& b) { set_le(b, e0 + 56, 8, 1u << 30); },
       fill(npp_msg::kPageEntryInvalid, {"0"})},
      {"payload end overflows", [e0](auto& b) { set_le(b, e0 + 56, 8, ~uint64_t{0}); },
       std::string(npp_msg::kPagePayloadEnd)},
      {"overlap", [e0, e1](auto& b) { std::memcpy(b.data() + e1 + 8, b.data() + e0 + 24, 16); },
       std::string(npp_msg::kPagesOverlap)},
      {"not contiguous", [e1](auto& b) { set_le(b, e1 + 56, 8, get_le(b, e1 + 56, 8) - 1); },
       std::string(npp_msg::kPagesOverlap)},
      {"rows", [e0](auto& b) { set_le(b, e0 + 80, 4, get_le(b, e0 + 80, 4) - 1); },
       fill(npp_msg::kIndexRows, {"age", "39", "40"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = f.bytes;
    c.damage(bytes);
    reseal(bytes);
    auto reader = open_raw(bytes);
    // The open must succeed despite the damage, because page entries are only examined when their
    // property is loaded.
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto entries = (*reader)->load_page_entries(*(*reader)->find("age"));
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().detail(), c.message);
  }
  // Unresealed: the catalog's entry checksum catches any change.
  auto bytes = f.bytes;
  // Byte 3 lies in the entry's leading property ordinal field.
  bytes[e0 + 3] ^= 1;
  auto reader = open_raw(bytes);
  EXPECT_EQ((*reader)->load_page_entries(*(*reader)->find("age")).error().detail(),
            fill(npp_msg::kPageIndexChecksum, {"age"}));

  NodePropertyLimits tight;
  // Room for exactly one 100-byte entry, while "age" needs at least two.
  tight.max_index_query_bytes = 100;
  auto limited = open_raw(f.bytes, tight);
  const auto* age = (*limited)->find("age");
  auto refused = (*limited)->load_page_entries(*age);
  // Exceeding the query limit is a precondition failure, not corruption, because the object itself
  // is intact.
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(refused.error().message(),
            fill(npp_msg::kIndexQueryBytes, {"age", dec(uint64_t{age->page_count} * 100), "100"}));
}

// Groups are cut by page count and by total stored bytes, whichever limit is hit first. Only
// stored_len is set on these entries, and they need not exist in the object.
TEST(NodePropertyReader, fetch_groups_hold_at_most_16_pages_within_the_page_ceiling) {
  Fixture f = sample();
  auto reader = *open_raw(f.bytes);
  std::vector<NodePropertyPageEntry> pages(20);
  for (auto& p : pages) p.stored_len = 1024;
  EXPECT_EQ(reader->fetch_groups(pages), (std::vector<size_t>{16, 4}));
  std::vector<NodePropertyPageEntry> big(2);
  // Each page is one byte over half the ceiling, so either fits alone but the two together exceed
  // it.
  big[0].stored_len = big[1].stored_len = reader->limits().max_page_bytes / 2 + 1;
  EXPECT_EQ(reader->fetch_groups(big), (std::vector<size_t>{1, 1}));
}

// Pages built by hand, walked directly.
class PageWalk : public ::testing::Test {
 protected:
  // The walked pages do not come from this object. The reader supplies the object UUID that the
  // page hash is bound to.
  void SetUp() override {
    Fixture f = sample();
    reader_ = *open_raw(f.bytes);
  }

  // One cell in plain form. declared_len lets a test claim a length that differs from the bytes
  // that follow.
  struct Cell {
    NodeId id;
    uint64_t ordinal;
    uint8_t state;
    std::vector<uint8_t> value;
    uint32_t declared_len = UINT32_MAX;  // value.size() unless set
  };

  // Writes a 16-byte page header (magic, then the row count at 8) and the cells one after another,
  // each with 32 fixed bytes and then its value. The row count is a separate argument so that it
  // can contradict the cells. A 9-byte value followed by an empty cell gives 16 + 41 + 32 = 89
  // bytes.
  static std::vector<uint8_t> page_of(const std::vector<Cell>& cells, uint32_t rows) {
    std::vector<uint8_t> p(16, 0);
    std::memcpy(p.data(), "TPPCELL1", 8);
    set_le(p, 8, 4, rows);
    for (const auto& c : cells) {
      // Kept as an offset, since the resize below may move the buffer and would invalidate a
      // pointer.
      const size_t at = p.size();
      p.resize(at + 32);
      std::memcpy(p.data() + at, c.id.bytes().data(), 16);
      set_le(p, at + 16, 8, c.ordinal);
      p[at + 24] = c.state;
      set_le(p, at + 28, 4, c.declared_len == UINT32_MAX ? c.value.size() : c.declared_len);
      p.insert(p.end(), c.value.begin(), c.value.end());
    }
    return p;
  }

  // Describes the stored bytes with matching checksums, so that a walk gets past them to the check
  // under test. For a compressed page, stored holds the frame and decoded_len the size of the page
  // inside it.
  NodePropertyPageEntry entry_for(const std::vector<uint8_t>& stored, uint64_t decoded_len,
                                  uint32_t rows, NodeId first, NodeId last, uint64_t first_ord,
                                  uint64_t last_ord, uint8_t codec) {
    NodePropertyPageEntry e;
    e.first_node_id = first;
    e.last_node_id = last;
    e.first_ordinal = first_ord;
    e.last_ordinal = last_ord;
    e.stored_len = stored.size();
    e.decoded_len = decoded_len;
    e.row_count = rows;
    e.codec = codec;
    e.page_crc32 = crc32(stored);
    // The two zeros are the property and page ordinals mixed into the hash; a test that changes
    // the entry's ordinal afterwards breaks the match.
    e.page_xxh3 = node_property_page_xxh3(reader_->header().object_uuid, 0, 0, stored);
    return e;
  }

  // Walks a raw page against an entry built from the fixture's current bounds. The rows argument
  // goes only into the entry, so it can disagree with the count written in the page.
  StorageResult<uint64_t> walk(const std::vector<uint8_t>& page, uint32_t rows, bool want = true,
                               std::optional<uint64_t> decoded = {}) {
    const std::vector<Cell>* none = nullptr;
    (void)none;
    NodePropertyPageEntry e = entry_for(page, decoded.value_or(page.size()), rows, first_, last_,
                                        first_ord_, last_ord_, 0);
    Visitor v{want};
    return reader_->walk_page(e, page, v);
  }

  // Answers the same for every node and accepts every cell, so a failed walk comes from the reader
  // and not from the visitor.
  struct Visitor final : NodePropertyCellVisitor {
    bool want;
    explicit Visitor(bool w) : want(w) {}
    bool wanted(const NodeId&) override { return want; }
    StorageResult<void> cell(const NodeId&, uint64_t, std::optional<Value>) override { return {}; }
  };

  std::shared_ptr<const NodePropertyReader> reader_;
  // The default bounds fit a page whose cells are nodes 1 and 2 with ordinals 1 and 2. A test that
  // changes them must restore them before its next walk.
  NodeId first_ = nid(1), last_ = nid(2);
  uint64_t first_ord_ = 1, last_ord_ = 2;
};

TEST_F(PageWalk, well_formed_pages_walk_and_damaged_ones_fail) {
  // A 9-byte encoding that decodes without error when the cell is wanted.
  const std::vector<uint8_t> five = {2, 5, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(walk(page_of({{nid(1), 1, 1, five}, {nid(2), 2, 0, {}}}, 2), 2).has_value());
  // In the truncation case the last cell declares 4 bytes but none follow. In the row count case
  // the page header says 3 while the entry says 2.
  const struct {
    const char* what;
    std::vector<uint8_t> page;
    uint32_t rows;
    std::string_view message;
  } cases[] = {
      {"state 0 with a length", page_of({{nid(1), 1, 0, {1, 2, 3, 4, 5}}, {nid(2), 2, 0, {}}}, 2),
       2, npp_msg::kRowValueLength},
      {"state 2", page_of({{nid(1), 1, 2, {}}, {nid(2), 2, 0, {}}}, 2), 2, npp_msg::kRowFlags},
      {"same node twice", page_of({{nid(1), 1, 1, five}, {nid(1), 2, 0, {}}}, 2), 2,
       npp_msg::kRowsNotStrictlySorted},
      {"ordinal not rising", page_of({{nid(1), 2, 1, five}, {nid(2), 2, 0, {}}}, 2), 2,
       npp_msg::kRowsNotStrictlySorted},
      {"value past the end", page_of({{nid(1), 1, 1, five}, {nid(2), 2, 1, {}, 4}}, 2), 2,
       npp_msg::kRowValueTruncated},
      {"row count disagrees", page_of({{nid(1), 1, 1, five}, {nid(2), 2, 0, {}}}, 3), 2,
       npp_msg::kPageRowCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Structural faults must be found even when the visitor wants no cell, because skipping a
    // value still relies on its declared length.
    for (bool want : {true, false}) {
      auto r = walk(c.page, c.rows, want);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
  // One trailing byte after the last cell.
  auto trailing = page_of({{nid(1), 1, 1, five}, {nid(2), 2, 0, {}}}, 2);
  trailing.push_back(0);
  EXPECT_EQ(walk(trailing, 2).error().detail(), npp_msg::kPageBoundary);
  // A cell whose id differs from the entry's last id.
  last_ = nid(3);
  EXPECT_EQ(walk(page_of({{nid(1), 1, 1, five}, {nid(2), 2, 0, {}}}, 2), 2).error().detail(),
            npp_msg::kPageBoundary);
  // Restored so that the next two walks are judged on the value alone.
  last_ = nid(2);
  // A bad value is reported only when it is wanted.
  auto bad_value = page_of({{nid(1), 1, 1, {1, 2}}, {nid(2), 2, 0, {}}}, 2);
  EXPECT_EQ(walk(bad_value, 2, true).error().detail(), npp_msg::kDecodeBool);
  EXPECT_TRUE(walk(bad_value, 2, false).has_value());
}

TEST_F(PageWalk, stored_bytes_must_match_the_entry_checksums) {
  auto page = page_of({{nid(1), 1, 0, {}}, {nid(2), 2, 0, {}}}, 2);
  NodePropertyPageEntry e = entry_for(page, page.size(), 2, first_, last_, 1, 2, 0);
  Visitor v{true};
  auto flipped = page;
  // Byte 20 falls in the first cell's node id, after the 16-byte page header. The entry still
  // carries the checksums of the unflipped page.
  flipped[20] ^= 1;
  EXPECT_EQ(reader_->walk_page(e, flipped, v).error().detail(), npp_msg::kPageChecksum);
  e.page_ordinal = 1;  // the XXH3 binds the page to its position
  // The bytes and their CRC-32 still match here, so only the position-bound hash can refuse the
  // page.
  EXPECT_EQ(reader_->walk_page(e, page, v).error().detail(), npp_msg::kPageChecksum);
}

TEST_F(PageWalk, zstd_pages_decode_to_exactly_their_declared_length) {
  auto page = page_of({{nid(1), 1, 0, {}}, {nid(2), 2, 0, {}}}, 2);
  // Sized to the worst case so the compression has enough room, then cut to the length actually
  // produced.
  std::vector<uint8_t> frame(ZSTD_compressBound(page.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), page.data(), page.size(), 3));
  Visitor v{true};
  auto ok = entry_for(frame, page.size(), 2, first_, last_, 1, 2, 1);
  auto okr = reader_->walk_page(ok, frame, v);
  EXPECT_TRUE(okr.has_value()) << okr.error().to_string();
  // The page holds two empty cells, 16 + 32 + 32 = 80 bytes, and the entry declares 79. The
  // message must still report the real 80.
  auto short_decl = entry_for(frame, page.size() - 1, 2, first_, last_, 1, 2, 1);
  EXPECT_EQ(reader_->walk_page(short_decl, frame, v).error().detail(),
            fill(npp_msg::kPageDecodedLength,
                 {dec(uint64_t{page.size()}), dec(uint64_t{page.size() - 1})}));
  auto long_decl = entry_for(frame, page.size() + 10, 2, first_, last_, 1, 2, 1);
  EXPECT_EQ(reader_->walk_page(long_decl, frame, v).error().detail(),
            fill(npp_msg::kPageDecodedLength,
                 {dec(uint64_t{page.size()}), dec(uint64_t{page.size() + 10})}));
  std::vector<uint8_t> cut(frame.begin(), frame.end() - 3);
  // The entry is made from the shortened frame, so its checksums match and the failure has to come
  // from decompression.
  auto truncated = entry_for(cut, page.size(), 2, first_, last_, 1, 2, 1);
  EXPECT_EQ(reader_->walk_page(truncated, cut, v).error().kind(), StorageErrorKind::Corrupted);
  std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  auto not_zstd = entry_for(junk, 64, 1, first_, first_, 1, 1, 1);
  EXPECT_EQ(reader_->walk_page(not_zstd, junk, v).error().kind(), StorageErrorKind::Corrupted);
}

// ---- the whole open ----

struct OpenFixture {
  // Declared first because the object and the request below are initialised from it, and members
  // are initialised in declaration order.
  Fixture f = sample();
  MemoryObject obj{kPath, f.bytes};
  NodePropertyOpenRequest req = open_request(*f.build.object, kRel);
};

TEST(NodePropertyReaderOpen, the_manifest_gate_refuses_without_any_io) {
  OpenFixture o;
  const struct {
    const char* what;
    std::function<void(NodePropertyOpenRequest&)> change;
  } cases[] = {
      {"size 271", [](auto& r) { r.pages->size_bytes = 271; }},
      {"format 2", [](auto& r) { r.pages->format_version = 2; }},
      {"no locator", [](auto& r) { r.has_node_locator = false; }},
      {"not nodes", [](auto& r) { r.is_nodes_sst = false; }},
      {"no pages", [](auto& r) { r.pages.reset(); }},
      {"other parent", [](auto& r) { r.pages->parent_sst_id = test_sst_id(2); }},
      {"row count", [](auto& r) { r.sst_row_count += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes one field of a fresh copy, so a refusal can only come from that field.
    auto req = o.req;
    c.change(req);
    auto r = NodePropertyReader::open(req, o.obj.head(), nullptr, MapEnv{});
    // A refusal by the gate is a successful result holding a null pointer, so callers must test
    // both levels.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, nullptr);
  }
  // Checked once after the loop, so it covers all the cases together: none reached HEAD or read a
  // byte.
  EXPECT_EQ(o.obj.heads, 0);
  EXPECT_EQ(o.obj.source->calls(), 0);
}

TEST(NodePropertyReaderOpen, damaged_missing_or_foreign_objects_give_no_reader) {
  OpenFixture o;
  // The unchanged fixture must open; otherwise the null results below would prove nothing.
  ASSERT_NE(*NodePropertyReader::open(o.req, o.obj.head(), nullptr, MapEnv{}), nullptr);

  OpenFixture bad_crc;
  // The damage is done after the request was built, so the manifest still looks right and only
  // reading the header reveals it.
  bad_crc.obj.source->bytes()[40] ^= 1;
  EXPECT_EQ(*NodePropertyReader::open(bad_crc.req, bad_crc.obj.head(), nullptr, MapEnv{}), nullptr);

  OpenFixture gone;
  gone.obj.head_error = StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"});
  EXPECT_EQ(*NodePropertyReader::open(gone.req, gone.obj.head(), nullptr, MapEnv{}), nullptr);

  OpenFixture vanished_later;
  // HEAD succeeds here and the first read fails, as when an object is deleted between the two.
  vanished_later.obj.source->fail =
      StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"});
  EXPECT_EQ(
      *NodePropertyReader::open(vanished_later.req, vanished_later.obj.head(), nullptr, MapEnv{}),
      nullptr);

  // The object of another SST: same bytes, a request for a different SST id.
  OpenFixture foreign;
  // All three ids change together so the request agrees with itself and passes the gate. The
  // mismatch shows only against the UUID in the object's header.
  foreign.req.sst_id = foreign.req.pages->id = foreign.req.pages->parent_sst_id = test_sst_id(2);
  EXPECT_EQ(*NodePropertyReader::open(foreign.req, foreign.obj.head(), nullptr, MapEnv{}), nullptr);

  OpenFixture unbound;
  // The manifest records the digest of the header, so a valid object with another digest is not
  // the one it names.
  unbound.req.pages->content_xxh3 ^= 1;
  EXPECT_EQ(*NodePropertyReader::open(unbound.req, unbound.obj.head(), nullptr, MapEnv{}), nullptr);

  OpenFixture fewer;
  // The sample has three properties, so an environment limit of two refuses it; this gives no
  // reader, unlike a limit that cannot be parsed.
  MapEnv small{{"TAVRIN_NODE_PROPERTY_MAX_PROPERTIES", "2"}};
  EXPECT_EQ(*NodePropertyReader::open(fewer.req, fewer.obj.head(), nullptr, small), nullptr);
}

TEST(NodePropertyReaderOpen, errors_that_say_nothing_about_the_object_are_returned) {
  OpenFixture store;
  // Unlike NotFound, a generic store failure does not show that the object is gone, so it must
  // reach the caller.
  store.obj.head_error = StorageError(ObjectStoreError{ObjectStoreErrorKind::Generic, "boom"});
  auto r = NodePropertyReader::open(store.req, store.obj.head(), nullptr, MapEnv{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);

  OpenFixture limits;
  // An unparsable limit is a configuration problem and fails the open instead of falling back to a
  // default.
  MapEnv bad{{"TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS", "x"}};
  auto l = NodePropertyReader::open(limits.req, limits.obj.head(), nullptr, bad);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind(), StorageErrorKind::Precondition);

  OpenFixture slow;
  slow.obj.source->fail = StorageError::timeout();
  auto t = NodePropertyReader::open(slow.req, slow.obj.head(), nullptr, MapEnv{});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), StorageErrorKind::Timeout);
}

TEST(NodePropertyReaderOpen, the_empty_object_opens_without_reading_a_catalog) {
  // One node without properties yields no cells, which leaves only the header and the footer.
  auto build = build_pages({{nid(1), 0, {}}});
  MemoryObject obj(kPath, object_bytes(build));
  auto r =
      NodePropertyReader::open(open_request(*build.object, kRel), obj.head(), nullptr, MapEnv{});
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  EXPECT_TRUE((*r)->catalog().empty());
  EXPECT_EQ(obj.source->range_calls, 1);   // the header
  EXPECT_EQ(obj.source->ranges_calls, 1);  // the footer alone
  EXPECT_EQ(obj.counters->second.load(), 192u + 80u);
}

TEST(NodePropertyReaderCache, a_second_open_in_the_snapshot_is_served_from_the_cache) {
  OpenFixture o;
  NodePropertyReaderCache cache(1 << 20);
  auto first = *NodePropertyReader::open(o.req, o.obj.head(), &cache, MapEnv{});
  // Remembered after the first open, so the comparison below does not depend on how many reads an
  // open takes.
  const int calls = o.obj.source->calls();
  auto second = *NodePropertyReader::open(o.req, o.obj.head(), &cache, MapEnv{});
  // Compares pointers: the cache hands out the same reader, not an equal one.
  EXPECT_EQ(first, second);
  // The hit also skips the HEAD request, not just the reads.
  EXPECT_EQ(o.obj.heads, 1);
  EXPECT_EQ(o.obj.source->calls(), calls);
  EXPECT_EQ(cache.used_bytes(), first->weight());
}

TEST(NodePropertyReaderCache, evicts_the_least_recently_used_beyond_32_entries_or_the_budget) {
  OpenFixture o;
  // One reader is stored under many keys. The weight is passed to insert explicitly, so the sizes
  // below are independent of it.
  auto reader = *NodePropertyReader::open(o.req, o.obj.head(), nullptr, MapEnv{});
  NodePropertyReaderCache cache(1 << 20);
  // 32 entries of 100 bytes use 3200 of 1048576, so only the entry limit can cause an eviction
  // here.
  for (int i = 0; i < 32; ++i) cache.insert("p" + std::to_string(i), reader, 100);
  EXPECT_EQ(cache.size(), 32u);
  ASSERT_NE(cache.lookup("p0"), nullptr);  // p1 is now the oldest
  cache.insert("p32", reader, 100);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.contains("p0"));
  EXPECT_FALSE(cache.contains("p1"));

  NodePropertyReaderCache small(250);
  small.insert("a", reader, 100);
  small.insert("b", reader, 100);
  // 300 would exceed the budget of 250; dropping the oldest entry brings it back to 200.
  small.insert("c", reader, 100);  // evicts "a"
  EXPECT_FALSE(small.contains("a"));
  EXPECT_EQ(small.used_bytes(), 200u);
  // The old "b" is released first: 200 - 100 + 151 = 251, one over the budget, so "c" has to go
  // too.
  small.insert("b", reader, 151);  // replaces "b", then evicts "c" to fit
  EXPECT_EQ(small.used_bytes(), 151u);
  EXPECT_FALSE(small.contains("c"));
  small.insert("huge", reader, 251);  // heavier than the budget: not kept
  EXPECT_FALSE(small.contains("huge"));

  // With a zero budget no reader can be kept, yet opens still work; each one performs its own
  // HEAD.
  NodePropertyReaderCache off(0);
  OpenFixture p;
  auto a = *NodePropertyReader::open(p.req, p.obj.head(), &off, MapEnv{});
  auto b = *NodePropertyReader::open(p.req, p.obj.head(), &off, MapEnv{});
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(p.obj.heads, 2);
  EXPECT_EQ(off.size(), 0u);
}

TEST(NodePropertyReaderOpen, a_manifest_descriptor_round_trips_into_an_open) {
  auto build = build_pages(sample_rows());
  const NodePropertyPagesDescriptor d = node_property_pages_descriptor(*build.object, 0);
  EXPECT_EQ(d.path, "sst/level0/" + test_sst_id().to_string() + "-nodes.npp");
  // The descriptor's content hash is the header digest, the same value open_request puts into its
  // record.
  EXPECT_EQ(d.content_xxh3, build.object->header_digest);
  SstDescriptor sst;
  sst.id = test_sst_id();
  sst.kind = SstKind::Nodes;
  sst.row_count = build.object->node_count;
  sst.node_locator = NodeLocatorDescriptor{"sst/level0/x.nloc2", 1, sst.row_count, d};
  const NamespaceLocation ns{"tenants", "acme"};
  // The fake HEAD answers NotFound for any other path, so the open succeeds only if the namespace
  // and the recorded path are joined exactly like this.
  MemoryObject obj("tenants/acme/" + d.path, object_bytes(build));
  auto reader =
      NodePropertyReader::open(node_property_open_request(sst, ns), obj.head(), nullptr, MapEnv{});
  ASSERT_TRUE(reader.has_value());
  EXPECT_NE(*reader, nullptr);
  // A recorded path that would leave the namespace gives no reader, without I/O.
  sst.node_locator->property_pages->path = "../other/x.npp";
  auto escaped =
      NodePropertyReader::open(node_property_open_request(sst, ns), obj.head(), nullptr, MapEnv{});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, nullptr);
  // The single HEAD belongs to the first open; the escaping path was refused before any request.
  EXPECT_EQ(obj.heads, 1);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
