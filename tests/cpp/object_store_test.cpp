// Behaviour every store back end shares, run against the memory and the
// local-file store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "storage/local.h"
#include "storage/memory_store.h"
#include "support/scratch_dir.h"

namespace tavrin {
namespace {

using testing::ScratchDir;

struct StoreFactory {
  const char* name;
  std::function<ObjectStoreHandle(const ScratchDir&)> make;
};

class ObjectStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { store_ = GetParam().make(dir_); }
  ScratchDir dir_;
  ObjectStoreHandle store_;
};

ObjectPath P(const char* s) { return ObjectPath::from_text(s); }
SharedBytes B(std::string_view s) { return SharedBytes::copy_of(s); }

TEST_P(ObjectStoreContract, put_get_head_round_trip) {
  ASSERT_TRUE(store_->put(P("ns/a/b.bin"), B("hello world")));
  auto got = store_->get(P("ns/a/b.bin"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), "hello world");
  EXPECT_EQ(got->meta.size, 11u);
  EXPECT_EQ(got->meta.location, P("ns/a/b.bin"));
  EXPECT_TRUE(got->meta.e_tag.has_value());
  auto head = store_->head(P("ns/a/b.bin"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->e_tag, got->meta.e_tag);
}

TEST_P(ObjectStoreContract, ranged_get_clips_end_and_rejects_start_past_size) {
  ASSERT_TRUE(store_->put(P("o"), B("0123456789")));
  auto r = store_->get_range(P("o"), {2, 5});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.view(), "234");
  EXPECT_EQ(r->range, (ByteRange{2, 5}));
  auto clipped = store_->get_range(P("o"), {8, 100});
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->bytes.view(), "89");
  EXPECT_FALSE(store_->get_range(P("o"), {10, 12}));
  EXPECT_FALSE(store_->get_range(P("o"), {5, 3}));
}

TEST_P(ObjectStoreContract, missing_object_is_not_found) {
  auto r = store_->get(P("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_EQ(store_->head(P("nope")).error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_TRUE(store_->remove(P("nope")));
}

TEST_P(ObjectStoreContract, create_mode_refuses_existing_object) {
  ASSERT_TRUE(store_->put_opts(P("k"), B("first"), PutOptions::create()));
  auto again = store_->put_opts(P("k"), B("second"), PutOptions::create());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(P("k"))->bytes.view(), "first");
}

TEST_P(ObjectStoreContract, update_mode_compares_entity_tag) {
  auto first = store_->put(P("ptr"), B("v1"));
  ASSERT_TRUE(first);
  auto ok = store_->put_opts(P("ptr"), B("v2"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(ok->e_tag, first->e_tag);
  auto stale = store_->put_opts(P("ptr"), B("v3"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ObjectStoreErrorKind::Precondition);
  EXPECT_NE(stale.error().message.find("CAS failed: expected e_tag=Some(\"" + *first->e_tag +
                                       "\") version=None, found e_tag=Some(\"" + *ok->e_tag +
                                       "\") version=None"),
            std::string::npos)
      << stale.error().message;
  EXPECT_EQ(store_->get(P("ptr"))->bytes.view(), "v2");
}

TEST_P(ObjectStoreContract, update_mode_without_expectation_overwrites_or_creates) {
  ASSERT_TRUE(store_->put_opts(P("fresh"), B("a"), PutOptions::update({})));
  ASSERT_TRUE(store_->put_opts(P("fresh"), B("b"), PutOptions::update({})));
  EXPECT_EQ(store_->get(P("fresh"))->bytes.view(), "b");
}

TEST_P(ObjectStoreContract, update_mode_with_tag_on_missing_object_reports_none_found) {
  auto r = store_->put_opts(P("missing"), B("a"), PutOptions::update({"x", std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("found e_tag=None version=None"), std::string::npos);
}

TEST_P(ObjectStoreContract, if_match_get_refuses_other_generation) {
  auto p = store_->put(P("g"), B("one"));
  ASSERT_TRUE(p);
  GetOptions o;
  o.if_match = *p->e_tag;
  EXPECT_TRUE(store_->get_opts(P("g"), o));
  ASSERT_TRUE(store_->put(P("g"), B("two")));
  auto r = store_->get_opts(P("g"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Precondition);
}

TEST_P(ObjectStoreContract, list_by_prefix_and_delimiter) {
  for (const char* k : {"ns/wal/1", "ns/wal/2", "ns/sst/level0/x", "ns/current.json", "other/z"}) {
    ASSERT_TRUE(store_->put(P(k), B(k)));
  }
  auto all = store_->list(P("ns"));
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (auto& m : *all) keys.push_back(m.location.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"ns/current.json", "ns/sst/level0/x", "ns/wal/1",
                                            "ns/wal/2"}));
  auto lvl = store_->list_with_delimiter(P("ns"));
  ASSERT_TRUE(lvl);
  ASSERT_EQ(lvl->objects.size(), 1u);
  EXPECT_EQ(lvl->objects[0].location.str(), "ns/current.json");
  ASSERT_EQ(lvl->common_prefixes.size(), 2u);
  EXPECT_EQ(lvl->common_prefixes[0].str(), "ns/sst");
  EXPECT_EQ(lvl->common_prefixes[1].str(), "ns/wal");
  auto after = store_->list_with_offset(P("ns/wal"), P("ns/wal/1"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].location.str(), "ns/wal/2");
  // "ns" must not match "nsx/..."
  ASSERT_TRUE(store_->put(P("nsx/q"), B("q")));
  EXPECT_EQ(store_->list(P("ns"))->size(), 4u);
}

TEST_P(ObjectStoreContract, multipart_joins_parts_in_number_order) {
  auto up = store_->put_multipart(P("big"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(1, B("world")));
  ASSERT_TRUE((*up)->put_part(0, B("hello ")));
  EXPECT_FALSE(store_->head(P("big")));  // invisible before completion
  ASSERT_TRUE((*up)->complete());
  EXPECT_EQ(store_->get(P("big"))->bytes.view(), "hello world");
  EXPECT_FALSE((*up)->put_part(2, B("late")));
}

TEST_P(ObjectStoreContract, multipart_with_gap_fails_and_abort_leaves_nothing) {
  auto up = store_->put_multipart(P("gap"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(0, B("a")));
  ASSERT_TRUE((*up)->put_part(2, B("c")));
  EXPECT_FALSE((*up)->complete());
  ASSERT_TRUE((*up)->abort());
  EXPECT_FALSE(store_->head(P("gap")));
  EXPECT_TRUE(store_->list(ObjectPath())->empty());
}

TEST_P(ObjectStoreContract, multipart_create_only_is_atomic) {
  ASSERT_TRUE(store_->put(P("taken"), B("old")));
  auto up = store_->put_multipart(P("taken"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(0, B("new")));
  auto r = (*up)->complete(PutMode::Create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(P("taken"))->bytes.view(), "old");
}

TEST_P(ObjectStoreContract, empty_object_round_trips) {
  ASSERT_TRUE(store_->put_opts(P("empty"), SharedBytes(), PutOptions::create()));
  auto r = store_->get(P("empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meta.size, 0u);
  EXPECT_TRUE(r->bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ObjectStoreContract,
    ::testing::Values(
        StoreFactory{"memory", [](const ScratchDir&) -> ObjectStoreHandle {
                       return std::make_shared<InMemoryObjectStore>();
                     }},
        StoreFactory{"local", [](const ScratchDir& d) -> ObjectStoreHandle {
                       return *LocalFileObjectStore::open(d.path());
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
