/*
 * Checks that decoded search blocks kept in a shared cache are handed back just for the object
 * version and block reference they came from, and that vector v5 and text v3 readers answer the
 * same with the cache as without it. The reader tests open an object with and without a cache and
 * take the uncached answer as the reference. A recording source logs what a reader fetches; its
 * log is cleared right before the step under test, so later entries belong to that step. Budgets
 * and pools are sized per test to provoke or rule out eviction and refusal.
 */
#include "storage/cache/search_block_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "storage/sst/text/v3/search.h"
#include "storage/sst/vector/v5/reader.h"
#include "text_v3_test_util.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Handles share this path on purpose. A cached block is keyed by kind, path and offset, so two
// versions of an object meet on one key, and the identity and reference have to tell them apart.
constexpr std::string_view kPath = "ns/sst/index-object";

std::shared_ptr<SharedCache> cache_of(uint64_t search_budget, uint64_t registry = 4 << 20) {
  SharedCacheBudgets b;
  b.sst = 1 << 20;
  b.search_index = search_budget;
  b.cache_path_registry = registry;
  return SharedCache::build(b);
}

// Each call builds a new handle, so an offer through one and a find through another meet in the
// cache itself.
SearchBlockCache blocks_of(const std::shared_ptr<SharedCache>& cache,
                           std::string identity = "gen-1") {
  return SearchBlockCache(cache, CacheKind::VectorIndex, std::string(kPath), std::move(identity));
}

TEST(SearchBlockCache, a_handle_does_not_keep_its_cache_alive) {
  // Cached objects carry handles: a strong one would make a cycle and leak
  // every per-client cache with all it holds.
  std::shared_ptr<SharedCache> cache = cache_of(1 << 20);
  const std::weak_ptr<SharedCache> weak = cache;
  const SearchBlockCache handle = blocks_of(cache);
  EXPECT_TRUE(handle.enabled());
  cache.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(handle.enabled());
  EXPECT_FALSE(
      handle.offer(SearchBlockId{8, 1, 1, 0}, std::make_shared<const std::string>("x"), 1));
}

TEST(SearchBlockCache, answers_only_the_version_and_reference_it_was_decoded_from) {
  // The fields run offset, stored length, raw length, checksum. Each miss below changes one of
  // them, or the identity, so a comparison that skipped a field would show up as a hit.
  const SearchBlockId id{4096, 100, 400, 0xabcd};
  struct Case {
    const char* name;
    std::string identity;
    SearchBlockId asked;
    bool hit;
  };
  const Case cases[] = {
      {"same object, same block", "gen-1", id, true},
      {"replaced object", "gen-2", id, false},
      {"other checksum", "gen-1", {4096, 100, 400, 0xabce}, false},
      {"other stored length", "gen-1", {4096, 101, 400, 0xabcd}, false},
      {"other raw length", "gen-1", {4096, 100, 401, 0xabcd}, false},
      {"other offset", "gen-1", {4097, 100, 400, 0xabcd}, false},
  };
  for (const Case& c : cases) {
    auto cache = cache_of(1 << 20);
    ASSERT_TRUE(blocks_of(cache).offer(id, std::make_shared<const std::string>("page"), 4));
    auto found = blocks_of(cache, c.identity).find<std::string>(c.asked);
    EXPECT_EQ(found != nullptr, c.hit) << c.name;
    // A narrowed identity is another version too.
    EXPECT_EQ(blocks_of(cache, c.identity).refined("f").find<std::string>(c.asked), nullptr);
  }
  // A block asked for as another type answers nothing.
  auto cache = cache_of(1 << 20);
  ASSERT_TRUE(blocks_of(cache).offer(id, std::make_shared<const std::string>("page"), 4));
  EXPECT_EQ(blocks_of(cache).find<std::vector<uint8_t>>(id), nullptr);
  // Without a shared cache nothing is kept.
  EXPECT_FALSE(SearchBlockCache().offer(id, std::make_shared<const std::string>("x"), 1));
}

TEST(SearchBlockCache, object_identity_follows_every_field_of_the_version) {
  ObjectMeta base;
  base.size = 10;
  base.last_modified_ns = 5;
  base.e_tag = "a";
  std::vector<ObjectMeta> others(4, base);
  others[0].size = 11;
  others[1].last_modified_ns = 6;
  others[2].e_tag = "b";
  others[3].version = "a";
  for (const ObjectMeta& m : others)
    EXPECT_NE(search_object_identity(m), search_object_identity(base));
  // The text "a" moves from the tag to the version. An identity that just joined the values would
  // be the same for both, so it has to tell which field a value came from.
  ObjectMeta tag_as_version = base;
  tag_as_version.e_tag.reset();
  tag_as_version.version = "a";
  EXPECT_NE(search_object_identity(tag_as_version), search_object_identity(base));
}

TEST(SearchBlockCache, blocks_never_evict_other_keys_from_a_full_registry) {
  // The registry holds the one Sst key and has no room for a block's key.
  const std::string sst = "ns/sst/nodes";
  // The key has 12 characters, so the registry gets 12 + 192 + 100 = 304. The 1 MiB search budget
  // is far above the one-byte blocks, which leaves the registry as the reason for each refusal.
  auto cache = cache_of(1 << 20, sst.size() + 192 + 100);
  ASSERT_TRUE(cache->insert(CacheKind::Sst, sst,
                            std::make_shared<const CachedObjectBytes>(SharedBytes::copy_of("x"))));
  const SearchBlockCache blocks = blocks_of(cache);
  // Offsets 64, 128, 192 and 256 make four distinct keys, so each offer asks the registry for a
  // new one and the counter below must reach 4.
  for (uint64_t i = 1; i <= 4; ++i) {
    EXPECT_FALSE(
        blocks.offer(SearchBlockId{i * 64, 1, 1, 0}, std::make_shared<const std::string>("p"), 1));
  }
  EXPECT_TRUE(cache->contains_key(CacheKey{CacheKind::Sst, sst, 0}));
  EXPECT_EQ(cache->counters().get(CacheCounters::unadmitted(CacheKind::VectorIndex)), 4u);
}

// --- vector v5 pages ---------------------------------------------------------

using v5_fixture::Row;
using v5_fixture::Spec;

// 24 clustered pages of 32 rows, 8-d, with a filter on every other row.
Spec clustered_pages() {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  Spec s;
  s.dimension = 8;
  s.metric = "euclidean";
  s.filter_properties = {"kind"};
  uint64_t next = 1;
  for (int c = 0; c < 24; ++c) {
    std::vector<float> centre(8);
    // Centres spread ten times wider than the rows around them, so a page is a tight cluster.
    for (float& x : centre) x = 10 * g(rng);
    std::vector<Row> page;
    for (int i = 0; i < 32; ++i) {
      std::vector<float> v(8);
      for (int j = 0; j < 8; ++j) v[j] = centre[j] + g(rng);
      // Ids run from 1 to 24 x 32 = 768, half of them odd. The stored value carries the prefix
      // "s:", while request_of asks with Value::str("odd") and must match it.
      page.push_back({v5_fixture::id(next), v, {{"kind", next % 2 ? "s:odd" : "s:even"}}});
      ++next;
    }
    s.pages.push_back(page);
  }
  return s;
}

struct V5Opened {
  std::shared_ptr<v5_fixture::RecordingSource> source;
  std::shared_ptr<const VectorV5Reader> reader;
};

// Opening reads the object too, so the log is cleared before returning. A failed open is recorded
// as a test failure and leaves reader null; ASSERT cannot be used in a function that returns a
// value.
V5Opened open_v5(const std::string& object, const SearchBlockCache& blocks = {}) {
  auto source = std::make_shared<v5_fixture::RecordingSource>(object);
  auto r = VectorV5Reader::open(source, object.size(), nullptr, blocks);
  EXPECT_TRUE(r) << r.error().to_string();
  source->calls.clear();
  return {source, r ? *r : nullptr};
}

std::vector<std::vector<float>> queries_of(int n) {
  std::mt19937 rng(17);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> out(n, std::vector<float>(8));
  for (auto& q : out)
    for (float& x : q) x = 10 * g(rng);
  return out;
}

VectorV5SearchRequest request_of(const std::vector<float>& q, bool filtered) {
  VectorV5SearchRequest req{q, {}, 10, 4, 32, 8};
  if (filtered) req.filters.push_back({"kind", {Value::str("odd")}});
  return req;
}

// Scores are compared exactly, since a cached block must lead to the same arithmetic as a fresh
// one. The two counters catch a search that reached equal hits over other pages. A failed ASSERT
// leaves this helper, not the test that called it.
void expect_same_hits(const VectorV5SearchResult& a, const VectorV5SearchResult& b) {
  ASSERT_EQ(a.hits.size(), b.hits.size());
  for (size_t i = 0; i < a.hits.size(); ++i) {
    EXPECT_EQ(a.hits[i].node_id, b.hits[i].node_id);
    EXPECT_EQ(a.hits[i].score, b.hits[i].score);
  }
  EXPECT_EQ(a.pages_probed, b.pages_probed);
  EXPECT_EQ(a.eligible_rows, b.eligible_rows);
}

TEST(VectorV5PageCache, repeated_queries_read_no_page_again_and_answer_alike) {
  const std::string object = v5_fixture::assemble(clustered_pages()).object;
  auto cache = cache_of(64 << 20);
  V5Opened cached = open_v5(object, blocks_of(cache));
  V5Opened plain = open_v5(object);
  SearchWorkspacePool pool(64 << 20);
  const auto queries = queries_of(8);
  // Both passes run over one cache, so filtered queries meet pages that unfiltered ones left
  // there. What is kept must therefore not depend on the filter.
  for (const bool filtered : {false, true}) {
    for (const auto& q : queries) {
      const auto req = request_of(q, filtered);
      auto reference = plain.reader->search(req, pool);
      // This search may already find pages left by earlier queries, so its hits are checked but
      // not its counters. It leaves the query's blocks in the cache, which the second search
      // relies on.
      auto first = cached.reader->search(req, pool);
      cached.source->calls.clear();
      auto second = cached.reader->search(req, pool);
      ASSERT_TRUE(reference && first && second);
      expect_same_hits(*reference, *first);
      expect_same_hits(*reference, *second);
      EXPECT_TRUE(cached.source->calls.empty()) << "the second query read the object again";
      EXPECT_EQ(second->blocks_decoded, 0u);
      // What the uncached reader had to decode now comes from the cache, block for block. This
      // needs a budget large enough that nothing is evicted between the two searches.
      EXPECT_EQ(second->blocks_cached, reference->blocks_decoded);
    }
  }
  // A query the cache answers whole still holds its reservation.
  SearchWorkspacePool tiny(64);
  auto refused = cached.reader->search(request_of(queries[0], false), tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
  // Entries weigh at least the decoded bytes they hold.
  uint64_t raw = 0;
  // Navigation and exact blocks are separate entries under their own offsets. The raw lengths of
  // those present add up to a lower bound for the reported usage.
  for (const auto& p : cached.reader->footer().pages) {
    for (const auto* ref : {&p.navigation, &p.exact}) {
      if (cache->contains_key(CacheKey{CacheKind::VectorIndex, std::string(kPath), ref->offset}))
        raw += ref->raw_len;
    }
  }
  // Without this, finding no key at all would let the next check pass as 0 >= 0.
  EXPECT_GT(raw, 0u);
  EXPECT_GE(cache->usage(CacheKind::VectorIndex), raw);
}

TEST(VectorV5PageCache, a_replaced_object_reads_its_own_pages) {
  // Same layout, other vectors: a store that kept size and identity alike
  // still cannot serve the first object's pages to the second.
  Spec a = clustered_pages(), b = a;
  for (auto& page : b.pages)
    for (Row& r : page)
      for (float& x : r.vector) x = -x;
  const std::string first = v5_fixture::assemble(a).object;
  const std::string second = v5_fixture::assemble(b).object;
  auto cache = cache_of(64 << 20);
  SearchWorkspacePool pool(64 << 20);
  const auto q = queries_of(1)[0];
  // This reader is gone at the end of the statement. The pages it offered stay, because the cache
  // holds them.
  ASSERT_TRUE(open_v5(first, blocks_of(cache)).reader->search(request_of(q, false), pool));
  V5Opened replaced = open_v5(second, blocks_of(cache));
  auto got = replaced.reader->search(request_of(q, false), pool);
  auto want = open_v5(second).reader->search(request_of(q, false), pool);
  ASSERT_TRUE(got && want);
  expect_same_hits(*want, *got);
  // Both readers use identity gen-1 and one path, so the block references in the second footer are
  // what turns the first object's pages away.
  EXPECT_EQ(got->blocks_cached, 0u);
  EXPECT_FALSE(replaced.source->calls.empty());
}

TEST(VectorV5PageCache, a_flood_of_pages_stays_within_the_budget) {
  const std::string object = v5_fixture::assemble(clustered_pages()).object;
  // 24 << 10 is 24576 bytes, as much as the input vectors take as floats (24 x 32 x 8 x 4) before
  // ids or navigation data are counted.
  const uint64_t budget = 24 << 10;  // a handful of pages
  auto cache = cache_of(budget);
  V5Opened cached = open_v5(object, blocks_of(cache));
  V5Opened plain = open_v5(object);
  SearchWorkspacePool pool(64 << 20);
  for (const auto& q : queries_of(24)) {
    auto req = request_of(q, false);
    req.probe_pages = 24;  // every page, every time
    auto got = cached.reader->search(req, pool);
    auto want = plain.reader->search(req, pool);
    ASSERT_TRUE(got && want);
    expect_same_hits(*want, *got);
    EXPECT_LE(cache->usage(CacheKind::VectorIndex), budget);
  }
  // A cache that refused each page would also stay within the budget, so at least one insert is
  // required.
  EXPECT_GT(cache->counters().get(CacheCounters::inserts(CacheKind::VectorIndex)), 0u);
}

// The one-page object of `s` with `nav` as its navigation block, stored
// with a correct checksum.
std::string with_navigation_page(const Spec& s, const V5NavigationPage& nav) {
  // Just page 0 is carried over, so s must describe a single page. The object is rebuilt in order:
  // magic, new navigation block, old exact block, then the seal with the updated footer.
  const auto built = v5_fixture::assemble(s);
  V5Footer f = built.footer;
  // Copied before the footer changes, as the old offset is still needed to cut the exact block out
  // of the built object.
  const V5PageBlockRef exact = f.pages[0].exact;
  std::string obj(kVectorV5Magic);
  const std::string raw = encode_v5_navigation_page(nav), z = v5_fixture::zstd(raw);
  // The offset is read before z is appended, so it is where the block will start. The checksum
  // covers the compressed bytes, while the raw length is that of the page before compression.
  f.pages[0].navigation = {obj.size(), uint32_t(z.size()), uint32_t(raw.size()),
                           crc32(ByteView(z))};
  obj += z;
  f.pages[0].exact.offset = obj.size();
  obj += built.object.substr(exact.offset, exact.stored_len);
  v5_fixture::seal(obj, f);
  return obj;
}

TEST(VectorV5PageCache, a_damaged_page_is_never_cached) {
  Spec s;
  s.dimension = 2;
  s.pages = {{{v5_fixture::id(1), {0, 0}, {}}, {v5_fixture::id(2), {1, 0}, {}}}};
  const auto damaged = [&](std::function<void(V5Footer&)> f) {
    return v5_fixture::assemble(s, std::move(f)).object;
  };
  // Inflates cleanly under its checksum, fails the page's own checks.
  V5NavigationPage bad;
  // The sizes fit together: two ids, 2 x 2 codes, two scales. That leaves the negative first scale
  // as the thing to refuse.
  bad.node_ids = {v5_fixture::id(1), v5_fixture::id(2)};
  bad.codes = {0, 0, 127, 0};
  bad.scales = {-1.0f, 1.0f};
  struct Case {
    const char* name;
    std::string object;
    bool exact;  // the block that fails
  };
  // Flipping one bit of a checksum in the footer leaves the block's bytes as they were, so the two
  // no longer match. The middle case has a correct checksum and fails one step later, on its
  // content.
  const Case cases[] = {
      {"navigation checksum", damaged([](V5Footer& f) { f.pages[0].navigation.crc32 ^= 1; }),
       false},
      {"navigation content", with_navigation_page(s, bad), false},
      {"exact checksum", damaged([](V5Footer& f) { f.pages[0].exact.crc32 ^= 1; }), true},
  };
  for (const Case& c : cases) {
    auto cache = cache_of(64 << 20);
    V5Opened o = open_v5(c.object, blocks_of(cache));
    ASSERT_TRUE(o.reader) << c.name;
    SearchWorkspacePool pool(1 << 20);
    const std::vector<float> q = {0, 0};
    // The second round would not fail in the same way if the first had left the bad block in the
    // cache.
    for (int round = 0; round < 2; ++round) {
      auto r = o.reader->search(request_of(q, false), pool);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << c.name;
    }
    const auto& page = o.reader->footer().pages[0];
    const uint64_t offset = c.exact ? page.exact.offset : page.navigation.offset;
    EXPECT_FALSE(cache->contains_key(CacheKey{CacheKind::VectorIndex, std::string(kPath), offset}))
        << c.name;
  }
}

// --- text v3 blocks ----------------------------------------------------------

using text_v3_fixture::docs_of;

TEST(TextV3BlockCache, repeated_searches_read_no_block_again_and_answer_alike) {
  std::vector<std::string> texts;
  std::mt19937 rng(3);
  const char* words[] = {"red", "green", "blue", "apple", "apricot", "car", "cart", "door"};
  for (int d = 0; d < 300; ++d) {
    std::string t;
    // Six draws from eight words put a given word in about 1 - (7/8)^6 = 55 percent of the texts,
    // some 165 of 300, so its postings run long.
    for (int i = 0; i < 6; ++i) t += std::string(words[rng() % 8]) + " ";
    texts.push_back(t);
  }
  const auto built = text_v3_fixture::assemble(docs_of(texts), {}, text_v3_fixture::Layout{16, 2});
  auto cache = cache_of(64 << 20);
  auto source = std::make_shared<text_v3_fixture::RecordingSource>(built.object);
  auto cached = text_v3::open_text_v3_segment(
      source, built.object.size(), nullptr,
      SearchBlockCache(cache, CacheKind::TextIndex, std::string(kPath), "gen-1"));
  auto plain = text_v3::open_text_v3_segment(
      std::make_shared<text_v3_fixture::RecordingSource>(built.object), built.object.size());
  ASSERT_TRUE(cached && plain);
  SearchWorkspacePool pool(256 << 20);
  for (const char* query : {"red apple", "ap*", "\"green car\"", "door blue"}) {
    for (const std::optional<uint64_t> k :
         {std::optional<uint64_t>(5), std::optional<uint64_t>()}) {
      text_v3::TextV3SearchStats want_stats, first_stats, second_stats;
      auto want = text_v3::search_text_v3_segment(*plain, parse_text_query(query), k, 1 << 30,
                                                  want_stats, pool);
      auto first = text_v3::search_text_v3_segment(*cached, parse_text_query(query), k, 1 << 30,
                                                   first_stats, pool);
      // Only the document table is read again (it is not a block).
      source->calls.clear();
      auto second = text_v3::search_text_v3_segment(*cached, parse_text_query(query), k, 1 << 30,
                                                    second_stats, pool);
      ASSERT_TRUE(want && first && second) << query;
      EXPECT_EQ(*first, *want) << query;
      EXPECT_EQ(*second, *want) << query;
      EXPECT_EQ(second_stats.posting_blocks_decoded, 0u) << query;
      // The expected count comes from the uncached segment, so the second search must have used as
      // many posting blocks and taken each from the cache.
      EXPECT_EQ(second_stats.posting_blocks_cached, want_stats.posting_blocks_decoded) << query;
      SearchWorkspacePool tiny(64);
      text_v3::TextV3SearchStats refused_stats;
      EXPECT_EQ(text_v3::search_text_v3_segment(*cached, parse_text_query(query), k, 1 << 30,
                                                refused_stats, tiny)
                    .error()
                    .kind(),
                StorageErrorKind::QueryWorkspaceExceeded)
          << query;
      // The object starts with 8 bytes of magic, so doc_table_len + 8 is the end of the table, and
      // a read starting there or later would be a block. The log also covers the refused search
      // above.
      for (const auto& call : source->calls) {
        for (const ByteRange& r : call) EXPECT_LT(r.start, built.footer.doc_table_len + 8) << query;
      }
    }
  }
}

TEST(TextV3BlockCache, a_damaged_posting_block_is_never_cached) {
  // The block's summary disagrees with its postings: the checksum passes,
  // the block's own check fails.
  text_v3_fixture::Hooks hooks;
  uint64_t damaged = 0;
  // The word apple occurs once in each text, so max_tf goes from a true 1 to a false 2. The hook
  // also notes the block's offset, which is needed for the key looked up at the end.
  hooks.posting_ref = [&](const std::string& term, size_t, text_v3::PostingBlockRef& ref) {
    if (term != "apple") return;
    ref.max_tf += 1;
    damaged = ref.block.offset;
  };
  const auto built = text_v3_fixture::assemble(docs_of({"apple pie", "apple"}), hooks);
  auto cache = cache_of(64 << 20);
  auto segment = text_v3::open_text_v3_segment(
      std::make_shared<text_v3_fixture::RecordingSource>(built.object), built.object.size(),
      nullptr, SearchBlockCache(cache, CacheKind::TextIndex, std::string(kPath), "gen-1"));
  ASSERT_TRUE(segment);
  SearchWorkspacePool pool(256 << 20);
  for (int round = 0; round < 2; ++round) {
    text_v3::TextV3SearchStats stats;
    auto r = text_v3::search_text_v3_segment(*segment, parse_text_query("apple"), 5, 1 << 30, stats,
                                             pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "text v3 posting block metadata does not match its payload");
  }
  EXPECT_FALSE(cache->contains_key(CacheKey{CacheKind::TextIndex, std::string(kPath), damaged}));
  // The dictionary block that named it passed its checks and was kept.
  EXPECT_EQ(cache->counters().get(CacheCounters::inserts(CacheKind::TextIndex)), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
