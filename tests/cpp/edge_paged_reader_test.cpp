// The paged edge reader against the whole-object decode and the written
// edges, its open checks, page verification and corruption handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "core/hex.h"
#include "core/text_format.h"
#include "storage/cache/cache.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/spooled_object.h"
#include "storage/object_store/store_identity.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/range_source.h"
#include "support/edge_sst_fixture.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::assemble;
using testing::config_for;
using testing::edge;
using testing::find_raw;
using testing::footer_of;
using testing::id16;
using testing::RawSection;
using testing::sections_of;
using testing::to_shared;
using testing::write_sst;
namespace t = edge_text;

// The source is kept beside the reader so that a test can count the reads and bytes the reader
// asked for.
struct Opened {
  std::shared_ptr<MemoryRangeSource> source;
  std::shared_ptr<PagedEdgeReader> reader;
};

// On return the source's counters already include the reads of open(), so a test that measures
// later calls has to reset them first. The default label carries no UUID in its file name, which
// leaves nothing to compare with the object's own.
StorageResult<Opened> open_bytes(const std::vector<uint8_t>& bytes,
                                 std::string label = "sst/level0/x.csr") {
  Opened o;
  o.source = std::make_shared<MemoryRangeSource>(to_shared(bytes));
  TRY_ASSIGN(o.reader, PagedEdgeReader::open(std::move(label), bytes.size(), o.source));
  return o;
}

// Puts the object's own UUID into the name as plain hex digits, which the open compares with the
// UUID bound into the object. The part behind "tenants/ns/" is what the cache tests list as a
// referenced path.
std::string label_for(const Uuid& id) {
  std::string hex = hex_encode(id.bytes());
  return "tenants/ns/sst/level0/" + hex + "-000001.ep.csr";
}

// Checks every read of the reader against the records.
void expect_agrees(const PagedEdgeReader& reader, const std::vector<EdgeSstRecord>& recs,
                   const std::vector<std::string>& props) {
  // Groups the records by key in sorted order and keeps the order within a key. The ordinals
  // counted below match the object just because the object is sorted the same way.
  std::map<Id16, std::vector<const EdgeSstRecord*>> by_key;
  for (const auto& r : recs) by_key[r.key].push_back(&r);
  // Ordinal of the current key's first edge, which is the sum of the degrees of the keys before
  // it.
  uint64_t ordinal = 0;
  // Large sets are sampled: every key up to 1500 keys, evenly spread above.
  const size_t step = std::max<size_t>(1, by_key.size() / 1500);
  size_t index = 0;
  for (const auto& [key, edges] : by_key) {
    // For 70000 keys the step is 46, so keys 0, 46, 92 and so on are read. A key left out must
    // still add its degree, or the ordinals expected for later keys would be too low.
    if (index++ % step != 0) {
      ordinal += edges.size();
      continue;
    }
    auto got = reader.edges_for_key(key);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    const EdgeMetadata& m = **got;
    EXPECT_EQ(m.first_ordinal, ordinal);
    ASSERT_EQ(m.partners.size(), edges.size());
    for (size_t j = 0; j < edges.size(); ++j) {
      ASSERT_EQ(m.partners[j], edges[j]->partner);
      ASSERT_EQ(m.lsns[j], edges[j]->lsn);
      ASSERT_EQ(m.tombstones[j], edges[j]->tombstone);
    }
    // Point lookups: every edge found, with its ordinal; a few misses.
    for (size_t j = 0; j < edges.size(); j += 1 + edges.size() / 16) {
      // A key with up to 15 edges has each of them looked up. For 20000 edges the step is 1251,
      // which makes 16 lookups.
      auto hit = reader.edge_point(key, edges[j]->partner);
      ASSERT_TRUE(hit.has_value()) << hit.error().to_string();
      ASSERT_TRUE(hit->has_value());
      EXPECT_EQ((*hit)->lsn, edges[j]->lsn);
      EXPECT_EQ((*hit)->tombstone, edges[j]->tombstone);
      EXPECT_EQ((*hit)->ordinal, ordinal + j);
    }
    // A near miss, one bit away from the last partner. It can happen to be a partner itself, so
    // the key's edges are searched before it is expected to be absent.
    Id16 missing = edges.back()->partner;
    missing[15] ^= 1;
    bool exists = false;
    for (auto* e : edges) exists |= e->partner == missing;
    if (!exists) {
      EXPECT_EQ(*reader.edge_point(key, missing), std::nullopt);
    }
    // Property rows of the key's edges.
    for (size_t p = 0; p < props.size(); ++p) {
      // The rows of a key are the half-open ordinal range from its first edge to the first edge of
      // the next key.
      auto rows = reader.read_property_rows(props[p], ordinal, ordinal + edges.size());
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      // The object has no stream of this name, so there are no rows to compare.
      if (!rows->has_value()) continue;
      for (size_t j = 0; j < edges.size(); ++j) {
        // Cells are taken by the position of the name in props, so the declared names have to come
        // first and in the order of property_values. The overflow text has a field of its own.
        const auto& want =
            props[p] == "__overflow_json" ? edges[j]->overflow_json : edges[j]->property_values[p];
        EXPECT_EQ((**rows)[j], want);
      }
    }
    ordinal += edges.size();
  }
  // The smallest id, the largest id and one halfway between, to probe before, behind and among the
  // keys; one that the set does hold is passed over.
  for (const Id16& absent : {id16(0, 0), id16(~0ull, ~0ull), id16(0x8000000000000000ull, 3)}) {
    if (by_key.count(absent)) continue;
    EXPECT_EQ(*reader.edges_for_key(absent), std::nullopt);
    EXPECT_EQ(*reader.edge_point(absent, absent), std::nullopt);
  }
}

struct ReaderCase {
  testing::EdgeSetSpec spec;
  // Goes into the writer's config as the number of keys from which an object gets a fence.
  // Together with the key count it steers which index kind the reader can use.
  uint64_t fence_min_keys;
  // The kind the reader is expected to choose on opening, not a setting handed to it.
  PagedEdgeReader::KeyIndexKind kind;
};

// Objects of each key index kind, with dense blocks over several pages,
// split blocks and property streams.
std::vector<ReaderCase> reader_cases() {
  using Case = ReaderCase;
  // 300 and 500 keys stay below the limit of 65536 and are small enough to be held as an array.
  // 5000 keys exceed a limit of 1000 and get a fence. 70000 keys under a limit of 2^30 get none.
  std::vector<Case> cases;
  {
    Case c{{}, 65536, PagedEdgeReader::KeyIndexKind::KeyArray};
    c.spec.keys = 300;
    // 20000 partners of 16 bytes are 320000 bytes, which takes at least five pages.
    c.spec.hub_degree = 20000;  // dense block over several 64 KiB pages
    c.spec.with_properties = true;
    cases.push_back(c);
  }
  {
    Case c{{}, 65536, PagedEdgeReader::KeyIndexKind::KeyArray};
    c.spec.keys = 500;
    c.spec.narrow_ids = true;  // split blocks
    c.spec.max_degree = 40;
    c.spec.seed = 3;
    c.spec.with_properties = true;
    cases.push_back(c);
  }
  {
    Case c{{}, 1000, PagedEdgeReader::KeyIndexKind::Fenced};
    c.spec.keys = 5000;
    c.spec.max_degree = 3;
    c.spec.seed = 4;
    cases.push_back(c);
  }
  {
    Case c{{}, 1u << 30, PagedEdgeReader::KeyIndexKind::Remote};
    // 70000 ids of 16 bytes are 1120000 bytes, just above the 1048576 of 1 MiB.
    c.spec.keys = 70000;  // key_ids above 1 MiB and no fence
    c.spec.max_degree = 1;
    c.spec.seed = 5;
    cases.push_back(c);
  }
  return cases;
}

// "p" stands first because expect_agrees() uses the position as an index into property_values. An
// empty list makes it skip the property reads.
std::vector<std::string> props_of(const ReaderCase& c) {
  return c.spec.with_properties ? std::vector<std::string>{"p", "__overflow_json"}
                                : std::vector<std::string>{};
}

// A case's edges and the object written from them.
struct WrittenCase {
  std::vector<EdgeSstRecord> recs;
  testing::WrittenSst sst;
};

// The config declares "p" in the cases where props_of() will ask for it; the overflow stream needs
// no declaration. The records are returned with the object because the tests compare the reader
// with exactly this list.
WrittenCase write_case(const ReaderCase& c) {
  WrittenCase out{testing::random_edges(c.spec), {}};
  auto cfg = config_for(
      "T", c.spec.with_properties ? std::vector<std::string>{"p"} : std::vector<std::string>{});
  cfg.fence_min_keys = c.fence_min_keys;
  out.sst = write_sst(out.recs, cfg);
  return out;
}

TEST(PagedEdgeReader, agrees_with_the_written_edges) {
  for (const auto& c : reader_cases()) {
    const auto [recs, w] = write_case(c);
    // The label holds the object's UUID, so the check of the name against the object is part of
    // these opens.
    auto o = open_bytes(w.bytes, label_for(w.build.uuid));
    ASSERT_TRUE(o.has_value()) << o.error().to_string();
    // With page checksums the reader can verify and serve single pages; without them its reads
    // load the whole object.
    EXPECT_TRUE(o->reader->has_page_checksums());
    EXPECT_EQ(o->reader->key_index_kind(), c.kind);
    expect_agrees(*o->reader, recs, props_of(c));
  }
}

// A reader keeping its pages in a shared cache answers as one without:
// first filling the cache, then through its own slot tables, which still
// look a page up there now and then to keep it recent. The slots own
// nothing: once the cache drops the object's entries they reach no page,
// while a property view taken before still reads its rows.
TEST(PagedEdgeReaderSlots, answer_as_without_a_cache_and_reach_only_what_the_cache_holds) {
  // Both ways of keeping pages must give the same answers: the whole page, or just the touched
  // units of it.
  for (const uint64_t unit : {kKeepWholePages, kKeptUnitBytes})
    for (const auto& c : reader_cases()) {
      const auto [recs, w] = write_case(c);
      const std::string label = label_for(w.build.uuid);
      SharedCacheBudgets b;
      b.cache_path_registry = 1 << 20;
      // Far above the size of these objects. An eviction between the two passes would cause source
      // reads and break the zero expected below.
      b.edge_stream = 256 << 20;
      auto cache = SharedCache::build(b);
      const std::string relative = label.substr(std::string("tenants/ns/").size());
      // Lists the object as referenced by the namespace, by its path relative to it. The refresh
      // with an empty list further down takes the reference away, which drops the entries.
      cache->refresh_namespace("tenants/ns", std::vector<SstReferencedPaths>{{relative}});
      auto o = open_bytes(w.bytes, label);
      ASSERT_TRUE(o.has_value()) << o.error().to_string();
      o->reader->keep_pages_in(cache, unit);
      expect_agrees(*o->reader, recs, props_of(c));
      EXPECT_GT(o->reader->reachable_cached_pages(), 0u);
      const auto& n = cache->counters();
      // Taken between the passes. In the second pass the misses must stand still while the hits
      // grow; without new hits the cache would see these pages as unused.
      const uint64_t hits = n.get(CacheCounters::hits(CacheKind::EdgeStream));
      const uint64_t misses = n.get(CacheCounters::misses(CacheKind::EdgeStream));
      o->source->reset_counters();
      expect_agrees(*o->reader, recs, props_of(c));
      EXPECT_EQ(o->source->reads(), 0u);
      EXPECT_EQ(n.get(CacheCounters::misses(CacheKind::EdgeStream)), misses);
      EXPECT_GT(n.get(CacheCounters::hits(CacheKind::EdgeStream)), hits);  // recency kept there

      // Declared outside the block so that it outlives the refresh. Its rows are copied once
      // before the entries go and once after, and the two copies must be equal.
      std::optional<PropertyRowView> view;
      PropertyRows want;
      if (c.spec.with_properties) {
        auto got = o->reader->read_property_row_view("p", 0, 3);
        ASSERT_TRUE(got.has_value() && got->has_value());
        view = std::move(**got);
        want = view->copy();
      }
      cache->refresh_namespace("tenants/ns", std::vector<SstReferencedPaths>{});
      // Shows that the entries are really gone, without which the two checks after it would prove
      // nothing.
      EXPECT_EQ(cache->usage(CacheKind::EdgeStream), 0u);
      EXPECT_EQ(o->reader->reachable_cached_pages(), 0u);
      if (view) {
        EXPECT_EQ(view->copy(), want);
      }
    }
}

TEST(PagedEdgeReader, single_lookup_reads_few_bytes) {
  testing::EdgeSetSpec spec;
  spec.keys = 100000;
  spec.max_degree = 4;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs);
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->reader->key_index_kind(), PagedEdgeReader::KeyIndexKind::Fenced);
  // Leaves the reads of open() out of the count.
  o->source->reset_counters();
  auto got = o->reader->edges_for_key(recs[5000].key);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Key window, offsets, ordinals, block, LSNs: a handful of 64 KiB pages.
  EXPECT_LE(o->source->reads(), 6u);
  // At most 393216 bytes, while the key ids alone take 100000 x 16 = 1600000. A lookup that
  // fetched a whole section of ids would fail here.
  EXPECT_LE(o->source->bytes_read(), 6u * 65536);
}

TEST(PagedEdgeReader, hub_keys_stream_past_the_decode_cap) {
  testing::EdgeSetSpec spec;
  spec.keys = 10;
  spec.hub_degree = 50000;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs);
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value());
  const Id16 hub = recs[0].key;  // the hub is the first key generated, not sorted first
  // Counts the edges per key, since the hub is recognised by its degree of 50000 and not by its
  // place in the list.
  std::map<Id16, size_t> degree;
  for (const auto& r : recs) ++degree[r.key];
  Id16 big;
  for (auto& [k, d] : degree)
    if (d == 50000) big = k;
  (void)hub;
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "65536", 1);
  // The limit takes effect although the reader was opened before it was set, so it is looked up at
  // the time of the read.
  auto capped = o->reader->edges_for_key(big);
  ASSERT_FALSE(capped.has_value());
  // The refused size is the hub's partner data: 50000 x 16 = 800000 bytes against a cap of 65536.
  EXPECT_EQ(capped.error().message(),
            fill(t::kBlockAboveCap, {"800000", "TAVRIN_EDGE_DECODE_MAX_BYTES", "65536"}));
  // Point lookups on a dense hub never decode it.
  EXPECT_TRUE(o->reader->edge_point(big, recs[100].partner).has_value());
  std::vector<Id16> streamed;
  std::vector<uint64_t> lsns;
  // Hands over one edge at a time, which is why the cap that refused edges_for_key() does not stop
  // it. The callback returns true to go on.
  auto r = o->reader->stream_key_edges(big, [&](const Id16& p, uint64_t lsn, bool) {
    streamed.push_back(p);
    lsns.push_back(lsn);
    return true;
  });
  ::unsetenv("TAVRIN_EDGE_DECODE_MAX_BYTES");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Tells whether the key was found, not whether the stream ran to its end: below, an early stop
  // still gives true and an absent key gives false.
  EXPECT_TRUE(*r);
  ASSERT_EQ(streamed.size(), 50000u);
  // Walks the streamed edges alongside the hub's records, so their order is checked as well as
  // their content.
  size_t i = 0;
  for (const auto& rec : recs) {
    if (rec.key != big) continue;
    ASSERT_EQ(streamed[i], rec.partner);
    ASSERT_EQ(lsns[i], rec.lsn);
    ++i;
  }
  // Stopping early and an absent key.
  size_t seen = 0;
  EXPECT_TRUE(
      *o->reader->stream_key_edges(big, [&](const Id16&, uint64_t, bool) { return ++seen < 3; }));
  // The callback returns true for the first and second edge and false for the third, which has
  // been delivered by then.
  EXPECT_EQ(seen, 3u);
  EXPECT_FALSE(
      *o->reader->stream_key_edges(id16(0), [](const Id16&, uint64_t, bool) { return true; }));
}

// A valid small object's raw parts.
struct Parts {
  std::vector<uint8_t> header;
  std::vector<RawSection> sections;
  EdgeSstFooter footer;
};
// Splits an object into its 64-byte header, its sections and its footer, so that a test can alter
// one part and have rebuild() join them again.
Parts parts_of(const std::vector<uint8_t>& object) {
  return {std::vector<uint8_t>(object.begin(), object.begin() + 64), sections_of(object),
          footer_of(object)};
}
// The altered sections get matching checksums, so the reader comes past those to the rule under
// test. The counts and the key range are still those of the parts' footer, which lets a test make
// footer and sections disagree.
std::vector<uint8_t> rebuild(const Parts& p, testing::AssembleOptions opt = {}) {
  return assemble(p.header, p.sections, p.footer.key_count, p.footer.edge_count,
                  p.footer.offsets_bits, p.footer.min_key_id, p.footer.max_key_id, opt);
}
// Key 1 has ordinals 0 and 1, key 2 has ordinal 2. Ordinal 1 is the tombstone and ordinal 2 the
// one with overflow text; the tests below rely on these positions.
std::vector<EdgeSstRecord> small_edges() {
  return {edge(id16(1), id16(7), 3), edge(id16(1), id16(8), 4, true),
          edge(id16(2), id16(7), 5, false, "{\"x\":1}")};
}
// Turns the outcome of an open into one string to compare. A Corrupted error must also name the
// object and is compared by its detail, other errors by their message.
std::string open_error(const std::vector<uint8_t>& bytes, std::string label = "obj") {
  auto o = open_bytes(bytes, label);
  if (o) return "<opened>";
  if (o.error().kind() == StorageErrorKind::Corrupted) {
    EXPECT_EQ(o.error().path_text(), label);
    return o.error().detail();
  }
  return o.error().message();
}

TEST(PagedEdgeReaderOpen, size_and_footer_limits) {
  // 64 bytes of header and 20 of trailer make 84, so 83 bytes cannot hold both.
  EXPECT_EQ(open_error(std::vector<uint8_t>(83, 0)), fill(t::kRTooSmall, {"83"}));
  // 84 bytes proceed to the header check.
  EXPECT_EQ(open_error(std::vector<uint8_t>(84, 0)), t::kHeaderMagic);
  // Trailers claiming footers past the defensive limit or past the object
  // fail before any footer byte is read.
  const auto good = write_sst(small_edges()).bytes;
  // Larger than the footer length claimed first, so that the fixed limit is what refuses it and
  // not the size of the object.
  std::vector<uint8_t> big(16777217 + 100, 0);
  // A real header and a real trailer around the filler bring the open as far as the footer length,
  // the one value changed below.
  std::copy(good.begin(), good.begin() + 64, big.begin());
  std::copy(good.end() - 20, good.end(), big.end() - 20);
  auto set_len = [&](uint64_t len) {
    // The length is a 32-bit little-endian number that starts 12 bytes before the end of the
    // object.
    for (int b = 0; b < 4; ++b) big[big.size() - 12 + b] = static_cast<uint8_t>(len >> (8 * b));
  };
  set_len(16777217);
  EXPECT_EQ(open_error(big), fill(t::kRFooterLimit, {"16777217", "16777216"}));
  // This length breaks both limits, yet the error is about the object's size, so that comparison
  // has to come first.
  set_len(big.size() + 1);
  EXPECT_EQ(open_error(big), fill(t::kRFooterExceedsObject,
                                  {dec(uint64_t{big.size() + 1}), dec(uint64_t{big.size()})}));
}

TEST(PagedEdgeReaderOpen, long_footer_takes_a_third_read) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  std::vector<uint64_t> reads;
  for (size_t name_len : {100u, 200u}) {
    // Grow the footer with empty named streams: 20 x (29 + n) bytes.
    auto q = p;
    for (int i = 0; i < 20; ++i)
      q.sections.push_back({0x100, {}, std::string(name_len, 'a' + i), 2});
    auto bytes = rebuild(q);
    const uint32_t footer_len = *decode_footer_trailer(bytes);
    // The added streams take 20 x 129 = 2580 bytes with the short names and 20 x 229 = 4580 with
    // the long ones, which alone pass 4096.
    EXPECT_EQ(footer_len > 4096, name_len == 200);
    auto o = open_bytes(bytes);
    ASSERT_TRUE(o.has_value()) << o.error().to_string();
    reads.push_back(o->source->reads());
  }
  // The two objects differ just in the length of those names, so the one extra read is the price
  // of the longer footer.
  EXPECT_EQ(reads[1], reads[0] + 1);
}

TEST(PagedEdgeReaderOpen, version_and_section_rules) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  {
    // Minor 1 with a directory: opens without page checksums.
    auto q = p;
    // The directory stays in the object; the lower minor version alone makes the reader do without
    // its checksums.
    q.header[9] = 1;
    auto o = open_bytes(rebuild(q));
    ASSERT_TRUE(o.has_value()) << o.error().to_string();
    EXPECT_FALSE(o->reader->has_page_checksums());
    EXPECT_EQ(o->reader->key_index_kind(), PagedEdgeReader::KeyIndexKind::Remote);
    // Its reads load the whole object once.
    o->source->reset_counters();
    auto e = o->reader->edges_for_key(id16(1));
    ASSERT_TRUE(e.has_value() && e->has_value());
    EXPECT_EQ((*e)->partners.size(), 2u);
    EXPECT_EQ(o->source->reads(), 1u);
    EXPECT_TRUE(o->reader->edge_point(id16(1), id16(8))->has_value());
    EXPECT_TRUE((*o->reader->edge_point(id16(1), id16(8)))->tombstone);
    EXPECT_EQ(**o->reader->read_property_rows("__overflow_json", 2, 3),
              (PropertyRows{"{\"x\":1}"}));
    // Still one read: the lookups and the property rows above came from the copy that the first
    // call loaded.
    EXPECT_EQ(o->source->reads(), 1u);
    // Partial reads are refused outright.
    const auto& rec = o->reader->footer().sections[0];
    // A single page could not be verified here, so asking for one gives an error instead of
    // unchecked bytes.
    EXPECT_EQ(o->reader->read_section_pages(rec, 0, 16).error().detail(), t::kRNoChecksums);
  }
  {
    auto q = p;
    q.sections.erase(q.sections.begin() + 2);  // ordinals
    EXPECT_EQ(open_error(rebuild(q)), t::kMissingOrdinals);
    testing::AssembleOptions no_dir;
    // The header still has the version the writer gave it, and at that version an object without a
    // directory does not open.
    no_dir.directory = false;
    EXPECT_EQ(open_error(rebuild(p, no_dir)), t::kMissingDirectory);
  }
  {
    auto q = p;
    // The written object already has a section of kind 9, so a second one is refused as a
    // duplicate.
    q.sections.push_back({9, std::vector<uint8_t>(40, 0), "", 0});
    EXPECT_EQ(open_error(rebuild(q)), t::kDuplicateBinding);
  }
  {
    auto q = p;
    // The codec is changed in the section record while the bytes stay as they were; the rule is
    // checked on opening, before any lookup.
    find_raw(q.sections, 4)->codec = 2;
    EXPECT_EQ(open_error(rebuild(q)), fill(t::kRTopologyCodec, {"0004", "2"}));
  }
}

TEST(PagedEdgeReaderOpen, identity_follows_the_object_name) {
  auto w = write_sst(small_edges());
  const std::string hex = hex_encode(w.build.uuid.bytes());
  // The name fits with a suffix behind the hex digits and, on the next line, with the digits
  // alone.
  EXPECT_TRUE(open_bytes(w.bytes, "a/b/" + hex + "-1.csr").has_value());
  EXPECT_TRUE(open_bytes(w.bytes, hex).has_value());
  // A freshly made UUID has the right form but differs from the one in the object, so the open
  // must refuse the name.
  EXPECT_EQ(open_error(w.bytes, "a/" + hex_encode(Uuid::now_v7().bytes()) + "-1.csr"),
            t::kBindingPath);
  // The hyphenated form yields no UUID: verified without the name.
  EXPECT_TRUE(open_bytes(w.bytes, "a/" + w.build.uuid.to_string() + ".csr").has_value());
  EXPECT_EQ(object_uuid_from_path("x/" + hex + "-"), w.build.uuid);
  EXPECT_EQ(object_uuid_from_path(""), std::nullopt);
  // Two digits are replaced by letters that are not hex. The length is still right, yet no UUID
  // can be read from it.
  EXPECT_EQ(object_uuid_from_path("zz" + hex.substr(2)), std::nullopt);
}

TEST(PagedEdgeReaderOpen, sentinels_tie_sections_to_the_footer) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  {
    auto q = p;
    // The entries are little-endian, so this turns the first offset from 0 into 1. The first block
    // would then no longer start where the section starts.
    find_raw(q.sections, 2)->bytes[0] = 1;  // first offset not 0
    EXPECT_EQ(open_error(rebuild(q)), t::kROffsetSentinels);
  }
  {
    auto q = p;
    // The ordinals are 8-byte numbers 0, 2 and 3. Byte 16 is the low byte of the last, which must
    // equal the edge count of 3.
    find_raw(q.sections, 7)->bytes[16] = 9;  // last ordinal not E
    EXPECT_EQ(open_error(rebuild(q)), t::kROrdinalSentinels);
  }
  {
    auto q = p;
    // The last key in the array is 2, so the footer now claims a range that the keys do not reach.
    q.footer.max_key_id = id16(3);  // the key array disagrees first
    EXPECT_EQ(open_error(rebuild(q)), t::kRKeysEnds);
  }
}

TEST(PagedEdgeReaderOpen, empty_sst_opens) {
  auto w = write_sst({});
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  // An SST without edges answers lookups with "absent" and not with an error.
  EXPECT_EQ(*o->reader->edges_for_key(id16(1)), std::nullopt);
  // The range [0, 0) is valid for zero edges; the empty optional says that there is no stream "p".
  EXPECT_EQ(*o->reader->read_property_rows("p", 0, 0), std::nullopt);
  EXPECT_EQ(*o->reader->edge_point(id16(1), id16(2)), std::nullopt);
}

TEST(PagedEdgeReaderOpen, fence_validation) {
  FenceIndex f;
  // One entry for every second key. Over four keys that makes two entries, for key numbers 0 and
  // 2, and the second lies at byte 2 x 16 = 32.
  f.stride = 2;
  f.entries = {{id16(1), 0}, {id16(3), 32}};
  EXPECT_TRUE(validate_fence_index(4, id16(1), f).has_value());
  // Five keys at stride 2 need three entries, for key numbers 0, 2 and 4, and there are two.
  EXPECT_EQ(validate_fence_index(5, id16(1), f).error().detail(),
            fill(t::kRFenceCount, {"2", "3"}));
  // The first entry must be the smallest key of the object, here said to be 0 while the entry
  // holds 1.
  EXPECT_EQ(validate_fence_index(4, id16(0), f).error().detail(), t::kRFenceFirst);
  EXPECT_EQ(validate_fence_index(0, id16(0), f).error().detail(), t::kREmptyFence);
  auto g = f;
  // Entry 1 has to point at 1 x 2 x 16 = 32; the message gives the entry, the offset found and the
  // one expected.
  g.entries[1].offset = 16;
  EXPECT_EQ(validate_fence_index(4, id16(1), g).error().detail(),
            fill(t::kRFenceOffset, {"1", "16", "32"}));
  g = f;
  // Starts again from the valid index. Two equal fence keys are refused, so the entries have to
  // rise strictly.
  g.entries[1].key = id16(1);
  EXPECT_EQ(validate_fence_index(4, id16(1), g).error().detail(), t::kRFenceOrder);
  // The repeated key is still in place, so the stride has to be checked before the order of the
  // entries.
  g.stride = 0;
  EXPECT_EQ(validate_fence_index(4, id16(1), g).error().detail(), t::kRFenceShape);
  // Key windows must start at their fence and stay below the next one.
  std::vector<uint8_t> window;
  // Two keys, 1 and 2, make a window of 32 bytes that fits the first fence entry.
  for (uint64_t k : {1, 2}) {
    auto id = id16(k);
    window.insert(window.end(), id.begin(), id.end());
  }
  EXPECT_TRUE(validate_key_window(window, 0, 2, f).has_value());
  // The same bytes taken as key numbers 2 and 3 would have to begin with key 3, the second fence
  // entry, but they begin with key 1.
  EXPECT_EQ(validate_key_window(window, 2, 4, f).error().detail(), t::kRWindowFirst);
  // Three keys need 48 bytes and the window has 32.
  EXPECT_EQ(validate_key_window(window, 0, 3, f).error().detail(),
            fill(t::kRWindowLength, {"32", "48"}));
  std::vector<uint8_t> crossing;
  // Key 3 is itself the next fence key, so it belongs to the following window and may not appear
  // in this one.
  for (uint64_t k : {1, 3}) {
    auto id = id16(k);
    crossing.insert(crossing.end(), id.begin(), id.end());
  }
  EXPECT_EQ(validate_key_window(crossing, 0, 2, f).error().detail(), t::kRWindowCrosses);
}

// A key window that fails its check fails every read that meets it; the
// windows that pass are read as before, also after the failure.
TEST(PagedEdgeReaderReads, failed_key_window_check_is_not_remembered) {
  auto cfg = config_for();
  // A limit of one key forces a fence even for four keys. With stride 2 the windows are keys 1 and
  // 2, then keys 3 and 4.
  cfg.fence_min_keys = 1;
  cfg.fence_stride = 2;
  auto p = parts_of(write_sst({edge(id16(1), id16(9), 1), edge(id16(2), id16(9), 2),
                               edge(id16(3), id16(9), 3), edge(id16(4), id16(9), 4)},
                              cfg)
                        .bytes);
  // Key 2 becomes 5: the first window [1, 5] reaches past its next fence (3).
  auto& ids = find_raw(p.sections, 1)->bytes;
  const Id16 five = id16(5);
  // Overwrites the second id, bytes 16 to 31. The fence, the first key and the last key stay as
  // written.
  std::copy(five.begin(), five.end(), ids.begin() + 16);
  auto o = open_bytes(rebuild(p), "obj");
  // The open succeeds because the ends of the key array still match the footer; the inside of a
  // window is checked when a lookup reads it.
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  ASSERT_EQ(o->reader->key_index_kind(), PagedEdgeReader::KeyIndexKind::Fenced);
  // Later rounds would show a bad window that was marked as checked after its first failure. The
  // good key in each round shows that the failure does not spread to the other window.
  for (int round = 0; round < 3; ++round) {
    auto bad = o->reader->edges_for_key(id16(1));
    ASSERT_FALSE(bad.has_value()) << "round " << round;
    EXPECT_EQ(bad.error().detail(), t::kRWindowCrosses);
    auto good = o->reader->edges_for_key(id16(3));
    ASSERT_TRUE(good.has_value() && good->has_value()) << "round " << round;
    EXPECT_EQ((*good)->lsns, (std::vector<uint64_t>{3}));
  }
}

TEST(PagedEdgeReaderOpen, oversized_fence_falls_back_to_remote_probes) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  p.sections.push_back({6, std::vector<uint8_t>(16777217, 0), "", 0});
  auto bytes = rebuild(p);
  auto o = open_bytes(bytes);
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  // The fence is left unused instead of failing the open, and the keys are searched with reads
  // from the source.
  EXPECT_EQ(o->reader->key_index_kind(), PagedEdgeReader::KeyIndexKind::Remote);
  auto e = o->reader->edges_for_key(id16(2));
  ASSERT_TRUE(e.has_value() && e->has_value()) << (e ? "" : e.error().to_string());
  EXPECT_EQ((*e)->partners, (std::vector<Id16>{id16(7)}));
}

TEST(PagedEdgeReaderPages, geometry_and_verification) {
  // A partners section of several pages: one key with 10000 dense partners.
  std::vector<EdgeSstRecord> recs;
  // 10000 x 16 = 160000 bytes of partners, which fill two pages of 65536 and part of a third.
  for (uint64_t j = 0; j < 10000; ++j) recs.push_back(edge(id16(1), id16(j + 1, j), j));
  auto w = write_sst(recs);
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value());
  const PagedEdgeReader& r = *o->reader;
  const SectionRecord* partners = nullptr;
  // Points into the footer held by the reader, so it stays valid for as long as the reader does.
  for (const auto& s : r.footer().sections)
    if (s.kind == 3) partners = &s;
  ASSERT_NE(partners, nullptr);
  const uint64_t L = partners->length;
  // An empty range at the very end is allowed and gives no bytes, while a start behind the end is
  // refused even by one byte.
  EXPECT_TRUE(r.read_section_pages(*partners, L, L)->empty());
  EXPECT_EQ(r.read_section_pages(*partners, L + 1, L).error().detail(),
            fill(t::kRRelativeRange, {dec(L + 1), dec(L), "", dec(L)}));
  // 16 bytes straddling a page boundary: two pages fetched.
  o->source->reset_counters();
  // A checksum covers a page, so both pages are fetched whole and verified before the 16 wanted
  // bytes are cut out.
  auto straddle = r.read_section_pages(*partners, 65536 - 8, 65536 + 8);
  ASSERT_TRUE(straddle.has_value());
  EXPECT_EQ(straddle->size(), 16u);
  EXPECT_EQ(o->source->bytes_read(), 2u * 65536);
  // Positions are relative to the section; adding its offset finds the same bytes in the written
  // object.
  EXPECT_EQ(0, std::memcmp(straddle->data(), w.bytes.data() + partners->offset + 65536 - 8, 16));
  // Ending at a boundary fetches only the page before it.
  o->source->reset_counters();
  ASSERT_TRUE(r.read_section_pages(*partners, 100, 65536).has_value());
  EXPECT_EQ(o->source->bytes_read(), 65536u);
  // The last short page: fetched only to the section's end.
  o->source->reset_counters();
  ASSERT_TRUE(r.read_section_pages(*partners, L - 1, L).has_value());
  // The third page is shorter than the rest, and reading it to full length would run into whatever
  // follows the section.
  EXPECT_EQ(o->source->bytes_read(), L % 65536);
  // A section the directory does not list.
  SectionRecord other = *partners;
  // Kind and offset still match. One byte less in length is enough for the record to be unknown to
  // the directory, and there is then no checksum to verify its pages with.
  other.length -= 1;
  EXPECT_EQ(r.read_section_pages(other, 0, 1).error().detail(),
            fill(t::kRNotCovered, {"", "0003"}));
  // Range reads outside the object.
  EXPECT_TRUE(r.read_range(r.object_size(), r.object_size())->empty());
  EXPECT_EQ(r.read_range(0, r.object_size() + 1).error().detail(),
            fill(t::kRRangeOutside, {"0", dec(r.object_size() + 1), dec(r.object_size())}));
}

TEST(PagedEdgeReaderPages, damaged_pages_fail_the_read_that_meets_them) {
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 10000; ++j) recs.push_back(edge(id16(1), id16(j + 1, j), j));
  // Goes to the front because its id sorts before the hub's and the writer takes the records in
  // order.
  recs.insert(recs.begin(), edge(id16(0, 1), id16(5), 1));  // its block is on page 0
  auto w = write_sst(recs);
  const auto f = footer_of(w.bytes);
  uint64_t partners_at = 0;
  for (const auto& s : f.sections)
    if (s.kind == 3) partners_at = s.offset;
  auto bad = w.bytes;
  // Page 2 starts 131072 bytes into the section, and the hub's 160000 bytes of partners reach well
  // into it.
  bad[partners_at + 2 * 65536 + 5] ^= 1;  // page 2 of the hub's block
  auto o = open_bytes(bad, "obj");
  // The damage does not stop the open, as the partner pages are verified when a lookup reads them.
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  auto e = o->reader->edges_for_key(id16(1));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().path_text(), "obj");
  // The error names the section kind and the page number, counted from 0 within the section.
  EXPECT_EQ(e.error().detail(), fill(t::kRPageXxhash, {"", "0003", "2"}));
  // Another key, on an intact page, still reads.
  EXPECT_TRUE(o->reader->edges_for_key(id16(0, 1))->has_value());
  // The whole-object path reports the section checksum.
  EXPECT_EQ(o->reader->fetch_full_edge_sst().error().detail(),
            fill(t::kSectionXxhash, {"", "0003"}));
}

TEST(PagedEdgeReaderPages, whole_object_load_happens_once_under_concurrency) {
  auto w = write_sst(small_edges());
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value());
  o->source->reset_counters();
  std::vector<std::thread> threads;
  // The threads just count their successes; the checks run on the test's own thread after the
  // joins.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (o->reader->fetch_full_edge_sst().has_value()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  // Eight calls cost one read, whether a call came while the load was running or after it had
  // finished.
  EXPECT_EQ(o->source->reads(), 1u);
}

// Once armed, fails the first whole-object read, then serves the object.
class FailOnceWholeSource final : public RangeSource {
 public:
  explicit FailOnceWholeSource(SharedBytes object)
      : whole_(object.size()), inner_(std::move(object)) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    // The exchange comes last, so a read of another range, or one before arming, does not use up
    // the single failure. It returns the old value, so just one caller sees false and fails, even
    // with several threads.
    if (armed_ && start == 0 && end == whole_ && !failed_.exchange(true)) {
      return std::unexpected(StorageError::invariant("store unreachable"));
    }
    return inner_.read_range(start, end);
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    return inner_.read_ranges(ranges);
  }
  // Must stay declared before inner_: members are initialized in this order, and the size has to
  // be taken before the object is moved into inner_.
  uint64_t whole_;
  MemoryRangeSource inner_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> failed_{false};
};

TEST(PagedEdgeReaderPages, failed_whole_object_load_is_not_kept) {
  auto w = write_sst(small_edges());
  auto source = std::make_shared<FailOnceWholeSource>(to_shared(w.bytes));
  auto reader = PagedEdgeReader::open("sst/level0/x.csr", w.bytes.size(), source);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // Armed after the open, so that no read made by open() can meet the fault.
  source->armed_ = true;
  auto first = (*reader)->fetch_full_edge_sst();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("store unreachable"), std::string::npos);
  // Has to go to the source again; if the first error had been stored as the result, it would come
  // back here.
  auto second = (*reader)->fetch_full_edge_sst();
  ASSERT_TRUE(second) << second.error().to_string();
  auto third = (*reader)->fetch_full_edge_sst();
  ASSERT_TRUE(third);
  // The same pointer shows that the successful load is kept and shared and not repeated.
  EXPECT_EQ(second->get(), third->get());
}

// Kept in units, a reader keeps of each verified page only the units its
// reads touched: a few keys spread over an SST whose sections span many
// pages stay warm in a budget far below the pages they touch (whole pages
// would be evicted between passes and read again). Kept whole, a key far
// from the ones read but on the same pages reads nothing from the source.
TEST(PagedEdgeReaderSlots, units_keep_many_keys_whole_pages_keep_their_neighbours) {
  testing::EdgeSetSpec spec;
  spec.keys = 40000;
  spec.max_degree = 2;
  spec.tombstone_rate = 0;
  spec.seed = 9;
  auto recs = testing::random_edges(spec);
  auto cfg = config_for("T", {});
  cfg.fence_min_keys = 1000;
  auto w = write_sst(recs, cfg);
  const std::string label = label_for(w.build.uuid);
  // The distinct keys in order. Records of one key stand next to each other, so comparing with the
  // last key taken is enough.
  std::vector<Id16> keys;
  for (const auto& r : recs)
    if (keys.empty() || keys.back() != r.key) keys.push_back(r.key);
  // Opens the same object with a new cache for each call, so no pages are carried over from one
  // setting to the next. The cache is returned too, because the test reads its usage.
  auto reader_with = [&](uint64_t unit, uint64_t budget) {
    SharedCacheBudgets b;
    b.cache_path_registry = 1 << 20;
    b.edge_stream = budget;
    auto cache = SharedCache::build(b);
    cache->refresh_namespace("tenants/ns", std::vector<SstReferencedPaths>{
                                               {label.substr(std::string("tenants/ns/").size())}});
    auto o = open_bytes(w.bytes, label);
    EXPECT_TRUE(o.has_value());
    o->reader->keep_pages_in(cache, unit);
    return std::pair(std::move(*o), cache);
  };
  auto read = [](const Opened& o, const Id16& key) {
    auto got = o.reader->edges_for_key(key);
    ASSERT_TRUE(got.has_value() && got->has_value()) << got.error().to_string();
  };
  {
    auto [o, cache] = reader_with(kKeptUnitBytes, 1 << 20);
    std::vector<Id16> spread;
    // For 40000 keys the step is 1666, which picks 25 keys from number 0 to number 39984 and so
    // touches pages all over the sections.
    for (size_t i = 0; i < keys.size(); i += keys.size() / 24) spread.push_back(keys[i]);
    for (const Id16& key : spread) read(o, key);
    o.source->reset_counters();
    for (const Id16& key : spread) read(o, key);
    // No read in the second pass means that nothing the 25 keys need was evicted, with a budget of
    // 1 MiB.
    EXPECT_EQ(o.source->reads(), 0u);
    EXPECT_LE(cache->usage(CacheKind::EdgeStream), uint64_t{1} << 20);
  }
  for (const uint64_t unit : {kKeepWholePages, kKeptUnitBytes}) {
    // With this much room eviction plays no part, so the two rounds differ just in how much of a
    // page is kept.
    auto [o, cache] = reader_with(unit, 256 << 20);
    read(o, keys[1000]);
    o.source->reset_counters();
    // In the key ids these two keys lie at bytes 16000 and 22400, both on the first page of 65536.
    // Keeping whole pages therefore covers the second key; keeping units does not.
    read(o, keys[1400]);  // some kilobytes further on in each section
    if (unit == kKeepWholePages) {
      EXPECT_EQ(o.source->reads(), 0u);
    } else {
      EXPECT_GT(o.source->reads(), 0u);
    }
  }
}

TEST(PagedEdgeReaderReads, property_rows_and_bounds) {
  auto cfg = config_for("T", {"p"});
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 3000; ++j) {
    // Odd rows hold their own number as text and even rows hold nothing, so rows shifted by one
    // would not pass.
    recs.push_back(edge(id16(1), id16(0, j), j, false, std::nullopt,
                        {j % 2 ? std::optional<std::string>(std::to_string(j)) : std::nullopt}));
  }
  auto w = write_sst(recs, cfg);
  auto o = open_bytes(w.bytes);
  ASSERT_TRUE(o.has_value());
  auto rows = o->reader->read_property_rows("p", 1000, 1100);
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  for (uint64_t j = 1000; j < 1100; ++j) EXPECT_EQ((**rows)[j - 1000], recs[j].property_values[0]);
  o->source->reset_counters();
  // The stream exists, so an empty range gives an empty list and not an empty optional, and it
  // needs no read.
  EXPECT_TRUE(o->reader->read_property_rows("p", 3000, 3000)->value().empty());
  EXPECT_EQ(o->source->reads(), 0u);
  // Refused as a whole although 3000 of the rows exist; the message gives start, end and the
  // number of edges.
  EXPECT_EQ(o->reader->read_property_rows("p", 0, 3001).error().detail(),
            fill(t::kRRowRange, {"0", "3001", "3000"}));
  EXPECT_EQ(*o->reader->read_property_rows("nope", 0, 1), std::nullopt);
  // An unknown tag inside a block.
  auto p = parts_of(write_sst(small_edges()).bytes);
  // Key 1's block starts at offset 0 of the section, and its byte 1 is read as the tag.
  find_raw(p.sections, 3)->bytes[1] = 2;
  auto q = open_bytes(rebuild(p), "obj");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->reader->edge_point(id16(1), id16(7)).error().detail(),
            "unknown partner block tag 0x02");
  // Decoding a block knows nothing of the object, so the reader has to add the path to such an
  // error.
  EXPECT_EQ(q->reader->edges_for_key(id16(1)).error().path_text(), "obj");
}

TEST(PagedEdgeReaderReads, tombstone_bits_across_bytes) {
  // Key 2's ordinals start at 7 with degree 3: bits 7 of byte 0, 0 and 1 of byte 1.
  std::vector<EdgeSstRecord> recs;
  for (uint64_t j = 0; j < 7; ++j) recs.push_back(edge(id16(1), id16(0, j), j));
  recs.push_back(edge(id16(2), id16(0, 1), 1, true));
  recs.push_back(edge(id16(2), id16(0, 2), 2, false));
  recs.push_back(edge(id16(2), id16(0, 3), 3, true));
  auto o = open_bytes(write_sst(recs).bytes);
  ASSERT_TRUE(o.has_value());
  auto e = **o->reader->edges_for_key(id16(2));
  EXPECT_EQ(e.first_ordinal, 7u);
  // Ordinals 7, 8 and 9 in turn: dead, live, dead. Reading the bits from the wrong byte or
  // starting at bit 0 would give zeros from key 1.
  EXPECT_EQ(e.tombstones, (std::vector<uint8_t>{1, 0, 1}));
  auto hit = **o->reader->edge_point(id16(2), id16(0, 3));
  EXPECT_TRUE(hit.tombstone);
  // The key's first ordinal 7 plus position 2 within the key.
  EXPECT_EQ(hit.ordinal, 9u);
}

TEST(PagedEdgeReaderReads, empty_partner_range_is_an_error_not_an_absence) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  auto& offsets = find_raw(p.sections, 2)->bytes;
  // Clears the second entry, which is the end of key 1's block and the start of key 2's. The first
  // and last entries are untouched, so the check at opening still passes.
  for (int b = 0; b < 3; ++b) offsets[3 + b] = 0;  // key 1's block becomes [0, 0)
  auto o = open_bytes(rebuild(p), "obj");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  auto e = o->reader->edges_for_key(id16(1));
  // Key 1 is listed in the key array, so it must have edges. Answering "absent" would hide them.
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().detail(), fill(t::kRPartnerRange, {"0", "0", "0"}));
  EXPECT_EQ(o->reader->edge_point(id16(1), id16(7)).error().detail(),
            fill(t::kRPartnerRange, {"0", "0", "0"}));
}

// A block range with a trailing byte the block does not use: the paged read
// must fail rather than hand out partners of a range it did not account for.
TEST(PagedEdgeReaderReads, partner_block_with_unconsumed_bytes_is_corrupt) {
  auto p = parts_of(write_sst(small_edges()).bytes);
  auto& offsets =
      find_raw(p.sections, 2)->bytes;  // 3-byte entries: [0, end of key 1, end of key 2]
  auto& partners = find_raw(p.sections, 3)->bytes;
  // Start of key 2's block, read as a 3-byte little-endian number; the next entry is its end.
  const uint32_t start = offsets[3] | offsets[4] << 8 | offsets[5] << 16;
  const uint32_t end = offsets[6] | offsets[7] << 8 | offsets[8] << 16;
  // Key 2 has the last block, so a byte added to the section falls directly behind it.
  ASSERT_EQ(end, partners.size());
  partners.push_back(0);
  // The last offset has to grow with the section, or the open would already refuse the object
  // before a block is read.
  for (int b = 0; b < 3; ++b) offsets[6 + b] = static_cast<uint8_t>((end + 1) >> (8 * b));
  auto o = open_bytes(rebuild(p), "obj");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  auto e = o->reader->edges_for_key(id16(2));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), StorageErrorKind::Corrupted);
  // The message gives the bytes the block used and the bytes its range holds, which differ by the
  // one added.
  EXPECT_EQ(e.error().detail(),
            fill(t::kRBlockConsumed, {dec(uint64_t{end - start}), dec(uint64_t{end + 1 - start})}));
  // Key 1's range was not changed and still reads.
  EXPECT_TRUE(o->reader->edges_for_key(id16(1)).has_value());
}

TEST(PagedEdgeReaderReads, single_key_remote_index_decides_with_one_probe) {
  // Remote key index forced by a fence over the in-memory limit.
  auto p = parts_of(write_sst({edge(id16(4), id16(5), 1)}).bytes);
  p.sections.push_back({6, std::vector<uint8_t>(16777217, 0), "", 0});
  auto o = open_bytes(rebuild(p));
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  ASSERT_EQ(o->reader->key_index_kind(), PagedEdgeReader::KeyIndexKind::Remote);
  o->source->reset_counters();
  // Key in range [min, max] = [4, 4]: the one probe, then offsets and ordinals.
  auto loc = o->reader->locate_key(id16(4));
  ASSERT_TRUE(loc.has_value() && loc->has_value());
  EXPECT_EQ((*loc)->degree, 1u);
  // With a single key the search has nothing left to halve after its first probe; one more probe
  // would make this four.
  EXPECT_EQ(o->source->reads(), 3u);  // the one probe, then the offsets and ordinal rows
}

// Pages of an object in a local directory are read as exactly those pages
// on the calling thread, not through the range cache (which would copy a
// whole cache page for each page wanted); the answers are the same.
TEST(PagedEdgeReader, local_objects_read_pages_past_the_range_cache) {
  testing::ScratchDir dir;
  auto opened = LocalFileObjectStore::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  ObjectStoreHandle store = *opened;
  LocalStoreRegistry::register_store(store);
  testing::EdgeSetSpec spec;
  spec.keys = 20000;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs);
  // More than 1 MiB, so the object spans several cache pages of 256 KiB.
  ASSERT_GT(w.bytes.size(), 1u << 20);
  const std::string name =
      "tenants/acme/sst/level0/" + hex_encode(w.build.uuid.bytes()) + "-1.ep.csr";
  const ObjectPath path = ObjectPath::from_text(name);
  ASSERT_TRUE(store->put(path, to_shared(w.bytes)).has_value());
  auto meta = store->head(path);
  ASSERT_TRUE(meta.has_value());
  RangeCacheConfig c;
  c.cache_namespace = "test";
  c.ram_budget = 64ull << 20;
  c.max_entry_bytes = 4ull << 20;
  // Four times the reader's page of 64 KiB, so reads that went through this cache would fetch more
  // than the reader asked for and show in its statistics.
  c.page_bytes = 256 * 1024;
  auto range_cache = *RangeCache::build(c);
  auto source = PinnedObjectRangeSource::create(store, *meta, ObjectGeneration::immutable_path(),
                                                range_cache);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  auto reader = PagedEdgeReader::open(name, meta->size, *source);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // Whatever the open itself fetched through the cache is set apart, so the last check speaks just
  // of the reads after it.
  const uint64_t fetched_by_open = range_cache->stats().fetched;
  expect_agrees(**reader, recs, {});
  EXPECT_EQ(range_cache->stats().fetched, fetched_by_open);
}

TEST(PagedEdgeReader, reads_an_uploaded_object_through_a_pinned_source) {
  testing::EdgeSetSpec spec;
  spec.keys = 2000;
  spec.hub_degree = 9000;
  auto recs = testing::random_edges(spec);
  auto w = write_sst(recs);
  auto store = std::make_shared<InMemoryObjectStore>();
  const std::string name =
      "tenants/acme/sst/level0/" + hex_encode(w.build.uuid.bytes()) + "-1.ep.csr";
  const ObjectPath path = ObjectPath::from_text(name);
  auto object = w.build.into_spooled_object();
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(upload_spooled_object(*store, path, std::move(*object)).has_value());
  // The source is opened from what the store reports about the uploaded object, and the reader
  // below takes its size from there too.
  auto meta = store->head(path);
  ASSERT_TRUE(meta.has_value());
  auto source = PinnedObjectRangeSource::open(store, *meta);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  auto reader = PagedEdgeReader::open(name, meta->size, *source);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // Includes a hub of 9000 partners, 144000 bytes, so reads over several pages pass through the
  // pinned source as well.
  expect_agrees(**reader, recs, {});
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
