/*
 * Checks which outcome a text query over segments gives when the manifest, the stored objects or
 * the store itself are not as expected. TextSpace builds a working namespace with two text
 * segments and a barrier; a table row may then spoil something in it before a snapshot is taken
 * and searched for "apple". Setup writes go to the plain store, while the snapshot reads through a
 * fault-injecting wrapper around it, so a row can make reads fail without disturbing its own
 * setup. Missing or damaged objects are expected to give NotAuthoritative, a refusing store an
 * error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "search_lsm_fixture.h"
#include "storage/read/snapshot.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/search/read/text_query.h"
#include "storage/settings.h"
#include "support/fault_store.h"
#include "support/node_sst_fixture.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::search_lsm_test;
using testing::FaultInjectingStore;
using testing::SnapshotNamespace;
using testing::StoreOp;
using Kind = SearchLsmTextOutcome::Kind;

// Builds one mutation. `before` carries the text the node had earlier and stays unset for a node
// seen for the first time: node 1 is written as "apple apple" at LSN 3, so its change to "fig" at
// LSN 7 passes "apple apple".
TextV4Mutation doc(uint64_t node, const std::string& text, uint64_t lsn,
                   std::optional<std::string> before = std::nullopt) {
  TextV4Mutation m;
  m.node_id = testing::text_node(node);
  m.lsn = lsn;
  m.after = testing::text_doc(text);
  if (before) m.before = testing::text_doc(*before);
  return m;
}

// The fixture's valid manifest with its "docs" state made of a real base
// and delta in the store, and a barrier that proves them.
struct TextSpace {
  // Declared first because store wraps space.ns.store and m refers to space.manifest, and members
  // are initialised in declaration order.
  SnapshotNamespace space;
  std::shared_ptr<FaultInjectingStore> store =
      std::make_shared<FaultInjectingStore>(space.ns.store);
  Manifest& m = space.manifest;

  TextSpace() {
    m = valid_manifest();
    const Manifest plain = base_manifest();
    SearchLsmState docs = docs_state(plain);
    const uint8_t ids[] = {kDocsBase, kDocsDelta};
    const std::vector<std::vector<TextV4Mutation>> flushes = {
        {doc(0, "apple pie", 3), doc(1, "apple apple", 3), doc(2, "kiwi", 5)},
        {doc(1, "fig", 7, "apple apple"), doc(3, "apple fig", 7)},
    };
    for (size_t i = 0; i < 2; ++i) {
      TextV4SegmentBinding binding;
      binding.event_ranges = docs.segments[i].event_ranges;
      binding.complete_filter_properties = docs.segments[i].complete_filter_properties;
      binding.segment_id = uid(ids[i]);
      auto b = TextV4ExternalBuilder::create(docs, binding, testing::text_config(), i == 1,
                                             std::nullopt);
      EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
      for (const auto& mu : flushes[i]) EXPECT_TRUE(b->push(mu).has_value());
      auto done = std::move(*b).finish();
      EXPECT_TRUE(done.has_value() && *done);
      const std::string object = testing::read_whole((*done)->file, (*done)->length);
      docs.segments[i] = (*done)->segment;
      // The descriptor still describes the fixture's object, so its size and LSN range are taken
      // from the built one; validate runs on the result below.
      SstDescriptor& d = descriptor(uid(ids[i]));
      d.size_bytes = object.size();
      d.min_lsn = docs.segments[i].min_lsn;
      d.max_lsn = docs.segments[i].max_lsn;
      put(d.path, object);
    }
    // The old barrier is found through the id in m.search_lsm[0], so it has to go before docs
    // overwrites that entry.
    std::erase_if(m.ssts, [&](const SstDescriptor& d) {
      return d.id == *m.search_lsm[0].compat_barrier_sst_id;
    });
    // Prepared only after both built segments are in docs, because a barrier has to match the
    // state it stands for: one that differs in a single count is refused in the table below.
    auto barrier = prepare_search_lsm_barrier(docs, 0);
    EXPECT_TRUE(barrier.has_value());
    put(barrier->path, barrier->bytes);
    m.ssts.push_back(barrier->descriptor);
    m.search_lsm[0] = docs;
    const auto valid = SearchLsmState::validate(m);
    EXPECT_TRUE(valid.has_value()) << (valid ? "" : valid.error().to_string());
  }

  // The id must be listed in m.ssts, as the search result is dereferenced directly. The reference
  // points into that list, so do not keep it across an insertion or erasure there.
  SstDescriptor& descriptor(const Uuid& id) {
    return *std::find_if(m.ssts.begin(), m.ssts.end(),
                         [&](const SstDescriptor& d) { return d.id == id; });
  }
  // Writes to the inner store, past the fault wrapper, and replaces an object already at that
  // path, which the damaged-segment and foreign-barrier rows rely on.
  void put(const std::string& path, std::string_view bytes) {
    EXPECT_TRUE(
        space.ns.store
            ->put(object_path_join_unchecked(space.ns.location, path), SharedBytes::copy_of(bytes))
            .has_value());
  }
  void remove(const std::string& path) {
    EXPECT_TRUE(space.ns.store->remove(object_path_join_unchecked(space.ns.location, path)));
  }
  // Hands the wrapper to the snapshot, so faults set on store take effect in its reads.
  SnapshotPtr snapshot() const {
    return Snapshot::create(
        SnapshotSources(NamespaceHandle{space.ns.location, store}, space.view()));
  }
};

TEST(SearchTextSegments, OutcomeTableThroughTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void(TextSpace&)> arrange;
    std::optional<Kind> want;  // none: an error
  };
  const std::vector<Case> cases = {
      {"base and delta answer", [](TextSpace&) {}, Kind::Hits},
      {"no state, one legacy index SST",
       [](TextSpace& s) {
         // Drops the docs state and leaves kDocsBase as the only SST in scope "docs"; the query
         // must then report NotSearchLsm and not an error.
         s.m.search_lsm.erase(s.m.search_lsm.begin());
         std::erase_if(s.m.ssts, [](const SstDescriptor& d) {
           return d.scope == "docs" && d.id != uid(kDocsBase);
         });
       },
       Kind::NotSearchLsm},
      {"state still building",
       [](TextSpace& s) { s.m.search_lsm[0].status = SearchLsmStatus::Building; },
       Kind::NotAuthoritative},
      {"barrier object deleted",
       [](TextSpace& s) { s.remove(s.descriptor(*s.m.search_lsm[0].compat_barrier_sst_id).path); },
       Kind::NotAuthoritative},
      {"barrier of another state",
       [](TextSpace& s) {
         // The replacement barrier is properly encoded but carries a conflict count that the
         // manifest's state does not have. Path and descriptor stay the same, so only the content
         // gives it away.
         SearchLsmState other = s.m.search_lsm[0];
         other.equal_lsn_conflict_count = 1;
         const SstDescriptor& d = s.descriptor(*other.compat_barrier_sst_id);
         s.put(d.path, *encode_search_lsm_barrier(other));
       },
       Kind::NotAuthoritative},
      {"segment object deleted", [](TextSpace& s) { s.remove(s.descriptor(uid(kDocsDelta)).path); },
       Kind::NotAuthoritative},
      {"segment descriptor listed twice",
       [](TextSpace& s) { s.m.ssts.push_back(s.descriptor(uid(kDocsDelta))); },
       Kind::NotAuthoritative},
      {"segment object damaged in place",
       [](TextSpace& s) {
         const SstDescriptor& d = s.descriptor(uid(kDocsDelta));
         auto bytes =
             s.space.ns.store->get(object_path_join_unchecked(s.space.ns.location, d.path));
         std::string object(reinterpret_cast<const char*>(bytes->bytes.data()),
                            bytes->bytes.size());
         // Flips one bit of the last byte. The length still equals size_bytes, so a size check
         // alone would not notice.
         object[object.size() - 1] ^= 1;
         s.put(d.path, object);
       },
       Kind::NotAuthoritative},
      {"store refuses reads",
       [](TextSpace& s) {
         // Head calls fail from the first one on. A refusal says nothing about the data, so it
         // must surface as an ObjectStore error and not as NotAuthoritative, which a deleted
         // object gives.
         s.store->fail_from(StoreOp::Head, 1,
                            {ObjectStoreErrorKind::PermissionDenied, "denied", false, false});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    TextSpace s;
    c.arrange(s);
    // Taken after arrange, so that the view includes the edited manifest.
    const auto snap = s.snapshot();
    SearchWorkspacePool pool(uint64_t{1} << 28);
    MapEnv env;
    const auto got =
        search_text_v4_segments(10, *snap, "docs", parse_text_query("apple"), {}, {}, pool, env);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectStore) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->kind, *c.want) << c.name;
    if (got->kind == Kind::Hits) {
      // Node 1's base version is replaced; node 3 is new in the delta.
      std::vector<NodeId> nodes;
      for (const auto& h : got->hits) nodes.push_back(h.node);
      // The vectors are compared element by element, so node 0 must also come before node 3. Node
      // 2 holds only "kiwi" and does not match.
      EXPECT_EQ(nodes, (std::vector<NodeId>{testing::text_node(0), testing::text_node(3)}));
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
