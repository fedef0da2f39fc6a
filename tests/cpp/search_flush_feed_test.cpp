/*
 * Runs flushed node rows through search_flush_feed_rows and checks what each index builder ends up
 * holding. A row pairs the written record, absent for a tombstone, with the node's previous image,
 * and the difference between the two decides whether the index gets a live version, a suppression
 * or nothing. The tests build feed states, move them into the call, take them back from its
 * result, finish the builders and read the produced version tables. Vector and text indexes go
 * through the same entry point, so their case tables largely mirror each other.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "core/write_record.h"
#include "storage/search/flush/flush_feed.h"
#include "text_v4_test_util.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Written records carry label ids, and the label_lost rows use 7 for a foreign label, so this
// value must differ from 7.
constexpr uint32_t kDocLabel = 3;

Value vec(std::vector<float> v) { return Value::vec(std::move(v)); }

std::string record_of(ValueMap props, std::vector<uint32_t> labels = {kDocLabel}) {
  NodeWriteRecord r;
  r.properties = std::move(props);
  r.labels = std::move(labels);
  return *r.to_json();
}

// The previous image names its labels as strings, unlike the written record, which holds ids.
// "Doc" and kDocLabel therefore have to mean the same label for a row to count as unchanged.
FlushedNodeRow::Previous had(ValueMap props, std::vector<std::string> labels = {"Doc"}) {
  return {std::move(labels), std::move(props)};
}

VectorFeedIndex feed_index(VectorMetric metric, std::optional<uint32_t> label_id,
                           std::string name = "emb") {
  // The same name goes into the descriptor and the builder's generation, and the read-back must be
  // given a generation of that name too.
  VectorIndexDescriptor index = v6_index(2, metric);
  index.name = name;
  VectorV6BuildContext ctx = v6_context({"color"});
  auto b = VectorV6ExternalBuilder::create(v6_generation(name), index, ctx, v6_budget(), false, 0);
  EXPECT_TRUE(b.has_value()) << v6_fault(b);
  // The filter list repeats the "color" given to the build context. The digest and the key range
  // start out empty and are filled by the feed.
  return VectorFeedIndex{std::move(*b), index, {"color"}, label_id, Xxh3Hasher(), FeedKeyRange{}};
}

// Works only when the first state is a vector index; std::get throws on the text alternative.
VectorFeedIndex& vec0(std::vector<SearchFeedIndex>& fed) {
  return std::get<VectorFeedIndex>(fed[0]);
}

// Nothing means that no version record exists for the node, which is different from a suppression
// record.
enum class Want { Nothing, Suppress, Live };

// One flushed row per edge case, each with the version record it must give.
TEST(SearchFlushFeed, each_edge_case_gives_its_version_record) {
  struct Case {
    std::string name;
    std::optional<FlushedNodeRow::Previous> previous;
    std::optional<std::string> record;
    Want cosine;
    Want dot;  // the same row under a dot index, when it differs
  };
  const ValueMap v12{{"embedding", vec({1, 2})}};
  const ValueMap v12red{{"embedding", vec({1, 2})}, {"color", Value::str("red")}};
  // A suppression is due only where the previous image was indexed and the new one is not, so a
  // tombstone without an old vector gives nothing. In becomes_zero the two metrics part: a zero
  // vector has no direction for cosine, but is an ordinary value for dot. In non_finite the
  // scaling 127 * FLT_MAX overflows to infinity. The quantized case must remain last, since the
  // check on the dequantized vector finds its row by that position.
  const std::vector<Case> cases = {
      {"new_vector", std::nullopt, record_of(v12), Want::Live, Want::Live},
      {"tombstone_of_vector", had(v12), std::nullopt, Want::Suppress, Want::Suppress},
      {"tombstone_without_vector", had({{"x", Value::i64(1)}}), std::nullopt, Want::Nothing,
       Want::Nothing},
      {"tombstone_never_seen", std::nullopt, std::nullopt, Want::Nothing, Want::Nothing},
      {"label_lost", had(v12), record_of(v12, {7}), Want::Suppress, Want::Suppress},
      {"label_gained", had(v12, {"Other"}), record_of(v12), Want::Live, Want::Live},
      {"property_removed", had(v12), record_of({{"x", Value::i64(1)}}), Want::Suppress,
       Want::Suppress},
      {"type_changed", had(v12), record_of({{"embedding", Value::str("v")}}), Want::Suppress,
       Want::Suppress},
      {"dimension_changed", had(v12), record_of({{"embedding", vec({1, 2, 3})}}), Want::Suppress,
       Want::Suppress},
      // Stored vectors are finite; a quantized one can still overflow f32.
      {"non_finite", had(v12), record_of({{"embedding", Value::vec_i8(VecI8{{127, 1}, FLT_MAX})}}),
       Want::Suppress, Want::Suppress},
      {"becomes_zero", had(v12), record_of({{"embedding", vec({0, -0.0f})}}), Want::Suppress,
       Want::Live},
      {"unchanged", had(v12), record_of(v12), Want::Nothing, Want::Nothing},
      {"filter_changed", had(v12), record_of(v12red), Want::Live, Want::Live},
      {"vector_changed", had(v12red),
       record_of({{"embedding", vec({2, 2})}, {"color", Value::str("red")}}), Want::Live,
       Want::Live},
      {"quantized", std::nullopt,
       record_of({{"embedding", Value::vec_i8(VecI8{{-127, 127}, 0.5f})}}), Want::Live, Want::Live},
  };
  std::vector<FlushedNodeRow> rows;
  // Node and LSN both derive from the case index, so case 3 is v6_node(3) at LSN 103 and a
  // mismatch points straight at its case.
  for (size_t i = 0; i < cases.size(); ++i)
    rows.push_back({v6_node(i), 100 + i, cases[i].record, cases[i].previous});
  std::vector<SearchFeedIndex> states;
  states.push_back(feed_index(VectorMetric::Cosine, kDocLabel, "cos"));
  states.push_back(feed_index(VectorMetric::Dot, kDocLabel, "dot"));
  // Both indexes are fed by one call over the same rows, and the states come back in the order
  // they were passed in.
  auto fed = search_flush_feed_rows(std::move(states), rows);
  ASSERT_TRUE(fed.has_value()) << v6_fault(fed);
  for (size_t s = 0; s < 2; ++s) {
    VectorFeedIndex& state = std::get<VectorFeedIndex>((*fed)[s]);
    auto done = std::move(state.builder).finish();
    // Two levels are checked: the outer result reports a failure, while the inner optional is
    // empty when there was nothing to write.
    ASSERT_TRUE(done.has_value() && done->has_value()) << v6_fault(done);
    const V6Readback r =
        v6_read_back(std::move(**done), state.index, v6_generation(state.index.name));
    // Keyed by node so that the absence of a record can be tested as well as its content.
    std::map<NodeId, SearchVersionRecord> versions;
    for (const auto& v : r.versions) versions[v.node_id] = v;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Want want = s == 0 ? cases[i].cosine : cases[i].dot;
      const auto it = versions.find(v6_node(i));
      const std::string where = state.index.name + "/" + cases[i].name;
      if (want == Want::Nothing) {
        EXPECT_EQ(it, versions.end()) << where;
        // Skips the checks below, which dereference the iterator.
        continue;
      }
      ASSERT_NE(it, versions.end()) << where;
      EXPECT_EQ(it->second.lsn, 100 + i) << where;
      EXPECT_EQ(it->second.operation.is_live(), want == Want::Live) << where;
      if (want == Want::Suppress) {
        // A suppression has no payload to hash, so it carries one fixed fingerprint whatever
        // vector the node had before.
        EXPECT_EQ(it->second.payload_fingerprint, kCanonicalSuppressionFingerprint) << where;
      }
    }
    // The quantized row carries its dequantized vector; the red row its filter.
    bool saw_quantized = false;
    for (const VectorV6Row& row : r.scan.rows) {
      if (row.node_id != v6_node(cases.size() - 1)) continue;
      saw_quantized = true;
      // The stored bytes -127 and 127 times the scale 0.5 give -63.5 and 63.5.
      EXPECT_EQ(row.vector, (std::vector<float>{-63.5f, 63.5f}));
    }
    EXPECT_TRUE(saw_quantized);
    ASSERT_EQ(r.scan.footer.filters.size(), 1u);
    ASSERT_EQ(r.scan.footer.filters[0].values.size(), 1u);
    EXPECT_EQ(r.scan.footer.filters[0].values[0].value, FilterValue::of_str("red"));
    // Two live rows are red: filter_changed and vector_changed. The red in a previous image does
    // not add to the count.
    EXPECT_EQ(r.scan.footer.filters[0].values[0].cardinality, 2u);
  }
}

// Without a label id no written node can carry the label: the index sees
// only the before images, so a node that kept its vector is suppressed.
TEST(SearchFlushFeed, index_whose_label_has_no_id_gets_no_after_image) {
  const ValueMap v12{{"embedding", vec({1, 2})}};
  // Both records do carry label 3, yet the index has no id to match it with. Node 0 had a vector
  // and loses it; node 1 had none, so it leaves no record.
  std::vector<FlushedNodeRow> rows = {
      {v6_node(0), 5, record_of(v12, {kDocLabel}), had(v12)},
      {v6_node(1), 6, record_of(v12, {kDocLabel}), std::nullopt},
  };
  std::vector<SearchFeedIndex> states;
  states.push_back(feed_index(VectorMetric::Dot, std::nullopt));
  auto fed = search_flush_feed_rows(std::move(states), rows);
  ASSERT_TRUE(fed.has_value()) << v6_fault(fed);
  auto done = std::move(vec0(*fed).builder).finish();
  ASSERT_TRUE(done.has_value() && done->has_value());
  const V6Readback r = v6_read_back(std::move(**done), vec0(*fed).index);
  ASSERT_EQ(r.versions.size(), 1u);
  EXPECT_EQ(r.versions[0].node_id, v6_node(0));
  EXPECT_FALSE(r.versions[0].operation.is_live());
  // One formerly live node was removed and none was added.
  EXPECT_EQ(r.scan.footer.live_delta, -1);
}

// The digest covers every (row, index) pair, unchanged rows included.
TEST(SearchFlushFeed, push_digest_covers_unchanged_rows) {
  const ValueMap v12{{"embedding", vec({1, 2})}};
  // Neither row yields a version record: the first is unchanged and the second is a tombstone for
  // a node without a previous image. Both must still reach the digest.
  std::vector<FlushedNodeRow> rows = {{v6_node(0), 5, record_of(v12), had(v12)},
                                      {v6_node(1), 6, std::nullopt, std::nullopt}};
  std::vector<SearchFeedIndex> states;
  states.push_back(feed_index(VectorMetric::Dot, kDocLabel));
  auto fed = search_flush_feed_rows(std::move(states), rows);
  ASSERT_TRUE(fed.has_value());
  // Fingerprint of the vector {1, 2} with no filter values; the old and new images of the first
  // row share it.
  const uint64_t fp = *vector_payload_fingerprint({{1, 2}, {}});
  std::string expect;
  // Rebuilds the hashed bytes by hand: node id, LSN, then for each of the two images a presence
  // byte, followed by the fingerprint only if the image exists. The first row writes 1, fp, 1, fp
  // and the second 0, 0. Any change to this layout changes the digest.
  BinaryWriter w(expect);
  w.bytes(ByteView(v6_node(0).bytes().data(), 16));
  w.u64(5);
  w.u8(1);
  w.u64(fp);
  w.u8(1);
  w.u64(fp);
  w.bytes(ByteView(v6_node(1).bytes().data(), 16));
  w.u64(6);
  w.u8(0);
  w.u8(0);
  EXPECT_EQ(vec0(*fed).push_digest.digest(), xxh3_64(ByteView(expect)));
  auto done = std::move(vec0(*fed).builder).finish();
  ASSERT_TRUE(done.has_value());
  // With no version records the builder finishes without an error but produces no object.
  EXPECT_FALSE(done->has_value());
}

// Text counterpart of feed_index. The 0 is the starting live token count, to which the feed adds
// the tokens of live documents.
TextFeedIndex text_feed_index(std::optional<uint32_t> label_id) {
  TextIndexDescriptor index = TextIndexDescriptor::create("docs", "Doc", {"body", "title"});
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding({"color"}), text_config(),
                                         true, std::nullopt);
  EXPECT_TRUE(b.has_value()) << v6_fault(b);
  return TextFeedIndex{std::move(*b), index, {"color"}, label_id, Xxh3Hasher(), 0, FeedKeyRange{}};
}

// The text half of the feeder: one row per edge case, the version record it
// must give and the tokens it adds to the live token count.
TEST(SearchFlushFeed, each_text_edge_case_gives_its_version_record) {
  struct Case {
    std::string name;
    std::optional<FlushedNodeRow::Previous> previous;
    std::optional<std::string> record;
    Want want;
    uint64_t tokens;
  };
  const Value red = Value::str("red");
  const ValueMap hello{{"title", Value::str("hello world")}};
  // Only live rows add tokens. Title "a" and body "b c" are indexed as one document with three
  // tokens, and filter_changed counts its two again because the whole document is written anew. An
  // unchanged row adds none.
  const std::vector<Case> cases = {
      {"new_text", std::nullopt, record_of(hello), Want::Live, 2},
      {"two_properties_joined", std::nullopt,
       record_of({{"title", Value::str("a")}, {"body", Value::str("b c")}}), Want::Live, 3},
      {"tombstone_of_text", had(hello), std::nullopt, Want::Suppress, 0},
      {"tombstone_without_text", had({{"x", Value::i64(1)}}), std::nullopt, Want::Nothing, 0},
      {"tombstone_never_seen", std::nullopt, std::nullopt, Want::Nothing, 0},
      {"label_lost", had(hello), record_of(hello, {7}), Want::Suppress, 0},
      {"label_gained", had(hello, {"Other"}), record_of(hello), Want::Live, 2},
      {"property_removed", had(hello), record_of({{"x", Value::i64(1)}}), Want::Suppress, 0},
      {"type_changed", had(hello), record_of({{"title", Value::i64(3)}}), Want::Suppress, 0},
      {"unchanged", had(hello), record_of(hello), Want::Nothing, 0},
      {"filter_changed", had(hello),
       record_of({{"title", Value::str("hello world")}, {"color", red}}), Want::Live, 2},
      {"text_changed", had(hello), record_of({{"title", Value::str("one two three")}}), Want::Live,
       3},
  };
  std::vector<FlushedNodeRow> rows;
  for (size_t i = 0; i < cases.size(); ++i)
    rows.push_back({v6_node(i), 100 + i, cases[i].record, cases[i].previous});
  std::vector<SearchFeedIndex> states;
  states.push_back(text_feed_index(kDocLabel));
  auto fed = search_flush_feed_rows(std::move(states), rows);
  ASSERT_TRUE(fed.has_value()) << v6_fault(fed);
  // A reference into `fed`, which therefore has to outlive the uses below.
  TextFeedIndex& state = std::get<TextFeedIndex>((*fed)[0]);
  uint64_t tokens = 0;
  for (const Case& c : cases) tokens += c.tokens;
  // The live cases add 2 + 3 + 2 + 2 + 3 = 12.
  EXPECT_EQ(state.live_token_count, tokens);
  // The first and last cases both yield a live version. A case that wants Nothing, put at either
  // end, would make these two checks depend on whether such rows widen the range.
  EXPECT_EQ(state.keys.min, v6_node(0));
  EXPECT_EQ(state.keys.max, v6_node(cases.size() - 1));
  auto done = std::move(state.builder).finish();
  ASSERT_TRUE(done.has_value() && done->has_value()) << v6_fault(done);
  const std::string object = read_whole((*done)->file, (*done)->length);
  std::map<NodeId, SearchVersionRecord> versions;
  // The version table is located inside the full object through its reference, which is why the
  // whole file was read first.
  for (const auto& v : v6_versions(object, (*done)->version_table)) versions[v.node_id] = v;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto it = versions.find(v6_node(i));
    if (cases[i].want == Want::Nothing) {
      EXPECT_EQ(it, versions.end()) << cases[i].name;
      continue;
    }
    ASSERT_NE(it, versions.end()) << cases[i].name;
    EXPECT_EQ(it->second.lsn, 100 + i) << cases[i].name;
    EXPECT_EQ(it->second.operation.is_live(), cases[i].want == Want::Live) << cases[i].name;
  }
}

// Without a label id no written node can carry the label: a text index sees
// only before images, so a node that kept its text is suppressed.
TEST(SearchFlushFeed, text_index_whose_label_has_no_id_gets_no_after_document) {
  const ValueMap hello{{"title", Value::str("hello")}};
  // Node 0 has a previous document and must be suppressed; node 1 has none and must leave no
  // trace.
  std::vector<FlushedNodeRow> rows = {{v6_node(0), 5, record_of(hello), had(hello)},
                                      {v6_node(1), 6, record_of(hello), std::nullopt}};
  std::vector<SearchFeedIndex> states;
  states.push_back(text_feed_index(std::nullopt));
  auto fed = search_flush_feed_rows(std::move(states), rows);
  ASSERT_TRUE(fed.has_value()) << v6_fault(fed);
  TextFeedIndex& state = std::get<TextFeedIndex>((*fed)[0]);
  // The new texts do not count, since neither becomes a document of this index.
  EXPECT_EQ(state.live_token_count, 0u);
  auto done = std::move(state.builder).finish();
  ASSERT_TRUE(done.has_value() && done->has_value()) << v6_fault(done);
  const std::string object = read_whole((*done)->file, (*done)->length);
  const auto versions = v6_versions(object, (*done)->version_table);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].node_id, v6_node(0));
  EXPECT_FALSE(versions[0].operation.is_live());
}

TEST(SearchFlushFeed, a_bad_record_ends_the_feed) {
  // The text breaks off as invalid JSON, and that one row must fail the whole call instead of
  // being skipped.
  std::vector<FlushedNodeRow> rows = {{v6_node(0), 5, std::string("{not json"), std::nullopt}};
  std::vector<SearchFeedIndex> states;
  states.push_back(feed_index(VectorMetric::Dot, kDocLabel));
  auto permit = std::make_shared<int>(1);
  // The weak pointer watches the permit without keeping it alive. Once the shared pointer is moved
  // into the call, expiry proves that the failing path let go of it as well; a permit still held
  // would keep its resource occupied after the error.
  std::weak_ptr<int> held = permit;
  auto fed = search_flush_feed_rows(std::move(states), rows, std::move(permit));
  EXPECT_FALSE(fed.has_value());
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
