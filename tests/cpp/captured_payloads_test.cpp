/*
 * Checks the step that matches a search version winner, live or suppressed, with the node captured
 * for it. reconcile_vector_winner returns a payload when a live winner's fingerprint matches the
 * node's vector and filter values, no payload when a suppression is borne out, and a corruption
 * error when the two disagree. The helpers build one node, one index and the exact error texts, so
 * a case differs from its neighbours in a few inputs. Smaller tests cover the filter values, the
 * fingerprint text and the order of the node inputs.
 */
#include "storage/search/compaction/captured_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/search/compaction/source_merge.h"
#include "storage/search/flush/flush_feed.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The label and property must match what doc() builds; otherwise its nodes would not be members of
// the index and the live cases would fail. dim is 2, which makes a three-component vector a
// mismatch.
VectorIndexDescriptor index_of(VectorMetric metric = VectorMetric::Dot) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "embedding";
  d.dim = 2;
  d.metric = metric;
  return d;
}

NodeId node() { return NodeId::from_halves(0, 0x0a); }
// The id from node() as the error messages print it: sixteen bytes in hex, high half first, so
// 0x0a comes last. Change both together.
const std::string kNode = "[00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 0a]";

// The properties a and z are the source of the filter values 3 and "s" that the expected payload
// holds.
NodeView doc(Value vector, std::vector<std::string> labels = {"Doc"}) {
  NodeView v;
  v.id = node();
  v.labels = std::move(labels);
  v.properties = {{"embedding", std::move(vector)}, {"a", Value::i64(3)}, {"z", Value::str("s")}};
  return v;
}

uint64_t fingerprint(std::vector<float> vector, std::map<std::string, FilterValue> filters) {
  return *vector_payload_fingerprint(VectorV6Payload{std::move(vector), std::move(filters)});
}

SearchVersionRecord live_winner(uint64_t fp) {
  return {node(), 9, fp, SearchVersionOperation::live(0)};
}
// The default is the one fingerprint a suppression may carry; passing another value builds a
// malformed winner.
SearchVersionRecord suppress_winner(uint64_t fp = kCanonicalSuppressionFingerprint) {
  return {node(), 9, fp, SearchVersionOperation::suppress()};
}

std::string corrupted(std::string_view label, std::string detail) {
  return StorageError::corrupted(std::string(label), std::move(detail)).to_string();
}
// One message serves both directions: a live winner whose node is no member, and a suppressed
// winner whose node is one.
std::string membership_fault() {
  return corrupted(captured_msg::kCapturedNodesLabel,
                   "vector membership for NodeId " + kNode + " disagrees with its source winner");
}

TEST(CapturedPayloads, native_filter_values) {
  const ValueMap props = {{"a", Value::f64(-0.0)},   {"b", Value::f64(NAN)},
                          {"c", Value::vec({1.0f})}, {"d", Value::null()},
                          {"e", Value::date(7)},     {"f", Value::str("x")}};
  // f is listed twice and must give one entry; missing has no property and must give none.
  const std::vector<std::string> names = {"f", "a", "b", "c", "d", "e", "f", "missing"};
  const auto got = collect_native_filter_values(props, names);
  // NaN, the vector and the null leave no entry, while -0.0 must match the filter value made from
  // 0.0.
  const std::map<std::string, FilterValue> want = {{"a", *FilterValue::of_f64(0.0)},
                                                   {"e", FilterValue::of_date(7)},
                                                   {"f", FilterValue::of_str("x")}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(collect_native_filter_values({}, names).empty());
}

TEST(CapturedPayloads, vector_winner_reconciliation) {
  // Unsorted and with z repeated, yet the payload must hold each filter once, or its fingerprint
  // would not match the winner's.
  const std::vector<std::string> filters = {"z", "a", "z"};
  const std::map<std::string, FilterValue> fv = {{"a", FilterValue::of_i64(3)},
                                                 {"z", FilterValue::of_str("s")}};
  const uint64_t fp = fingerprint({1.0f, -2.0f}, fv);
  // Codes 2 and -4 times the scale 0.5 give exactly 1.0 and -2.0, the components of the plain
  // vector, so both nodes must reach the same fingerprint.
  const NodeView quantized = doc(Value::vec_i8(VecI8{{2, -4}, 0.5f}));
  const NodeView plain = doc(Value::vec({1.0f, -2.0f}));
  const NodeView unlabelled = doc(Value::vec({1.0f, -2.0f}), {"Other"});
  const NodeView long_vector = doc(Value::vec({1.0f, -2.0f, 3.0f}));
  const NodeView infinite = doc(Value::vec({1.0f, kInf}));
  const NodeView zero = doc(Value::vec({0.0f, 0.0f}));
  // An empty fault means the call must succeed. If payload is then also empty, the suppression was
  // confirmed and there is nothing to write. A null captured means that no record was found for
  // the node.
  struct Case {
    const char* name;
    VectorMetric metric;
    SearchVersionRecord winner;
    const NodeView* captured;
    std::optional<VectorV6Payload> payload;  // when it succeeds
    std::string fault;                       // else
  };
  const VectorV6Payload expected{{1.0f, -2.0f}, fv};
  // fp ^ 1 flips the lowest bit, so it differs from fp whatever fp is. The suppression with
  // fingerprint 5 has no captured node, just like the accepted case before it, which leaves the
  // fingerprint as the sole reason for its error.
  const std::vector<Case> cases = {
      {"int8 vector dequantized", VectorMetric::Dot, live_winner(fp), &quantized, expected, ""},
      {"float vector", VectorMetric::Cosine, live_winner(fp), &plain, expected, ""},
      {"fingerprint differs", VectorMetric::Dot, live_winner(fp ^ 1), &plain, std::nullopt,
       corrupted(captured_msg::kCapturedNodesLabel,
                 "vector payload for NodeId " + kNode + " fingerprints to " +
                     compaction_fingerprint_text(fp) + ", source winner requires " +
                     compaction_fingerprint_text(fp ^ 1))},
      {"suppression confirmed by a lost label", VectorMetric::Dot, suppress_winner(), &unlabelled,
       std::nullopt, ""},
      {"suppression of a node without record", VectorMetric::Dot, suppress_winner(), nullptr,
       std::nullopt, ""},
      {"non-canonical suppression", VectorMetric::Dot, suppress_winner(5), nullptr, std::nullopt,
       corrupted(delta_run_msg::kVersionTablesLabel,
                 "suppression for NodeId " + kNode + " has a non-canonical fingerprint")},
      {"dim + 1 components", VectorMetric::Dot, live_winner(fp), &long_vector, std::nullopt,
       membership_fault()},
      {"infinite component", VectorMetric::Dot, live_winner(fp), &infinite, std::nullopt,
       membership_fault()},
      {"live without record", VectorMetric::Dot, live_winner(fp), nullptr, std::nullopt,
       membership_fault()},
      {"suppressed member", VectorMetric::Dot, suppress_winner(), &plain, std::nullopt,
       membership_fault()},
      // An all-zero vector under cosine is no member: the flush wrote a
      // suppression for it, and the DeltaRun must accept that suppression.
      {"all-zero cosine vector suppressed", VectorMetric::Cosine, suppress_winner(), &zero,
       std::nullopt, ""},
      {"all-zero cosine vector live", VectorMetric::Cosine, live_winner(fp), &zero, std::nullopt,
       membership_fault()},
      {"all-zero dot vector is a member", VectorMetric::Dot,
       live_winner(fingerprint({0.0f, 0.0f}, fv)), &zero, VectorV6Payload{{0.0f, 0.0f}, fv}, ""},
  };
  for (const auto& c : cases) {
    auto r = reconcile_vector_winner(index_of(c.metric), filters, c.winner, c.captured);
    if (!c.fault.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.fault) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    // Compares optionals, so a payload returned for a confirmed suppression fails here as surely
    // as a wrong one.
    EXPECT_EQ(*r, c.payload) << c.name;
  }
}

TEST(CapturedPayloads, fingerprint_text_has_no_leading_zeros) {
  // Zero still prints one digit after the prefix.
  EXPECT_EQ(compaction_fingerprint_text(0), "0x0");
  EXPECT_EQ(compaction_fingerprint_text(0x00ab), "0xab");
  EXPECT_EQ(compaction_fingerprint_text(UINT64_MAX), "0xffffffffffffffff");
}

TEST(CapturedPayloads, captured_node_inputs_by_min_key_stable) {
  const auto sst = [](SstKind kind, uint64_t min_key, const char* path) {
    SstDescriptor d;
    d.kind = kind;
    d.min_key = NodeId::from_halves(0, min_key);
    d.path = path;
    return d;
  };
  const std::vector<SstDescriptor> manifest = {
      sst(SstKind::Nodes, 5, "a"), sst(SstKind::Nodes, 1, "b"), sst(SstKind::EdgesFwd, 0, "e"),
      sst(SstKind::Nodes, 5, "c"), sst(SstKind::Nodes, 1, "d")};
  std::vector<std::string> order;
  for (const auto& d : captured_node_inputs(manifest)) order.push_back(d.path);
  // The edge file is left out although its key 0 is the lowest. The files with key 1 come first,
  // then those with key 5, and equal keys keep their manifest order: b before d, a before c. An
  // unstable sort could swap either pair.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
