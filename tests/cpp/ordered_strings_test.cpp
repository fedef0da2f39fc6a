// Node ids in string order: the first `limit` ids by (value bytes, id)
// equal the sorted filtered scan; the read grows its budget until the
// prefix is confirmed, and declines when it cannot give a full one.
#include "storage/read/ordered_strings.h"

#include <gtest/gtest.h>

#include "storage/flush/sidecar_builders.h"
#include "storage/flush/sidecar_finishers.h"
#include "storage/flush/uploads.h"
#include "support/node_sst_fixture.h"
#include "support/property_oracle.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

std::vector<NodeId> sorted_holders(const Snapshot& snap, std::string_view label,
                                   std::string_view property) {
  auto views = scan_where(snap, label, [&](const NodeView& n) {
    auto it = n.properties.find(property);
    return it != n.properties.end() && it->second.kind() == ValueKind::Str;
  });
  std::sort(views.begin(), views.end(), [&](const NodeView& a, const NodeView& b) {
    const std::string& x = a.properties.find(property)->second.as_str();
    const std::string& y = b.properties.find(property)->second.as_str();
    return x != y ? x < y : a.id < b.id;
  });
  return ids_of(views);
}

TEST(OrderedStrings, prefixes_equal_the_sorted_scan) {
  for (uint64_t seed = 101; seed <= 104; ++seed) {
    PropertyWorld w(seed);
    w.build_layers();
    auto snap = w.snapshot();
    for (const char* label : {"Person", "City"}) {
      const auto expected = sorted_holders(*snap, label, "name");
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5},
                             uint64_t{expected.size()}, uint64_t{expected.size() + 1}}) {
        const std::string at =
            "seed " + std::to_string(seed) + " " + label + " limit " + std::to_string(limit);
        auto got = ordered_node_ids_by_string_property(*snap, label, "name", limit);
        ASSERT_TRUE(got.has_value()) << at << ": " << got.error().to_string();
        if (limit > expected.size()) {
          EXPECT_FALSE(got->has_value()) << at;  // fewer holders than asked
          continue;
        }
        ASSERT_TRUE(got->has_value()) << at;
        EXPECT_EQ(**got, std::vector<NodeId>(expected.begin(), expected.begin() + limit)) << at;
      }
    }
    // Not an indexed string of the label: no answer.
    for (const char* property : {"age", "plain"}) {
      auto got = ordered_node_ids_by_string_property(*snap, "Person", property, 1);
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value()) << property;
    }
  }
}

// Damaged side files make the read decline or take the whole-object copy;
// an answer is still the sorted scan's prefix.
TEST(OrderedStrings, damage_declines_or_answers_right) {
  for (int damage = 0; damage < 3; ++damage) {
    PropertyWorld w(107);
    w.build_layers();
    for (const auto& o : w.side_objects()) {
      if (damage == 0 && o.paged) w.remove(o.path);
      if (damage == 1 && o.paged) w.corrupt(o.path);
      if (damage == 2) w.corrupt(o.path, true);
    }
    auto snap = w.snapshot();
    const auto expected = sorted_holders(*snap, "Person", "name");
    auto got = ordered_node_ids_by_string_property(*snap, "Person", "name", 3);
    ASSERT_TRUE(got.has_value()) << damage << ": " << got.error().to_string();
    if (damage < 2) {
      ASSERT_TRUE(got->has_value()) << damage << ": the whole-object copy answers";
    }
    if (*got)
      EXPECT_EQ(**got, std::vector<NodeId>(expected.begin(), expected.begin() + 3)) << damage;
    else
      EXPECT_EQ(damage, 2);
  }
}

// The first pass reads a prefix of the SST's index; a memtable write moves
// the smallest holder to the end, so the SST's unread entries may sort
// below the cutoff and the budget grows.
TEST(OrderedStrings, a_moved_holder_makes_the_read_grow_its_budget) {
  PropertyWorld w(111);
  const char* values[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (uint64_t i = 0; i < 10; ++i) {
    ValueMap p;
    p.emplace("name", Value::str(values[i]));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(i * 4), p, 1));
  }
  w.commit();
  w.flush();
  ValueMap z;
  z.emplace("name", Value::str("z"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(0), z, 1));
  w.commit();
  auto snap = w.snapshot();
  auto got = ordered_node_ids_by_string_property(*snap, "Person", "name", 2);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, (std::vector<NodeId>{world_id(4), world_id(8)}));
}

// A label's own SST may carry a unique index in the paged form only; it is
// read with the paged reader and answers.
TEST(OrderedStrings, a_paged_unique_index_answers) {
  SnapshotNamespace n;
  PropertyDef email;
  email.name = "email";
  email.data_type = DataType::of(DataTypeKind::Utf8);
  email.unique = true;
  n.manifest.schema.labels["A"] = LabelDef{"A", {email}};
  std::vector<FixtureRow> rows;
  const char* emails[] = {"c", "a", "b"};
  for (uint64_t i = 0; i < 3; ++i) {
    ValueMap p;
    p.emplace("email", Value::str(emails[i]));
    rows.push_back(live_row(world_id(i), 1, {0}, p));
  }
  SstOptions o;
  o.scope = "A";
  SstDescriptor d = n.add(rows, o);
  MapEnv no_legacy{{"TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES", "0"}};
  auto builder = UniqueSidecarBuilder::create(n.manifest.schema.labels["A"].properties, no_legacy);
  ASSERT_TRUE(builder.has_value());
  std::sort(rows.begin(), rows.end(),
            [](const FixtureRow& a, const FixtureRow& b) { return a.id < b.id; });
  for (const auto& r : rows)
    ASSERT_TRUE(builder->push_node(r.id, r.record->properties).has_value());
  auto built = build_unique_sidecars(std::move(*builder),
                                     SidecarTarget{n.ns.location, 0, d.id, "A"}, no_legacy);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_EQ(built->descriptors.size(), 1u);
  ASSERT_EQ(built->descriptors[0].format, SidecarFormat::PagedV1);
  for (auto& a : built->artefacts)
    ASSERT_TRUE(upload_sst_artifact(*n.ns.store, std::move(a)).has_value());
  n.manifest.ssts.back().unique_property_indices = built->descriptors;
  auto snap = Snapshot::create(SnapshotSources(n.ns, n.view()));
  auto got = ordered_node_ids_by_string_property(*snap, "A", "email", 2);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<NodeId>{world_id(1), world_id(2)}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
