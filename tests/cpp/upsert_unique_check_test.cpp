/*
 * Exercises the check that tells, before a node is upserted, whether its properties would break a
 * uniqueness rule. Each test works on a Fixture, which opens a writer session over an in-memory
 * store and publishes a schema with unique properties. Nodes are first stored through the session,
 * then the check is asked about another upsert against that same session. An empty result means
 * the upsert may go ahead, and a string gives the reason it may not, be it a clash or a failed
 * read.
 */
#include "query/exec/upsert_unique_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/text_format.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/object_store/memory_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// One half is fixed, so equal i gives the same node and different i gives different nodes.
NodeId node(uint64_t i) { return NodeId::from_halves(0x3000, i); }

// A session whose schema makes Person.email unique (and Admin.email), with
// a composite constraint on Person (first, last).
struct Fixture {
  std::unique_ptr<WriterSession> s;

  Fixture() {
    auto opened = WriterSession::open(
        NamespaceHandle{{"root", "ns"}, std::make_shared<InMemoryObjectStore>()}, {});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
    // Edits a copy and publishes it whole, so the session gets both labels and the composite
    // constraint in one manifest update.
    Schema schema = s->manifest().manifest().schema;
    for (const char* label : {"Person", "Admin"}) {
      LabelDef& def = schema.labels[label];
      def.name = label;
      def.properties.push_back(
          PropertyDef{"email", DataType::of(DataTypeKind::Utf8), true, true, false});
    }
    schema.constraints.push_back(Constraint{"c", "Person", {"first", "last"}});
    schema.version += 1;
    EXPECT_TRUE(s->publish_manifest_update(std::move(schema)).has_value());
  }

  // The id matters as much as the values: a node that already holds them is not in conflict with
  // itself.
  std::optional<std::string> check(uint64_t id, std::vector<std::string> labels,
                                   const ValueMap& props) {
    return check_unique_constraints_for_upserts(*s, labels, props, node(id));
  }
  // Stages a Person without committing it. A failed ASSERT here only leaves put, so the calling
  // test runs on.
  void put(uint64_t id, const ValueMap& props) {
    ASSERT_TRUE(s->upsert_node("Person", node(id), props, 0).has_value());
  }
};

ValueMap props(std::initializer_list<std::pair<const char*, Value>> items) {
  ValueMap m;
  for (const auto& [k, v] : items) m.emplace(k, v);
  return m;
}

// first is stored as node 1 and second is then checked as node 2; message is what that check must
// return.
struct Case {
  const char* name;
  ValueMap first;
  ValueMap second;
  std::optional<std::string> message;
};

TEST(UpsertUniqueCheck, second_node_against_first_committed_or_staged) {
  const Value nan = Value::f64(std::nan(""));
  // A clash message quotes the incoming value, not the stored one: I64(1) is stored, F64(1.0) is
  // checked, and the text says F64(1.0). When both rules are broken, as in the last case, only the
  // single-property one is reported.
  const Case cases[] = {
      {"same string", props({{"email", Value::str("a")}}), props({{"email", Value::str("a")}}),
       R"(Person.email = Str("a") already exists (unique constraint))"},
      {"other string", props({{"email", Value::str("a")}}), props({{"email", Value::str("b")}}),
       std::nullopt},
      {"nulls never clash", props({{"email", Value::null()}}), props({{"email", Value::null()}}),
       std::nullopt},
      {"int and float of one value clash", props({{"email", Value::i64(1)}}),
       props({{"email", Value::f64(1)}}),
       std::optional<std::string>("Person.email = F64(1.0) already exists (unique constraint)")},
      {"int and other float differ", props({{"email", Value::i64(1)}}),
       props({{"email", Value::f64(1.5)}}), std::nullopt},
      {"nan never equal", props({{"email", nan}}), props({{"email", nan}}), std::nullopt},
      {"vectors by scan", props({{"email", Value::vec({1, 2})}}),
       props({{"email", Value::vec({1, 2})}}),
       "Person.email = Vec([1.0, 2.0]) already exists (unique constraint)"},
      {"composite", props({{"first", Value::str("a")}, {"last", Value::str("b")}}),
       props({{"last", Value::str("b")}, {"first", Value::str("a")}}),
       R"((first = Str("a"), last = Str("b")) already exists (composite unique constraint on Person))"},
      {"composite with null", props({{"first", Value::str("a")}, {"last", Value::str("b")}}),
       props({{"first", Value::str("a")}, {"last", Value::null()}}), std::nullopt},
      {"single before composite",
       props({{"email", Value::str("a")}, {"first", Value::str("a")}, {"last", Value::str("b")}}),
       props({{"email", Value::str("a")}, {"first", Value::str("a")}, {"last", Value::str("b")}}),
       R"(Person.email = Str("a") already exists (unique constraint))"},
  };
  // Runs the table twice, since stored values must be found both while only staged and after a
  // commit.
  for (bool committed : {false, true}) {
    for (const Case& c : cases) {
      // A fresh session per case keeps the values of one case from clashing with the next.
      Fixture f;
      f.put(1, c.first);
      if (committed) {
        ASSERT_TRUE(f.s->commit_batch().has_value());
      }
      // The check must leave nothing behind: in the same-string case, if it stored node 2, the
      // check of node 1 below would find a clash.
      EXPECT_EQ(f.check(2, {"Person"}, c.second), c.message) << c.name << " " << committed;
      // The node that holds the values may always write them again.
      EXPECT_EQ(f.check(1, {"Person"}, c.first), std::nullopt) << c.name << " " << committed;
    }
  }
}

// Person holds only "b", so the first label passes and the message must name Admin, the second. A
// label the schema does not define, or no label at all, has no constraint to break.
TEST(UpsertUniqueCheck, labels_in_the_given_order_name_the_violation) {
  Fixture f;
  ASSERT_TRUE(f.s->upsert_node("Admin", node(1), props({{"email", Value::str("a")}}), 0));
  ASSERT_TRUE(f.s->upsert_node("Person", node(2), props({{"email", Value::str("b")}}), 0));
  const ValueMap both = props({{"email", Value::str("a")}});
  EXPECT_EQ(f.check(3, {"Person", "Admin"}, both),
            R"(Admin.email = Str("a") already exists (unique constraint))");
  EXPECT_EQ(f.check(3, {"Unknown"}, both), std::nullopt);
  EXPECT_EQ(f.check(3, {}, both), std::nullopt);
}

TEST(UpsertUniqueCheck, failed_read_is_reported_as_storage_message) {
  Fixture f;
  // Adds a descriptor for a file that was never put in the store, so the manifest promises a
  // Person row that cannot be read.
  auto v = f.s->publish_manifest_update([](Manifest& next) -> StorageResult<void> {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.path = "sst/n0.parquet";
    d.scope = "Person";
    d.row_count = 1;
    d.size_bytes = 100;
    d.max_key = node(9);
    next.ssts.push_back(d);
    return {};
  });
  ASSERT_TRUE(v.has_value());
  f.put(1, props({{"email", Value::str("other")}}));
  // The stored email is a string and the checked one a vector, so a message here cannot come from
  // a clash. It must come from the failed read.
  auto message = f.check(2, {"Person"}, props({{"email", Value::vec({1})}}));
  ASSERT_TRUE(message.has_value());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(message->rfind("storage: ", 0), 0u) << *message;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
