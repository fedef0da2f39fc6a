// NodePropertyPagesBuilder: intake order, the sort budget and its spills and
// tiered merges, page cutting, damaged temp data, and the skip that keeps a
// data limit from failing a flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "property_pages_test_util.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/nodes/property_pages/scratch_runs.h"
#include "storage/sst/nodes/property_pages/value_codec.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Unwraps the result without a check, so the limits passed in must be ones that create accepts.
NodePropertyPagesBuilder make(const NodePropertyLimits& l = {}) {
  return std::move(*NodePropertyPagesBuilder::create(l, test_sst_id()));
}

ValueMap one(std::string name, Value v) {
  ValueMap m;
  m.emplace(std::move(name), std::move(v));
  return m;
}

// Opens a finished object from memory under the same SST id the builders here use. A failed open
// is reported as a test failure and gives null, which callers can stop on.
std::shared_ptr<const NodePropertyReader> open_bytes(std::vector<uint8_t> bytes,
                                                     const NodePropertyLimits& l = {}) {
  auto obj = std::make_shared<MemoryObject>("p", std::move(bytes));
  auto r = NodePropertyReader::open_object("p", obj->handle(), test_sst_id(), l);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// A varied data set: many names (some prefixes of others), every value kind,
// explicit nulls, rows without properties, gaps in the ordinals.
std::vector<PropRow> varied_rows(size_t n, uint32_t seed) {
  // The generator is seeded by the caller, so two calls with the same n and seed give the same
  // rows; tests rely on this when they compare builds.
  std::mt19937_64 rng(seed);
  const std::vector<std::string> names = {
      "a", "ab", "abc", "b", "name", "score", "tags", "vec", "when", "z", "\xc3\xa9t\xc3\xa9"};
  std::vector<PropRow> rows;
  uint64_t ordinal = 0;
  for (size_t i = 0; i < n; ++i) {
    // Ids run 1, 4, 7 and so on, and ordinals advance by 1 to 3 per row, so both ascend as
    // push_node demands while leaving gaps.
    PropRow r{nid(i * 3 + 1), ordinal, {}};
    ordinal += 1 + rng() % 3;
    for (const auto& name : names) {
      // Twelve of the fourteen outcomes store a value and two leave the property out, so about one
      // name in seven is absent from a row.
      switch (rng() % 14) {
        case 0:
          // An explicit null is a cell of its own, unlike a property that is absent, and has to be
          // read back as one.
          r.props[name] = Value::null();
          break;
        case 1:
          r.props[name] = Value::i64(static_cast<int64_t>(rng()));
          break;
        case 2:
          r.props[name] = Value::f64(static_cast<double>(rng() % 1000) / 7.0);
          break;
        case 3:
          r.props[name] = Value::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
          break;
        case 4:
          r.props[name] = Value::bytes(std::vector<uint8_t>(rng() % 20, 0xAB));
          break;
        case 5:
          r.props[name] = Value::vec({1.0f, static_cast<float>(rng() % 9)});
          break;
        case 6:
          r.props[name] = Value::vec_i8(VecI8{{1, -2, 3}, 0.25f});
          break;
        case 7:
          r.props[name] = Value::date(static_cast<int32_t>(rng() % 40000));
          break;
        case 8:
          r.props[name] = Value::date_time(static_cast<int64_t>(rng()));
          break;
        case 9:
          r.props[name] = Value::list({Value::i64(1), Value::null(), Value::str("x")});
          break;
        case 10:
          r.props[name] = Value::map({{"k", Value::boolean(true)}, {"l", Value::list({})}});
          break;
        case 11:
          r.props[name] = Value::boolean(rng() % 2 == 0);
          break;
        default:
          break;  // absent
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// varied_rows plus values above the in-memory encoding limit: every 97th row
// a compressible string, every 700th an incompressible one (a raw page).
std::vector<PropRow> mixed_rows(size_t n, uint32_t seed) {
  auto rows = varied_rows(n, seed);
  // A separate generator for the noise, so that the rows drawn by varied_rows are the same with or
  // without the large values.
  std::mt19937_64 rng(seed + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 97 == 5) rows[i].props["big"] = Value::str(std::string(6000 + i % 300, 'q'));
    // With 4,000 rows this picks rows 3, 703, 1403, 2103, 2803 and 3503.
    if (i % 700 == 3) {
      std::vector<uint8_t> noise(70'000);
      for (auto& b : noise) b = static_cast<uint8_t>(rng());
      rows[i].props["noise"] = Value::bytes(std::move(noise));
    }
  }
  return rows;
}

// Node ids and ordinals are checked separately, and both must strictly rise. Node 5 is refused the
// second time although its ordinal moved on, and node 4 is refused because ordinal 7 follows 9.
// Gaps such as 0 to 5 are fine. Rows without properties are checked too.
TEST(NodePropertyPagesBuilder, rows_must_ascend_by_node_id_and_ordinal) {
  auto b = make();
  ASSERT_TRUE(b.push_node(nid(5), 0, {}).has_value());
  auto same = b.push_node(nid(5), 1, {});
  EXPECT_EQ(same.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(same.error().message(), npp_msg::kRowsNotSorted);

  // Starts a new builder, so that the ordinal check is seen without the earlier refusal.
  auto c = make();
  ASSERT_TRUE(c.push_node(nid(1), 0, {}).has_value());
  ASSERT_TRUE(c.push_node(nid(2), 5, {}).has_value());
  ASSERT_TRUE(c.push_node(nid(3), 9, {}).has_value());
  EXPECT_EQ(c.push_node(nid(4), 7, {}).error().message(), npp_msg::kOrdinalsNotAscending);
}

// A cell is charged its name plus 96 bytes, here 1,024 + 96 = 1,120. 7,475 cells come to 8,372,000
// bytes, which leaves 224 of the budget, too little for another one.
TEST(NodePropertyPagesBuilder, the_default_budget_buffers_7475_cells_of_1120_bytes) {
  auto b = make();
  EXPECT_EQ(b.retained_budget(), 8'372'224u);
  const std::string name(1024, 'n');
  for (uint64_t i = 0; i < 7475; ++i) ASSERT_TRUE(b.push_node(nid(i), i, one(name, Value::i64(1))));
  EXPECT_EQ(b.buffered_cells(), 7475u);
  EXPECT_EQ(b.spill_count(), 0u);
  // The cell that does not fit sends the buffered ones out as a spill first and then starts the
  // next buffer, which is why one cell is left and not zero.
  ASSERT_TRUE(b.push_node(nid(7475), 7475, one(name, Value::i64(1))));
  EXPECT_EQ(b.buffered_cells(), 1u);
  EXPECT_EQ(b.spill_count(), 1u);
}

// Two cells take 32,992 bytes and a third would make 49,488, above the budget of 49,152. So the
// third push spills the first two, and from then on every second push spills again.
TEST(NodePropertyPagesBuilder, large_cells_spill_every_two_cells) {
  NodePropertyLimits l;
  l.sort_memory_bytes = 65'536;  // retained budget 49,152
  l.max_name_bytes = 20'000;
  auto b = make(l);
  EXPECT_EQ(b.retained_budget(), 49'152u);
  const std::string name(16'400, 'n');  // 16,496 retained bytes: more than a third
  std::vector<size_t> after;
  std::vector<PropRow> rows;
  for (uint64_t i = 0; i < 9; ++i) {
    rows.push_back({nid(i), i, one(name, Value::i64(static_cast<int64_t>(i)))});
    ASSERT_TRUE(b.push_node(rows.back().id, i, rows.back().props));
    after.push_back(b.spill_count());
  }
  // Counts after each push: nine cells make four spills of two, with the ninth still in memory for
  // finish() to merge in.
  EXPECT_EQ(after, (std::vector<size_t>{0, 0, 1, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(b.buffered_cells(), 1u);
  auto done = std::move(b).finish();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->object);
  EXPECT_EQ(done->object->cell_count, 9u);
  // At least two cells were held at once, so the reported peak cannot be lower than their charge;
  // it must also stay within the configured sort memory, not just the smaller retained budget.
  EXPECT_GE(done->object->sort_memory_high_water, 2u * 16'496u);
  EXPECT_LE(done->object->sort_memory_high_water, 65'536u);
  NodePropertyLimits roomy;
  roomy.max_name_bytes = 20'000;
  // With the default sort memory all nine cells stay in the buffer, at about 148 KB, so this is
  // the result of a plain in-memory sort.
  auto held = build_pages(rows, roomy);
  EXPECT_EQ(object_bytes(*done), object_bytes(held));
}

// The sort budget may change how the work is done but not a single byte of the result. 3,000 rows
// give roughly 28,000 cells, so the small budget produces dozens of runs to merge, while the
// default one sorts the rows in memory.
TEST(NodePropertyPagesBuilder, forced_spills_give_the_same_object_as_one_in_memory_sort) {
  const auto rows = varied_rows(3000, 7);
  NodePropertyLimits tiny;
  tiny.sort_memory_bytes = 65'536;  // about 480 cells per run
  auto spilled = build_pages(rows, tiny);
  auto in_memory = build_pages(rows);
  ASSERT_TRUE(spilled.object && in_memory.object);
  EXPECT_EQ(object_bytes(spilled), object_bytes(in_memory));
  EXPECT_EQ(spilled.object->header_digest, in_memory.object->header_digest);
  EXPECT_LE(spilled.object->sort_memory_high_water, 65'536u);
  // Makes sure the comparison means something: this build really used more memory than the small
  // budget allows, so the two took different paths.
  EXPECT_GT(in_memory.object->sort_memory_high_water, 65'536u);

  // Long names drive the fan-in down to 2: many tiers, still the same object.
  std::vector<PropRow> long_rows;
  for (uint64_t i = 0; i < 60; ++i)
    long_rows.push_back({nid(i),
                         i,
                         {{std::string(12'000, 'a'), Value::i64(static_cast<int64_t>(i))},
                          {std::string(12'000, 'b'), Value::str("v")}}});
  // A cell is charged 12,096 bytes, so four fit in the 49,152 byte budget and the 120 cells make
  // about 30 runs.
  NodePropertyLimits two_way = tiny;
  two_way.max_name_bytes = 12'000;
  // The same name limit with the default budget: the 120 cells need about 1.45 MB and stay in
  // memory.
  NodePropertyLimits roomy;
  roomy.max_name_bytes = 12'000;
  auto a = build_pages(long_rows, two_way);
  auto c = build_pages(long_rows, roomy);
  EXPECT_EQ(object_bytes(a), object_bytes(c));
}

// Reads the object back through the reader, property by property and page by page, and compares it
// with the input rows in both directions.
TEST(NodePropertyPagesBuilder, object_holds_every_cell_it_was_given) {
  const auto rows = varied_rows(500, 11);
  NodePropertyLimits l;
  l.page_target_bytes = 2048;  // many pages per property
  auto build = build_pages(rows, l);
  ASSERT_TRUE(build.object);
  auto reader = open_bytes(object_bytes(build), l);
  ASSERT_TRUE(reader);
  // Accepts every node and gathers the cells of one property by node id. A cell without a value is
  // stored as null, so that it compares equal to the explicit null in the input row.
  struct Collect final : NodePropertyCellVisitor {
    std::map<NodeId, Value> got;
    bool wanted(const NodeId&) override { return true; }
    StorageResult<void> cell(const NodeId& n, uint64_t, std::optional<Value> v) override {
      got.emplace(n, v ? std::move(*v) : Value::null());
      return {};
    }
  };
  uint64_t cells = 0;
  for (const auto& entry : reader->catalog()) {
    auto pages = reader->load_page_entries(entry);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    // Declared outside the page loop, so the cells of all pages of a property end up in one map.
    Collect collect;
    for (const auto& page : *pages) {
      // Fetches one page per call; the fetched buffer has to stay alive while walk_page reads from
      // its span.
      auto stored = reader->fetch_pages(std::span(&page, 1));
      ASSERT_TRUE(stored.has_value());
      ASSERT_TRUE(reader->walk_page(page, (*stored)[0].span(), collect).has_value());
    }
    for (const auto& r : rows) {
      auto it = r.props.find(entry.name);
      // Holds both ways: a property the row has must come back, and one it lacks must not appear.
      ASSERT_EQ(it != r.props.end(), collect.got.count(r.id) == 1) << entry.name;
      if (it != r.props.end()) {
        EXPECT_EQ(collect.got[r.id].debug_string(), it->second.debug_string());
      }
    }
    cells += collect.got.size();
  }
  // The sum over all properties must match the builder's own count, which would expose a property
  // missing from the catalog.
  EXPECT_EQ(cells, build.object->cell_count);
  // Rows are counted whether or not they carry a property.
  EXPECT_EQ(build.object->node_count, 500u);
}

// A page costs 16 bytes, and a cell costs 32 plus its encoded value; a string encodes in 5 bytes
// more than its length, hence 63 + 5 = 68. Nine cells make 16 + 900 = 916 bytes and a tenth would
// make 1,016, over the target, so 20 cells split into 9, 9 and 2.
TEST(NodePropertyPagesBuilder, pages_are_cut_at_the_target_size) {
  // Cells of 100 bytes (value_len 68): 9 per 1,000-byte page.
  NodePropertyLimits l;
  l.page_target_bytes = 1000;
  l.compress_pages = false;
  std::vector<PropRow> rows;
  for (uint64_t i = 0; i < 20; ++i)
    rows.push_back({nid(i), i, one("p", Value::str(std::string(63, 'x')))});
  // And one cell larger than the target gets a page of its own.
  rows.push_back({nid(20), 20, one("q", Value::str(std::string(5000, 'y')))});
  auto build = build_pages(rows, l);
  auto reader = open_bytes(object_bytes(build), l);
  auto p = reader->load_page_entries(*reader->find("p"));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[0].row_count, 9u);
  EXPECT_EQ((*p)[1].row_count, 9u);
  EXPECT_EQ((*p)[2].row_count, 2u);
  EXPECT_EQ((*p)[0].decoded_len, 916u);
  EXPECT_EQ((*p)[2].page_ordinal, 2u);
  auto q = reader->load_page_entries(*reader->find("q"));
  ASSERT_EQ(q->size(), 1u);
  // 5,053 bytes in one page: the target decides where to cut between cells and does not split a
  // cell or refuse a large one.
  EXPECT_EQ((*q)[0].decoded_len, 16u + 32u + 5005u);
}

TEST(NodePropertyPagesBuilder, every_value_is_spooled_once_per_cell) {
  std::vector<PropRow> rows;
  for (uint64_t i = 0; i < 10; ++i) rows.push_back({nid(i), i, one("s", Value::str("same"))});
  auto build = build_pages(rows);
  // Ten equal strings of 4 + 5 bytes take 90 bytes, so equal values are not shared in the spool.
  EXPECT_EQ(build.object->canonical_value_bytes, 10u * 9u);
  EXPECT_EQ(build.object->copy_buffer_bytes, 65'536u);
}

// A value or name past a limit costs the property pages object but not the flush: the pushes keep
// succeeding, finish() succeeds, and the reason is handed back in skipped. Code that treats a
// missing object as a failure would break this contract.
TEST(NodePropertyPagesBuilder, a_data_limit_skips_the_object_and_the_build_goes_on) {
  const Value too_deep = [] {
    Value v = Value::i64(1);
    // Forty nested lists, past the depth limit of 32 that the message names.
    for (int i = 0; i < 40; ++i) v = Value::list({std::move(v)});
    return v;
  }();
  NodePropertyLimits small_catalog;
  // Each one-letter property adds 93 bytes to the catalog: two make 186 and fit in 200, and the
  // third brings it to 279, the size in the message.
  small_catalog.max_catalog_bytes = 200;
  NodePropertyLimits two_props;
  two_props.max_properties = 2;
  NodePropertyLimits small_values;
  small_values.max_value_bytes = 64;
  // 112 is exactly one page with one cell of the largest value: 16 + 32 + 64. The 100-character
  // string encodes in 105 bytes and so passes the value limit.
  small_values.max_page_bytes = 112;
  small_values.page_target_bytes = 112;
  const struct {
    const char* what;
    NodePropertyLimits limits;
    ValueMap bad;
    std::string message;
  } cases[] = {
      {"depth", {}, one("deep", too_deep), fill(npp_msg::kValueDepth, {"32"})},
      {"elements",
       {},
       one("v", Value::vec(std::vector<float>(1'000'000))),
       fill(npp_msg::kValueElements, {"1000000"})},
      {"value size", small_values, one("s", Value::str(std::string(100, 'x'))),
       fill(npp_msg::kValueTooLarge, {"64"})},
      {"name",
       {},
       one(std::string(1025, 'n'), Value::i64(1)),
       fill(npp_msg::kNameLength, {"1025", "1024"})},
      {"properties",
       two_props,
       {{"a", Value::i64(1)}, {"b", Value::i64(1)}, {"c", Value::i64(1)}},
       fill(npp_msg::kCatalogProperties, {"2"})},
      {"catalog",
       small_catalog,
       {{"a", Value::i64(1)}, {"b", Value::i64(1)}, {"c", Value::i64(1)}},
       fill(npp_msg::kCatalogTooLarge, {"279", "200"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = make(c.limits);
    ASSERT_TRUE(b.push_node(nid(1), 0, one("ok", Value::i64(1))).has_value());
    // The offending row itself is accepted; the limit becomes visible through skipped, not through
    // this result.
    ASSERT_TRUE(b.push_node(nid(2), 1, c.bad).has_value());
    ASSERT_TRUE(b.push_node(nid(3), 2, one("ok", Value::i64(2))).has_value());
    // Order is still checked after a skip: it is the caller's fault, not the data's.
    EXPECT_FALSE(b.push_node(nid(3), 3, {}).has_value());
    auto done = std::move(b).finish();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_FALSE(done->object.has_value());
    ASSERT_TRUE(done->skipped.has_value());
    EXPECT_EQ(done->skipped->kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(done->skipped->message(), c.message);
    // The offending row and the one after it still count, while the refused repeat of node 3 does
    // not.
    EXPECT_EQ(done->node_count, 3u);
  }
}

// Spills are written by a pool task while the rows go on: a spill that
// fails is not lost, whatever comes next.
TEST(NodePropertyPagesBuilder, a_failed_spill_fails_the_build) {
  // The two cases are the two ways the builder can next be used after a background write has
  // failed: another push, or finish().
  const struct {
    const char* what;
    bool then_a_data_limit;  // else finish() right away
  } cases[] = {{"a data limit after it", true}, {"finish after it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodePropertyLimits l;
    l.sort_memory_bytes = 65'536;
    auto b = make(l);
    uint64_t i = 0;
    // Shares the row counter with the test body, so later calls go on with higher ids and ordinals
    // and do not break the intake order.
    auto push_until_spill = [&](size_t spills) {
      for (; b.spill_count() < spills; ++i)
        ASSERT_TRUE(b.push_node(nid(i), i, one("p", Value::i64(static_cast<int64_t>(i)))));
    };
    push_until_spill(1);
    // The first spill is written; the file refuses every later write.
    ScratchFile* spill = b.spill_file_for_testing();
    ASSERT_NE(spill, nullptr);
    const int read_only = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    // dup2 puts a read-only descriptor under the same number, so the ScratchFile carries on
    // unaware and its next real write fails.
    ASSERT_GE(::dup2(read_only, spill->fd()), 0);
    ::close(read_only);
    // Each spill holds 506 records of 53 bytes: the third passes the file's
    // 64 KiB append buffer, so its write fails (and is not yet reported).
    push_until_spill(3);
    // Two spills hold 2 x 26,818 = 53,636 bytes and still fit in the append buffer; the third
    // brings it to 80,454 and forces the write. By now the failure has happened but no call has
    // returned it.
    if (c.then_a_data_limit) {
      // A name of 1,025 bytes alone would only skip the object. The I/O error has to win, or the
      // failed spill would be hidden behind a harmless-looking skip.
      auto pushed = b.push_node(nid(i), i, one(std::string(1025, 'n'), Value::i64(1)));
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error().kind(), StorageErrorKind::Io);
      continue;
    }
    // With no further push to report it, finish() is the last place where the failure can surface.
    auto done = std::move(b).finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), StorageErrorKind::Io);
  }
}

// The largest cell that passes is charged 24,480 + 96 = 24,576 bytes, and two of those are exactly
// the 49,152 byte retained budget. One more name byte gives 24,577, the number in the message.
TEST(NodePropertyPagesBuilder, the_smallest_budget_skips_cells_too_large_to_merge) {
  NodePropertyLimits l;
  l.sort_memory_bytes = 65'536;
  l.max_name_bytes = 30'000;
  auto b = make(l);
  ASSERT_TRUE(b.push_node(nid(1), 0, one(std::string(24'480, 'n'), Value::i64(1))).has_value());
  EXPECT_FALSE(b.skipped());
  ASSERT_TRUE(b.push_node(nid(2), 1, one(std::string(24'481, 'n'), Value::i64(1))).has_value());
  // Unlike the catalog limits, which need the sorted properties, this limit can be seen directly
  // after the push.
  ASSERT_TRUE(b.skipped());
  EXPECT_EQ(b.skipped()->message(), fill(npp_msg::kCellTooLarge, {"24577", "65536"}));
}

TEST(NodePropertyPagesBuilder, an_altered_canonical_value_fails_the_build) {
  auto b = make();
  ASSERT_TRUE(b.push_node(nid(1), 0, one("p", Value::str("hello"))).has_value());
  ScratchFile* spool = b.canonical_value_spool_for_testing();
  ASSERT_NE(spool, nullptr);
  // The encoded string has 5 bytes in front of its text, so offset 6 is the second letter and
  // "hello" becomes "hJllo". The length still fits, so the checksum is what has to notice.
  ASSERT_TRUE(spool->write_at(6, ByteView("J")).has_value());
  auto done = std::move(b).finish();
  ASSERT_FALSE(done.has_value());
  // Damaged temp data fails the build; it must not be treated as a data limit and turned into a
  // skip.
  EXPECT_EQ(done.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(done.error().detail(), npp_msg::kExtentCrc);
}

// Each case overwrites part of a stored record and expects the right refusal. The fixed part takes
// 52 bytes and the name follows it. An impossible flag, reserved byte or name length is reported
// as such, while a changed name or ordinal is still plausible and is caught by the checksum.
TEST(NodePropertyPagesBuilder, damaged_run_records_are_refused) {
  NodePropertyScratchRecord rec{"name", nid(3), 7, true, 10, 4, 0xABCD};
  const struct {
    size_t at;
    uint8_t value;
    std::string_view message;
  } cases[] = {
      {52, 'N', npp_msg::kScratchCrc},  // a name byte
      {20, 8, npp_msg::kScratchCrc},    // the ordinal
      {28, 2, npp_msg::kScratchFlags},  // has value
      {30, 1, npp_msg::kScratchFlags},  // reserved
      {0, 0, npp_msg::kScratchFlags},   // name length 0
  };
  for (const auto& c : cases) {
    auto f = ScratchFile::create();
    ASSERT_TRUE(write_property_scratch_record(*f, rec).has_value());
    ASSERT_TRUE(f->write_at(c.at, ByteView(&c.value, 1)).has_value());
    // The name length takes four bytes, so the other three are cleared as well to make it zero.
    if (c.at == 0) {
      const uint8_t zero[3] = {0, 0, 0};
      ASSERT_TRUE(f->write_at(1, ByteView(zero, 3)).has_value());
    }
    // Reading goes on from the file position, which is at the end after the write.
    ASSERT_TRUE(f->rewind().has_value());
    NodePropertyScratchRecord out;
    auto r = read_property_scratch_record(*f, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // The same record without damage must read back equal; otherwise a reader that refuses
  // everything would pass the cases above.
  auto f = ScratchFile::create();
  ASSERT_TRUE(write_property_scratch_record(*f, rec).has_value());
  ASSERT_TRUE(f->rewind().has_value());
  NodePropertyScratchRecord out;
  ASSERT_TRUE(read_property_scratch_record(*f, out).has_value());
  EXPECT_EQ(out, rec);
}

TEST(NodePropertyPagesBuilder, objects_keep_their_exact_bytes) {
  // Pinned from the single-threaded builder: however the work is split, the
  // object's bytes must not move.
  const auto rows = mixed_rows(4000, 23);
  NodePropertyLimits small_pages;
  // The spilled case below copies these limits, so the two differ in sort memory alone.
  small_pages.page_target_bytes = 4096;  // dozens of pages per property
  NodePropertyLimits spilling = small_pages;
  spilling.sort_memory_bytes = 65'536;
  NodePropertyLimits raw = small_pages;
  raw.compress_pages = false;
  // The spilled case has the same length and hash as the one sorted in memory. The uncompressed
  // case has the same 459 pages, because cuts follow the decoded size. With default limits the 13
  // properties, eleven varied names plus "big" and "noise", take one page each.
  const struct {
    const char* what;
    NodePropertyLimits limits;
    uint64_t len;
    uint64_t xxh3;
    uint32_t pages;
  } cases[] = {
      {"default pages", {}, 759'507, 11582284017739265251ull, 13},
      {"small pages", small_pages, 869'019, 13413105410756471866ull, 459},
      {"small pages, spilled runs", spilling, 869'019, 13413105410756471866ull, 459},
      {"uncompressed", raw, 2'382'336, 3165643483324636285ull, 459},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto build = build_pages(rows, c.limits);
    ASSERT_TRUE(build.object);
    const auto bytes = object_bytes(build);
    EXPECT_EQ(bytes.size(), c.len);
    // A hash of the whole object catches changes that keep its length; a deliberate format change
    // means pinning new values here.
    EXPECT_EQ(xxh3_64(ByteView(bytes)), c.xxh3);
    EXPECT_EQ(build.object->page_count, c.pages);
    // The payload start was forecast right: one file, linked not copied.
    EXPECT_EQ(build.object->parts.size(), 1u);
  }
}

// The forecast of the payload start follows the page cuts exactly: a page
// that ends right at the target takes its last cell, one byte less cuts it
// earlier, one more changes nothing.
TEST(NodePropertyPagesBuilder, forecasts_the_payload_start_across_page_cuts) {
  // Cells of 100 bytes: nine fill a page of 916 bytes.
  for (const uint64_t target : {915u, 916u, 917u}) {
    // At 915 a ninth cell would make 916 and no longer fits, so 18 cells split into 8, 8 and 2. At
    // 916 and 917 they split into 9 and 9.
    SCOPED_TRACE(target);
    NodePropertyLimits l;
    l.page_target_bytes = target;
    std::vector<PropRow> rows;
    for (uint64_t i = 0; i < 18; ++i) {
      ValueMap props = one("p", Value::str(std::string(63, 'x')));
      // Every third row also gets a null under "n", which sorts before "p", so the forecast has to
      // cover cells without a value and pages of another property in front.
      if (i % 3 == 0) props.emplace("n", Value::null());
      rows.push_back({nid(i), i, std::move(props)});
    }
    rows.push_back({nid(18), 18, one("q", Value::str(std::string(5000, 'y')))});
    auto build = build_pages(rows, l);
    ASSERT_TRUE(build.object);
    // One part means that the forecast was right; a miss would leave the payload in a separate
    // file.
    EXPECT_EQ(build.object->parts.size(), 1u);
    auto reader = open_bytes(object_bytes(build), l);
    ASSERT_TRUE(reader);
    auto p = reader->load_page_entries(*reader->find("p"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), target == 915 ? 3u : 2u);
  }
}

TEST(NodePropertyPagesBuilder, the_error_met_first_in_cell_order_wins) {
  // Pages are built out of order on the pool: a damaged value must still
  // fail the build when a build making one page after the other would meet
  // it before a limit, and a limit must still skip the object when it comes
  // first (the damaged page is then never needed).
  constexpr uint64_t kRows = 1600, kValueLen = 25;  // a 20-byte string encodes in 25
  NodePropertyLimits two_props;
  two_props.page_target_bytes = 4096;
  // The third property is one too many, so this limit is met when "c" begins, after all cells of
  // "a" and "b".
  two_props.max_properties = 2;
  NodePropertyLimits small_catalog;
  small_catalog.page_target_bytes = 4096;
  // The entry for "a" brings the catalog to 93 bytes and the one for "b" to 186, which is past
  // 150.
  small_catalog.max_catalog_bytes = 150;  // overflows at the end of "b"
  // The limits fall between "b" and "c" in both setups, so damage in "b" comes first and fails the
  // build, while damage in "c" comes after the limit and must not matter.
  const struct {
    const char* what;
    NodePropertyLimits limits;
    uint64_t damaged_property;        // 0 = "a", 1 = "b", 2 = "c"
    std::optional<std::string> skip;  // else Corrupted
  } cases[] = {
      {"value in b, then the property limit", two_props, 1, std::nullopt},
      {"property limit before a value in c", two_props, 2,
       fill(npp_msg::kCatalogProperties, {"2"})},
      {"value in b before its catalog entry", small_catalog, 1, std::nullopt},
      {"catalog limit before a value in c", small_catalog, 2,
       fill(npp_msg::kCatalogTooLarge, {"186", "150"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = make(c.limits);
    for (uint64_t i = 0; i < kRows; ++i) {
      const Value v = Value::str(std::string(20, static_cast<char>('a' + i % 26)));
      // Values go to the spool in push order, so a row's three values lie next to each other in 75
      // bytes, although the pages are later laid out by property.
      ASSERT_TRUE(b.push_node(nid(i), i, {{"a", v}, {"b", v}, {"c", v}}).has_value());
    }
    // The last byte of the property's last value: its page is still being
    // built when the next property starts.
    const uint64_t at = (kRows - 1) * 3 * kValueLen + c.damaged_property * kValueLen;
    // For "b" the last value starts at 1,599 x 75 + 25 = 119,950, and its last byte is at 119,974.
    // The byte there is a lowercase letter, so "#" is sure to change it.
    ASSERT_TRUE(b.canonical_value_spool_for_testing()->write_at(at + kValueLen - 1, ByteView("#")));
    auto done = std::move(b).finish();
    if (c.skip) {
      // The damaged value lies in a property the object no longer needs, so its error must not
      // turn the skip into a failure.
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      ASSERT_TRUE(done->skipped.has_value());
      EXPECT_EQ(done->skipped->message(), *c.skip);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), StorageErrorKind::Corrupted);
      EXPECT_EQ(done.error().detail(), npp_msg::kExtentCrc);
    }
  }
}

TEST(NodePropertyPagesBuilder, damaged_spilled_cells_fail_the_build_in_cell_order) {
  // One property, spilled about every 500 cells. A damaged spilled record
  // fails the build, unless a damaged value of an earlier cell, whose page
  // may still be in flight or being filled, was met first.
  constexpr uint64_t kRows = 1500, kValueLen = 25, kRecordLen = 53;
  NodePropertyLimits whole_pages;
  whole_pages.sort_memory_bytes = 65'536;
  NodePropertyLimits small_pages = whole_pages;
  small_pages.page_target_bytes = 4096;
  // Cell 300 has a damaged record in each case, and the damaged value belongs to cell 100.
  // Reporting the record first would mean that the outcome depends on how far the background work
  // had got.
  const struct {
    const char* what;
    NodePropertyLimits limits;
    std::optional<uint64_t> damaged_value;
    std::string_view detail;
  } cases[] = {
      {"record only", whole_pages, std::nullopt, npp_msg::kScratchCrc},
      {"value in the page being filled", whole_pages, 100, npp_msg::kExtentCrc},
      {"value in a page in flight", small_pages, 100, npp_msg::kExtentCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = make(c.limits);
    for (uint64_t i = 0; i < kRows; ++i)
      ASSERT_TRUE(
          b.push_node(nid(i), i,
                      one("p", Value::str(std::string(20, static_cast<char>('a' + i % 26)))))
              .has_value());
    // A buffer holds 506 of these cells, so 1,500 rows give two spills and leave 488 in memory.
    // Cell 300 is therefore in the first run on disk.
    ASSERT_GE(b.spill_count(), 2u);
    ScratchFile* spill = b.spill_file_for_testing();
    ASSERT_NE(spill, nullptr);
    // Offset 300 x 53 + 52 = 15,952 is the one name byte of that record; changing "p" breaks the
    // record's checksum.
    ASSERT_TRUE(spill->write_at(300 * kRecordLen + 52, ByteView("#")).has_value());  // its name
    // Cell 100's value ends at offset 100 x 25 + 24 = 2,524. With small pages of 71 cells it sits
    // in the second page, which has been cut well before record 300 is read; with whole pages its
    // page is still being filled.
    if (c.damaged_value) {
      ASSERT_TRUE(b.canonical_value_spool_for_testing()
                      ->write_at(*c.damaged_value * kValueLen + kValueLen - 1, ByteView("#"))
                      .has_value());
    }
    auto done = std::move(b).finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_EQ(done.error().detail(), c.detail);
  }
}

// A segment must end at a record boundary. The two records take 56 and 57 bytes, so a segment of
// 113 reads both and then ends, while one of 112 stops inside the second.
TEST(NodePropertyPagesBuilder, spilled_segments_read_back_whole_records_only) {
  const NodePropertyScratchRecord a{"name", nid(3), 7, true, 10, 4, 0xABCD};
  const NodePropertyScratchRecord b{"other", nid(4), 8, false, 0, 0, 0};
  auto f = ScratchFile::create();
  ASSERT_TRUE(write_property_scratch_record(*f, a).has_value());
  ASSERT_TRUE(write_property_scratch_record(*f, b).has_value());
  const uint64_t len = f->length();
  NodePropertyScratchRecord out;
  // The reader's cell and name, as the record they were written from.
  auto next = [&out](PropertySegmentReader& reader) -> StorageResult<bool> {
    NodePropertyCell cell;
    std::string_view name;
    // Returns early on a read error, so out keeps the record read before it.
    TRY_ASSIGN(const bool more, reader.next(cell, name));
    if (more)
      out = NodePropertyScratchRecord{std::string(name), cell.node,         cell.ordinal,
                                      cell.has_value,    cell.value_offset, cell.value_len,
                                      cell.value_crc};
    return more;
  };
  {
    PropertySegmentReader whole(*f, 0, len);
    ASSERT_TRUE(*next(whole));
    EXPECT_EQ(out, a);
    ASSERT_TRUE(*next(whole));
    EXPECT_EQ(out, b);
    // Reaching the exact end is a normal result of false, not an error.
    EXPECT_FALSE(*next(whole));
  }
  PropertySegmentReader cut(*f, 0, len - 1);
  ASSERT_TRUE(*next(cut));
  // Ending quietly here would drop the last cell without notice, so the partial record has to be
  // reported as corruption.
  auto r = next(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(r.error().detail(), npp_msg::kScratchFlags);
}

TEST(NodePropertyPagesBuilder, spilled_records_read_back_across_window_refills) {
  // Records straddle the reader's 64 KiB window at many offsets, and one
  // (a longest name) is larger than the window: each comes back whole, its
  // name viewed in place.
  std::vector<NodePropertyScratchRecord> records;
  const size_t name_lens[] = {1, 5, 13, 40, 300};
  for (uint64_t i = 0; i < 3000; ++i) {
    // The name lengths cycle so that record sizes vary and window edges fall at different places
    // in a record. The long one makes a record of 52 + 65,535 = 65,587 bytes, just above the
    // 65,536 byte window.
    const size_t n = i == 1234 ? 65'535 : name_lens[i % std::size(name_lens)];
    records.push_back(NodePropertyScratchRecord{
        std::string(n, static_cast<char>('a' + i % 26)), nid(i), i, i % 3 != 0, i * 7,
        i % 3 != 0 ? uint32_t(i % 50 + 1) : 0u, i % 3 != 0 ? uint32_t(i * 2654435761u) : 0u});
  }
  auto f = ScratchFile::create();
  for (const auto& r : records) ASSERT_TRUE(write_property_scratch_record(*f, r).has_value());
  // Guards the setup: with less data than this the window would hardly be refilled.
  ASSERT_GT(f->length(), 3u * 65'536);
  PropertySegmentReader reader(*f, 0, f->length());
  NodePropertyCell cell;
  std::string_view name;
  for (const auto& want : records) {
    auto more = reader.next(cell, name);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    ASSERT_TRUE(*more);
    // The name is a view into the reader's window, so it is compared before the next read, which
    // may refill that window.
    ASSERT_EQ(name, want.name) << want.ordinal;
    ASSERT_EQ(NodePropertyScratchRecord(std::string(name), cell.node, cell.ordinal, cell.has_value,
                                        cell.value_offset, cell.value_len, cell.value_crc),
              want);
  }
  // The end must be clean after the last refill as well, with neither an error nor a leftover
  // record.
  auto end = reader.next(cell, name);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Pushes `rows` with their values encoded ahead, a few rows per batch as
// the flush does.
NodePropertyPagesBuild build_encoded_ahead(const std::vector<PropRow>& rows,
                                           const NodePropertyLimits& limits) {
  auto b = std::move(*NodePropertyPagesBuilder::create(limits, test_sst_id()));
  NodePropertyEncodedRows encoded;
  for (size_t begin = 0; begin < rows.size(); begin += 7) {
    const size_t end = std::min(rows.size(), begin + 7);
    // Clearing restarts the cells, bytes and row ends, which is why row_ends is indexed from the
    // start of the batch below.
    encoded.clear();
    for (size_t i = begin; i < end; ++i) encoded.add_row(rows[i].props, limits);
    size_t cell = 0;
    for (size_t i = begin; i < end; ++i) {
      // row_ends holds running totals: rows of 2, 0 and 3 cells give 2, 2 and 5, so their cells
      // are 0 to 1, none, and 2 to 4. A row without properties still needs its push, with an empty
      // span.
      const size_t row_end = encoded.row_ends[i - begin];
      auto pushed = b.push_encoded(rows[i].id, rows[i].ordinal, rows[i].props,
                                   std::span(encoded.cells).subspan(cell, row_end - cell),
                                   ByteView(encoded.bytes));
      EXPECT_TRUE(pushed.has_value()) << pushed.error().to_string();
      // The next row's cells start where this row's ended.
      cell = row_end;
    }
  }
  return std::move(*std::move(b).finish());
}

// Encoding ahead is a shortcut and must not show in the result: each case is built by push_node
// and by push_encoded, and the objects must have the same bytes or the same reason for the skip.
TEST(NodePropertyPagesBuilder, values_encoded_ahead_give_the_same_object) {
  std::vector<PropRow> big = varied_rows(300, 5);
  // Past the small-value size: streamed by the push, not encoded ahead.
  big[17].props["huge"] = Value::str(std::string(9000, 'h'));
  std::vector<PropRow> limited = varied_rows(200, 9);
  Value deep = Value::i64(1);
  for (int i = 0; i < 40; ++i) deep = Value::list({std::move(deep)});
  // Forty levels pass the depth limit, so both ways of pushing have to skip the object, with the
  // same message.
  limited[120].props["deep"] = deep;
  NodePropertyLimits tiny;
  // The small budget makes the encoded cells go through spills and merges too.
  tiny.sort_memory_bytes = 65'536;
  const struct {
    const char* what;
    std::vector<PropRow> rows;
    NodePropertyLimits limits;
  } cases[] = {
      {"varied", varied_rows(400, 3), {}},
      {"a value streamed", big, {}},
      {"spilled", varied_rows(2000, 4), tiny},
      {"a value past a limit", limited, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto want = build_pages(c.rows, c.limits);
    auto got = build_encoded_ahead(c.rows, c.limits);
    // Checked first, because the two branches below need both builds to have an object or both to
    // have none.
    ASSERT_EQ(got.object.has_value(), want.object.has_value());
    EXPECT_EQ(got.node_count, want.node_count);
    if (want.object) {
      EXPECT_EQ(object_bytes(got), object_bytes(want));
    } else {
      ASSERT_TRUE(got.skipped && want.skipped);
      EXPECT_EQ(got.skipped->message(), want.skipped->message());
    }
  }
}

// One cell is encoded but the row has two properties. This is a fault of the caller and fails the
// push; accepting it would pair values with the wrong names.
TEST(NodePropertyPagesBuilder, cells_encoded_for_another_row_are_refused) {
  const ValueMap two = {{"a", Value::i64(1)}, {"b", Value::str("x")}};
  NodePropertyEncodedRows encoded;
  encoded.add_row(one("a", Value::i64(1)), {});
  auto b = make();
  auto pushed = b.push_encoded(nid(1), 0, two, std::span(encoded.cells), ByteView(encoded.bytes));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(), npp_msg::kEncodedCells);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

TEST(NodePropertyPagesBuilder, a_spilled_record_keeps_the_name_it_carries) {
  // A record that passes its checks but names another property is laid out
  // under its own name, as read: here it starts "q" inside "p", and "p"
  // comes back after it as a third property.
  constexpr uint64_t kRows = 1500, kRecordLen = 53, kForged = 300;
  NodePropertyLimits l;
  l.sort_memory_bytes = 65'536;
  // One letter repeated 20 times encodes in 25 bytes for each row, so a value's spool offset is
  // its row number times 25.
  auto value = [](uint64_t i) {
    return Value::str(std::string(20, static_cast<char>('a' + i % 26)));
  };
  auto b = make(l);
  for (uint64_t i = 0; i < kRows; ++i)
    ASSERT_TRUE(b.push_node(nid(i), i, one("p", value(i))).has_value());
  ASSERT_GE(b.spill_count(), 2u);
  auto encoded = encode_node_property_value(value(kForged), l);
  ASSERT_TRUE(encoded.has_value());
  // Everything but the name matches the real cell 300: it points at the right 25 bytes, from
  // offset 7,500, with their correct checksum. The record is thus valid in itself.
  const NodePropertyScratchRecord forged{"q",
                                         nid(kForged),
                                         kForged,
                                         true,
                                         kForged * encoded->size(),
                                         static_cast<uint32_t>(encoded->size()),
                                         crc32(ByteView(*encoded))};
  // Written through the normal writer into a file of its own, so that its checksum is right for
  // the new name; the finished bytes are then copied over the original. Both names are one byte
  // long, so the record fits the 53 byte slot exactly.
  auto f = ScratchFile::create();
  ASSERT_TRUE(write_property_scratch_record(*f, forged).has_value());
  std::vector<uint8_t> bytes(kRecordLen);
  ASSERT_TRUE(f->read_at(0, bytes.data(), bytes.size()).has_value());
  ASSERT_TRUE(
      b.spill_file_for_testing()->write_at(kForged * kRecordLen, ByteView(bytes)).has_value());
  auto done = std::move(b).finish();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  ASSERT_TRUE(done->object.has_value());
  // Cells 0 to 299 under "p", cell 300 under "q", and cells 301 to 1,499 under "p" again.
  EXPECT_EQ(done->object->property_count, 3u);
  // Renaming a cell neither loses nor repeats one.
  EXPECT_EQ(done->object->cell_count, kRows);
  // Laid out otherwise than its cells were counted: the forecast payload
  // start misses, and the payload moves to a section file of its own.
  EXPECT_EQ(done->object->parts.size(), 5u);
  const uint64_t len = done->object->object_len;
  const auto object = object_bytes(*done);
  ASSERT_EQ(object.size(), len);
  // Decodes the header and footer directly to check that they describe the payload where it
  // finally lies, since a missed forecast means that the start first assumed was not the one used.
  auto header = NodePropertyHeader::decode(ByteView(object.data(), kNodePropertyHeaderBytes));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(crc32(ByteView(object.data() + header->payload_start, header->payload_len)),
            header->payload_crc32);
  auto footer = NodePropertyFooter::decode(
      ByteView(object.data() + len - kNodePropertyFooterBytes, kNodePropertyFooterBytes));
  ASSERT_TRUE(footer.has_value());
  // The footer's digest must come from the final header; one taken before the payload start was
  // settled would not match.
  EXPECT_EQ(footer->header_digest, header->digest());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
