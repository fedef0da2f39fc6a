/*
 * Checks the decoder for serialized vector graphs by encoding a small body, damaging it and
 * comparing the exact error text. Most cases start from a three-node graph and break one property,
 * so the message shows which check fired. Other cases edit the encoded bytes to test the magic,
 * the two body versions, truncation and trailing data. The last test decodes intact objects and
 * looks at the resulting metric, navigation space and filter postings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/text_format.h"
#include "storage/sst/vector/graph_object.h"
#include "vector_graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_fixture;

// Gives "loaded" on success and the message otherwise, so acceptance and failure are compared the
// same way. The error kind is checked here for all callers.
std::string fail_text(const std::string& object) {
  auto g = decode_vector_graph_body(ByteView(object));
  if (g) return "loaded";
  EXPECT_EQ(g.error().kind(), StorageErrorKind::Invariant);
  return g.error().message();
}

Body three() { return complete({{1, 0}, {0, 1}, {1, 1}}); }

TEST(VectorGraphObject, decode_failures_one_per_check) {
  struct Case {
    const char* name;
    std::function<void(Body&)> mutate;
    std::string expected;
  };
  // The rows also fix how checks relate. For the norm case 1e20 is itself finite, but its square,
  // 1e40, is past the float maximum of about 3.4e38, so the component check passes and the norm
  // check fires.
  const std::vector<Case> cases = {
      {"unknown metric", [](Body& b) { b.metric = "Cosine"; },
       "vector graph unknown metric: Cosine"},
      {"ids count", [](Body& b) { b.ids.pop_back(); }, std::string(kVgLengthMismatch)},
      {"adjacency count", [](Body& b) { b.adjacency.pop_back(); }, std::string(kVgLengthMismatch)},
      {"entry", [](Body& b) { b.entry = 3; }, std::string(kVgEntryRange)},
      {"f32 dimension", [](Body& b) { b.vectors[1].push_back(1); },
       "vector graph f32 vector 1 has dimension 3 (expected 2)"},
      {"f32 nan", [](Body& b) { b.vectors[2][0] = NAN; },
       "vector graph f32 vector 2 has a non-finite component"},
      {"f32 norm overflow", [](Body& b) { b.vectors[0][0] = 1e20f; },
       "vector graph f32 vector 0 has a non-finite norm"},
      {"duplicate ids", [](Body& b) { b.ids[2] = b.ids[0]; }, std::string(kVgDuplicateIds)},
      {"adjacency length n",
       [](Body& b) {
         // With three nodes a list can name at most two neighbours. This one also contains node 1
         // itself, so the length check must come before the self-loop check to give this message.
         b.adjacency[1] = {0, 2, 1};
       },
       "vector graph adjacency 1 exceeds the corpus"},
      {"neighbour range", [](Body& b) { b.adjacency[0] = {3}; },
       "vector graph adjacency 0 has an out-of-range neighbor"},
      {"self loop", [](Body& b) { b.adjacency[2] = {2}; },
       "vector graph adjacency 2 contains a self-loop"},
      {"duplicate neighbour",
       [](Body& b) {
         // Two entries is still a legal length for three nodes, so the duplicate is what fails.
         b.adjacency[2] = {1, 1};
       },
       "vector graph adjacency 2 contains a duplicate neighbor"},
      {"sparse repeat",
       [](Body& b) {
         b.postings = {{"c", {{"s:r", sparse({1, 1})}}}};
       },
       std::string(kVgSparseInvalid)},
      {"sparse descending",
       [](Body& b) {
         // Sparse ordinals must strictly ascend: the case above repeats one, this one goes
         // backwards.
         b.postings = {{"c", {{"s:r", sparse({2, 0})}}}};
       },
       std::string(kVgSparseInvalid)},
      {"sparse at n",
       [](Body& b) {
         b.postings = {{"c", {{"s:r", sparse({0, 3})}}}};
       },
       std::string(kVgSparseInvalid)},
      {"dense too long",
       [](Body& b) {
         // Three nodes fit in one 64-bit word, so a second word is refused even though it is zero.
         b.postings = {{"c", {{"b:1", dense({1, 0})}}}};
       },
       std::string(kVgDenseExceeds)},
      {"dense bit at n",
       [](Body& b) {
         // The value 8 is bit 3, while three nodes use only bits 0 to 2.
         b.postings = {{"c", {{"b:1", dense({8})}}}};
       },
       std::string(kVgDenseBits)},
      {"int8 with dot",
       [](Body& b) {
         b.metric = "dot";
         b.int8 = true;
         // Codes and scales are well formed here, so the metric is the only thing left to refuse.
         b.codes = {{1, 0}, {0, 1}, {1, 1}};
         b.scales = {1, 1, 1};
       },
       std::string(kVgInt8Metric)},
      {"int8 scales count",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{1, 0}, {0, 1}, {1, 1}};
         b.scales = {1, 1};
       },
       std::string(kVgInt8Scales)},
      {"int8 dimension",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{1, 0}, {0}, {1, 1}};
         b.scales = {1, 1, 1};
       },
       "vector graph int8 code 1 has dimension 1 (expected 2)"},
      {"int8 negative scale",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{1, 0}, {0, 1}, {1, 1}};
         b.scales = {1, -1.0f, 1};
       },
       "vector graph int8 code 1 has an invalid scale"},
      {"int8 zero scale with codes",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{1, 0}, {0, 1}, {1, 1}};
         // At scale zero a row stands for the zero vector, so non-zero codes contradict it.
         b.scales = {1, 1, 0.0f};
       },
       "vector graph int8 code 2 has non-zero components at zero scale"},
      {"int8 norm overflow",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{1, 0}, {0, 1}, {127, 127}};
         // The scale is finite, but 127 times 3e38 is beyond the float range, so the norm is not.
         b.scales = {1, 1, 3e38f};
       },
       "vector graph int8 code 2 has a non-finite norm"},
  };
  for (const auto& c : cases) {
    // A fresh body per case keeps one mutation from leaking into the next.
    Body b = three();
    c.mutate(b);
    EXPECT_EQ(fail_text(encode(b)), c.expected) << c.name;
  }
}

TEST(VectorGraphObject, accepted_edges) {
  struct Case {
    const char* name;
    std::function<void(Body&)> mutate;
  };
  const std::vector<Case> cases = {
      {"int8 zero row and -0.0 scale",
       [](Body& b) {
         b.int8 = true;
         b.codes = {{0, 0}, {0, 1}, {1, 1}};
         // The middle expression evaluates to 1, so the row that matters is row 0, set below.
         b.scales = {0.0f, -0.0f * 0 + 1, 1};
         b.codes[0] = {0, 0};
         // Negative zero compares equal to zero, so it passes as a zero scale and not as a
         // negative one, provided the codes of the row are all zero.
         b.scales[0] = -0.0f;
       }},
      {"short dense posting",
       [](Body& b) {
         // Fewer words than the node count needs is accepted; only surplus words are refused.
         b.postings = {{"c", {{"b:1", dense({})}}}};
       }},
      {"empty sparse posting",
       [](Body& b) {
         b.postings = {{"c", {{"b:1", sparse({})}}}};
       }},
  };
  for (const auto& c : cases) {
    Body b = three();
    c.mutate(b);
    EXPECT_EQ(fail_text(encode(b)), "loaded") << c.name;
  }
}

TEST(VectorGraphObject, dense_bits_at_65_and_64_nodes) {
  // At 64 nodes the last word is completely used, and at 65 a second word holds a single valid
  // bit. A tail mask taken from n % 64 must treat the remainder 0 as a full word.
  for (uint32_t n : {64u, 65u}) {
    std::vector<std::vector<float>> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({1.0f + i, 1});
    Body b = complete(v);
    // Neighbour lists are emptied because only the postings matter here, and a node without
    // neighbours is valid.
    b.adjacency.assign(n, {});
    const auto with = [&](std::vector<uint64_t> words) {
      Body c = b;
      c.postings = {{"p", {{"b:1", dense(std::move(words))}}}};
      return fail_text(encode(c));
    };
    if (n == 64) {
      EXPECT_EQ(with({~uint64_t{0}}), "loaded");
    } else {
      EXPECT_EQ(with({0, 1}), "loaded");
      // In the second word, 1 is node 64, the last one, and 2 would be node 65.
      EXPECT_EQ(with({0, 2}), kVgDenseBits);
      EXPECT_EQ(with({0, 1, 0}), kVgDenseExceeds);
    }
  }
}

TEST(VectorGraphObject, framing_and_versions) {
  // Seven bytes cannot hold the eight-byte magic, so the length check answers before the magic is
  // compared.
  EXPECT_EQ(fail_text("TAVRVG0"), kVgTooShort);
  EXPECT_EQ(fail_text("TAVRVG05xx"),
            "vector graph magic mismatch: [84, 65, 86, 82, 86, 71, 48, 53]");
  // A bare magic is enough to choose the body version, and the missing body then fails with the
  // prefix of that version.
  EXPECT_TRUE(fail_text("TAVRVG04").starts_with("vector graph decode failed: "));
  EXPECT_TRUE(fail_text("TAVRVG03").starts_with("legacy vector graph decode failed: "));
  EXPECT_EQ(fail_text(encode(three(), false) + "x"),
            fill(kVgLegacyDecodeFailed, {kWireTrailingBytes}));
  EXPECT_EQ(fail_text(encode(three()) + "x"), fill(kVgDecodeFailed, {kWireTrailingBytes}));
  // A v3 body carries no postings: the v4 reading of it is truncated.
  EXPECT_EQ(fail_text(encode(three(), false)), "loaded");
  std::string v3_as_v4 = encode(three(), false);
  // Byte 7 is the version digit of the magic, so this relabels the body without changing it.
  v3_as_v4[7] = '4';
  EXPECT_TRUE(fail_text(v3_as_v4).starts_with("vector graph decode failed: "));
  // Bad storage tag.
  Body b = three();
  std::string bad = encode(b);
  // The offset adds up the fields before the tag: magic 8, a u32 of 4, the metric's length 8 and
  // its six letters, the id count 8, and three ids of 16 bytes, 82 in all. A change to the layout
  // or to the metric name moves it.
  const size_t tag_at = 8 + 4 + 8 + 6 + 8 + 3 * 16;
  bad[tag_at] = 2;
  EXPECT_TRUE(fail_text(bad).starts_with("vector graph decode failed: "));
}

TEST(VectorGraphObject, inflated_counts_fail_as_truncated) {
  std::string obj(kVectorGraphMagicV4);
  WireWriter w(obj);
  w.u32(2);
  w.text("cosine");
  // No ids follow the count. Reserving room for 2^60 ids of 16 bytes before looking at the input
  // left would ask for 2^64 bytes, so the count has to fail as a decode error.
  w.count(uint64_t{1} << 60);  // node ids
  EXPECT_TRUE(fail_text(obj).starts_with("vector graph decode failed: "));
}

TEST(VectorGraphObject, empty_graph_and_entry) {
  Body b = complete({});
  EXPECT_EQ(fail_text(encode(b)), "loaded");
  // With no nodes there is no valid entry to point at, and a non-zero one gets its own message
  // instead of the range error.
  b.entry = 1;
  EXPECT_EQ(fail_text(encode(b)), kVgEmptyEntry);
}

TEST(VectorGraphObject, loaded_fields_and_spaces) {
  auto g = decode_vector_graph_body(ByteView(encode(three())));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->space.kind(), ann::NavigationSpace::Kind::Cosine);
  EXPECT_EQ(g->size(), 3u);
  EXPECT_EQ(g->node_ids[2], id(3));
  EXPECT_EQ(g->augmented, 0);

  auto l2 = decode_vector_graph_body(ByteView(encode(complete({{1, 0}}, "euclidean"))));
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(l2->space.kind(), ann::NavigationSpace::Kind::L2);
  EXPECT_EQ(l2->metric, VectorMetric::Euclidean);

  auto mips = decode_vector_graph_body(ByteView(encode(complete({{3, 4}, {1, 0}}, "dot-mips"))));
  ASSERT_TRUE(mips.has_value());
  EXPECT_EQ(mips->dimension, 2u);
  EXPECT_EQ(mips->augmented, 1);
  EXPECT_EQ(mips->metric, VectorMetric::Dot);
  ASSERT_EQ(mips->space.stride(), 3u);
  // The extra component brings vectors to the largest norm: {3, 4} has squared length 25 and {1,
  // 0} has 1, which leaves 24 under the root. The stride is therefore 3 while the reported
  // dimension stays 2.
  EXPECT_EQ(mips->space.vector(1)[2], std::sqrt(24.0f));

  // Repeated property and key: the later entry wins.
  Body p = three();
  p.postings = {{"c", {{"s:r", sparse({0})}, {"s:r", sparse({1})}}}, {"c", {{"s:g", sparse({2})}}}};
  auto pg = decode_vector_graph_body(ByteView(encode(p)));
  ASSERT_TRUE(pg.has_value());
  // The second "c" replaces the first one whole instead of merging with it, so s:r is gone and
  // only s:g remains.
  ASSERT_EQ(pg->filter_postings.at("c").size(), 1u);
  EXPECT_EQ(pg->filter_postings.at("c").at("s:g").ordinals, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
