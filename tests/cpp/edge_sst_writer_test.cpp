/*
 * Builds edge SSTs from small and large record sets, decodes them again and checks layout, figures
 * and limits. Records enter a writer in key and partner order, through push_edge or through
 * push_keys and push_values over the same runs; finish then consumes the writer and yields a build
 * with its parts, figures, and optional bloom filter and edge-point side file. Tests that need no
 * special handling of the writer go through write_sst and hand its bytes to EdgeSst::decode. Side
 * files are copied into memory, then searched by point key or compared byte for byte.
 */
#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/spooled_object.h"
#include "storage/sst/edges/edge_points.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"
#include "storage/sst/paged_index_reader.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::config_for;
using testing::edge;
using testing::id16;
using testing::to_shared;
using testing::write_sst;
namespace t = edge_text;

// The pointer refers into the footer held by sst, so it is valid only while sst lives and is not
// reassigned. Null means that the section was not written. Property streams share one kind, so a
// lookup of that kind would give only the first.
const SectionRecord* record_of(const EdgeSst& sst, SectionKind kind) {
  for (const auto& r : sst.footer().sections)
    if (r.kind == static_cast<uint16_t>(kind)) return &r;
  return nullptr;
}

TEST(EdgeSstWriter, empty_writer_yields_a_valid_object) {
  for (bool inverse : {false, true}) {
    auto cfg = config_for();
    cfg.inverse = inverse;
    auto w = write_sst({}, cfg);
    auto sst = EdgeSst::decode(to_shared(w.bytes));
    ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
    // Direction is the only flag an empty object can carry here, since it has neither tombstones
    // nor property streams.
    EXPECT_EQ(sst->header().flags, inverse ? kInverseDirection : 0u);
    EXPECT_EQ(record_of(*sst, SectionKind::KeyIds)->length, 0u);
    // Offsets and ordinals hold one entry more than there are keys, so with no keys each still has
    // its end entry: three bytes and eight bytes. Key ids and partners have no such entry and are
    // empty.
    EXPECT_EQ(record_of(*sst, SectionKind::Offsets)->length, 3u);
    EXPECT_EQ(record_of(*sst, SectionKind::EdgeOrdinals)->length, 8u);
    EXPECT_EQ(record_of(*sst, SectionKind::Partners)->length, 0u);
    EXPECT_EQ(record_of(*sst, SectionKind::Tombstones), nullptr);
    EXPECT_EQ(record_of(*sst, SectionKind::Fence), nullptr);
    EXPECT_NE(record_of(*sst, SectionKind::Binding), nullptr);
    EXPECT_NE(record_of(*sst, SectionKind::PageChecksums), nullptr);
    // With no edges to take a range from, the smallest key and both lsn bounds read as zero.
    EXPECT_EQ(sst->footer().min_key_id, Id16{});
    EXPECT_EQ(sst->footer().min_lsn, 0u);
    EXPECT_EQ(sst->footer().max_lsn, 0u);
    EXPECT_TRUE(sst->all_edges()->empty());
    EXPECT_EQ(*sst->edges_for_key(id16(1)), std::nullopt);
    EXPECT_EQ(w.build.key_count, 0u);
  }
}

TEST(EdgeSstWriter, emits_sections_in_order_and_reports_figures) {
  std::vector<EdgeSstRecord> recs = {
      edge(id16(1), id16(5), 30),
      edge(id16(1), id16(6), 10, true),
      edge(id16(2), id16(5), 20, false, "{\"a\":1}"),
  };
  auto w = write_sst(recs);
  auto sst = EdgeSst::decode(to_shared(w.bytes));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  std::vector<uint16_t> kinds;
  for (const auto& r : sst->footer().sections) kinds.push_back(r.kind);
  // Ordinals (7) sit between offsets and partners although their kind number is higher. Property
  // streams (0x100) follow the fixed sections, then comes the binding (9), and the checksum
  // directory (8) is last. The reader tests erase sections by index and depend on this order.
  EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 2, 7, 3, 4, 5, 0x100, 9, 8}));
  EXPECT_EQ(sst->footer().sections[6].name, "__overflow_json");
  EXPECT_EQ(sst->footer().sections[6].codec, 3);
  EXPECT_EQ(sst->header().flags, kHasPropertyStreams | kHasTombstones);
  EXPECT_EQ(w.build.key_count, 2u);
  EXPECT_EQ(w.build.edge_count, 3u);
  EXPECT_EQ(w.build.tombstone_count, 1u);
  EXPECT_EQ(w.build.first_key, id16(1));
  EXPECT_EQ(w.build.last_key, id16(2));
  // Lsns arrive as 30, 10, 20, so the bounds cannot be taken from the first and last record. The
  // lowest belongs to a tombstone, which counts like any other edge.
  EXPECT_EQ(w.build.min_lsn, 10u);
  EXPECT_EQ(w.build.max_lsn, 30u);
  EXPECT_EQ(w.build.histogram.counts[1], 1u);  // degree 2
  EXPECT_EQ(w.build.histogram.counts[0], 1u);  // degree 1
  EXPECT_EQ(w.build.histogram.max_degree, 2u);
  EXPECT_EQ(w.build.histogram.sum_degree, 3u);
  auto rows = sst->property_stream("__overflow_json");
  ASSERT_TRUE(rows.has_value());
  // Rows follow edge order, one per edge, with nullopt where the edge had no overflow object. The
  // position in the vector is therefore the edge's ordinal.
  PropertyRows expect = {std::nullopt, std::nullopt, "{\"a\":1}"};
  EXPECT_EQ(**rows, expect);
}

TEST(EdgeSstWriter, split_limit_and_high_degree_flag) {
  // The default limit is inclusive: a key of 1024 edges is still written as a split block, and one
  // more edge makes it dense and sets the high-degree flag.
  for (uint64_t degree : {1024u, 1025u}) {
    std::vector<EdgeSstRecord> recs;
    for (uint64_t j = 0; j < degree; ++j) recs.push_back(edge(id16(1), id16(0, j), 1));
    recs.push_back(edge(id16(2), id16(0, 1), 1));
    auto w = write_sst(recs);
    auto sst = EdgeSst::decode(to_shared(w.bytes));
    ASSERT_TRUE(sst.has_value());
    auto partners = *sst->section_bytes(SectionKind::Partners);
    // Degrees 1024 and 1025 both take two varint bytes, so the tag is at index 2. A degree below
    // 128 would put it at index 1, as for the second key below.
    EXPECT_EQ(partners[2], degree == 1024 ? kSplitBlockTag : kDenseBlockTag);
    EXPECT_EQ((sst->header().flags & kHasHighDegreeKeys) != 0, degree == 1025);
    // The second key's block starts against 0, not the first key's last partner.
    auto offsets = *sst->section_bytes(SectionKind::Offsets);
    const uint64_t second = load_le_width(offsets.data() + 3, 3);
    EXPECT_EQ(partners[second + 1], kSplitBlockTag);
    EXPECT_EQ(partners[second + 2], 0);  // varint of hi(0) = 0
    auto edges = sst->all_edges();
    ASSERT_TRUE(edges.has_value());
    EXPECT_EQ(edges->size(), degree + 1);
  }
}

// Split blocks from partners held in memory and from partners that spilled
// to a file (over 256 KiB of them), with small keys after the large one: the
// same edges read back, in either case.
TEST(EdgeSstWriter, split_blocks_from_memory_and_from_a_spilled_key) {
  auto cfg = config_for();
  // Raises the split limit above the large key's 17000 edges, which the default would write as a
  // dense block.
  cfg.max_split_degree = 40000;
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 3; ++j) recs.push_back(edge(id16(1), id16(j * 7, j * 1000 + 3), 1));
  // 17000 partners of 16 bytes are 272000 bytes, just over the 262144 at which they spill. Nine
  // partners in a row share a high half while the low half keeps rising, so the order stays strict
  // and the high half also changes along the way.
  for (uint64_t j = 0; j < 17000; ++j) recs.push_back(edge(id16(2), id16(j / 9, j * 13 + 1), 2));
  for (uint64_t k = 3; k < 6; ++k)
    for (uint64_t j = 0; j < k; ++j) recs.push_back(edge(id16(k), id16(j, k * 100 + j), 3));
  auto w = write_sst(recs, cfg);
  auto sst = EdgeSst::decode(to_shared(w.bytes));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  auto partners = *sst->section_bytes(SectionKind::Partners);
  auto offsets = *sst->section_bytes(SectionKind::Offsets);
  for (uint64_t key = 0; key < 5; ++key) {
    const uint64_t at = load_le_width(offsets.data() + 3 * key, 3);
    // Counts the varint bytes that have their continuation bit set. Degree 17000 takes three
    // bytes, so head ends at 2 and the tag is at at + 3; for degree 3 head stays 0 and the tag is
    // at at + 1.
    size_t head = 0;
    while (partners[at + head] & 0x80) ++head;  // the degree's varint
    EXPECT_EQ(partners[at + head + 1], kSplitBlockTag) << key;
  }
  auto edges = sst->all_edges();
  ASSERT_TRUE(edges.has_value());
  std::vector<std::pair<Id16, Id16>> want, got;
  for (const auto& r : recs) want.emplace_back(r.key, r.partner);
  for (const auto& e : *edges) got.emplace_back(e.key, e.partner);
  EXPECT_TRUE(got == want);
}

TEST(EdgeSstWriter, fence_only_above_65536_keys) {
  for (uint64_t keys : {65536u, 65537u}) {
    std::vector<EdgeSstRecord> recs;
    // Ids start at 1, so the key with id n is at position n - 1. The expected values below use
    // this: id 40000 is found at 39999.
    for (uint64_t k = 0; k < keys; ++k) recs.push_back(edge(id16(k + 1), id16(9), k));
    auto w = write_sst(recs);
    auto sst = EdgeSst::decode(to_shared(w.bytes));
    ASSERT_TRUE(sst.has_value());
    if (keys == 65536) {
      EXPECT_FALSE(sst->fence().has_value());
    } else {
      ASSERT_TRUE(sst->fence().has_value());
      EXPECT_EQ(sst->fence()->stride, 256u);
      // One entry for every 256th key, starting at position 0: 65537 keys give positions 0, 256,
      // up to 65536, which makes 257 entries. The last one covers a single key, and its offset is
      // the byte position in the key ids, 65536 x 16.
      ASSERT_EQ(sst->fence()->entries.size(), 257u);
      EXPECT_EQ(sst->fence()->entries[256].key, id16(65537));
      EXPECT_EQ(sst->fence()->entries[256].offset, 65536u * 16);
      EXPECT_EQ(**sst->find_key(id16(40000)), 39999u);
    }
  }
}

TEST(EdgeSstWriter, tombstone_section_sizes) {
  std::vector<EdgeSstRecord> recs;
  // Nine edges need nine bits and so two bytes, and only the last edge is deleted. Its bit is
  // alone in the second byte, so a reader or writer that dropped the partial byte would lose it.
  // Reading expands the bits to one byte per edge.
  for (uint64_t j = 0; j < 9; ++j) recs.push_back(edge(id16(1), id16(0, j), j, j == 8));
  auto sst = EdgeSst::decode(to_shared(write_sst(recs).bytes));
  ASSERT_TRUE(sst.has_value());
  EXPECT_EQ(record_of(*sst, SectionKind::Tombstones)->length, 2u);
  auto e = **sst->edges_for_key(id16(1));
  EXPECT_EQ(e.tombstones, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(EdgeSstWriter, property_streams_only_for_columns_with_values) {
  auto cfg = config_for("T", {"since", "weight"});
  // Both columns are declared, but only weight has a value in some row. Each record still carries
  // one slot per declared column, with nullopt for a missing value.
  std::vector<EdgeSstRecord> recs = {
      edge(id16(1), id16(2), 1, false, std::nullopt, {std::nullopt, "1.5"}),
      edge(id16(1), id16(3), 1, false, std::nullopt, {std::nullopt, std::nullopt}),
  };
  auto sst = EdgeSst::decode(to_shared(write_sst(recs, cfg).bytes));
  ASSERT_TRUE(sst.has_value());
  std::vector<std::string> names;
  for (const auto& r : sst->footer().sections)
    if (r.kind == 0x100) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"weight"}));
  // The row without a value is kept as nullopt, so that rows stay aligned with edges. A column
  // without a stream is reported below as a successful nullopt, not as an error.
  EXPECT_EQ(**sst->property_stream("weight"), (PropertyRows{"1.5", std::nullopt}));
  EXPECT_EQ(*sst->property_stream("since"), std::nullopt);
  EXPECT_EQ(*sst->property_stream("__overflow_json"), std::nullopt);
  // No stream at all: the flag stays clear.
  recs = {edge(id16(1), id16(2), 1, false, std::nullopt, {std::nullopt, std::nullopt})};
  sst = EdgeSst::decode(to_shared(write_sst(recs, cfg).bytes));
  EXPECT_EQ(sst->header().flags & kHasPropertyStreams, 0u);
}

TEST(EdgeSstWriter, refuses_bad_order_and_shape) {
  auto cfg = config_for("T", {"p"});
  EdgeSstWriter w(cfg);
  ASSERT_TRUE(w.push_edge(edge(id16(5), id16(5), 1, false, std::nullopt, {std::nullopt})));
  // Partners must rise strictly within a key, so pushing the same edge twice is refused as an
  // order fault and not merged.
  auto e = w.push_edge(edge(id16(5), id16(5), 1, false, std::nullopt, {std::nullopt}));
  EXPECT_EQ(e.error().message(), t::kWPartnerOrder);
  e = w.push_edge(edge(id16(4), id16(9), 1, false, std::nullopt, {std::nullopt}));
  EXPECT_EQ(e.error().message(), t::kWKeyOrder);
  // The property count is checked before the order.
  e = w.push_edge(edge(id16(1), id16(9), 1));
  // The edge has key 1 after key 5, so it breaks the key order as well. The message gives the
  // values found, the columns declared and the edge type.
  EXPECT_EQ(e.error().message(), fill(t::kWPropertyCount, {"0", "1", "T"}));
}

// The writer's two halves, run on two threads over the same runs of
// records, write what push_edge writes.
TEST(EdgeSstWriter, keys_and_values_pushed_apart_write_what_push_edge_writes) {
  testing::EdgeSetSpec spec;
  spec.keys = 3000;
  spec.with_properties = true;
  spec.tombstone_rate = 0.2;
  const auto recs = testing::random_edges(spec);
  const auto cfg = config_for("T", {"p"});
  const auto whole = write_sst(recs, cfg);
  EdgeSstWriter w(cfg);
  const std::span<const EdgeSstRecord> all(recs);
  // Runs are cut by record count, so a boundary may fall inside a key and each half has to carry
  // its state over to the next run. Both halves get the same run, and neither starts the next one
  // before both are done.
  for (size_t at = 0; at < all.size(); at += 1000) {
    const auto run = all.subspan(at, std::min<size_t>(1000, all.size() - at));
    std::optional<EdgePushFailure> values;
    // The thread writes values through a reference, so it must be joined before values is read and
    // before run goes out of scope. push_keys works on the same writer at the same time, which
    // relies on the two halves not sharing state that either one changes.
    std::thread apart([&] { values = w.push_values(run); });
    const std::optional<EdgePushFailure> keys = w.push_keys(run);
    apart.join();
    // An empty optional means that the half took the whole run.
    ASSERT_FALSE(keys || values);
  }
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value()) << build.error().to_string();
  auto bytes = build->read_object();
  ASSERT_TRUE(bytes.has_value());
  // Each build has its own uuid, so both objects are compared with the id replaced. The rest has
  // to match byte for byte.
  EXPECT_EQ(testing::with_nil_id(*bytes, build->uuid),
            testing::with_nil_id(whole.bytes, whole.build.uuid));
  EXPECT_EQ(build->tombstone_count, whole.build.tombstone_count);
  EXPECT_EQ(build->min_lsn, whole.build.min_lsn);
  EXPECT_EQ(build->max_lsn, whole.build.max_lsn);
}

// Of a key fault that push_keys meets and a value too large for a page
// that push_values meets, the one push_edge meets first is reported.
TEST(EdgeSstWriter, the_first_failure_of_the_two_halves_is_push_edges) {
  struct Case {
    size_t unordered;  // the record whose key goes back
    size_t too_large;  // the record whose value fills more than a page
  };
  // The value fault comes first, then the key fault, then both fall on one record. In the last
  // case the index cannot decide, so the tie has to go the way push_edge goes when it checks a
  // single record.
  for (const Case c : {Case{5, 3}, Case{3, 5}, Case{4, 4}}) {
    SCOPED_TRACE(std::to_string(c.unordered) + " " + std::to_string(c.too_large));
    std::vector<EdgeSstRecord> recs;
    for (size_t i = 0; i < 8; ++i) {
      std::optional<std::string> value;
      // One byte more than a page can hold, the smallest value that is refused for its size.
      if (i == c.too_large) value = std::string(kPropertyPageMaxBytes + 1, 'v');
      recs.push_back(
          edge(id16(i == c.unordered ? 0 : 10 + i), id16(1), i + 1, false, std::nullopt, {value}));
    }
    const auto cfg = config_for("T", {"p"});
    // This writer sets the expectation: it takes the records one by one and stops at the first
    // error, as a caller of push_edge would.
    EdgeSstWriter one(cfg);
    std::optional<StorageError> expected;
    for (const auto& r : recs) {
      if (auto pushed = one.push_edge(r); !pushed) {
        expected = pushed.error();
        break;
      }
    }
    ASSERT_TRUE(expected);
    EdgeSstWriter two(cfg);
    // Each half gets all eight records and stops at its own fault without knowing of the other's.
    // Only first_push_failure compares the two, and the index it reports counts from the start of
    // the run.
    auto keys = two.push_keys(recs);
    auto values = two.push_values(recs);
    ASSERT_TRUE(keys && values);
    auto first = first_push_failure(std::move(keys), std::move(values));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error.to_string(), expected->to_string());
    EXPECT_EQ(first->index, std::min(c.unordered, c.too_large));
  }
}

TEST(EdgeSstWriter, large_sections_spill_to_spool_files_and_read_back) {
  testing::EdgeSetSpec spec;
  spec.keys = 20000;
  spec.max_degree = 10;
  spec.hub_degree = 30000;  // a dense hub block of 480 KB
  spec.with_properties = true;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs, config_for("T", {"p"}));
  bool any_file = false;
  // Small parts stay in memory, so one part in a file is enough to show that spilling took place.
  // Without this check the test could pass without ever reading a spooled part back.
  for (const auto& p : w.build.parts) any_file |= !p.in_memory();
  EXPECT_TRUE(any_file);
  auto sst = EdgeSst::decode(to_shared(w.bytes));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  auto edges = sst->all_edges();
  ASSERT_TRUE(edges.has_value());
  ASSERT_EQ(edges->size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ((*edges)[i].key, recs[i].key);
    ASSERT_EQ((*edges)[i].partner, recs[i].partner);
    ASSERT_EQ((*edges)[i].lsn, recs[i].lsn);
    ASSERT_EQ((*edges)[i].tombstone, recs[i].tombstone);
  }
}

TEST(EdgeSstWriter, build_uploads_as_one_spooled_object) {
  testing::EdgeSetSpec spec;
  spec.keys = 30000;
  spec.with_properties = true;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs, config_for("T", {"p"}));
  InMemoryObjectStore store;
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/x.ep.csr");
  auto object = w.build.into_spooled_object();
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  // Assembled in one spool file and nothing before it: a local store links
  // such an object instead of copying it.
  EXPECT_TRUE(object->prefix.empty());
  EXPECT_EQ(object->files.size(), 1u);
  // The object is moved into the upload and cannot be used afterwards. The comparison below uses
  // w.bytes, which was read from the build before it became a spooled object.
  ASSERT_TRUE(upload_spooled_object(store, path, std::move(*object)).has_value());
  auto got = store.get(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes.to_vector(), w.bytes);
}

// The side file's bytes, read back whole.
std::vector<uint8_t> sidecar_bytes(EdgePointSidecar& sidecar) {
  // The page region fills the buffer up to page_region_end, and the value region, if there is one,
  // follows directly. This is the layout of the uploaded file, so the result can be compared with
  // a stored object or searched as one.
  std::vector<uint8_t> out(sidecar.total_length);
  EXPECT_TRUE(sidecar.index.pages.read_at(0, out.data(), sidecar.index.page_region_end));
  if (sidecar.index.values) {
    EXPECT_TRUE(sidecar.index.values->read_at(0, out.data() + sidecar.index.page_region_end,
                                              sidecar.index.value_region_length));
  }
  return out;
}

// The side file leaves as one file and no prefix, the value region joined
// to the pages: a local store links such an object instead of copying it.
TEST(EdgeSstWriterEdgePoints, side_file_uploads_as_one_file) {
  std::vector<EdgeSstRecord> recs;
  for (uint8_t i = 1; i < 60; ++i) recs.push_back(edge(id16(i), id16(i), i, false, "{\"w\":1}"));
  auto w = write_sst(recs);
  ASSERT_TRUE(w.build.edge_points.has_value());
  EdgePointSidecar& side = *w.build.edge_points;
  // Without a value region there would be nothing to join and the single-file check would prove
  // little, so its presence is asserted first.
  ASSERT_TRUE(side.index.values.has_value());
  // Read before the conversion, since into_spooled_object joins the regions and the separate files
  // are not to be relied on after it.
  const std::vector<uint8_t> want = sidecar_bytes(side);
  auto object = side.into_spooled_object();
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  EXPECT_TRUE(object->prefix.empty());
  EXPECT_EQ(object->files.size(), 1u);
  InMemoryObjectStore store;
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/x.epidx");
  ASSERT_TRUE(upload_spooled_object(store, path, std::move(*object)).has_value());
  EXPECT_EQ(store.get(path)->bytes.to_vector(), want);
}

TEST(EdgeSstWriterEdgePoints, forward_ssts_carry_one_point_per_edge) {
  auto cfg = config_for("T", {"since"});
  // The first edge has since both as a declared value and in its overflow object, the second is a
  // tombstone that still carries values, and the third has no properties. Each takes a different
  // way to its payload.
  std::vector<EdgeSstRecord> recs = {
      edge(id16(1), id16(2), 5, false, "{\"w\":1,\"since\":0}", {"2020"}),
      edge(id16(1), id16(3), 6, true, "{\"w\":2}", {"1999"}),
      edge(id16(4), id16(2), 7, false, std::nullopt, {std::nullopt}),
  };
  auto w = write_sst(recs, cfg);
  ASSERT_TRUE(w.build.edge_points.has_value());
  EXPECT_EQ(w.build.edge_points->entry_count, 3u);
  auto source = std::make_shared<MemoryRangeSource>(to_shared(sidecar_bytes(*w.build.edge_points)));
  std::vector<std::string> keys;
  for (const auto& r : recs) {
    // A point is addressed by the edge's key and partner bytes together, so edges that share a key
    // or a partner still have separate entries.
    auto k = edge_point_key(r.key.data(), r.partner.data());
    keys.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
  }
  auto found = PagedIndexReader::lookup(*source, keys, 0, PagedIndexKind::EdgePoint, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->values.size(), 3u);
  auto first = decode_edge_point_record(found->values[keys[0]].span());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lsn, 5u);
  // The payload merges the overflow object with the declared columns and has its names in sorted
  // order. The declared text 2020 is parsed as JSON, so it appears as a number and replaces the 0
  // from the overflow.
  EXPECT_EQ(first->payload, "{\"since\":2020,\"w\":1}");  // the declared value wins
  auto second = decode_edge_point_record(found->values[keys[1]].span());
  EXPECT_TRUE(second->tombstone);
  // A tombstone's record keeps its lsn but drops the properties, although the pushed edge had both
  // kinds. An edge without properties is different: its payload is an empty object, not an empty
  // string.
  EXPECT_TRUE(second->payload.empty());
  EXPECT_EQ(decode_edge_point_record(found->values[keys[2]].span())->payload, "{}");
  // Inverse SSTs have none; empty forward SSTs have an empty one.
  auto inv_cfg = config_for();
  inv_cfg.inverse = true;
  EXPECT_FALSE(write_sst({edge(id16(1), id16(2), 1)}, inv_cfg).build.edge_points.has_value());
  auto empty = write_sst({});
  ASSERT_TRUE(empty.build.edge_points.has_value());
  EXPECT_EQ(empty.build.edge_points->entry_count, 0u);
}

// The edge-point side file is optional: a limit drops it, never the SST
// (failing would fail every flush of the memtable that holds the edge).
TEST(EdgeSstWriterEdgePoints, limits_drop_the_side_file_and_keep_the_sst) {
  const auto plain = [](uint8_t partner) { return edge(id16(1), id16(partner), 1); };
  const std::string fat = "{\"a\":\"" + std::string(50, 'y') + "\"}";
  // One limit variable is set per case, and kept tells whether the side file survives it. The
  // pushes and finish have to succeed either way.
  struct Case {
    const char* name;
    std::string variable;
    std::string value;
    std::vector<EdgeSstRecord> edges;
    bool kept;
  };
  // An edge is charged its record plus 114 bytes: 23 + 114 = 137 for a plain edge, 21 + 114 = 135
  // for a tombstone. Three plain edges come to 411 and pass a limit of 274, while one stays under
  // it until the finished file is measured. The value " 5" would refuse the entry if it were read
  // as 5, so its leading space has to make it unparsable.
  const std::vector<Case> cases = {
      // No properties: a 23-byte record, charged 137 bytes.
      {"entry at the limit", "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES", "137", {plain(2)}, true},
      {"entry one below", "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES", "136", {plain(2)}, false},
      // A tombstone skips the raw test and its record is 21 bytes.
      {"tombstone under a small limit",
       "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES",
       "135",
       {edge(id16(1), id16(2), 1, true, std::string(500, 'x'))},
       true},
      {"raw estimate over",
       "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES",
       "135",
       {edge(id16(1), id16(2), 1, true), edge(id16(1), id16(3), 1, false, fat)},
       false},
      // The side-file estimate grows by record + 114 per edge.
      {"two fit the side file",
       "TAVRIN_EDGE_POINT_MAX_SST_BYTES",
       "100000",
       {plain(2), plain(3)},
       true},
      {"third passes the estimate",
       "TAVRIN_EDGE_POINT_MAX_SST_BYTES",
       "274",
       {plain(2), plain(3), plain(4)},
       false},
      // The finished side file is tested once more: one page and a header.
      {"finished file over", "TAVRIN_EDGE_POINT_MAX_SST_BYTES", "274", {plain(2)}, false},
      // Unparsable limits refuse nothing.
      {"blank limit",
       "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES",
       " 5",
       {edge(id16(1), id16(2), 1, false, "{\"a\":1}")},
       true},
  };
  for (const Case& c : cases) {
    // The limit goes to the writer and the builder through this map and not through the process
    // environment, so cases cannot affect each other.
    MapEnv env;
    env.set(c.variable, c.value);
    // In the writer, and apart from it (as the flush builds them, beside
    // the writer), with the entry values encoded by the builder or ahead of
    // it, their checksums too: the same side file, or none.
    std::optional<std::vector<uint8_t>> in_writer;
    // Mode 0 has to run first, because it fills in_writer, which the other modes compare with.
    // When the limit drops the side file there is nothing to compare, and only the flags are
    // checked.
    for (const int mode : {0, 1, 2, 3}) {
      const bool apart = mode != 0;
      SCOPED_TRACE(std::string(c.name) + (mode == 0   ? ", in the writer"
                                          : mode == 1 ? ", apart"
                                          : mode == 2 ? ", encoded ahead"
                                                      : ", encoded and checksummed ahead"));
      auto cfg = config_for();
      // Tells the writer to leave the side file to a separate builder. Otherwise the writer would
      // make one itself, and the check after finish that the build has none would fail.
      cfg.edge_points_apart = apart;
      EdgeSstWriter w(cfg, env);
      EdgePointBuilder points({}, env);
      for (const auto& e : c.edges) {
        ASSERT_TRUE(w.push_edge(e).has_value());
        if (mode == 1) {
          ASSERT_TRUE(points.push(e).has_value());
        }
        if (mode >= 2) {
          std::vector<uint8_t> value;
          ASSERT_TRUE(EdgePointBuilder::encode_value({}, e, value).has_value());
          // Left empty in mode 2, so that push_encoded has to manage without a checksum from the
          // caller. Mode 3 passes the CRC-32 of the same bytes, and both have to give the same
          // side file.
          std::optional<uint32_t> crc;
          if (mode == 3) crc = crc32(ByteView(value));
          ASSERT_TRUE(points.push_encoded(e, ByteView(value), crc).has_value());
        }
      }
      auto build = std::move(w).finish();
      ASSERT_TRUE(build.has_value()) << build.error().to_string();
      if (apart) {
        EXPECT_FALSE(build->edge_points.has_value());
        // The separate builder finishes after the writer, because it needs the final edge count
        // and stores its outcome in the writer's build. That outcome is either the side file or
        // the skipped flag, as the checks below show for every mode.
        ASSERT_TRUE(std::move(points).finish(build->edge_count, *build).has_value());
      }
      EXPECT_EQ(build->edge_count, c.edges.size());
      EXPECT_EQ(build->edge_points.has_value(), c.kept);
      EXPECT_EQ(build->edge_points_skipped, !c.kept);
      if (build->edge_points) {
        const auto side = sidecar_bytes(*build->edge_points);
        if (!apart) in_writer = side;
        if (apart) EXPECT_EQ(side, in_writer);
      }
      auto bytes = build->read_object();
      ASSERT_TRUE(bytes.has_value());
      // The SST has to decode with all its edges whether or not the side file was dropped.
      auto sst = EdgeSst::decode(to_shared(*bytes));
      ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
      EXPECT_EQ(sst->edge_count(), c.edges.size());
    }
  }
  // Order errors keep their own messages with a side file being built.
  EdgeSstWriter w(config_for());
  ASSERT_TRUE(w.push_edge(plain(2)).has_value());
  EXPECT_EQ(w.push_edge(edge(id16(1), id16(2), 2)).error().message(), t::kWPartnerOrder);
}

TEST(EdgeSstWriterEdgePoints, bad_property_json_refuses_the_edge) {
  EdgeSstWriter w(config_for("T", {"p"}));
  auto e = w.push_edge(edge(id16(1), id16(2), 1, false, std::nullopt, {std::string("{oops")}));
  ASSERT_FALSE(e.has_value());
  // rfind with position 0 tests for a prefix. The parser's own text follows it and is not pinned,
  // but the message must name the column.
  EXPECT_EQ(e.error().message().rfind("edge declared property 'p' decode: ", 0), 0u);
}

// A value that failed to encode ahead fails the push only where the builder
// would have built it: once a limit has dropped the side file, the edge is
// passed over as push passes it over.
TEST(EdgeSstWriterEdgePoints, an_encoding_failure_counts_only_where_push_would_build) {
  const EdgeSstRecord bad = edge(id16(1), id16(3), 1, false, std::nullopt, {std::string("{oops")});
  std::vector<uint8_t> unused;
  const StorageResult<void> encoded = EdgePointBuilder::encode_value({"p"}, bad, unused);
  ASSERT_FALSE(encoded.has_value());
  // The failure travels in place of the value, so push_encoded can decide whether it matters.
  // Encoding can thus run ahead without knowing whether the side file has been dropped.
  const StorageResult<ByteView> failed = std::unexpected(encoded.error());
  struct Case {
    const char* name;
    const char* entry_limit;  // "" for none
    bool fails;
  };
  // In the first case nothing is dropped, so the bad value must fail. In the second the 120-byte
  // limit is passed by the fat edge before the bad one arrives, so the bad value no longer counts.
  for (const Case c : {Case{"building", "", true}, Case{"dropped", "120", false}}) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (*c.entry_limit) env.set("TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES", c.entry_limit);
    EdgePointBuilder pushed({"p"}, env);
    EdgePointBuilder ahead({"p"}, env);
    // Its payload alone passes an entry limit of 120 bytes.
    const EdgeSstRecord fat = edge(id16(1), id16(2), 1, false,
                                   "{\"a\":\"" + std::string(200, 'x') + "\"}", {std::nullopt});
    std::vector<uint8_t> value;
    ASSERT_TRUE(EdgePointBuilder::encode_value({"p"}, fat, value).has_value());
    // Passing the limit is no error: both calls succeed and the builder goes on without a side
    // file.
    ASSERT_TRUE(pushed.push(fat).has_value());
    ASSERT_TRUE(ahead.push_encoded(fat, ByteView(value)).has_value());
    // push sets the expectation for push_encoded. Once the side file is dropped it succeeds on the
    // same edge, so the broken JSON must be passed over and not reported.
    const StorageResult<void> want = pushed.push(bad);
    const StorageResult<void> got = ahead.push_encoded(bad, failed);
    EXPECT_EQ(want.has_value(), !c.fails);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

TEST(EdgeSstWriter, bloom_filter_only_for_objects_of_256_kib) {
  auto small = write_sst({edge(id16(1), id16(2), 1)});
  EXPECT_LT(small.build.total_length, kEdgeBloomMinObjectBytes);
  EXPECT_FALSE(small.build.bloom.has_value());
  testing::EdgeSetSpec spec;
  spec.keys = 3000;
  auto recs = testing::random_edges(spec);
  auto big = write_sst(recs);
  ASSERT_GE(big.build.total_length, kEdgeBloomMinObjectBytes);
  ASSERT_TRUE(big.build.bloom.has_value());
  // A bloom filter may claim a key it does not hold, but must never miss one that was added. Only
  // this direction can be asserted for every record.
  for (const auto& r : recs) EXPECT_TRUE(big.build.bloom->might_contain(r.key));
  // Counts distinct keys, not records, so a key with several edges adds one.
  EXPECT_EQ(big.build.bloom->key_count(), 3000u);
}

// A writer that sizes its bloom by the keys it was given makes the object
// and the bloom of a writer told the exact key count in advance, with the
// key_ids read back from memory or from a spilled spool; a wrong count in
// advance makes another filter.
TEST(EdgeSstWriter, bloom_sized_by_pushed_keys_equals_an_exact_count) {
  // The ids take 48000 bytes for 3000 keys and 640000 for 40000 keys, so the first set can be read
  // back from memory and the second from a spilled file.
  for (uint64_t keys : {uint64_t{3000}, uint64_t{40000}}) {
    SCOPED_TRACE(keys);
    testing::EdgeSetSpec spec;
    spec.keys = keys;
    const auto recs = testing::random_edges(spec);
    auto exact = config_for();
    exact.expected_keys = keys;
    auto counted = config_for();
    // The count is wrong on purpose. If the writer still sized the filter by it, the encoding
    // would differ from the exact one.
    counted.expected_keys = 1;
    counted.bloom_from_pushed_keys = true;
    auto guessed = config_for();
    guessed.expected_keys = keys / 2;
    const auto a = write_sst(recs, exact);
    const auto b = write_sst(recs, counted);
    const auto c = write_sst(recs, guessed);
    ASSERT_TRUE(a.build.bloom && b.build.bloom && c.build.bloom);
    EXPECT_EQ(b.build.bloom->encode(), a.build.bloom->encode());
    EXPECT_NE(c.build.bloom->encode(), a.build.bloom->encode());
    EXPECT_EQ(b.build.bloom->key_count(), keys);
    // Apart from the ids in binding, directory and footer, the objects match.
    EXPECT_EQ(testing::sections_of(b.bytes).size(), testing::sections_of(a.bytes).size());
    for (size_t i = 0; i < testing::sections_of(a.bytes).size(); ++i) {
      EXPECT_EQ(testing::sections_of(b.bytes)[i].bytes, testing::sections_of(a.bytes)[i].bytes);
    }
  }
}

// A payload the caller supplies is what the edge point holds (the flush
// passes the one it wrote from the decoded record), whether as point_payload
// or as the overflow object marked to be the payload; the writer would
// otherwise rebuild it (here: drop the space). Tombstones ignore both.
TEST(EdgeSstWriterEdgePoints, a_supplied_payload_is_taken_as_given) {
  // The fields set up one edge: its overflow object, the payload supplied by the caller, and the
  // mark that the overflow already is the payload. want is the payload expected in the side file.
  struct Case {
    const char* what;
    std::optional<std::string> overflow;
    std::optional<std::string> point_payload;
    bool overflow_is_point_payload;
    bool tombstone;
    std::string want;
  };
  const std::string spaced = "{\"w\": 1}";
  // The cases give an order of choice: a tombstone has no payload, then point_payload is used,
  // then an overflow marked as the payload, and only otherwise is it rebuilt. A mark without an
  // overflow object falls back to the empty object. Spacing and the number form 1.0 show whether a
  // text was taken as given.
  const std::vector<Case> cases = {
      {"rebuilt by the writer", spaced, std::nullopt, false, false, "{\"w\":1}"},
      {"point_payload", spaced, "{\"w\":1.0}", false, false, "{\"w\":1.0}"},
      {"overflow as the payload", spaced, std::nullopt, true, false, spaced},
      {"point_payload first", spaced, "{\"x\":2}", true, false, "{\"x\":2}"},
      {"marked without overflow", std::nullopt, std::nullopt, true, false, "{}"},
      {"tombstone, point_payload", std::nullopt, "{\"x\":2}", false, true, ""},
      {"tombstone, overflow", spaced, std::nullopt, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EdgeSstRecord r = edge(id16(1), id16(2), 5, c.tombstone, c.overflow);
    r.point_payload = c.point_payload;
    r.overflow_is_point_payload = c.overflow_is_point_payload;
    auto w = write_sst({r});
    ASSERT_TRUE(w.build.edge_points.has_value());
    auto source =
        std::make_shared<MemoryRangeSource>(to_shared(sidecar_bytes(*w.build.edge_points)));
    auto k = edge_point_key(r.key.data(), r.partner.data());
    const std::string key(reinterpret_cast<const char*>(k.data()), k.size());
    auto found =
        PagedIndexReader::lookup(*source, {key}, 0, PagedIndexKind::EdgePoint, std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(decode_edge_point_record(found->values[key].span())->payload, c.want);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The directory the writer streams is byte for byte the one the format's
// encoder makes from the finished object, over sections of several pages.
TEST(EdgeSstWriterChecksums, streamed_directory_equals_the_encoded_one) {
  // 3000 keys with 4 edges each make 12000 records. Partner ids rise with p inside a key, as the
  // writer requires, and every fourth edge is a tombstone, so the tombstone section is written as
  // well.
  std::vector<EdgeSstRecord> recs;
  for (uint32_t k = 0; k < 3000; ++k) {
    for (uint32_t p = 0; p < 4; ++p) {
      recs.push_back(testing::edge(testing::id16(k), testing::id16(100000 + k * 7 + p), k + p,
                                   p == 3, std::string("{\"i\":") + std::to_string(k) + "}"));
    }
  }
  auto w = testing::write_sst(recs);
  auto sst = EdgeSst::decode(testing::to_shared(w.bytes));
  ASSERT_TRUE(sst.has_value()) << sst.error().to_string();
  auto stored = sst->section_bytes(SectionKind::PageChecksums);
  ASSERT_TRUE(stored.has_value());
  // Computed from the finished bytes and the footer's section table, independently of the
  // checksums the writer gathered while streaming.
  const PageChecksumDirectory computed =
      PageChecksumDirectory::compute(ByteView(w.bytes), sst->footer().sections);
  // Counts sections with more than one page checksum. At least two are required, because with
  // single-page sections the test would not show that checksums are split correctly at page ends.
  size_t multi_page = 0;
  for (const auto& s : computed.sections) multi_page += s.checksums.size() > 1;
  EXPECT_GE(multi_page, 2u);
  std::vector<uint8_t> encoded;
  computed.encode(encoded);
  EXPECT_EQ(std::vector<uint8_t>(stored->data(), stored->data() + stored->size()), encoded);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
