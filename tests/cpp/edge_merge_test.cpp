/*
 * Merges small edge SSTs built in memory and compares the result with a plain model or with fixed
 * expectations. Record lists are written as objects and handed to run_edge_merge() in a request;
 * the built object is then decoded again, so the checks see topology, LSNs, tombstones and cells
 * as a reader would. The order of inputs in the request carries meaning, because it settles ties
 * between equal LSNs. Further tests cover the output's labels and streams, a key above the decode
 * cap, damaged and foreign inputs, and the ordering of merge entries.
 */
#include "storage/compaction/edges/edge_merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/text_format.h"
#include "storage/sst/edges/reader.h"
#include "support/edge_sst_fixture.h"
#include "support/scoped_process_env.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::edge;
using testing::id16;

// The two labels differ from each other and from "_", so a swapped or missing label shows in the
// digests. The one declared stream, "w", is also the one merge() gives to its inputs.
EdgeTypeDef knows_def() {
  EdgeTypeDef def;
  def.name = "KNOWS";
  def.src_label = "Person";
  def.dst_label = "Org";
  def.properties.push_back({"w", DataType::of(DataTypeKind::Int64)});
  return def;
}

// One edge as read back from an output: topology from all_edges(), cells
// from the property streams.
struct OutEdge {
  Id16 key{};
  Id16 partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
  // Empty both when the output has no such stream and when the stream has no value for this edge;
  // read_back() does not tell the two apart. The same holds for w.
  std::optional<std::string> overflow;
  std::optional<std::string> w;
  // Compares the cells along with the topology, so one ASSERT_EQ in the model test covers the
  // whole edge.
  bool operator==(const OutEdge&) const = default;
};

// gtest calls this to describe an edge in a failed comparison. It prints just bytes 7 and 15 of an
// id, so ids that differ elsewhere look alike in the message.
std::ostream& operator<<(std::ostream& os, const OutEdge& e) {
  return os << "{key " << int(e.key[7]) << "/" << int(e.key[15]) << " partner " << int(e.partner[7])
            << "/" << int(e.partner[15]) << " lsn " << e.lsn << (e.tombstone ? " dead" : "")
            << " overflow " << e.overflow.value_or("-") << " w " << e.w.value_or("-") << "}";
}

std::vector<OutEdge> read_back(const std::vector<uint8_t>& bytes) {
  auto sst = EdgeSst::decode(testing::to_shared(bytes));
  EXPECT_TRUE(sst.has_value()) << sst.error().to_string();
  // ASSERT macros return void and cannot be used in a function with a result. The EXPECT above has
  // already failed the test, and the empty list keeps the code below from using a missing SST.
  if (!sst) return {};
  auto edges = sst->all_edges();
  EXPECT_TRUE(edges.has_value()) << edges.error().to_string();
  auto overflow = sst->property_stream(kOverflowJsonStream);
  auto w = sst->property_stream("w");
  EXPECT_TRUE(overflow.has_value() && w.has_value());
  std::vector<OutEdge> out;
  // The streams have one slot per edge in the order of all_edges(), so the index joins a cell to
  // its edge.
  for (size_t i = 0; i < edges->size(); ++i) {
    const EdgeRecord& r = (*edges)[i];
    OutEdge e{r.key, r.partner, r.lsn, r.tombstone, std::nullopt, std::nullopt};
    // The outer result says whether the lookup worked; the inner optional is empty when the object
    // has no such stream, and the cell then stays absent.
    if (*overflow) e.overflow = (**overflow)[i];
    if (*w) e.w = (**w)[i];
    out.push_back(e);
  }
  return out;
}

StorageResult<std::vector<OutEdge>> merge(const std::vector<std::vector<EdgeSstRecord>>& inputs,
                                          bool drop, const EdgeTypeDef* def, bool inverse = false) {
  EdgeMergeRequest req;
  // Takes each list by value: the resize below must not change the caller's records, which
  // model_merge() reads afterwards.
  for (auto records : inputs) {
    for (auto& r : records) r.property_values.resize(1);  // every input declares "w"
    auto cfg = testing::config_for("KNOWS", {"w"});
    cfg.inverse = inverse;
    req.inputs.push_back(testing::to_shared(testing::write_sst(records, cfg).bytes));
  }
  req.edge_type = "KNOWS";
  // Null asks for a merge without a schema; the output then has no "w" stream, although the inputs
  // declare one.
  req.definition = def;
  req.inverse = inverse;
  req.drop_tombstones = drop;
  TRY_ASSIGN(EdgeSstBuild build, run_edge_merge(std::move(req)));
  TRY_ASSIGN(std::vector<uint8_t> bytes, build.read_object());
  return read_back(bytes);
}

// The plain model: per (key, partner) the highest LSN wins, on equal LSNs
// the input listed first; a winning tombstone is kept or dropped.
std::vector<OutEdge> model_merge(const std::vector<std::vector<EdgeSstRecord>>& inputs, bool drop,
                                 bool declared) {
  // The map sorts by (key, partner), the order the merge output must have, so the two lists can be
  // compared index by index. It holds pointers into inputs, which outlives it.
  std::map<std::pair<Id16, Id16>, std::pair<const EdgeSstRecord*, size_t>> best;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const auto& r : inputs[i]) {
      auto [it, fresh] = best.try_emplace({r.key, r.partner}, &r, i);
      // Strictly greater, so an equal LSN leaves the earlier entry in place, and the inputs are
      // walked in list order. LSN 8 after LSN 5 replaces it; a second LSN 7 does not replace the
      // first.
      if (!fresh && r.lsn > it->second.first->lsn) it->second = {&r, i};
    }
  }
  std::vector<OutEdge> out;
  for (const auto& [k, v] : best) {
    const EdgeSstRecord& r = *v.first;
    // Dropped after it has won, not before the comparison: otherwise an older live version of the
    // same edge would come back.
    if (r.tombstone && drop) continue;
    OutEdge e{r.key, r.partner, r.lsn, r.tombstone, r.overflow_json, std::nullopt};
    // Without a definition the cell is expected to be absent even if the input held a value. The
    // emptiness check covers records made without cells.
    if (declared && !r.property_values.empty()) e.w = r.property_values[0];
    out.push_back(e);
  }
  return out;
}

// Random inputs over a small id pool, so keys and pairs overlap across
// inputs; LSNs from a small range, so equal LSNs meet; tombstones and cells.
std::vector<std::vector<EdgeSstRecord>> random_inputs(uint32_t seed, size_t count) {
  // The engine gives the same sequence for the same seed, so a seed named in a failure message can
  // be run again.
  std::mt19937_64 rng(seed);
  std::vector<std::vector<EdgeSstRecord>> inputs(count);
  for (auto& records : inputs) {
    // Sorts the records for the writer and lets a repeated pair overwrite the one before it, so an
    // input holds at most one version of an edge and may be shorter than n.
    std::map<std::pair<Id16, Id16>, EdgeSstRecord> sorted;
    const size_t n = rng() % 300;
    for (size_t j = 0; j < n; ++j) {
      // 24 x 3 keys and 40 partners give 2880 possible pairs. With up to 299 draws per input, the
      // same pair turns up in several inputs often enough to test the choice of a version.
      Id16 key = id16(rng() % 24, rng() % 3);
      Id16 partner = id16(rng() % 40);
      std::optional<std::string> overflow;
      std::vector<std::optional<std::string>> props(1);
      // About one draw in five is a tombstone, which gets neither overflow text nor a cell.
      const bool dead = rng() % 5 == 0;
      if (!dead) {
        if (rng() % 2) overflow = "{\"s\":" + std::to_string(rng() % 100) + "}";
        if (rng() % 2) props[0] = std::to_string(rng() % 1000);
      }
      sorted[{key, partner}] = edge(key, partner, 1 + rng() % 20, dead, overflow, props);
    }
    for (auto& [k, r] : sorted) records.push_back(r);
  }
  return inputs;
}

TEST(EdgeMerge, random_inputs_equal_the_model) {
  const EdgeTypeDef def = knows_def();
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    // Between one and five inputs: seed 5 gives 1, seed 4 gives 5.
    const size_t count = 1 + seed % 5;
    auto inputs = random_inputs(seed, count);
    for (bool drop : {false, true}) {
      for (bool with_def : {true, false}) {
        // Even seeds write and merge inverse inputs. The model has no notion of direction, because
        // it must not change which edges come out.
        auto got = merge(inputs, drop, with_def ? &def : nullptr, seed % 2 == 0);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        auto want = model_merge(inputs, drop, with_def);
        // Checked before the loop, which indexes got by the positions of want.
        ASSERT_EQ(got->size(), want.size()) << "seed " << seed;
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ((*got)[i], want[i]) << "seed " << seed << " drop " << drop << " edge " << i;
        }
      }
    }
  }
}

// The rules one by one: which version wins and what becomes of tombstones.
TEST(EdgeMerge, newest_version_wins_and_tombstones_follow_the_bottom_flag) {
  const Id16 a = id16(1), b = id16(2);
  struct Case {
    const char* name;
    std::vector<std::vector<EdgeSstRecord>> inputs;
    bool drop;
    // LSN, tombstone flag and overflow text of the expected edges, in output order.
    std::vector<std::tuple<uint64_t, bool, std::optional<std::string>>> want;
  };
  // The last two cases reach an empty output by different ways: inputs that hold no edges, and a
  // request without inputs.
  const std::vector<Case> cases = {
      {"higher LSN of a later input wins with its own cells",
       {{edge(a, b, 5, false, "{\"v\":5}")}, {edge(a, b, 8, false, "{\"v\":8}")}},
       false,
       {{8, false, "{\"v\":8}"}}},
      {"equal LSNs: the input listed first wins",
       {{edge(a, b, 7, false, "{\"v\":\"first\"}")}, {edge(a, b, 7, false, "{\"v\":\"second\"}")}},
       false,
       {{7, false, "{\"v\":\"first\"}"}}},
      {"winning tombstone dropped at the bottom, older live versions with it",
       {{edge(a, b, 5, false, "{\"v\":5}")}, {edge(a, b, 9, true)}, {edge(a, b, 3, false)}},
       true,
       {}},
      {"winning tombstone kept above the bottom",
       {{edge(a, b, 5, false, "{\"v\":5}")}, {edge(a, b, 9, true)}},
       false,
       {{9, true, std::nullopt}}},
      {"older tombstone loses to a newer live edge",
       {{edge(a, b, 9, false, "{\"v\":9}")}, {edge(a, b, 4, true)}},
       true,
       {{9, false, "{\"v\":9}"}}},
      {"inputs without keys finish empty", {{}, {}}, true, {}},
      {"no inputs", {}, false, {}},
  };
  for (const auto& c : cases) {
    // No definition is needed, as the overflow text is kept without one. It tells which version
    // won even where the LSNs are equal.
    auto got = merge(c.inputs, c.drop, nullptr);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].lsn, std::get<0>(c.want[i])) << c.name;
      EXPECT_EQ((*got)[i].tombstone, std::get<1>(c.want[i])) << c.name;
      EXPECT_EQ((*got)[i].overflow, std::get<2>(c.want[i])) << c.name;
    }
  }
}

// Without a schema definition the output carries "_" labels and only the
// overflow stream; with one, its labels and declared streams.
TEST(EdgeMerge, writer_settings_follow_the_definition) {
  const std::vector<std::vector<EdgeSstRecord>> inputs = {
      {edge(id16(1), id16(2), 3, false, "{\"s\":1}", {"42"})}};
  const EdgeTypeDef def = knows_def();
  // The cast gives both elements one type; from a bare nullptr and &def the type of the list could
  // not be deduced.
  for (const EdgeTypeDef* d : {static_cast<const EdgeTypeDef*>(nullptr), &def}) {
    EdgeMergeRequest req;
    auto cfg = testing::config_for("KNOWS", {"w"});
    cfg.inverse = true;
    // The input declares "w" and holds 42 in both rounds, so a missing stream in the output comes
    // from the missing definition and not from the data.
    req.inputs.push_back(testing::to_shared(testing::write_sst(inputs[0], cfg).bytes));
    req.edge_type = "KNOWS";
    req.definition = d;
    req.inverse = true;
    auto build = run_edge_merge(std::move(req));
    ASSERT_TRUE(build.has_value()) << build.error().to_string();
    EXPECT_TRUE(build->inverse);
    auto sst = EdgeSst::decode(testing::to_shared(*build->read_object()));
    ASSERT_TRUE(sst.has_value());
    // Built for its label digests alone; the output stores digests, so the expected labels have to
    // go through the same function.
    const auto want = EdgeSstHeader::make("KNOWS", d ? "Person" : "_", d ? "Org" : "_", 0);
    EXPECT_EQ(sst->header().src_label_digest, want.src_label_digest);
    EXPECT_EQ(sst->header().dst_label_digest, want.dst_label_digest);
    EXPECT_NE(sst->header().flags & kInverseDirection, 0u);
    auto w = sst->property_stream("w");
    ASSERT_TRUE(w.has_value());
    // A stream that is not there is no error: the lookup succeeds and its optional is empty.
    EXPECT_EQ(w->has_value(), d != nullptr);
    auto overflow = sst->property_stream(kOverflowJsonStream);
    ASSERT_TRUE(overflow.has_value() && overflow->has_value());
    EXPECT_EQ((**overflow)[0], std::optional<std::string>("{\"s\":1}"));
  }
}

using ScopedEnv = testing::ScopedProcessEnv;

// A hub key whose partner block decodes to far more than the decode cap:
// point reads refuse it, the merge streams it and keeps every partner.
TEST(EdgeMerge, hub_key_above_the_decode_cap_merges) {
  const Id16 hub = id16(7);
  std::vector<EdgeSstRecord> old_input, new_input;
  // The old input has 3000 partners at LSN 5. Every third one returns at LSN 9, and the even ones
  // among those are tombstones: p = 0, 6, 12 up to 2994, which makes 500.
  for (uint64_t p = 0; p < 3000; ++p) {
    old_input.push_back(edge(hub, id16(100, p), 5, false, "{\"gen\":1}"));
    if (p % 3 == 0) new_input.push_back(edge(hub, id16(100, p), 9, p % 2 == 0, "{\"gen\":2}"));
  }
  // A small key behind the hub shows that the merge goes on after it.
  new_input.push_back(edge(id16(8), id16(1), 9));
  // Lives to the end of the test, so the merge and the walk over its output run under the cap as
  // well.
  ScopedEnv cap("TAVRIN_EDGE_DECODE_MAX_BYTES", "1024");
  auto bytes = testing::write_sst(old_input).bytes;
  auto input = EdgeSst::decode(testing::to_shared(bytes));
  ASSERT_TRUE(input.has_value());
  ASSERT_FALSE(input->edges_for_key(hub).has_value());  // the cap applies to reads

  EdgeMergeRequest req;
  // The LSNs of the two inputs differ for each shared pair, so their order decides nothing here.
  req.inputs = {testing::to_shared(testing::write_sst(new_input).bytes), testing::to_shared(bytes)};
  req.edge_type = "KNOWS";
  req.drop_tombstones = true;
  auto build = run_edge_merge(std::move(req));
  ASSERT_TRUE(build.has_value()) << build.error().to_string();
  auto out = EdgeSst::decode(testing::to_shared(*build->read_object()));
  ASSERT_TRUE(out.has_value());
  auto want = model_merge({new_input, old_input}, true, false);
  // The hub still has 2500 partners in the output, far more than 1024 bytes, so the edges are
  // taken one at a time instead of by key.
  EdgeSst::Cursor cursor(*out);
  EdgeRecord r;
  size_t n = 0;
  while (true) {
    auto more = cursor.next(r);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    // Keeps want[n] in range if the merge gives out more edges than expected.
    ASSERT_LT(n, want.size());
    EXPECT_EQ(r.key, want[n].key);
    EXPECT_EQ(r.partner, want[n].partner);
    EXPECT_EQ(r.lsn, want[n].lsn);
    ++n;
  }
  EXPECT_EQ(n, want.size());
  // A count worked out by hand, 3000 - 500 + 1 = 2501, so that a mistake shared by the model and
  // the merge would still show.
  EXPECT_EQ(n, 3000u - 500u + 1u);  // 500 hub edges died at LSN 9
}

// Faults of an input end the merge with their own errors.
TEST(EdgeMerge, corrupt_inputs_fail_the_merge) {
  auto good = testing::write_sst({edge(id16(1), id16(2), 3), edge(id16(1), id16(4), 3)}).bytes;
  // Offsets declared 56 bits wide.
  auto wide = testing::assemble(std::vector<uint8_t>(good.begin(), good.begin() + 64),
                                testing::sections_of(good), 1, 2, 56, id16(1), id16(1));
  // One partner block byte flipped: its checksum no longer matches.
  auto flipped = good;
  // Flipping a bit changes the byte whatever its value was.
  flipped[testing::footer_of(good).sections[3].offset] ^= 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StorageErrorKind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"56-bit offsets", wide, StorageErrorKind::Invariant, fill(edge_text::kOffsetsBits, {"56"})},
      {"flipped byte", flipped, StorageErrorKind::Corrupted, "xxhash mismatch"},
      {"truncated object", std::vector<uint8_t>(good.begin(), good.begin() + 100),
       StorageErrorKind::Corrupted, ""},
  };
  for (const auto& c : cases) {
    EdgeMergeRequest req;
    // The intact input stands first, so the merge has to report the fault although it has another
    // input it can read.
    req.inputs = {testing::to_shared(good), testing::to_shared(c.bytes)};
    req.edge_type = "KNOWS";
    auto r = run_edge_merge(std::move(req));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.detail), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
}

// An input of another edge type or direction would mix two groups' edges
// into one output: it is refused.
TEST(EdgeMerge, inputs_of_another_group_are_refused) {
  const std::vector<EdgeSstRecord> rows = {edge(id16(1), id16(2), 3)};
  auto knows = testing::write_sst(rows).bytes;
  auto likes = testing::write_sst(rows, testing::config_for("LIKES")).bytes;
  auto inverse_cfg = testing::config_for();
  inverse_cfg.inverse = true;
  auto knows_inv = testing::write_sst(rows, inverse_cfg).bytes;
  // The foreign object stands at index 1 behind a matching one, so its group has to be checked
  // against the request and not just for the first input.
  for (const auto& foreign : {likes, knows_inv}) {
    EdgeMergeRequest req;
    req.inputs = {testing::to_shared(knows), testing::to_shared(foreign)};
    req.edge_type = "KNOWS";
    auto r = run_edge_merge(std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    // The request leaves inverse at its default, which the message gives as "forward".
    EXPECT_EQ(r.error().detail(), fill(edge_merge_text::kForeignInput, {"1", "KNOWS", "forward"}));
  }
}

TEST(EdgeMerge, heap_order_is_key_partner_newest_then_first_input) {
  // The entries made below differ from this one in a single field and must sort behind it: larger
  // key, larger partner, lower LSN, later input. The LSN runs the other way so that the newest
  // version of an edge comes first.
  const EdgeMergeEntry base{id16(1), id16(2), 5, 1};
  // Changes a copy, so the cases do not build on one another.
  auto with = [&](auto f) {
    EdgeMergeEntry e = base;
    f(e);
    return e;
  };
  EXPECT_TRUE(edge_merge_entry_less(base, with([](auto& e) { e.key = id16(2); })));
  EXPECT_TRUE(edge_merge_entry_less(base, with([](auto& e) { e.partner = id16(3); })));
  EXPECT_TRUE(edge_merge_entry_less(base, with([](auto& e) { e.lsn = 4; })));
  EXPECT_TRUE(edge_merge_entry_less(base, with([](auto& e) { e.input = 2; })));
  // A strict ordering must not put an entry before itself; the standard heap and sort algorithms
  // depend on that.
  EXPECT_FALSE(edge_merge_entry_less(base, base));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
