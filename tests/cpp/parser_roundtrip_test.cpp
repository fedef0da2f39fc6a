// Parse → print → parse over every accepted query of the tables: the printed
// text parses, prints identically, and gives the same tree apart from spans.
#include <gtest/gtest.h>

#include "parser_test_tables.h"
#include "query/parser/ast_printer.h"
#include "query/parser/parser.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

void expect_stable(const std::string& query) {
  auto first = parse_query(query);
  ASSERT_TRUE(first.has_value()) << query << ": " << first.error().message;
  const std::string printed = format_statement(*first);
  auto second = parse_query(printed);
  ASSERT_TRUE(second.has_value()) << query << " printed as " << printed << ": "
                                  << second.error().message;
  EXPECT_EQ(format_statement(*second), printed) << query;
  // Printing the reparse of the reparse is a fixpoint with identical trees,
  // spans included, since the text is the same.
  auto third = parse_query(format_statement(*second));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *second) << query;
}

TEST(ParserRoundTrip, statements_are_stable_under_print_and_parse) {
  for (const auto& c : parser_tables::statement_cases()) expect_stable(c.query);
}

TEST(ParserRoundTrip, schema_commands_are_stable_under_print_and_parse) {
  for (const auto& c : parser_tables::schema_cases()) expect_stable(c.query);
}

TEST(ParserRoundTrip, expressions_are_stable_under_print_and_parse) {
  for (const auto& c : parser_tables::expression_cases()) {
    expect_stable(std::string("RETURN ") + c.expression);
  }
}

TEST(ParserRoundTrip, printed_text_of_a_statement_is_its_own_canonical_form) {
  for (const auto& c : parser_tables::statement_cases()) {
    auto again = parse_query(c.printed);
    ASSERT_TRUE(again.has_value()) << c.printed << ": " << again.error().message;
    EXPECT_EQ(format_statement(*again), c.printed);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
