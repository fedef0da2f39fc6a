/*
 * Exercises pinned range reads of one stored object, with and without a page cache in front of the
 * store. The fixture puts a patterned object into a counting, fault-injecting store, keeps its
 * metadata as the pin, and builds sources from the two. Tests then compare returned bytes with the
 * pattern, and store and cache counters with the reads that should have happened. Later tests
 * cover local stores, the disk tier, choosing a generation, and a directory held by another
 * process, for which one test starts this binary again as a child.
 */
#include "storage/cache/pinned_range_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/text_format.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/store_identity.h"
#include "storage/object_store/store_uri.h"
#include "support/fault_store.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::ScratchDir;
using testing::StoreOp;

// 262,144 bytes, so the fixture's 300,000-byte object has one full page and a tail page of 37,856
// bytes.
constexpr uint64_t kPage = 256 * 1024;

std::string pattern(uint64_t n) {
  std::string s(n, '\0');
  // With i * 7 alone the bytes would repeat every 256, and since a page is a multiple of 256, data
  // from the wrong page would look right. The i / 251 term shifts the pages apart: byte 0 is 0,
  // while byte 262,144 is 1044 & 0xff, which is 20.
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

std::shared_ptr<RangeCache> memory_cache(uint64_t ram = 64ull << 20) {
  RangeCacheConfig c;
  c.cache_namespace = "test";
  c.ram_budget = ram;
  c.max_entry_bytes = 4ull << 20;
  c.page_bytes = kPage;
  return *RangeCache::build(c);
}

// Holds one object at loc_ together with the metadata that sources are pinned to. The store
// wrapper counts calls by operation, so tests can tell a cached answer from one that went to the
// store.
class PinnedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
    content_ = pattern(300'000);
    put(content_);
  }
  // Writes the object, refreshes meta_ and then clears the counters, so the put and head made here
  // do not show in a test's counts. A source created before a later put stays pinned to the
  // earlier metadata, which the rewrite test depends on.
  void put(const std::string& bytes) {
    ASSERT_TRUE(store_->put(loc_, SharedBytes::copy_of(bytes)));
    meta_ = *store_->head(loc_);
    store_->reset_counts();
  }
  // Pins a source to the current meta_. A null cache gives a source that reads the store directly.
  std::shared_ptr<PinnedObjectRangeSource> source(std::shared_ptr<RangeCache> cache) {
    auto s =
        PinnedObjectRangeSource::create(store_, meta_, *ObjectGeneration::from_meta(meta_), cache);
    EXPECT_TRUE(s);
    return *s;
  }

  std::shared_ptr<FaultInjectingStore> store_;
  // The short-response test spells this path out in its expected error text, so the two must
  // change together.
  ObjectPath loc_ = ObjectPath::from_text("ns/sst/level0/a.sst");
  ObjectMeta meta_;
  std::string content_;
};

TEST_F(PinnedSourceTest, empty_ranges_touch_nothing_and_out_of_range_fails) {
  auto s = source(memory_cache());
  auto e = s->read_range(10, 10);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  ASSERT_TRUE(s->read_range(300'000, 300'000));
  // Empty ranges count as reads although they reach no store, and one starting exactly at the
  // object's end is accepted. The two refused ranges further down leave this count at 2.
  EXPECT_EQ(s->stats().reads.load(), 2u);
  EXPECT_EQ(store_->count(StoreOp::Get), 0u);
  auto bad = s->read_range(0, 300'001);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(bad.error().detail(), "requested range 0..300001 is outside pinned object size 300000");
  // A start beyond its end is refused even though both offsets lie inside the object.
  EXPECT_FALSE(s->read_range(5, 4));
  EXPECT_EQ(s->stats().reads.load(), 2u);
}

TEST_F(PinnedSourceTest, reads_whole_pages_and_slices_or_assembles) {
  auto cache = memory_cache();
  auto s = source(cache);
  auto a = s->read_range(100, 200);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->view(), content_.substr(100, 100));
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);
  EXPECT_EQ(s->stats().store_bytes.load(), kPage);
  // The page boundary is at 262,144, so the answer has to be assembled from the end of one page
  // and the start of the next.
  auto b = s->read_range(262'140, 262'150);  // two pages: 4 + 6 bytes
  ASSERT_TRUE(b);
  EXPECT_EQ(b->view(), content_.substr(262'140, 10));
  EXPECT_EQ(store_->count(StoreOp::Get), 2u);  // the first page was cached
  // The tail page is requested at its real length of 37,856 bytes, so both fetches together add up
  // to the object size.
  EXPECT_EQ(s->stats().store_bytes.load(), kPage + (300'000 - kPage));
  auto again = s->read_range(0, 300'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), content_);
  EXPECT_EQ(store_->count(StoreOp::Get), 2u);
  // This counter follows what callers receive, 300,110 bytes here, and so can exceed the 300,000
  // bytes taken from the store.
  EXPECT_EQ(s->stats().bytes_returned.load(), 100u + 10 + 300'000);
  auto st = cache->stats();
  EXPECT_EQ(st.fetches, 2u);
  // The three expected hits are page 0 in the second read and both pages in the third.
  EXPECT_GE(st.memory_hits, 3u);
}

TEST_F(PinnedSourceTest, one_store_read_per_missing_page_under_64_readers) {
  // The delay keeps the first fetch in flight long enough for other readers to arrive and need the
  // same missing page.
  store_->delay(StoreOp::Get, std::chrono::milliseconds(40));
  auto s = source(memory_cache());
  // Threads spin on this flag until all 64 have been started, so that their reads overlap instead
  // of following thread creation.
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // The highest range is 63,000..63,500, still inside page 0, which is why a single Get must
      // serve all the readers.
      uint64_t at = static_cast<uint64_t>(i) * 1000;
      auto r = s->read_range(at, at + 500);
      if (r && r->view() == content_.substr(at, 500)) ++ok;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);
}

// A store whose ranged reads come back one byte short.
class ShortReadStore final : public ObjectStore {
 public:
  explicit ShortReadStore(ObjectStoreHandle inner) : inner_(std::move(inner)) {}
  StoreResult<GetResult> get_opts(const ObjectPath& l, const GetOptions& o) override {
    auto r = inner_->get_opts(l, o);
    // Requests with the head option pass through unchanged, so metadata stays right and only the
    // returned bytes are cut. An empty body is left alone, because size() - 1 would wrap around at
    // zero.
    if (r && !o.head && r->bytes.size() > 0) r->bytes = r->bytes.slice(0, r->bytes.size() - 1);
    return r;
  }
  StoreResult<PutResult> put_opts(const ObjectPath& l, SharedBytes p,
                                  const PutOptions& o) override {
    return inner_->put_opts(l, std::move(p), o);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& l) override {
    return inner_->put_multipart(l);
  }
  StoreResult<void> remove(const ObjectPath& l) override { return inner_->remove(l); }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& p) override {
    return inner_->list(p);
  }
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& p) override {
    return inner_->list_with_delimiter(p);
  }
  std::string display() const override { return "ShortReadStore"; }

 private:
  ObjectStoreHandle inner_;
};

TEST_F(PinnedSourceTest, short_response_fails_the_read_and_caches_nothing) {
  auto shorty = std::make_shared<ShortReadStore>(store_);
  auto cache = memory_cache();
  auto s =
      *PinnedObjectRangeSource::create(shorty, meta_, *ObjectGeneration::from_meta(meta_), cache);
  auto r = s->read_range(0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  // The caller asked for 0..10, but a cached source fetches the whole page, so the error names the
  // page range.
  EXPECT_NE(
      r.error().detail().find("authoritative range 0..262144 for ns/sst/level0/a.sst returned "
                              "262143 bytes, expected 262144"),
      std::string::npos)
      << r.error().detail();
  EXPECT_FALSE(s->read_range(0, 10));
  EXPECT_EQ(cache->stats().fetches, 2u);  // not cached: fetched again
  // Without a cache the request is the caller's exact range, hence 9 bytes against 10 in the
  // message below rather than page numbers.
  auto u =
      *PinnedObjectRangeSource::create(shorty, meta_, *ObjectGeneration::from_meta(meta_), nullptr);
  auto ur = u->read_range(0, 10);
  ASSERT_FALSE(ur);
  EXPECT_EQ(ur.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(ur.error().detail(), "range 0..10 returned 9 bytes, expected 10");
}

TEST_F(PinnedSourceTest, wrong_length_cached_value_is_removed_and_read_falls_back) {
  auto cache = memory_cache();
  auto s = source(cache);
  // Rebuilds the pin text under which the source files its pages: the generation's text followed
  // by the store's identity. If this differed from the source's own key, the planted value would
  // simply be missed and the invalidated count would stay 0.
  std::string pin = *s->generation().pin_text() + "@st" + dec(store_identity(store_));
  // Plants 5 bytes where the first page should hold 262,144, so the length check has something to
  // reject.
  cache->insert(cache->key_for(RangeRequest{loc_.str(), pin, 0, kPage}),
                SharedBytes::copy_of("short"));
  auto r = s->read_range(10, 20);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->view(), content_.substr(10, 10));
  EXPECT_EQ(cache->stats().invalidated, 1u);
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);  // the uncached fallback of exactly 10..20
  ASSERT_TRUE(s->read_range(10, 20));          // the page is fetched afresh now
  EXPECT_EQ(store_->count(StoreOp::Get), 2u);
}

TEST_F(PinnedSourceTest, rewritten_object_is_never_read_as_unchanged) {
  auto s = source(nullptr);
  // The source above is still pinned to the earlier metadata, so its next read must fail rather
  // than return bytes of the new object.
  put(pattern(300'000) + "x");  // new entity tag and size
  auto r = s->read_range(0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_store(ObjectStoreErrorKind::Precondition)) << r.error().to_string();
  auto cached = source(memory_cache());
  ASSERT_TRUE(cached->read_range(0, 10));
  put(content_);
  // Page 0 is already in the cache and could be answered without asking the store. Reading page 1
  // forces a store request, where the mismatch with the pin is noticed.
  auto c = cached->read_range(kPage, kPage + 5);  // a page not yet cached
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), StorageErrorKind::ObjectStore);
}

TEST_F(PinnedSourceTest, stores_never_share_pages) {
  auto cache = memory_cache();
  // The second store holds the same bytes under the same path, so comparing contents could not
  // reveal a shared page. The fetch count can.
  auto other = std::make_shared<InMemoryObjectStore>();
  ASSERT_TRUE(other->put(loc_, SharedBytes::copy_of(pattern(300'000))));
  auto a = source(cache);
  auto meta_b = *other->head(loc_);
  auto b =
      *PinnedObjectRangeSource::create(other, meta_b, ObjectGeneration::immutable_path(), cache);
  // Both sources are given the immutable-path generation on purpose: with entity tags, a
  // difference in the pins themselves could keep the pages apart.
  auto a2 =
      *PinnedObjectRangeSource::create(store_, meta_, ObjectGeneration::immutable_path(), cache);
  ASSERT_TRUE(a2->read_range(0, 10));
  ASSERT_TRUE(b->read_range(0, 10));
  EXPECT_EQ(cache->stats().fetches, 2u);  // same path and pin text, different store numbers
}

TEST_F(PinnedSourceTest, uncached_source_reads_exactly_the_range_every_time) {
  auto s = source(nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s->read_range(5, 25)->view(), content_.substr(5, 20));
  EXPECT_EQ(store_->count(StoreOp::Get), 3u);
  // Three reads of 20 bytes make 60, which shows that nothing is rounded up to a page.
  EXPECT_EQ(s->stats().store_bytes.load(), 60u);
}

TEST_F(PinnedSourceTest, read_ranges_keeps_order_bounds_concurrency_and_fails_as_a_whole) {
  // The delay makes the reads overlap, so that the in-flight maximum checked below means
  // something.
  store_->delay(StoreOp::Get, std::chrono::milliseconds(5));
  auto s = source(nullptr);
  std::vector<ByteRange> ranges;
  for (uint64_t i = 0; i < 40; ++i) ranges.push_back({i * 7000, i * 7000 + 100});
  auto r = s->read_ranges(ranges);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 40u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ((*r)[i].view(), content_.substr(i * 7000, 100));
  EXPECT_LE(store_->max_in_flight(StoreOp::Get), 16u);
  EXPECT_TRUE(s->read_ranges({})->empty());
  // The third range ends one byte past the object. The valid ranges around it must not produce a
  // partial result.
  std::vector<ByteRange> bad = {{0, 10}, {10, 20}, {0, 300'001}, {0, 5}};
  auto f = s->read_ranges(bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().detail(), "requested range 0..300001 is outside pinned object size 300000");
}

// Ranges whose pages the memory tier holds are served without the store;
// the others are fetched; the answers keep list order and the first failure
// in list order fails the whole read.
TEST_F(PinnedSourceTest, read_ranges_mixes_memory_pages_and_fetches_in_order) {
  auto s = source(memory_cache());
  ASSERT_TRUE(s->read_range(0, 10));  // page 0 now in memory
  store_->reset_counts();
  // In order, these need page 0, page 1, page 0, both pages, and page 0. Two ranges want the
  // missing page 1, and it must still be fetched once.
  const std::vector<ByteRange> ranges = {
      {5, 50}, {kPage + 10, kPage + 20}, {100, 200}, {kPage - 5, kPage + 5}, {7, 8}};
  auto r = s->read_ranges(ranges);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ((*r)[i].view(), content_.substr(ranges[i].start, ranges[i].end - ranges[i].start));
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);  // page 1, once
  // The source's own counters were not cleared by reset_counts on the store: one warming read plus
  // five ranges make 6.
  EXPECT_EQ(s->stats().reads.load(), 6u);
  // All in memory now: nothing reaches the store.
  ASSERT_TRUE(s->read_ranges(ranges));
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);
  const std::vector<ByteRange> bad = {{0, 10}, {0, 300'001}, {kPage, kPage + 1}};
  auto f = s->read_ranges(bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().detail(), "requested range 0..300001 is outside pinned object size 300000");
}

TEST_F(PinnedSourceTest, same_range_twice_fetches_each_page_once) {
  auto s = source(memory_cache());
  // Both ranges miss page 0 within the same call, so the second must reuse the fetch of the first.
  std::vector<ByteRange> twice = {{1000, 2000}, {1000, 2000}};
  auto r = s->read_ranges(twice);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (*r)[1]);
  EXPECT_EQ(store_->count(StoreOp::Get), 1u);
}

// Each case lists the expected groups, whose members are indices into the input list. They follow
// start order and not input order, so that a caller can cut each answer out of the group's bytes
// and put it back in its place.
TEST(CoalesceRanges, groups_nearby_ranges_in_start_order) {
  struct Group {
    uint64_t start, end;
    std::vector<size_t> members;
    bool operator==(const Group&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    // gap is the widest hole that may be bridged between neighbours, and span is the longest a
    // joined group may become. Both limits are inclusive.
    uint64_t gap, span;
    std::vector<Group> want;
  };
  // With gap 10, a hole from 10 to 20 joins and one from 10 to 21 splits. The unsorted case visits
  // 0..10, 5..55 and 50..60, giving members 1, 2, 0. With span 20, two ranges of 10 fill a group
  // and the third starts another. A single range longer than the span is kept whole, and empty
  // ranges appear in no group.
  const std::vector<Case> cases = {
      {"a gap within the limit joins", {{0, 10}, {20, 30}}, 10, 100, {{0, 30, {0, 1}}}},
      {"a wider gap splits", {{0, 10}, {21, 30}}, 10, 100, {{0, 10, {0}}, {21, 30, {1}}}},
      {"unsorted and overlapping", {{50, 60}, {0, 10}, {5, 55}}, 0, 100, {{0, 60, {1, 2, 0}}}},
      {"the span limit cuts",
       {{0, 10}, {10, 20}, {20, 30}},
       0,
       20,
       {{0, 20, {0, 1}}, {20, 30, {2}}}},
      {"a long range stands alone",
       {{0, 100}, {100, 110}},
       0,
       50,
       {{0, 100, {0}}, {100, 110, {1}}}},
      {"empty ranges join nothing", {{5, 5}, {0, 4}, {9, 9}}, 100, 100, {{0, 4, {1}}}},
      {"none", {}, 10, 10, {}},
  };
  for (const auto& c : cases) {
    std::vector<Group> got;
    for (const auto& g : coalesce_ranges(c.ranges, c.gap, c.span))
      got.push_back(Group{g.start, g.end, g.members});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Scattered reads give read_ranges' answers with one store read per group;
// a range outside the object fails the whole read.
TEST_F(PinnedSourceTest, read_scattered_answers_as_read_ranges_with_one_read_per_group) {
  auto s = source(nullptr);
  std::vector<ByteRange> ranges;
  for (uint64_t i = 0; i < 30; ++i) ranges.push_back({i * 7000, i * 7000 + 100});
  // The holes of 6,900 bytes between the earlier ranges are bridged. This range starts 86,900
  // bytes after their end at 203,100, too far to join them.
  ranges.push_back({290'000, 300'000});
  // An empty range adds no store read but still takes its place in the answer list, so answers
  // line up with the ranges by index.
  ranges.push_back({3, 3});
  auto r = s->read_scattered(ranges);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ((*r)[i].view(), content_.substr(ranges[i].start, ranges[i].length())) << i;
  // 0..203100 is one group, 290000..300000 the other.
  EXPECT_EQ(store_->count(StoreOp::Get), 2u);
  std::vector<ByteRange> bad = {{0, 10}, {0, 300'001}};
  auto f = s->read_scattered(bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().detail(), "requested range 0..300001 is outside pinned object size 300000");
}

// A local store's object is read on the calling thread, bypassing the range
// cache, and every byte is still checked against the pinned object: one
// rewritten with another size fails the read instead of answering.
TEST(PinnedSourceLocal, scattered_reads_run_on_the_caller_and_check_the_pin) {
  ScratchDir dir;
  auto local = LocalFileObjectStore::open(dir.path());
  ASSERT_TRUE(local);
  auto store = std::make_shared<FaultInjectingStore>(*local);
  // The source is handed the counting wrapper, so it is the wrapper that has to be registered as a
  // local store, before the source is created.
  LocalStoreRegistry::register_store(store);
  const ObjectPath loc = ObjectPath::from_text("ns/side/a.nloc2");
  const std::string content = pattern(200'000);
  ASSERT_TRUE(store->put(loc, SharedBytes::copy_of(content)));
  auto meta = store->head(loc);
  ASSERT_TRUE(meta);
  auto s = PinnedObjectRangeSource::create(store, *meta, ObjectGeneration::immutable_path(),
                                           memory_cache());
  ASSERT_TRUE(s);
  std::set<std::thread::id> threads;
  // The predicate accepts all paths and offsets, so the callback notes the calling thread of every
  // Get. Comparing the set with this thread's id then fails if a read ran anywhere else.
  store->on_call(
      StoreOp::Get, [](const ObjectPath&, uint64_t) { return true; },
      [&] { threads.insert(std::this_thread::get_id()); });
  store->reset_counts();
  // 100..400 and 500..800 are 100 bytes apart and share one read, although the list has a distant
  // range between them. That range needs the second read.
  const std::vector<ByteRange> ranges = {{100, 400}, {150'000, 150'300}, {500, 800}};
  auto r = (*s)->read_scattered(ranges);
  ASSERT_TRUE(r) << r.error().to_string();
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ((*r)[i].view(), content.substr(ranges[i].start, ranges[i].length())) << i;
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(store->count(StoreOp::Get), 2u);  // two groups
  EXPECT_EQ((*s)->cache()->stats().fetched, 0u);

  // The new object is 100,000 bytes against the pinned 200,000, and the range at 150,000 lies
  // wholly past its end.
  ASSERT_TRUE(store->put(loc, SharedBytes::copy_of(pattern(100'000))));
  auto stale = (*s)->read_scattered(ranges);
  EXPECT_FALSE(stale);
}

// A one-pass read (a scan's) of a local object goes past the range cache,
// which would otherwise hold every page scanned beside the operating
// system's copy; another store's is cached as any read.
TEST(PinnedSourceLocal, once_reads_pass_the_cache_of_a_local_store_only) {
  ScratchDir dir;
  auto local = LocalFileObjectStore::open(dir.path());
  ASSERT_TRUE(local);
  LocalStoreRegistry::register_store(*local);
  ObjectStoreHandle in_memory = std::make_shared<InMemoryObjectStore>();
  const ObjectPath loc = ObjectPath::from_text("ns/sst/level0/a-nodes.npp");
  const std::string content = pattern(600'000);
  struct Case {
    const char* name;
    ObjectStoreHandle store;
    uint64_t fetched;  // pages the cache read for the two reads
  };
  // For the in-memory store, 10..300,000 needs pages 0 and 1, and 300,000..300,010 lies in page 1
  // again, so two pages are fetched. The third page of the 600,000-byte object is not touched.
  for (const Case& c : {Case{"local", *local, 0}, Case{"in memory", in_memory, 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.store->put(loc, SharedBytes::copy_of(content)));
    auto meta = c.store->head(loc);
    ASSERT_TRUE(meta);
    auto s = PinnedObjectRangeSource::create(c.store, *meta, ObjectGeneration::immutable_path(),
                                             memory_cache());
    ASSERT_TRUE(s);
    for (const ByteRange r : {ByteRange{10, 300'000}, ByteRange{300'000, 300'010}}) {
      auto got = (*s)->read_once(r.start, r.end);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->view(), content.substr(r.start, r.length()));
    }
    EXPECT_EQ((*s)->cache()->stats().fetched, c.fetched);
    // The range check holds on both routes: this end is one byte past the object.
    EXPECT_FALSE((*s)->read_once(599'000, 600'001));
  }
}

// Faults of the cache itself let a read go on without it, as the wrong-length test shows. Bad
// configuration, bad keys, rejected responses and failed fetches must reach the caller instead.
TEST(RangeReadFallback, only_cache_faults_fall_back) {
  struct Case {
    RangeCacheError error;
    bool falls_back;
  };
  // Stands for a fetch error carried through the hybrid cache. The External kind is therefore
  // expected not to fall back, unlike the ChannelClosed and Disk kinds of the same error.
  auto ext = std::make_shared<const RangeCacheError>(RangeCacheError::fetch_other("x"));
  const Case cases[] = {
      {RangeCacheError::configuration("c"), false},
      {RangeCacheError::invalid_key("k"), false},
      {RangeCacheError::response_validation("r"), false},
      {RangeCacheError::fetch_other("f"), false},
      {RangeCacheError::hybrid(HybridCacheErrorKind::External, "e", ext), false},
      {RangeCacheError::value_length_mismatch("p", 0, 1, 1, 2), true},
      {RangeCacheError::directory_busy("d", "busy"), true},
      {RangeCacheError::io("io"), true},
      {RangeCacheError::hybrid(HybridCacheErrorKind::ChannelClosed, "closed"), true},
      {RangeCacheError::hybrid(HybridCacheErrorKind::Disk, "disk"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(range_read_falls_back(c.error), c.falls_back) << c.error.to_string();
}

TEST(PinnedSourceOpen, picks_generation_by_store_and_metadata) {
  // Clears any value inherited from the environment, since the first open must show the default
  // for a local store.
  unsetenv("TAVRIN_LOCAL_ETAG_PIN");
  ScratchDir dir;
  auto opened = open_object_store("file://" + dir.path().string() + "?ns=acme");
  ASSERT_TRUE(opened);
  ObjectPath p = ObjectPath::from_text("acme/x");
  ASSERT_TRUE(opened->store->put(p, SharedBytes::copy_of("hello")));
  auto local = PinnedObjectRangeSource::open(opened->store, *opened->store->head(p));
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ((*local)->generation(), ObjectGeneration::immutable_path());
  // The spaces and capitals show that the value is trimmed and compared without regard to case.
  // The open that follows sees the change, so the setting is not fixed by the first open in the
  // process.
  setenv("TAVRIN_LOCAL_ETAG_PIN", " TRUE ", 1);
  auto pinned = PinnedObjectRangeSource::open(opened->store, *opened->store->head(p));
  EXPECT_EQ((*pinned)->generation().kind, ObjectGeneration::Kind::ETag);
  unsetenv("TAVRIN_LOCAL_ETAG_PIN");
  ObjectStoreHandle mem = std::make_shared<InMemoryObjectStore>();
  ASSERT_TRUE(mem->put(p, SharedBytes::copy_of("hello")));
  auto m = PinnedObjectRangeSource::open(mem, *mem->head(p));
  EXPECT_EQ((*m)->generation().kind, ObjectGeneration::Kind::ETag);
  ObjectMeta bare = *mem->head(p);
  // With no entity tag to pin to, open still succeeds, but it uses the path alone as the
  // generation and gives the source no cache.
  bare.e_tag.reset();
  auto u = PinnedObjectRangeSource::open(mem, bare);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->generation(), ObjectGeneration::immutable_path());
  EXPECT_FALSE((*u)->cache());
  EXPECT_EQ((*u)->read_range(1, 3)->view(), "el");
  ObjectMeta nameless;
  auto e =
      PinnedObjectRangeSource::create(mem, nameless, ObjectGeneration::immutable_path(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "pinned object range source requires a non-empty location");
  // An entity tag that is present but empty is an error when passed explicitly, whereas a missing
  // one is handled by open as above.
  auto g = PinnedObjectRangeSource::create(mem, bare, ObjectGeneration::etag(""), nullptr);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "invalid generation pin for acme/x: invalid immutable range key: object ETag must not "
            "be empty");
}

// Shared by the disk tests and the busy-directory child. The entry limit of 1 MiB leaves room for
// a 256 KiB page, and the parent and child must agree on the directory for the conflict to occur.
RangeCacheConfig disk_config(const std::filesystem::path& dir) {
  RangeCacheConfig c;
  c.cache_namespace = "prod";
  c.disk_dir = dir;
  c.ram_budget = 64ull << 20;
  c.disk_capacity = 64ull << 20;
  c.max_entry_bytes = 1ull << 20;
  c.page_bytes = kPage;
  c.block_bytes = 2ull << 20;
  c.write_buffer_bytes = 4ull << 20;
  return c;
}

TEST_F(PinnedSourceTest, disk_tier_survives_a_restart) {
  ScratchDir dir;
  // Exactly four full pages, because a short tail page is not kept by the disk tier and would need
  // the store again after the restart.
  put(pattern(4 * kPage));
  {
    // The inner scope destroys the first cache and its source before the second build, which would
    // otherwise find the directory busy. The pages are flushed to disk before that.
    auto cache = RangeCache::build(disk_config(dir.path() / "cache"));
    ASSERT_TRUE(cache) << cache.error().to_string();
    auto s = source(*cache);
    ASSERT_TRUE(s->read_range(0, 4 * kPage));
    EXPECT_EQ(store_->count(StoreOp::Get), 4u);
    (*cache)->flush_disk();
  }
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "cache").c_str(), &st), 0);
  // The cache directory must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto cache = RangeCache::build(disk_config(dir.path() / "cache"));
  ASSERT_TRUE(cache) << cache.error().to_string();
  // Same store and same metadata as before, so the keys match those written earlier. The new cache
  // starts with empty memory, and the four pages have to come from disk.
  auto s = source(*cache);
  auto r = s->read_range(0, 4 * kPage);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), pattern(4 * kPage));
  EXPECT_EQ(store_->count(StoreOp::Get), 4u);  // nothing new from the store
  EXPECT_EQ((*cache)->stats().disk_hits, 4u);
}

TEST_F(PinnedSourceTest, disk_tier_never_caches_a_short_tail_page) {
  ScratchDir dir;
  auto cache = *RangeCache::build(disk_config(dir.path()));
  auto s = source(cache);
  // The tail page has 37,856 bytes instead of 262,144. Reading it twice costs two store reads,
  // both counted as bypasses.
  ASSERT_TRUE(s->read_range(kPage, 300'000));
  ASSERT_TRUE(s->read_range(kPage, 300'000));
  EXPECT_EQ(store_->count(StoreOp::Get), 2u);
  EXPECT_EQ(cache->stats().bypasses, 2u);
}

// The second process runs in a fresh image (fork, then exec of this test
// binary): the process-wide cache is read once per process, and a forked
// copy would inherit whatever earlier tests of this binary built.
constexpr const char* kBusyDirEnv = "TAVRIN_TEST_BUSY_CACHE_DIR";

TEST_F(PinnedSourceTest, second_process_finds_the_directory_busy_and_reads_uncached) {
  ScratchDir dir;
  // The holder has to live until waitpid returns, since it is what keeps the directory busy for
  // the child.
  auto holder = RangeCache::build(disk_config(dir.path()));
  ASSERT_TRUE(holder);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kBusyDirEnv, dir.path().c_str(), 1);
    setenv("TAVRIN_NVME_CACHE_PATH", dir.path().c_str(), 1);
    // 67,108,864 is 64 MiB, the same capacity as in disk_config.
    setenv("TAVRIN_NVME_CACHE_MAX_BYTES", "67108864", 1);
    setenv("TAVRIN_RANGE_CACHE_NAMESPACE", "prod", 1);
    setenv("TAVRIN_NVME_CACHE_BLOCK_BYTES", "8388608", 1);
    // Runs this same binary again with one test selected. The filter must match that test's name
    // exactly, as a filter that matches nothing would run no check at all.
    execl("/proc/self/exe", "tavrin_tests",
          "--gtest_filter=BusyCacheChild.global_cache_is_off_and_reads_go_uncached", nullptr);
    // Reached only when execl fails. _exit skips the exit handlers inherited from the parent, and
    // status 100 makes the parent's check fail.
    _exit(100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so a normal exit is checked first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs only as the child of the test above.
TEST(BusyCacheChild, global_cache_is_off_and_reads_go_uncached) {
  const char* busy = getenv(kBusyDirEnv);
  // In an ordinary run of the whole binary the variable is unset and there is no holder, so the
  // test skips itself.
  if (busy == nullptr) GTEST_SKIP() << "runs in the child of a busy-directory test";
  auto again = RangeCache::build(disk_config(busy));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RangeCacheErrorKind::DirectoryBusy);
  // The same conflict that build reports as an error comes back from global as success with a null
  // cache, so callers carry on uncached.
  auto global = RangeCache::global("ctx");
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, nullptr);  // off for this call, no error
  ObjectStoreHandle mem = std::make_shared<InMemoryObjectStore>();
  ObjectPath p = ObjectPath::from_text("a");
  (void)mem->put(p, SharedBytes::copy_of("hello"));
  auto s = PinnedObjectRangeSource::open(mem, *mem->head(p));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->cache(), nullptr);
  EXPECT_EQ((*s)->read_range(0, 5)->view(), "hello");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
