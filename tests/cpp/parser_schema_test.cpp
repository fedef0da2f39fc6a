/*
 * Parses index, constraint and SHOW commands and checks the clause records and the printed form.
 * parse_command handles texts that hold exactly one schema command and returns its clause, from
 * which each test takes the concrete type with as<>. Different spellings of a command meet in the
 * same record, so the tests compare fields rather than syntax. The remaining tests cover schema
 * words used as ordinary names and the lookup of metric names.
 */
#include <gtest/gtest.h>

#include "parser_test_tables.h"
#include "query/parser/ast_printer.h"
#include "query/parser/parser.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Returns a copy, since the parsed statement ends with this function. The two checks keep a
// command from being read as an ordinary clause or split into several.
Clause parse_command(std::string_view q) {
  auto r = parse_query(q);
  EXPECT_TRUE(r.has_value()) << q << ": " << (r ? "" : r.error().message);
  // Clause needs some alternative to hold, so a failed parse yields an empty ShowClause.
  if (!r) return Clause{ShowClause{}};
  EXPECT_EQ(r->clauses.size(), 1u);
  EXPECT_TRUE(r->clauses[0].is_schema_command());
  return r->clauses[0];
}

// Commands written in another form are also expected to print in the native one, so the printed
// text may differ from the query.
TEST(SchemaCommands, print_every_accepted_command_in_native_form) {
  for (const auto& c : parser_tables::schema_cases()) {
    auto r = parse_query(c.query);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().message;
    EXPECT_EQ(format_statement(*r), c.printed) << c.query;
  }
}

TEST(SchemaCommands, native_vector_index_records_every_setting) {
  const std::string q =
      "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC Dot DIMENSION 384 "
      "WITH {R: 16, L_BUILD: 64, alpha: 1}";
  Clause c = parse_command(q);
  const auto& ix = c.as<CreateVectorIndexClause>();
  EXPECT_EQ(ix.name.name, "emb");
  EXPECT_EQ(ix.label.name, "Doc");
  EXPECT_EQ(ix.property.name, "embedding");
  EXPECT_EQ(ix.metric, VectorMetric::Dot);
  EXPECT_EQ(ix.dimension, 384u);
  EXPECT_EQ(ix.r, 16u);
  EXPECT_EQ(ix.l_build, 64u);
  // alpha is stored as a float even when written as the integer 1.
  EXPECT_EQ(ix.alpha, 1.0f);
  EXPECT_EQ(ix.quantization, VectorQuantization::None);
  EXPECT_TRUE(ix.if_not_exists);
  EXPECT_EQ(ix.span, (Span{0, q.size()}));

  // 4294967295 is the largest 32-bit unsigned value and is still accepted as a dimension.
  Clause plain = parse_command("CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 4294967295");
  const auto& p = plain.as<CreateVectorIndexClause>();
  EXPECT_EQ(p.dimension, 4294967295u);
  // Settings left out of the command stay unset; the parser puts in no default numbers.
  EXPECT_FALSE(p.r || p.l_build || p.alpha);
  EXPECT_FALSE(p.if_not_exists);
}

// The option keys may be quoted with backticks or written as a dotted name, and both reach the
// same fields. The metric comes from a string here and is matched without regard to case.
TEST(SchemaCommands, for_form_vector_index_takes_settings_from_options) {
  Clause c = parse_command(
      "CREATE VECTOR INDEX v FOR (d:Doc) ON (d.emb) "
      "OPTIONS {indexConfig: {`vector.dimensions`: 3, vector.similarity_function: 'Euclidean'}}");
  const auto& ix = c.as<CreateVectorIndexClause>();
  EXPECT_EQ(ix.label.name, "Doc");
  EXPECT_EQ(ix.property.name, "emb");
  EXPECT_EQ(ix.metric, VectorMetric::Euclidean);
  EXPECT_EQ(ix.dimension, 3u);
  EXPECT_FALSE(ix.r || ix.l_build || ix.alpha);
  EXPECT_EQ(ix.quantization, VectorQuantization::None);
}

TEST(SchemaCommands, fulltext_drop_constraint_index_and_show_records) {
  // Only the property names are kept. The variable in "x.body" differs from the declared d and is
  // accepted all the same.
  Clause ft = parse_command("CREATE FULLTEXT INDEX docs FOR (d:Doc) ON EACH [d.title, x.body]");
  const auto& f = ft.as<CreateFulltextIndexClause>();
  ASSERT_EQ(f.properties.size(), 2u);
  EXPECT_EQ(f.properties[1].name, "body");

  Clause d1 = parse_command("DROP FULLTEXT INDEX docs");
  // DROP INDEX and DROP FULLTEXT INDEX share one clause type, while DROP VECTOR INDEX has its own.
  Clause d2 = parse_command("DROP INDEX docs IF EXISTS");
  EXPECT_EQ(d1.as<DropIndexClause>().name.name, "docs");
  EXPECT_FALSE(d1.as<DropIndexClause>().if_exists);
  EXPECT_TRUE(d2.as<DropIndexClause>().if_exists);
  EXPECT_TRUE(parse_command("DROP VECTOR INDEX v IF EXISTS").as<DropVectorIndexClause>().if_exists);

  // ON ... ASSERT and FOR ... REQUIRE both produce a CreateConstraintClause. The name is optional
  // and stays absent when it isn't written.
  Clause con = parse_command("CREATE CONSTRAINT ON (n:P) ASSERT (n.a, n.b) IS UNIQUE");
  const auto& k = con.as<CreateConstraintClause>();
  EXPECT_FALSE(k.name.has_value());
  EXPECT_EQ(k.label.name, "P");
  EXPECT_EQ(k.properties.size(), 2u);
  Clause named = parse_command("CREATE CONSTRAINT c IF NOT EXISTS FOR (n:P) REQUIRE n.a IS UNIQUE");
  EXPECT_EQ(named.as<CreateConstraintClause>().name->name, "c");
  EXPECT_TRUE(named.as<CreateConstraintClause>().if_not_exists);

  Clause idx = parse_command("CREATE INDEX FOR (n:Person) ON (m.name)");
  EXPECT_FALSE(idx.as<CreateIndexClause>().name.has_value());
  EXPECT_EQ(idx.as<CreateIndexClause>().properties[0].name, "name");

  // One flag tells the two SHOW commands apart: true for indexes, false for constraints. Singular,
  // plural and mixed case are accepted.
  EXPECT_TRUE(parse_command("SHOW Indexes").as<ShowClause>().indexes);
  EXPECT_FALSE(parse_command("SHOW constraint").as<ShowClause>().indexes);
}

// Schema words keep their meaning only inside schema commands, so making one of them a reserved
// word would break queries like this one.
TEST(SchemaCommands, schema_words_are_still_names_elsewhere) {
  auto r = parse_query(
      "MATCH (index:Vector {dimension: 1, metric: 2}) RETURN index.fulltext AS constraint, "
      "show, drop, unique");
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

TEST(SchemaCommands, metric_names_are_matched_in_any_case) {
  EXPECT_EQ(metric_from_name("COSINE"), VectorMetric::Cosine);
  EXPECT_EQ(metric_from_name("Dot"), VectorMetric::Dot);
  EXPECT_EQ(metric_from_name("euclidean"), VectorMetric::Euclidean);
  EXPECT_EQ(metric_from_name(""), std::nullopt);
  EXPECT_EQ(metric_from_name("l2"), std::nullopt);
  // The whole name must match; a trailing space is not trimmed.
  EXPECT_EQ(metric_from_name("cosine "), std::nullopt);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
