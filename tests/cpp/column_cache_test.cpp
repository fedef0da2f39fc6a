// The column scan with the decoded slices of node SSTs kept in the shared
// cache: answers cold, from the cache and after flushes and compaction
// equal those of the scan without caches and of the node scan; a scan the
// cache serves reads no object; small budgets, no caches and concurrent
// scans change no answer; dropped SSTs leave the cache.
#include "storage/read/column_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/read/column_scan.h"
#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"
#include "support/rendered_scans.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::by_column_scan;
using testing::by_node_scan;
using testing::QueryGraph;
using testing::Rendered;

TEST(ColumnCache, slice_ordinals_stay_clear_of_row_group_ordinals) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  constexpr uint64_t kRows = uint64_t{1} << kColumnSliceRowBits;
  struct Case {
    uint64_t first_row;
    uint64_t slot;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {0, kColumnSliceBaseSlot, kTop},
      {1, 3, kTop | (uint64_t{1} << kColumnSliceSlotBits) | 3},
      {0, kColumnSliceLayoutSlot, kTop | kColumnSliceLayoutSlot},
      {kRows - 1, kColumnSliceLayoutSlot, UINT64_MAX},
      // Past the encoding: uncached, never another piece's ordinal.
      {kRows, 0, std::nullopt},
      {UINT64_MAX, 0, std::nullopt},
      {0, kColumnSliceLayoutSlot + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_row) + " / " + std::to_string(c.slot));
    EXPECT_EQ(column_slice_ordinal(c.first_row, c.slot), c.want);
  }
  // Catalog entries take the slots between the base and the layout.
  EXPECT_EQ(column_slice_property_slot(0), 1u);
  EXPECT_EQ(column_slice_property_slot(kColumnSliceLayoutSlot - 2), kColumnSliceLayoutSlot - 1);
  EXPECT_EQ(column_slice_property_slot(kColumnSliceLayoutSlot - 1), std::nullopt);
}

struct SeamReset {
  ~SeamReset() {
    set_column_scan_ranges(std::nullopt);
    set_column_scan_filing_rows(std::nullopt);
  }
};

SharedCacheBudgets budgets(uint64_t decoded) {
  SharedCacheBudgets b;
  b.sst = 64 << 20;
  b.decoded_node_rg = decoded;
  b.sst_metadata = 16 << 20;
  b.cache_path_registry = 8 << 20;
  return b;
}

// A graph whose session fills a cache of its own: the registry refreshes
// it after each flush and compaction.
struct CachedGraph {
  QueryGraph g;
  std::shared_ptr<SharedCache> cache;

  CachedGraph(uint64_t seed, uint64_t decoded_budget)
      : g(seed), cache(SharedCache::build(budgets(decoded_budget))) {
    g.session->set_shared_cache(cache);
  }
  // The staged snapshot over `caches` (none: nothing cached or looked up).
  SnapshotPtr snapshot(std::shared_ptr<SharedCache> caches) {
    auto base = g.session->snapshot_with_staged();
    SnapshotSources src(base->ns(), base->manifest_view(), base->label_dict(),
                        ReadView(base, &base->memtable()),
                        base->staged() ? ReadView(base, base->staged()) : nullptr);
    src.shared_caches = std::move(caches);
    return Snapshot::create(std::move(src));
  }
  uint64_t hits() const {
    return cache->counters().get(CacheCounters::hits(CacheKind::DecodedNodeRowGroup));
  }
  // Every node SST's object key.
  std::vector<std::string> sst_keys() {
    std::vector<std::string> out;
    const auto snap = g.snapshot();
    for (const auto& sst : snap->manifest().ssts)
      if (auto key = snap->object_key(sst.path)) out.push_back(key->str());
    return out;
  }
  bool holds_layout(const std::string& key) const {
    return cache->contains_key(CacheKey{CacheKind::DecodedNodeRowGroup, key,
                                        *column_slice_ordinal(0, kColumnSliceLayoutSlot)});
  }
};

const std::vector<std::vector<std::string>> kNameLists = {
    {"b"}, {"a", "b", "f", "s"}, {"s", "missing"}, {}};
const std::vector<std::optional<std::string_view>> kLabels = {"A", "B", std::nullopt};

// Every label and projection over the cached snapshot, twice (the second
// from the cache where it holds the slices), against the uncached scan and
// the node scan; several projections in turn leave some properties cached
// and others not.
void expect_cached_scans_agree(CachedGraph& cg) {
  SeamReset reset;
  const auto plain = cg.snapshot(nullptr);
  const auto cached = cg.snapshot(cg.cache);
  const std::vector<PropertyPredicate> pushed = {
      PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::int64(2))};
  for (std::optional<size_t> slice : {std::optional<size_t>(97), std::optional<size_t>()}) {
    set_column_scan_filing_rows(slice);
    for (const auto& label : kLabels) {
      for (const auto& names : kNameLists) {
        for (bool with_predicate : {false, true}) {
          SCOPED_TRACE(std::string(label.value_or("(any)")) + " names " +
                       std::to_string(names.size()) + " slice " +
                       std::to_string(slice.value_or(0)) + (with_predicate ? " pushed" : ""));
          const std::span<const PropertyPredicate> preds =
              with_predicate ? std::span<const PropertyPredicate>(pushed)
                             : std::span<const PropertyPredicate>();
          const Rendered want = by_node_scan(*plain, label, preds, names);
          EXPECT_EQ(by_column_scan(*plain, label, preds, names), want) << "uncached";
          for (size_t ranges : {1, 5}) {
            set_column_scan_ranges(ranges);
            EXPECT_EQ(by_column_scan(*cached, label, preds, names), want) << ranges << " ranges";
            EXPECT_EQ(by_column_scan(*cached, label, preds, names), want)
                << ranges << " ranges, again";
          }
          set_column_scan_ranges(std::nullopt);
        }
      }
    }
  }
}

TEST(ColumnCache, cached_scans_answer_as_uncached_ones_over_every_storage_state) {
  CachedGraph cg(71, 256 << 20);
  constexpr uint64_t kPool = 6000;
  for (uint64_t i = 0; i < kPool; ++i) testing::write_node(cg.g, i);
  cg.g.commit();
  cg.g.flush();
  {
    SCOPED_TRACE("one SST");
    expect_cached_scans_agree(cg);
  }
  const std::vector<std::string> first = cg.sst_keys();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(cg.holds_layout(first[0]));
  const uint64_t hits = cg.hits();
  EXPECT_GT(hits, 0u);
  testing::write_batch(cg.g, kPool, 1500);
  cg.g.commit();
  cg.g.flush();
  testing::write_batch(cg.g, kPool, 1200);
  cg.g.commit();
  cg.g.flush();
  testing::write_batch(cg.g, kPool, 400);
  cg.g.commit();
  testing::write_batch(cg.g, kPool, 200);  // staged
  {
    SCOPED_TRACE("overlapping SSTs with overwrites and tombstones, memory writes over them");
    expect_cached_scans_agree(cg);
  }
  EXPECT_GT(cg.hits(), hits);
  cg.g.commit();
  cg.g.compact_all();
  const std::vector<std::string> compacted = cg.sst_keys();
  {
    SCOPED_TRACE("compacted");
    expect_cached_scans_agree(cg);
  }
  // The SSTs compaction dropped left the cache with the refresh.
  for (const auto& key : first) {
    if (std::find(compacted.begin(), compacted.end(), key) != compacted.end()) continue;
    EXPECT_FALSE(cg.holds_layout(key)) << key;
    EXPECT_FALSE(cg.cache->with_registry([&](const CachePathRegistry& r) { return r.admits(key); }))
        << key;
  }
}

// SSTs of disjoint id ranges, each merged alone over its range (its rows
// handed on as they are); then memory writes and tombstones inside both
// ranges and at their edges; then an SST over both: cold and cached scans
// answer alike, and a cached slice reads the same after each.
TEST(ColumnCache, disjoint_and_overlapping_runs_answer_alike_cold_and_cached) {
  CachedGraph cg(73, 256 << 20);
  constexpr uint64_t kHalf = 5000;
  for (uint64_t half = 0; half < 2; ++half) {
    for (uint64_t i = half * kHalf; i < (half + 1) * kHalf; ++i) testing::write_node(cg.g, i);
    cg.g.commit();
    cg.g.flush();
  }
  {
    SCOPED_TRACE("disjoint SSTs");
    expect_cached_scans_agree(cg);
  }
  for (const uint64_t i :
       std::initializer_list<uint64_t>{0, 17, 2500, kHalf - 1, kHalf, kHalf + 4096, 2 * kHalf - 1})
    testing::write_node(cg.g, i);
  for (const uint64_t i : std::initializer_list<uint64_t>{1, 4095, kHalf + 1})
    ASSERT_TRUE(cg.g.session->tombstone_node(testing::node(i)).has_value());
  cg.g.commit();
  take_column_scan_override_stretches();
  {
    SCOPED_TRACE("memory rows inside the disjoint SSTs");
    expect_cached_scans_agree(cg);
  }
  // The SSTs' stretches were taken whole, the memory rows placed in them.
  EXPECT_GT(take_column_scan_override_stretches(), 0u);
  testing::write_batch(cg.g, 2 * kHalf, 700);
  cg.g.commit();
  cg.g.flush();
  {
    SCOPED_TRACE("an SST over both");
    expect_cached_scans_agree(cg);
  }
}

// Once a projection recurs, its next scan offers the slices and the one
// after is laid out from the cache alone, for any label; a projection with
// a property not cached yet walks the pages until it recurs too.
TEST(ColumnCache, a_recurring_scan_is_served_from_the_cache_alone) {
  SeamReset reset;
  CachedGraph cg(72, 256 << 20);
  for (uint64_t i = 0; i < 5000; ++i) testing::write_node(cg.g, i);
  cg.g.commit();
  cg.g.flush();
  set_column_scan_filing_rows(500);
  constexpr size_t kSlices = 10;
  constexpr size_t kWalks = kColumnScanWalksBeforeCaching + 1;  // the last one offers
  const auto snap = cg.snapshot(cg.cache);
  const auto plain = cg.snapshot(nullptr);
  take_column_scan_served_slices();
  struct Step {
    std::optional<std::string_view> label;
    std::vector<std::string> names;
    size_t walks;  // scans that walk the pages, before one is served
  };
  const Step steps[] = {
      {"A", {"b", "s"}, kWalks},
      {"B", {"s"}, 0},  // another label over the same slices
      {std::nullopt, {"b", "f"}, kWalks},
      {"A", {"f", "s", "missing"}, 0},
  };
  for (const Step& step : steps) {
    for (size_t scan = 0; scan <= step.walks; ++scan) {
      SCOPED_TRACE(std::string(step.label.value_or("(any)")) + " " +
                   std::to_string(step.names.size()) + " scan " + std::to_string(scan));
      EXPECT_EQ(by_column_scan(*snap, step.label, {}, step.names),
                by_node_scan(*plain, step.label, {}, step.names));
      EXPECT_EQ(take_column_scan_served_slices(), scan < step.walks ? 0 : kSlices);
    }
  }
}

// Budgets too small for a slice, too small for the SST's slices (which a
// scan then does not offer, rather than push its own slices out), or for a
// few scans' slices; and none: the answers stay.
TEST(ColumnCache, small_or_absent_budgets_change_no_answer) {
  struct Case {
    const char* name;
    uint64_t budget;
    bool holds;  // whether anything stays cached
  };
  const Case cases[] = {{"zero", 0, false},
                        {"below a slice", 600, false},
                        {"below an SST's slices", 40 << 10, false},
                        {"a few scans' slices", 400 << 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeamReset reset;
    CachedGraph cg(73, c.budget);
    for (uint64_t i = 0; i < 4000; ++i) testing::write_node(cg.g, i);
    cg.g.commit();
    cg.g.flush();
    testing::write_batch(cg.g, 4000, 900);
    cg.g.commit();  // in memory, over the one SST
    take_column_scan_served_slices();
    expect_cached_scans_agree(cg);
    EXPECT_LE(cg.cache->usage(CacheKind::DecodedNodeRowGroup), c.budget);
    // Nothing but the tally of the scans' walks, if that.
    if (!c.holds) EXPECT_LT(cg.cache->usage(CacheKind::DecodedNodeRowGroup), 1024u);
    EXPECT_EQ(take_column_scan_served_slices() > 0, c.holds);
  }
}

// Scans on several threads at once over one cache: each answers as alone.
TEST(ColumnCache, concurrent_scans_share_the_cache) {
  SeamReset reset;
  CachedGraph cg(74, 256 << 20);
  for (uint64_t i = 0; i < 6000; ++i) testing::write_node(cg.g, i);
  cg.g.commit();
  cg.g.flush();
  testing::write_batch(cg.g, 6000, 1000);
  cg.g.commit();
  cg.g.flush();
  set_column_scan_filing_rows(300);
  const auto plain = cg.snapshot(nullptr);
  const auto cached = cg.snapshot(cg.cache);
  std::vector<Rendered> want;
  for (const auto& names : kNameLists) want.push_back(by_node_scan(*plain, "A", {}, names));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        const size_t k = static_cast<size_t>(t + round) % kNameLists.size();
        if (by_column_scan(*cached, "A", {}, kNameLists[k]) != want[k]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(cg.hits(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
