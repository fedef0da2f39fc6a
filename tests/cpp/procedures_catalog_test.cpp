// The catalog procedures over a namespace with a schema, flushed SSTs and
// memtable writes: listings, the schema picture and its samples.
#include <gtest/gtest.h>

#include "core/text_format.h"
#include "procedure_world.h"
#include "query/procedures/catalog.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;

PropertyDef prop(std::string name, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(DataTypeKind::Utf8);
  p.nullable = true;
  p.indexed = indexed;
  return p;
}

// Labels Person (declared, one indexed property, one constraint), City
// (declared), Robot (undeclared); edge types LIVES_IN (declared, never
// stored), LIKES (in an SST only), GONE (only a tombstone, in an SST),
// KNOWS (memtable only).
void build(World& w) {
  Schema schema = w.s->manifest().manifest().schema;
  schema.labels["Person"] = LabelDef{"Person", {prop("name", true), prop("nick", false)}};
  schema.labels["City"] = LabelDef{"City", {}};
  schema.edge_types["LIVES_IN"] = EdgeTypeDef{"LIVES_IN", "Person", "City", {}};
  schema.constraints.push_back(Constraint{"person_name", "Person", {"name"}});
  w.schema(schema);
  w.node(1, "Person", {{"name", Value::str("a")}});
  w.node(2, "Person");
  w.node(3, "City");
  w.node(4, "Robot", {{"serial", Value::i64(7)}});
  w.edge("LIKES", 1, 3);
  w.commit();
  w.flush();
  World::ok(w.s->tombstone_edge("GONE", nid(2), nid(3)));
  w.commit();
  w.flush();
  w.edge("KNOWS", 1, 2);
  w.node(6, "Person", {{"extra", Value::boolean(true)}});
  w.commit();
}

TEST(CatalogProcedures, label_node_id_values) {
  EXPECT_EQ(label_node_id("Person").to_string(), "c28a9c9a-f957-46c4-40d7-6f1f51639ec0");
  EXPECT_EQ(label_node_id("").to_string(), "84222325-cbf2-9ce4-cbf2-9ce484222325");
}

TEST(CatalogProcedures, empty_namespace) {
  World w;
  EXPECT_EQ(w.show("CALL db.labels()"), "");
  EXPECT_EQ(w.show("CALL db.relationshipTypes()"), "");
  EXPECT_EQ(w.show("CALL db.propertyKeys()"), "");
  auto r = w.run("CALL db.schema.visualization()");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().at("nodes").as_list().empty());
  EXPECT_TRUE(r->front().at("relationships").as_list().empty());
}

TEST(CatalogProcedures, listings) {
  World w;
  build(w);
  EXPECT_EQ(w.show("CALL db.labels()"), "label=City; label=Person; label=Robot");
  EXPECT_EQ(w.show("CALL db.relationshipTypes()"),
            "relationshipType=GONE; relationshipType=KNOWS; relationshipType=LIKES; "
            "relationshipType=LIVES_IN");
  // Robot is undeclared: its flushed properties have no column of their own.
  EXPECT_EQ(w.show("CALL db.propertyKeys() YIELD propertyKey AS k"), "k=extra; k=name; k=nick");
}

TEST(CatalogProcedures, schema_visualization) {
  World w;
  build(w);
  auto r = w.run("CALL db.schema.visualization()");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  std::string nodes;
  for (const auto& n : r->front().at("nodes").as_list()) {
    const NodeValue& v = n.as_node();
    ASSERT_EQ(v.labels.size(), 1u);
    EXPECT_EQ(v.id, label_node_id(v.labels[0]));
    nodes += v.labels[0] + " " + v.properties.at("name").as_string() + " " +
             v.properties.at("indexes").debug_string() + " " +
             v.properties.at("constraints").debug_string() + "\n";
  }
  EXPECT_EQ(nodes,
            "City City List([]) List([])\n"
            "Person Person List([String(\"name\")]) List([String(\"person_name\")])\n"
            "Robot Robot List([]) List([])\n");
  auto label_of = [](const NodeId& id) {
    for (const char* l : {"City", "Person", "Robot"})
      if (label_node_id(l) == id) return std::string(l);
    return std::string("?");
  };
  std::string rels;
  for (const auto& e : r->front().at("relationships").as_list()) {
    const RelValue& v = e.as_rel();
    EXPECT_TRUE(v.properties.empty());
    rels += label_of(v.src) + "-" + v.edge_type + "->" + label_of(v.dst) + "\n";
  }
  // GONE has only a tombstone: no sample, no relationship.
  EXPECT_EQ(rels,
            "Person-KNOWS->Person\n"
            "Person-LIKES->City\n"
            "Person-LIVES_IN->City\n");

  auto only = w.run("CALL db.schema.visualization() YIELD relationships");
  ASSERT_TRUE(only.has_value());
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front().size(), 1u);
  EXPECT_TRUE(only->front().contains("relationships"));
}

TEST(CatalogProcedures, memtable_label_wins_for_a_sample_endpoint) {
  // Node 1's newest write carries City: the sample's source label is City,
  // though the flushed write said Person.
  World w;
  w.node(1, "Person");
  w.node(2, "Person");
  w.commit();
  w.flush();
  w.node(1, "City");
  w.edge("VISITS", 1, 2);
  w.commit();
  auto r = w.run("CALL db.schema.visualization() YIELD relationships AS r");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& rels = r->front().at("r").as_list();
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].as_rel().src, label_node_id("City"));
  EXPECT_EQ(rels[0].as_rel().dst, label_node_id("Person"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
