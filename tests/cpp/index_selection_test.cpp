// Which index of a node SST may answer a property read, and which failures
// of a side file mean "this index cannot answer" (the read falls back)
// rather than "the read fails".
#include "storage/read/index_selection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/node_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Unlike the key encoding, the two completeness flags are independent: `complete` decides whether
// the entry is considered at all, `numeric` whether a scalar entry may answer numbers.
EqualityIndexDescriptor eq(std::string property, EqualityKeyEncoding enc, bool complete,
                           bool numeric) {
  EqualityIndexDescriptor e;
  e.property = std::move(property);
  e.path = "sst/e";
  e.key_encoding = enc;
  e.mixed_type_complete = complete;
  e.numeric_complete = numeric;
  return e;
}

UniquePropertyIndexDescriptor uq(std::string property) {
  UniquePropertyIndexDescriptor u;
  u.property = std::move(property);
  u.path = "sst/u";
  return u;
}

// Leaves `kind` at its default, so a test that puts these descriptors into a manifest has to set
// it itself.
SstDescriptor sst(std::string scope, std::vector<UniquePropertyIndexDescriptor> u,
                  std::vector<EqualityIndexDescriptor> e) {
  SstDescriptor d;
  d.scope = std::move(scope);
  d.unique_property_indices = std::move(u);
  d.equality_property_indices = std::move(e);
  return d;
}

// A unique entry counts only when the SST is scoped to the label asked for. Seen from another
// label the search goes on to the equality entry, and an SST without a scope offers no unique
// entry to any label tried here.
TEST(IndexSelection, find_property_index_prefers_the_label_own_unique_entry) {
  const auto scalar = EqualityKeyEncoding::ScalarV1;
  struct Case {
    const char* name;
    SstDescriptor sst;
    std::string label;
    const char* want;  // "unique", "equality" or nullptr
  };
  const std::vector<Case> cases = {
      {"scoped to the label, both entries", sst("P", {uq("e")}, {eq("e", scalar, true, true)}), "P",
       "unique"},
      {"seen from another label", sst("P", {uq("e")}, {eq("e", scalar, true, true)}), "Q",
       "equality"},
      {"unscoped unique entry is never chosen", sst("", {uq("e")}, {}), "P", nullptr},
      {"incomplete equality entry", sst("", {}, {eq("e", scalar, false, true)}), "P", nullptr},
      {"string_v0 entry serves strings",
       sst("", {}, {eq("e", EqualityKeyEncoding::StringV0, true, false)}), "P", "equality"},
      {"another property", sst("", {}, {eq("f", scalar, true, true)}), "P", nullptr},
  };
  for (const auto& c : cases) {
    auto got = find_property_index(c.sst, c.label, "e");
    // Turns the result into a name: no result stays a null pointer, and a set `unique` member
    // tells the two kinds apart.
    const char* kind = !got ? nullptr : got->unique ? "unique" : "equality";
    // EXPECT_STREQ takes two null pointers as equal, so a case that wants no index can be compared
    // like the others.
    EXPECT_STREQ(kind, c.want) << c.name;
  }
}

// Entries that are not complete are passed over, and the first complete one settles the answer.
// With a non-numeric entry before a numeric one, the integer 1 is refused even though the second
// entry could serve it.
TEST(IndexSelection, usable_equality_index_judges_the_first_complete_entry_only) {
  const auto scalar = EqualityKeyEncoding::ScalarV1;
  const auto v0 = EqualityKeyEncoding::StringV0;
  struct Case {
    const char* name;
    std::vector<EqualityIndexDescriptor> entries;
    Value value;
    bool usable;
  };
  // Scalar keys serve strings and booleans, and integers once numeric_complete is set; NaN, bytes,
  // dates and datetimes are refused even with both flags set. The string_v0 encoding serves
  // strings alone, whatever its numeric flag says.
  const std::vector<Case> cases = {
      {"scalar, string", {eq("e", scalar, true, false)}, Value::str("a"), true},
      {"scalar, bool", {eq("e", scalar, true, false)}, Value::boolean(true), true},
      {"scalar, int needs numeric_complete", {eq("e", scalar, true, false)}, Value::i64(1), false},
      {"scalar, int", {eq("e", scalar, true, true)}, Value::i64(1), true},
      {"scalar, NaN", {eq("e", scalar, true, true)}, Value::f64(std::nan("")), false},
      {"scalar, bytes", {eq("e", scalar, true, true)}, Value::bytes({1}), false},
      {"scalar, date", {eq("e", scalar, true, true)}, Value::date(1), false},
      {"scalar, datetime", {eq("e", scalar, true, true)}, Value::date_time(1), false},
      {"string_v0, bool", {eq("e", v0, true, true)}, Value::boolean(true), false},
      {"string_v0, float", {eq("e", v0, true, true)}, Value::f64(1), false},
      {"string_v0, string", {eq("e", v0, true, false)}, Value::str("a"), true},
      {"a later numeric entry is not judged",
       {eq("e", scalar, true, false), eq("e", scalar, true, true)},
       Value::i64(1),
       false},
      {"an incomplete entry is skipped",
       {eq("e", scalar, false, true), eq("e", scalar, true, true)},
       Value::i64(1),
       true},
  };
  for (const auto& c : cases) {
    SstDescriptor d = sst("", {}, c.entries);
    EXPECT_EQ(usable_equality_index(d, "e", c.value) != nullptr, c.usable) << c.name;
  }
}

// One SST without the index makes the whole set unanswerable, because its rows would be left out.
// Narrowing the set by label first can therefore turn a refusal into an answer.
TEST(IndexSelection, coverage_is_all_or_nothing_and_labels_skip_ssts) {
  SnapshotNamespace n;
  Manifest& m = n.manifest;
  m.ssts.push_back(sst("A", {}, {eq("e", EqualityKeyEncoding::ScalarV1, true, true)}));
  m.ssts.push_back(sst("B", {}, {}));
  for (auto& d : m.ssts) d.kind = SstKind::Nodes;
  auto snap = Snapshot::create(SnapshotSources(n.ns, n.view()));
  // Position 0 is the SST of label A with an index on e, position 1 the SST of label B without
  // one.
  const std::vector<SstPosition> all = {0, 1};
  EXPECT_FALSE(all_ssts_have_equality_index(*snap, all, "e"));
  // With no SSTs to cover, coverage holds trivially.
  EXPECT_TRUE(all_ssts_have_equality_index(*snap, {}, "e"));
  EXPECT_FALSE(usable_equality_indexes(*snap, all, "e", Value::i64(1)).has_value());
  auto none = usable_equality_indexes(*snap, {}, "e", Value::i64(1));
  // A present but empty list means there is nothing to read. It must stay distinct from an absent
  // one, which means that the indexes cannot answer.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ssts_holding_label(*snap, all, "A"), std::vector<SstPosition>{0});
  EXPECT_EQ(ssts_holding_label(*snap, all, "Unknown"), std::vector<SstPosition>{});
  // Restricted to label A the SST without an index drops out and one index remains; over both
  // positions the same request gives no value.
  auto a = property_indexes_of_ssts(*snap, ssts_holding_label(*snap, all, "A"), "A", "e");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 1u);
  EXPECT_FALSE(property_indexes_of_ssts(*snap, all, "A", "e").has_value());
}

// A side file that is damaged, gone or replaced only rules out the index, since a scan can still
// answer. Timeouts, cancellation, I/O errors and other store errors are not about that file's
// content and must reach the caller.
TEST(IndexSelection, which_side_file_failures_fall_back) {
  const ObjectPath p = ObjectPath::from_text("tenants/x/sst/a");
  struct Case {
    const char* name;
    StorageError error;
    bool declines;
  };
  const std::vector<Case> cases = {
      {"corrupted", StorageError::corrupted("x", "bad"), true},
      {"invariant", StorageError::invariant("bad"), true},
      {"missing object", StorageError(store_not_found(p)), true},
      {"precondition failed", StorageError(store_precondition(p, "etag")), true},
      {"other store error", StorageError(store_generic("mem", "down")), false},
      {"timeout", StorageError::timeout(), false},
      {"cancelled", StorageError::cancelled(), false},
      {"io", StorageError::io("disk"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(side_file_declines(c.error), c.declines) << c.name;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
