/*
 * Checks how a session looks up nodes by id across its staged writes, the memtable and the SST
 * reader. The Layers fixture fills the layers separately and builds a fresh SessionNodeReads for
 * each lookup, passing a null staged table or a null reader on request. Between the first two
 * layers the higher LSN wins; ids that neither settles go to the SSTs in one batch.
 */
#include "storage/ingest/session_node_reads.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "support/fake_sst_node_reads.h"
#include "support/node_tables.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FakeSstNodeReads;
using testing::manifest_with_node_ssts;

NodeId node(uint64_t i) { return NodeId::from_halves(0x7000, i); }

struct Layers : testing::NodeTables {
  ManifestView manifest = manifest_with_node_ssts(true);
  FakeSstNodeReads sst;

  void sst_node(uint64_t i, std::string label) {
    NodeView n;
    n.id = node(i);
    n.labels = {std::move(label)};
    sst.nodes.emplace(n.id, n);
  }
  StorageResult<std::vector<NodeViewPtr>> lookup(std::vector<uint64_t> is, bool with_staged,
                                                 bool with_reader = true) {
    std::vector<NodeId> ids;
    for (uint64_t i : is) ids.push_back(node(i));
    SessionNodeReads reads(memtable, with_staged ? &staged : nullptr, dict, manifest,
                           with_reader ? &sst : nullptr);
    return reads.batch_lookup_nodes(ids);
  }
};

std::optional<std::string> label_of(const NodeViewPtr& n) {
  if (!n) return std::nullopt;
  return n->labels.at(0);
}

TEST(SessionNodeReadsLookup, newest_layer_answers_each_id_in_order) {
  Layers l;
  l.upsert(l.memtable, node(1), {0}, {}, 5);
  l.tombstone(l.staged, node(1), 6);  // staged tombstone hides the memtable node
  l.upsert(l.memtable, node(2), {0}, {}, 7);
  l.upsert(l.staged, node(2), {1}, {}, 7);  // equal LSNs: the staged write wins
  l.tombstone(l.memtable, node(3), 8);
  l.sst_node(3, "A");  // hidden by the memtable tombstone
  l.sst_node(4, "B");
  l.upsert(l.memtable, node(5), {1}, {}, 9);
  l.upsert(l.staged, node(5), {0}, {}, 3);  // older staged write loses
  auto r = l.lookup({1, 2, 3, 4, 5, 6}, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Label index 0 is "A" and 1 is "B". Id 4 comes from the SST layer, and id 6 exists nowhere,
  // which gives an empty slot and not an error.
  std::vector<std::optional<std::string>> labels;
  for (const auto& n : *r) labels.push_back(label_of(n));
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{std::nullopt, "B", std::nullopt, "B",
                                                             "B", std::nullopt}));
  EXPECT_EQ(l.sst.lookups, 1);
  // Without the staged table the same memtable answers for ids 1 and 2, so the staged tombstone
  // and overwrite stay out of sight.
  auto committed = l.lookup({1, 2}, false);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(label_of((*committed)[0]), "A");
  EXPECT_EQ(label_of((*committed)[1]), "A");
}

TEST(SessionNodeReadsLookup, sst_layer_is_asked_only_when_it_can_matter) {
  Layers l;
  l.upsert(l.memtable, node(1), {0}, {}, 1);
  auto from_memtable = l.lookup({1}, false, false);  // no reader, but none needed
  ASSERT_TRUE(from_memtable.has_value());
  EXPECT_EQ(l.sst.lookups, 0);

  // The manifest lists node SSTs, so a missing reader must be an error; a null answer would pass
  // off an unread layer as an absent node.
  auto missing = l.lookup({2}, false, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kNoSstNodeReads);

  l.manifest = manifest_with_node_ssts(false);
  auto no_ssts = l.lookup({2}, false, false);
  ASSERT_TRUE(no_ssts.has_value());
  EXPECT_EQ((*no_ssts)[0], nullptr);
}

TEST(SessionNodeReadsLookup, short_sst_answer_is_an_invariant_error) {
  Layers l;
  l.sst_node(1, "A");
  // One answer for two ids is treated as a broken reader, not as a missing node.
  l.sst.answer_short = true;
  auto r = l.lookup({1, 2}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(r.error().message(), fill(kSstAnswerCount, {"1", "2"}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
