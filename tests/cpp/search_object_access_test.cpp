/*
 * Checks how the search code tells an index object that is not there from a store that could not
 * answer. The tests arrange a namespace, its manifest and its store, take a snapshot and then call
 * the read operations on that snapshot. Failures come from a scripted store that also counts
 * requests, so a test can show that a refusal came before the store was asked. The tables go from
 * plain objects to barriers tied to one search state and to legacy bases adopted by such a state;
 * there, unfit data is an ordinary answer, while a failing store stays an error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "manifest_test_util.h"
#include "search_lsm_fixture.h"
#include "storage/cancel.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/legacy_adoption.h"
#include "storage/search/read/object_access.h"
#include "support/scripted_store.h"
#include "support/search_object_space.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::AccessSpace;
using testing::store_error;
using testing::StoreOp;

// What an operation answered: "present", "absent" or the error kind's name.
template <class T>
std::string outcome(const StorageResult<T>& r, std::function<bool(const T&)> present) {
  // The error kind serves as an index into the name table, so the table must list its names in the
  // order of the enum. Errors are answered first because an error result has no value to hand to
  // present.
  if (!r) return std::string(kStorageErrorKindNames[static_cast<size_t>(r.error().kind())]);
  return present(*r) ? "present" : "absent";
}

TEST(SearchObjectAccess, absent_kinds) {
  // Corruption and a broken invariant count as absent even though an object may exist: for search,
  // content it cannot use is the same as no content.
  EXPECT_TRUE(is_search_absent(StorageError::corrupted("p", "d")));
  EXPECT_TRUE(is_search_absent(StorageError::invariant("x")));
  EXPECT_TRUE(is_search_absent(StorageError(store_error(ObjectStoreErrorKind::NotFound))));
  // A failed precondition falls in with NotFound, since the version that was asked for is gone;
  // the Generic store error below does not.
  EXPECT_TRUE(is_search_absent(StorageError(store_error(ObjectStoreErrorKind::Precondition))));
  EXPECT_FALSE(is_search_absent(StorageError(store_error(ObjectStoreErrorKind::Generic))));
  EXPECT_FALSE(is_search_absent(StorageError::io("disk", 5)));
  // Interruptions and exceeded limits say nothing about the object. Taking them for absence would
  // turn a stopped query into a wrong answer.
  EXPECT_FALSE(is_search_absent(StorageError::cancelled()));
  EXPECT_FALSE(is_search_absent(StorageError::timeout()));
  EXPECT_FALSE(is_search_absent(StorageError::query_workspace_exceeded("x", 2, 1)));
  // The narrower test: the corruption error that passes is_search_absent at the top is refused
  // here.
  EXPECT_FALSE(is_store_absent(StorageError::corrupted("p", "d")));
}

// One row per way an index object can fail to be there, through each of
// the three object operations.
TEST(SearchObjectAccess, object_operations_outcome_table) {
  struct Case {
    const char* name;
    std::function<void(AccessSpace&, SstDescriptor&)> arrange;
    const char* read;    // read_index_object
    const char* exists;  // index_object_exists
    const char* source;  // open_search_object_source
  };
  // The size row separates the operations. Its descriptor claims 13 bytes for the 12 of "object
  // bytes": the read and the existence test still find the object, while the source compares sizes
  // and opens nothing.
  const Case cases[] = {
      {"present", [](AccessSpace&, SstDescriptor&) {}, "present", "present", "present"},
      {"deleted", [](AccessSpace& s, SstDescriptor& d) { s.remove(d); }, "absent", "absent",
       "absent"},
      {"size differs from the descriptor", [](AccessSpace&, SstDescriptor& d) { d.size_bytes++; },
       "present", "present", "absent"},
      {"path leaves the namespace", [](AccessSpace&, SstDescriptor& d) { d.path = "../other/x"; },
       "absent", "absent", "absent"},
      {"store precondition failure",
       [](AccessSpace& s, SstDescriptor&) {
         // Get and Head both fail, so the row's answer does not depend on which request an
         // operation sends first.
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Precondition));
         s.store->fail_from(StoreOp::Head, 1, store_error(ObjectStoreErrorKind::Precondition));
       },
       "absent", "absent", "absent"},
      {"other store failure",
       [](AccessSpace& s, SstDescriptor&) {
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::PermissionDenied));
         s.store->fail_from(StoreOp::Head, 1, store_error(ObjectStoreErrorKind::PermissionDenied));
       },
       "ObjectStore", "ObjectStore", "ObjectStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessSpace s;
    // d refers to the descriptor inside the space's manifest, so whatever arrange does to it shows
    // in the snapshot, provided the snapshot is taken afterwards.
    SstDescriptor& d = s.add(SstKind::TextIndex, "idx", "sst/level0/a.ft3", "object bytes");
    c.arrange(s, d);
    auto snap = s.snapshot();
    const SstDescriptor& sd = snap->manifest().ssts[0];
    EXPECT_EQ(outcome<std::optional<SharedBytes>>(read_index_object(*snap, sd),
                                                  [](const auto& b) { return b.has_value(); }),
              c.read);
    // The existence test takes a joined key; a key refused by the join
    // never reaches it, so the escaping row asks for a missing key.
    ObjectPath key = snap->object_key(sd.path).value_or(s.key(sd));
    EXPECT_EQ(outcome<bool>(index_object_exists(*snap, key), [](bool b) { return b; }), c.exists);
    auto source = open_search_object_source(*snap, sd);
    EXPECT_EQ(outcome<std::shared_ptr<PinnedObjectRangeSource>>(
                  source, [](const auto& p) { return p != nullptr; }),
              c.source);
    // Three outcomes meet here: an error, a null pointer for an absent object, and a source. The
    // range is read for the last one, whose size has already matched the descriptor.
    if (source && *source) {
      auto all = (*source)->read_range(0, sd.size_bytes);
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(all->view(), "object bytes");
    }
  }
}

TEST(SearchObjectAccess, size_mismatch_and_escape_open_nothing) {
  AccessSpace s;
  SstDescriptor& d = s.add(SstKind::TextIndex, "idx", "sst/level0/a.ft3", "0123456789");
  // Edited before the next add, which may grow the descriptor list and leave d dangling.
  d.size_bytes = 11;
  SstDescriptor& e = s.add(SstKind::TextIndex, "idx", "../../escape", "");
  (void)e;
  auto snap = s.snapshot();
  auto r = open_search_object_source(*snap, snap->manifest().ssts[0]);
  // Absence is a successful result that holds a null pointer, so both layers are checked.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  // One metadata request is enough to see 11 against 10; the content of an object of the wrong
  // size is not fetched.
  EXPECT_EQ(s.store->count(StoreOp::Head), 1u);
  EXPECT_EQ(s.store->count(StoreOp::Get), 0u);
  auto esc = open_search_object_source(*snap, snap->manifest().ssts[1]);
  ASSERT_TRUE(esc.has_value());
  EXPECT_EQ(*esc, nullptr);
  EXPECT_EQ(s.store->count(StoreOp::Head), 1u);  // refused before any request
}

TEST(SearchObjectAccess, metadata_for_another_location_is_absent) {
  AccessSpace s;
  s.add(SstKind::TextIndex, "idx", "sst/level0/a.ft3", "0123456789");
  auto scripted = std::make_shared<testing::ScriptedStore>(s.space.ns.store);
  // The hook answers metadata requests itself and returns nullopt for the others, which then go on
  // to the wrapped store.
  scripted->before_get = [&](const ObjectPath& p,
                             const GetOptions& o) -> std::optional<StoreResult<GetResult>> {
    if (!o.head) return std::nullopt;
    GetResult g;
    // The size equals the ten bytes the descriptor states, so the foreign location is what makes
    // this metadata unfit.
    g.meta.location = object_path_join_unchecked(s.space.ns.location, "sst/level0/other");
    g.meta.size = 10;
    (void)p;
    return g;
  };
  // Built by hand over the local wrapper, because s.snapshot() knows nothing of it and would
  // bypass the hook.
  auto snap = Snapshot::create(
      SnapshotSources(NamespaceHandle{s.space.ns.location, scripted}, s.space.view()));
  auto r = open_search_object_source(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
}

TEST(SearchObjectAccess, interruption_is_an_error_before_any_request) {
  AccessSpace s;
  s.add(SstKind::TextIndex, "idx", "sst/level0/a.ft3", "0123456789");
  // Taken before the flag is raised, so the interruption is met by the three operations and not by
  // the setup.
  auto snap = s.snapshot();
  const SstDescriptor& d = snap->manifest().ssts[0];
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  // The operations take no context argument; they find the raised flag through this scope, which
  // stays open until the test ends.
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  auto exists = index_object_exists(*snap, s.key(d));
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().kind(), StorageErrorKind::Cancelled);
  auto source = open_search_object_source(*snap, d);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().kind(), StorageErrorKind::Cancelled);
  auto read = read_index_object(*snap, d);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StorageErrorKind::Cancelled);
  EXPECT_EQ(s.store->count(StoreOp::Head), 0u);
  EXPECT_EQ(s.store->count(StoreOp::Get), 0u);
}

// A text state with a barrier object in place and its descriptor listed.
struct BarrierSpace : AccessSpace {
  // The barrier is made from this state, so a row that changes the state afterwards is left with a
  // barrier that no longer fits it.
  SearchLsmState state = testing::full_search_state();
  Uuid barrier_id;

  BarrierSpace() {
    auto prepared = prepare_search_lsm_barrier(state, 0);
    EXPECT_TRUE(prepared.has_value());
    barrier_id = prepared->id;
    EXPECT_TRUE(space.ns.store
                    ->put(object_path_join_unchecked(space.ns.location, prepared->path),
                          SharedBytes::copy_of(std::string_view(prepared->bytes)))
                    .has_value());
    // Appended last because barrier() hands out the last descriptor; anything pushed after it
    // takes over that place.
    space.manifest.ssts.push_back(prepared->descriptor);
  }
  SstDescriptor& barrier() { return space.manifest.ssts.back(); }
};

TEST(SearchObjectAccess, query_barrier_load_outcome_table) {
  struct Case {
    const char* name;
    std::function<void(BarrierSpace&)> arrange;
    const char* expected;  // "true", "false" or the error kind's name
  };
  // A barrier that cannot be used is reported as the value false, and a store that cannot answer
  // as an error. Two descriptors with one id are refused instead of the first being taken, even
  // though the second is an exact copy.
  const Case cases[] = {
      {"verified", [](BarrierSpace&) {}, "true"},
      {"no descriptor with the id", [](BarrierSpace& s) { s.barrier_id = Uuid::now_v7(); },
       "false"},
      {"two descriptors share the id",
       [](BarrierSpace& s) { s.space.manifest.ssts.push_back(s.barrier()); }, "false"},
      {"descriptor of the other kind",
       [](BarrierSpace& s) { s.barrier().kind = SstKind::VectorGraph; }, "false"},
      {"descriptor of another index", [](BarrierSpace& s) { s.barrier().scope = "other"; },
       "false"},
      {"object deleted", [](BarrierSpace& s) { s.remove(s.barrier()); }, "false"},
      {"size differs from the descriptor", [](BarrierSpace& s) { s.barrier().size_bytes--; },
       "false"},
      {"path leaves the namespace", [](BarrierSpace& s) { s.barrier().path = "../x/y.slb"; },
       "false"},
      {"object replaced under the pin",
       [](BarrierSpace& s) {
         // The metadata request still succeeds and the read that follows is refused. This counts
         // as an unusable barrier, unlike the Timeout on the same kind of request in the last row.
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Precondition));
       },
       "false"},
      {"corrupt object",
       [](BarrierSpace& s) {
         auto key = s.key(s.barrier());
         auto got = s.space.ns.store->get(key);
         ASSERT_TRUE(got.has_value());
         std::string bytes(got->bytes.view());
         bytes[12] ^= 0x40;  // inside the payload: the CRC catches it
         // Written back under the same key with the same length, so the size check passes and the
         // damage has to be found in the content.
         ASSERT_TRUE(
             s.space.ns.store->put(key, SharedBytes::copy_of(std::string_view(bytes))).has_value());
       },
       "false"},
      {"barrier of another state", [](BarrierSpace& s) { s.state.next_event_seq++; }, "false"},
      {"store failure on the metadata",
       [](BarrierSpace& s) {
         s.store->fail_from(StoreOp::Head, 1, store_error(ObjectStoreErrorKind::Generic));
       },
       "ObjectStore"},
      {"store failure on the read",
       [](BarrierSpace& s) {
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Timeout));
       },
       "ObjectStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarrierSpace s;
    c.arrange(s);
    auto snap = s.snapshot();
    auto r = load_search_lsm_barrier_for_query(*snap, s.state, s.barrier_id);
    std::string got =
        r ? (*r ? "true" : "false")
          : std::string(kStorageErrorKindNames[static_cast<size_t>(r.error().kind())]);
    EXPECT_EQ(got, c.expected);
  }
}

// An index without state and one legacy text base, or that base adopted by
// a state whose barrier object is in the store.
struct LegacySpace : AccessSpace {
  static constexpr uint8_t kLegacy = 40, kBarrier = 41;

  LegacySpace() {
    space.manifest = search_lsm_test::base_manifest();
    space.manifest.ssts.push_back(search_lsm_test::text_sst(kLegacy, "docs", 1, 9, 5));
  }
  // Adopts the base; returns the barrier's descriptor position.
  SstPosition adopt() {
    // The registration hands back the new state; adopt itself puts it into the manifest further
    // down, once the barrier has been encoded from it.
    auto state = register_legacy_search_base(space.manifest, SearchIndexKind::Text, "docs",
                                             search_lsm_test::uid(kLegacy), Uuid::now_v7(),
                                             search_lsm_test::uid(kBarrier));
    EXPECT_TRUE(state.has_value());
    auto bytes = encode_search_lsm_barrier(*state);
    EXPECT_TRUE(bytes.has_value());
    // The descriptor takes its size from the encoded bytes, since a barrier whose size differs by
    // one is unusable, as a row of the table shows.
    SstDescriptor d = barrier_sst_descriptor(*state, search_lsm_test::uid(kBarrier), 0,
                                             "sst/level0/b.slb", bytes->size());
    EXPECT_TRUE(space.ns.store
                    ->put(object_path_join_unchecked(space.ns.location, d.path),
                          SharedBytes::copy_of(std::string_view(*bytes)))
                    .has_value());
    // Appending keeps the positions before it: the legacy base stays at 4 and the barrier lands at
    // 5, the last index of six.
    space.manifest.ssts.push_back(d);
    space.manifest.search_lsm.push_back(*state);
    return static_cast<SstPosition>(space.manifest.ssts.size() - 1);
  }
};

TEST(SearchObjectAccess, legacy_base_lookup_outcome_table) {
  using Kind = LegacyBaseLookup::Kind;
  constexpr SstPosition kLegacyAt = 4;  // after the four Nodes SSTs
  struct Case {
    const char* name;
    std::function<void(LegacySpace&)> arrange;
    std::string expected;  // "Unusable", "Unbarriered", "Verified" or an error kind
  };
  // Without a state, a single legacy base is accepted without a barrier, but two are ambiguous.
  // Once a state has adopted the base, the barrier must be there and fit; the lookup does not fall
  // back to Unbarriered.
  const Case cases[] = {
      {"no state, one legacy base", [](LegacySpace&) {}, "Unbarriered"},
      {"no state, two legacy bases",
       [](LegacySpace& s) {
         s.space.manifest.ssts.push_back(search_lsm_test::text_sst(42, "docs", 1, 9, 5));
       },
       "Unusable"},
      {"no index SST", [](LegacySpace& s) { s.space.manifest.ssts.pop_back(); }, "Unusable"},
      {"adopted base, barrier verified", [](LegacySpace& s) { s.adopt(); }, "Verified"},
      {"adopted base, barrier deleted",
       [](LegacySpace& s) { s.remove(s.space.manifest.ssts[s.adopt()]); }, "Unusable"},
      {"adopted base, barrier of another size",
       [](LegacySpace& s) { s.space.manifest.ssts[s.adopt()].size_bytes++; }, "Unusable"},
      {"adopted base, barrier of an older state",
       [](LegacySpace& s) {
         s.adopt();
         // The barrier was encoded before this increment, so it now describes a state that the
         // manifest no longer holds.
         s.space.manifest.search_lsm[0].next_event_seq++;
       },
       "Unusable"},
      {"adopted base, store failure on the barrier",
       [](LegacySpace& s) {
         s.adopt();
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Generic));
       },
       "ObjectStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacySpace s;
    c.arrange(s);
    auto snap = s.snapshot();
    auto r = load_search_lsm_barrier(*snap, SearchIndexKind::Text, "docs");
    if (!r) {
      EXPECT_EQ(kStorageErrorKindNames[static_cast<size_t>(r.error().kind())], c.expected);
      continue;
    }
    // Indexed by the enum value, so the names must stay in the order of LegacyBaseLookup::Kind.
    const char* names[] = {"Unusable", "Unbarriered", "Verified"};
    EXPECT_EQ(names[static_cast<size_t>(r->kind)], c.expected);
    // The position points at the legacy base and not at its barrier, which is why it is 4 for
    // Verified as well.
    if (r->kind != Kind::Unusable) EXPECT_EQ(r->position, kLegacyAt);
    if (r->kind == Kind::Verified) {
      ASSERT_TRUE(r->base.has_value());
      EXPECT_EQ(r->base->sst_id, search_lsm_test::uid(LegacySpace::kLegacy));
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
