/*
 * Drives the v6 vector segment builder from creation through pushes to finish, then compares the
 * object read back with a hand-kept model, or a refusal with its exact message. Mutations go in by
 * strictly ascending node id. A push refused for its content poisons the builder, while calling
 * the entry of the other builder kind does not. Finishing consumes the builder and gives a
 * segment, or nothing when no push had an effect. Size limits are set low or met exactly, so that
 * a small input reaches them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "storage/sst/search_delta/filter_sort_key.h"
#include "storage/sst/vector/v6/builder.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// The two prefixes tell apart the error kinds that the tests expect: broken data or configuration
// here, and a refused call or limit in `pre`.
std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }
std::string pre(std::string_view m) { return "precondition failed: " + std::string(m); }

VectorV6Payload payload(std::vector<float> v, std::map<std::string, FilterValue> f = {}) {
  return VectorV6Payload{std::move(v), std::move(f)};
}

// Opens a builder that is expected to be accepted. The defaults give an ordinary one fed by
// `push`; `reconciled` selects one fed by `push_reconciled`, which reports `delta` as its live
// delta.
VectorV6ExternalBuilder make(const VectorIndexDescriptor& index, VectorV6BuildContext context,
                             VectorV6BuildBudget budget = v6_budget(), bool reconciled = false,
                             int64_t delta = 0) {
  auto b = VectorV6ExternalBuilder::create(v6_generation(), index, std::move(context), budget,
                                           reconciled, delta);
  EXPECT_TRUE(b.has_value()) << v6_fault(b);
  return std::move(*b);
}

// Takes the builder by value because `finish` consumes it. The result is unwrapped twice: the
// outer layer holds an error, the inner one is empty when the builder had nothing to write.
VectorV6Segment finish_some(VectorV6ExternalBuilder b) {
  auto done = std::move(b).finish();
  EXPECT_TRUE(done.has_value()) << v6_fault(done);
  EXPECT_TRUE(done->has_value());
  return std::move(**done);
}

// Live rows, suppressions and unchanged nodes over several pages; every
// row, posting and version record reads back as a simple model says.
TEST(VectorV6Builder, mixed_mutations_read_back_through_every_routine) {
  const auto index = v6_index(3, VectorMetric::Euclidean);
  VectorV6BuildBudget budget = v6_budget();
  // The 15 live rows then fill four pages of 4, 4, 4 and 3 rows, so the last page is a short one.
  budget.page_rows = 4;
  auto b = make(index, v6_context({"tag", "n"}), budget);
  std::vector<VectorV6Row> expect_rows;
  std::vector<SearchVersionRecord> expect_versions;
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> model;  // (prop, key)
  // Counts live rows only. Suppressed and unchanged nodes take no ordinal, so ordinals stay dense
  // while node ids have gaps: node 5 gets ordinal 3.
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < 23; ++i) {
    const NodeId id = v6_node(i);
    // LSNs cycle through 5 to 11, so they do not rise with the node ids; only the ids have to
    // ascend.
    const uint64_t lsn = 5 + i % 7;
    std::map<std::string, FilterValue> f;
    if (i % 2 == 0) f.emplace("tag", FilterValue::of_str(i % 4 == 0 ? "even4" : "even2"));
    if (i % 3 != 0) f.emplace("n", FilterValue::of_i64(static_cast<int64_t>(i % 5) - 2));
    VectorV6Payload after = payload({float(i), -float(i), 0.5f}, f);
    VectorV6Payload before = payload({1, 2, 3});
    switch (i % 5) {
      case 0:  // new row
      case 1:  // changed row
      case 2: {
        // Passing a `before` payload makes this a changed row, which writes a row and a version
        // but leaves the live delta alone. With null it is a new row and adds one.
        ASSERT_TRUE(b.push(i % 5 == 1 ? &before : nullptr, &after, id, lsn).has_value());
        auto fp = vector_payload_fingerprint(after);
        ASSERT_TRUE(fp.has_value());
        expect_rows.push_back({id, lsn, *fp, ordinal, after.vector});
        expect_versions.push_back({id, lsn, *fp, SearchVersionOperation::live(ordinal)});
        // Keyed by the encoded sort key rather than by the value, so the model can be compared
        // directly with what the footer lists.
        for (const auto& [name, value] : f) model[{name, filter_sort_key(value)}].insert(ordinal);
        ++ordinal;
        break;
      }
      case 3:  // suppressed
        ASSERT_TRUE(b.push(&before, nullptr, id, lsn).has_value());
        // A suppression has no payload to hash, so its record carries the one canonical
        // fingerprint, and it adds neither a row nor a posting.
        expect_versions.push_back(
            {id, lsn, kCanonicalSuppressionFingerprint, SearchVersionOperation::suppress()});
        break;
      case 4:  // unchanged: nothing written
        // Equal payloads before and after leave no version record either, so neither expected list
        // grows here.
        ASSERT_TRUE(b.push(&after, &after, id, lsn).has_value());
        break;
    }
  }
  EXPECT_EQ(b.live_delta(), 10 - 4);  // 10 new rows, 4 suppressions, 5 changed rows
  const V6Readback r = v6_read_back(finish_some(std::move(b)), index);
  EXPECT_EQ(r.scan.rows, expect_rows);
  EXPECT_EQ(r.versions, expect_versions);
  EXPECT_EQ(r.scan.footer.pages.size(), 4u);  // 15 rows, 4 per page
  EXPECT_EQ(r.segment.segment.stats, SearchSegmentStats(VectorSegmentStats{SearchStatDelta{6}}));
  ASSERT_EQ(r.scan.footer.filters.size(), 2u);
  // The context named "tag" first, so this shows that the footer orders its filters by property
  // name.
  EXPECT_EQ(r.scan.footer.filters[0].property, "n");
  for (size_t p = 0; p < 2; ++p) {
    const auto& entry = r.scan.footer.filters[p];
    std::map<std::string, std::set<uint64_t>> got;
    for (size_t v = 0; v < entry.values.size(); ++v) {
      // Membership is asked for every ordinal, so the check works the same for sparse and dense
      // postings. The count must also match the cardinality in the directory.
      std::set<uint64_t> members;
      for (uint64_t o = 0; o < ordinal; ++o)
        if (r.scan.postings[p][v].contains(o)) members.insert(o);
      EXPECT_EQ(members.size(), entry.values[v].cardinality);
      got[filter_sort_key(entry.values[v].value)] = members;
    }
    std::map<std::string, std::set<uint64_t>> want;
    for (const auto& [k, members] : model)
      if (k.first == entry.property) want[k.second] = members;
    EXPECT_EQ(got, want) << entry.property;
  }
}

// The filter sorter spills to runs under the smallest budget and never under
// a large one; the object must not depend on it.
TEST(VectorV6Builder, spilling_and_resident_sorts_give_identical_objects) {
  const auto index = v6_index(2);
  // Both calls push the same 3,000 rows, so the memory budget is the only input that differs.
  auto build = [&](uint64_t memory) {
    VectorV6BuildBudget budget = v6_budget(memory);
    // The page size can follow the memory budget, and different page sizes would give different
    // objects for a reason unrelated to sorting.
    budget.page_rows = 64;  // binds neither build
    auto b = make(index, v6_context({"a", "b"}), budget);
    for (uint64_t i = 0; i < 3000; ++i) {
      // Since 7919 and 1000 share no factor, the "b" values come in scattered order (0, 919, 838,
      // ...) and each of the 1,000 values occurs on three rows. The sorter therefore has to both
      // reorder values and gather their ordinals.
      VectorV6Payload p =
          payload({float(i), 1.0f},
                  {{"a", FilterValue::of_i64(static_cast<int64_t>(i % 37))},
                   {"b", FilterValue::of_str("value-" + std::to_string((i * 7919) % 1000))}});
      EXPECT_TRUE(b.push(nullptr, &p, v6_node(i), 1 + i).has_value());
    }
    return v6_read_back(finish_some(std::move(b)), index).object;
  };
  // 6,000 sort records of about 75 bytes against a 128 KiB sorter budget.
  const std::string spilled = build(VectorV6BuildBudget::kMinMemoryBytes);
  const std::string resident = build(64ull << 20);
  EXPECT_EQ(spilled.size(), resident.size());
  // Compared through a bool so that a mismatch does not print two whole binary objects.
  EXPECT_TRUE(spilled == resident);
}

// Tries both sides of the limit: 4,096 distinct values finish and 4,097 do not. Every push
// succeeds even in the second case, because the refusal comes only from `finish`.
TEST(VectorV6Builder, distinct_filter_values_stop_above_the_limit) {
  const auto index = v6_index(1);
  for (uint64_t n : {4096u, 4097u}) {
    auto b = make(index, v6_context({"k"}));
    for (uint64_t i = 0; i < n; ++i) {
      VectorV6Payload p = payload({1.0f}, {{"k", FilterValue::of_i64(static_cast<int64_t>(i))}});
      ASSERT_TRUE(b.push(nullptr, &p, v6_node(i), 1).has_value());
    }
    auto done = std::move(b).finish();
    if (n == 4096) {
      ASSERT_TRUE(done.has_value()) << v6_fault(done);
      EXPECT_EQ((**done).version_table.live_count, 4096u);
    } else {
      EXPECT_EQ(v6_fault(done), pre("vector native filter 'k' exceeds 4096 distinct values"));
    }
  }
}

// In a 64-row segment the bitmap is 8 bytes: a posting turns dense when its
// varints reach 8 bytes, i.e. at its 8th member.
TEST(VectorV6Builder, posting_turns_dense_when_its_varints_reach_the_bitmap) {
  const auto index = v6_index(1);
  auto b = make(index, v6_context({"k"}));
  for (uint64_t i = 0; i < 64; ++i) {
    // Value 1 on rows 0..8 (9 members), value 2 on rows 9..15 (7), the rest distinct.
    const int64_t v = i < 9 ? 1 : (i < 16 ? 2 : 100 + static_cast<int64_t>(i));
    VectorV6Payload p = payload({1.0f}, {{"k", FilterValue::of_i64(v)}});
    ASSERT_TRUE(b.push(nullptr, &p, v6_node(i), 1).has_value());
  }
  const V6Readback r = v6_read_back(finish_some(std::move(b)), index);
  const auto& values = r.scan.footer.filters[0].values;
  ASSERT_EQ(values.size(), 50u);
  EXPECT_EQ(values[0].value, FilterValue::of_i64(1));
  EXPECT_EQ(values[0].cardinality, 9u);
  EXPECT_EQ(values[0].encoding, FilterPostingEncoding::Dense);
  // Nine one-byte varints would take 9 bytes, so the 8-byte bitmap is used. Value 2 needs only 7
  // bytes for its seven members and stays sparse.
  EXPECT_EQ(values[0].block.raw_len, 8u);
  EXPECT_EQ(values[1].value, FilterValue::of_i64(2));
  EXPECT_EQ(values[1].cardinality, 7u);
  EXPECT_EQ(values[1].encoding, FilterPostingEncoding::Sparse);
  EXPECT_EQ(values[1].block.raw_len, 7u);
  EXPECT_EQ(r.scan.postings[0][1], FilterOrdinals::sparse({9, 10, 11, 12, 13, 14, 15}));
  // Bits run from the lowest of each byte: 0xff is rows 0 to 7, and 0x01 in the second byte is row
  // 8.
  EXPECT_EQ(r.scan.postings[0][0].as_dense().bitmap,
            (std::vector<uint8_t>{0xff, 0x01, 0, 0, 0, 0, 0, 0}));
}

// The sparse directories take 128 bytes per version page and per vector
// page out of a quarter of the budget: with one row per page, the 1,023rd
// row needs 128 x (2 + 1,023) = 131,200 bytes of the 131,072.
TEST(VectorV6Builder, directories_stop_at_a_quarter_of_the_budget) {
  VectorV6BuildBudget budget = v6_budget(VectorV6BuildBudget::kMinMemoryBytes);
  budget.page_rows = 1;
  auto b = make(v6_index(1), v6_context(), budget);
  VectorV6Payload p = payload({1.0f});
  // With at most two version pages, row 1,022 needs no more than 128 x (2 + 1,022) = 131,072
  // bytes. That equals the quarter, so reaching the limit exactly is still accepted.
  for (uint64_t i = 1; i <= 1022; ++i) ASSERT_TRUE(b.push(nullptr, &p, v6_node(i), 1).has_value());
  EXPECT_EQ(v6_fault(b.push(nullptr, &p, v6_node(1023), 1)),
            pre("vector v6 sparse directories require an estimated 131200 bytes, above their "
                "configured workspace"));
  // Running out of directory space counts as a failed push, so the builder cannot go on without
  // the refused row.
  EXPECT_TRUE(b.poisoned());
}

// 2 x 4,096 filter values take about 400 KB of footer, above half of the
// smallest budget.
TEST(VectorV6Builder, footer_stops_at_half_of_the_budget) {
  // Half of the smallest budget is 262,144 bytes. Each property stays at exactly 4,096 distinct
  // values, so the separate limit on distinct values does not fire first.
  auto b =
      make(v6_index(1), v6_context({"a", "b"}), v6_budget(VectorV6BuildBudget::kMinMemoryBytes));
  for (uint64_t i = 0; i < 4096; ++i) {
    VectorV6Payload p = payload({1.0f}, {{"a", FilterValue::of_i64(static_cast<int64_t>(i))},
                                         {"b", FilterValue::of_i64(static_cast<int64_t>(i))}});
    ASSERT_TRUE(b.push(nullptr, &p, v6_node(i), 1).has_value());
  }
  // The footer is measured only when finishing, after every push has succeeded. The message is
  // matched at both ends, which leaves the exact byte count free.
  const std::string fault = v6_fault(std::move(b).finish());
  EXPECT_TRUE(fault.starts_with(pre("vector v6 footer requires ")) &&
              fault.ends_with(" bytes, above its configured workspace"))
      << fault;
}

TEST(VectorV6Builder, create_refuses_bad_settings) {
  struct Case {
    std::string name;
    std::function<void(SearchLsmState&, VectorIndexDescriptor&, VectorV6BuildContext&,
                       VectorV6BuildBudget&)>
        mutate;
    std::string message;
  };
  // Each case alters settings that are otherwise accepted, and its lambda names only the arguments
  // it changes. Where `memory_bytes` is set along with another field, it decides which limit is
  // met first.
  const std::vector<Case> cases = {
      {"budget", [](auto&, auto&, auto&, auto& b) { b.memory_bytes = 524287; },
       pre("vector v6 external memory budget 524287 is below minimum 524288")},
      {"page_rows", [](auto&, auto&, auto&, auto& b) { b.page_rows = 0; },
       pre("vector v6 external cardinality limits must be positive")},
      {"max_filter_values", [](auto&, auto&, auto&, auto& b) { b.max_filter_values = 0; },
       pre("vector v6 external cardinality limits must be positive")},
      {"row_estimate",
       [](auto&, auto& d, auto&, auto& b) {
         // The budget is set to the minimum because the message quotes it. The estimate is three
         // times a row's 32 + 4 x dim bytes: 3 x (32 + 4,194,304) = 12,583,008.
         b.memory_bytes = 524288;
         d.dim = 1048576;
       },
       pre("one vector v6 row requires an estimated 12583008 bytes of page/compression "
           "workspace, above the configured 524288-byte budget")},
      {"kind", [](auto& g, auto&, auto&, auto&) { g.kind = SearchIndexKind::Text; },
       inv("vector v6 build context disagrees with vector generation")},
      {"name", [](auto& g, auto&, auto&, auto&) { g.index_name = "other"; },
       inv("vector v6 build context disagrees with vector generation")},
      {"generation_id", [](auto& g, auto&, auto&, auto&) { g.generation_id = Uuid(); },
       inv("vector v6 build context disagrees with vector generation")},
      {"sst_id", [](auto&, auto&, auto& c, auto&) { c.sst_id = Uuid(); },
       inv("vector v6 build context disagrees with vector generation")},
      {"dimension", [](auto&, auto& d, auto&, auto&) { d.dim = 0; },
       inv("vector v6 descriptor configuration is invalid")},
      {"alpha", [](auto&, auto& d, auto&, auto&) { d.alpha = NAN; },
       inv("vector v6 descriptor configuration is invalid")},
      {"r", [](auto&, auto& d, auto&, auto&) { d.r = 0; },
       inv("vector v6 descriptor configuration is invalid")},
      {"l_build", [](auto&, auto& d, auto&, auto&) { d.l_build = 0; },
       inv("vector v6 descriptor configuration is invalid")},
      {"page_limit",
       [](auto&, auto& d, auto&, auto& b) {
         // A budget this large gets past the memory checks. A row of dimension 1,024 takes 4,128
         // bytes, so 1,048,576 of them come to over 4 GB for one page.
         b.memory_bytes = 4ull << 30;
         b.page_rows = 1u << 20;
         d.dim = 1024;
       },
       inv("vector v6 configured page exceeds the raw block limit")},
      {"no_ranges", [](auto&, auto&, auto& c, auto&) { c.event_ranges.clear(); },
       inv("search delta event ranges are empty, invalid, or overlapping")},
      {"empty_range",
       [](auto&, auto&, auto& c, auto&) {
         // Ranges are half-open, so one from 4 to 4 covers no event.
         c.event_ranges = {{4, 4}};
       },
       inv("search delta event ranges are empty, invalid, or overlapping")},
      {"overlap",
       [](auto&, auto&, auto& c, auto&) {
         // Event 4 lies in both ranges. The pair {1, 4}, {4, 9} further down only touches at 4 and
         // is accepted.
         c.event_ranges = {{1, 5}, {4, 9}};
       },
       inv("search delta event ranges are empty, invalid, or overlapping")},
      {"empty_filter",
       [](auto&, auto&, auto& c, auto&) {
         c.complete_filter_properties = {"b", ""};
       },
       inv("vector v6 complete filter property is empty")},
  };
  for (const Case& c : cases) {
    // All four settings are built afresh for each case, so no change carries over to the next.
    SearchLsmState g = v6_generation();
    VectorIndexDescriptor d = v6_index(4);
    VectorV6BuildContext ctx = v6_context();
    VectorV6BuildBudget budget = v6_budget();
    c.mutate(g, d, ctx, budget);
    auto b = VectorV6ExternalBuilder::create(g, d, ctx, budget, false, 0);
    EXPECT_EQ(v6_fault(b), c.message) << c.name;
  }
  // Adjacent ranges are fine; the page size follows the budget.
  VectorV6BuildContext ctx = v6_context({"b", "a", "b"});
  ctx.event_ranges = {{1, 4}, {4, 9}};
  auto ok = VectorV6ExternalBuilder::create(v6_generation(), v6_index(768), ctx,
                                            v6_budget(67108864), false, 0);
  ASSERT_TRUE(ok.has_value()) << v6_fault(ok);
  // A quarter of this budget would hold 16,777,216 / 3,104 = 5,405 rows, so memory is not what
  // holds the page at 256.
  EXPECT_EQ(ok->page_rows(), 256u);
  auto small = VectorV6ExternalBuilder::create(v6_generation(), v6_index(768), v6_context(),
                                               v6_budget(524288), false, 0);
  ASSERT_TRUE(small.has_value());
  // A quarter of 524,288 is 131,072 bytes, and a row takes 32 + 4 x 768 = 3,104. The page
  // therefore gets 42 rows, rounded down.
  EXPECT_EQ(small->page_rows(), 131072u / 3104u);
}

TEST(VectorV6Builder, failed_push_poisons_the_builder) {
  const auto index = v6_index(2);
  // Serves as the accepted first push, and again as the payload in cases where only the LSN or the
  // node id is wrong.
  VectorV6Payload good = payload({1, 2}, {{"k", FilterValue::of_bool(true)}});
  struct Case {
    std::string name;
    std::function<StorageResult<void>(VectorV6ExternalBuilder&)> push;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nan",
       [](auto& b) {
         VectorV6Payload p = payload({1, NAN});
         return b.push(nullptr, &p, v6_node(9), 1);
       },
       inv("vector v6 payload contains a non-finite component")},
      {"dimension",
       [](auto& b) {
         VectorV6Payload p = payload({1, 2, 3});
         return b.push(nullptr, &p, v6_node(9), 1);
       },
       inv("vector v6 payload dimension 3 != declared 2")},
      {"unadvertised",
       [](auto& b) {
         VectorV6Payload p = payload({1, 2}, {{"zz", FilterValue::of_bool(true)}});
         return b.push(nullptr, &p, v6_node(9), 1);
       },
       inv("vector v6 payload contains an unadvertised native-filter property")},
      {"empty_name",
       [](auto& b) {
         VectorV6Payload p = payload({1, 2}, {{"", FilterValue::of_bool(true)}});
         return b.push(nullptr, &p, v6_node(9), 1);
       },
       inv("native-filter property name is empty")},
      {"lsn_zero", [&](auto& b) { return b.push(nullptr, &good, v6_node(9), 0); },
       pre("vector v6 external mutation uses reserved LSN zero")},
      {"same_node", [&](auto& b) { return b.push(&good, nullptr, v6_node(1), 3); },
       pre("vector v6 external builder requires strictly ascending NodeIds")},
      {"long_key",
       [](auto& b) {
         // One byte over the longest accepted string; the 65,534-byte string at the end of the
         // test passes.
         VectorV6Payload p = payload({1, 2}, {{"k", FilterValue::of_str(std::string(65535, 'x'))}});
         return b.push(nullptr, &p, v6_node(9), 1);
       },
       inv("secondary-index key exceeds paged wire limit")},
  };
  for (const Case& c : cases) {
    auto b = make(index, v6_context({"k"}));
    // An accepted row goes in first, so the failure hits a builder already in use, and the
    // repeated node 1 has something to collide with.
    ASSERT_TRUE(b.push(nullptr, &good, v6_node(1), 2).has_value());
    EXPECT_EQ(v6_fault(c.push(b)), c.message) << c.name;
    EXPECT_TRUE(b.poisoned()) << c.name;
    // This push has a good payload, LSN and node id, so only the earlier failure can explain the
    // refusal. `finish` is refused as well, so the accepted first row is not written alone.
    EXPECT_EQ(v6_fault(b.push(nullptr, &good, v6_node(20), 2)),
              pre("vector v6 external builder is poisoned by an earlier push failure"));
    EXPECT_EQ(v6_fault(std::move(b).finish()),
              pre("cannot finish a poisoned vector v6 external builder"));
  }
  // A key one byte shorter is accepted.
  auto b = make(index, v6_context({"k"}));
  VectorV6Payload p = payload({1, 2}, {{"k", FilterValue::of_str(std::string(65534, 'x'))}});
  EXPECT_TRUE(b.push(nullptr, &p, v6_node(1), 1).has_value());
}

TEST(VectorV6Builder, entries_belong_to_their_builder_kind) {
  const auto index = v6_index(2);
  VectorV6Payload p = payload({1, 2});
  auto ordinary = make(index, v6_context());
  EXPECT_EQ(
      v6_fault(ordinary.push_reconciled({v6_node(1), 1, 1, SearchVersionOperation::live(0)}, &p)),
      pre("ordinary vector v6 builder requires push"));
  auto reconciled = make(index, v6_context(), v6_budget(), true, -4);
  EXPECT_EQ(v6_fault(reconciled.push(nullptr, &p, v6_node(1), 1)),
            pre("reconciled vector v6 builder requires push_reconciled"));
  // Neither refusal poisons.
  EXPECT_FALSE(ordinary.poisoned());
  EXPECT_FALSE(reconciled.poisoned());
}

TEST(VectorV6Builder, reconciled_records_are_checked_against_their_payloads) {
  const auto index = v6_index(2);
  VectorV6Payload p = payload({1, 2});
  // Hashed from the same payload, so the live cases below start from a matching record and differ
  // only in what they alter.
  const uint64_t fp = *vector_payload_fingerprint(p);
  const SearchVersionOperation live = SearchVersionOperation::live(0);
  const SearchVersionOperation sup = SearchVersionOperation::suppress();
  struct Case {
    SearchVersionRecord record;
    bool with_payload;
    std::string message;
  };
  // The suppression with fingerprint 77 has no payload, as it should, so only the fingerprint is
  // at issue. `fp ^ 1` flips one bit and so is sure to differ from the payload's own hash.
  const std::vector<Case> cases = {
      {{v6_node(5), 3, 77, sup},
       false,
       inv("reconciled vector suppression has a non-canonical fingerprint")},
      {{v6_node(5), 3, kCanonicalSuppressionFingerprint, sup},
       true,
       inv("reconciled vector operation and payload presence disagree")},
      {{v6_node(5), 3, fp, live},
       false,
       inv("reconciled vector operation and payload presence disagree")},
      {{v6_node(5), 3, fp ^ 1, live},
       true,
       inv("reconciled vector payload fingerprint differs from its source winner")},
  };
  for (const Case& c : cases) {
    auto b = make(index, v6_context(), v6_budget(), true, 0);
    EXPECT_EQ(v6_fault(b.push_reconciled(c.record, c.with_payload ? &p : nullptr)), c.message);
    EXPECT_TRUE(b.poisoned());
  }
  // A merged run keeps the live delta it was given.
  auto b = make(index, v6_context(), v6_budget(), true, -4);
  ASSERT_TRUE(b.push_reconciled({v6_node(1), 3, fp, live}, &p).has_value());
  ASSERT_TRUE(b.push_reconciled({v6_node(2), 4, kCanonicalSuppressionFingerprint, sup}, nullptr)
                  .has_value());
  const V6Readback r = v6_read_back(finish_some(std::move(b)), index);
  EXPECT_EQ(r.scan.footer.live_delta, -4);
  EXPECT_EQ(r.versions.size(), 2u);
}

TEST(VectorV6Builder, unchanged_payloads_finish_with_nothing) {
  const auto index = v6_index(2);
  auto b = make(index, v6_context());
  VectorV6Payload p = payload({1, 2});
  ASSERT_TRUE(b.push(&p, &p, v6_node(1), 1).has_value());
  // A node absent both before and after is accepted and writes nothing, but it still moves the
  // order check forward, which is why node 2 is refused on the next push.
  ASSERT_TRUE(b.push(nullptr, nullptr, v6_node(2), 1).has_value());
  EXPECT_EQ(v6_fault(b.push(&p, &p, v6_node(2), 1)),
            pre("vector v6 external builder requires strictly ascending NodeIds"));
  // A second builder is needed because the refused push above would keep the first from finishing.
  auto b2 = make(index, v6_context());
  ASSERT_TRUE(b2.push(&p, &p, v6_node(1), 1).has_value());
  auto done = std::move(b2).finish();
  ASSERT_TRUE(done.has_value());
  // Success with an empty inner value means that there is no segment to store, which is different
  // from an error.
  EXPECT_FALSE(done->has_value());
}

TEST(VectorV6Builder, suppression_only_delta_has_an_empty_payload_area) {
  const auto index = v6_index(2);
  auto b = make(index, v6_context({"k"}));
  VectorV6Payload p = payload({1, 2}, {{"k", FilterValue::of_bool(true)}});
  // The payload goes in as `before` only, so its "k" value yields no posting. Each push lowers the
  // live delta by one.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(b.push(&p, nullptr, v6_node(i), 9).has_value());
  const V6Readback r = v6_read_back(finish_some(std::move(b)), index);
  EXPECT_TRUE(r.scan.footer.pages.empty());
  // An advertised property keeps its directory entry even when no live row carries a value for it.
  ASSERT_EQ(r.scan.footer.filters.size(), 1u);
  EXPECT_TRUE(r.scan.footer.filters[0].values.empty());
  EXPECT_EQ(r.scan.footer.live_delta, -3);
  EXPECT_EQ(r.segment.segment.live_payload_count, 0u);
  auto trailer = check_vector_v6_trailer(ByteView(r.object).subview(r.object.size() - 20, 20));
  ASSERT_TRUE(trailer.has_value());
  // Dropping the 20-byte trailer and the footer leaves the 8-byte magic and the version table, so
  // there are no page or posting bytes between the table and the footer.
  EXPECT_EQ(r.object.size() - 20 - trailer->footer_len, 8 + r.segment.version_table.byte_len);
  EXPECT_EQ(r.versions.size(), 3u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
