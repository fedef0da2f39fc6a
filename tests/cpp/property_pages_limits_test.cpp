// Node property limits: the eleven settings, their parse rule and the checks
// of their combination.
#include <gtest/gtest.h>

#include "core/text_format.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Passes settings as text through an in-memory environment to NodePropertyLimits::from_env and
// checks the limits or the error that comes back. The tests first pin the defaults, then the
// parsing of single values, then which of two bad variables is reported, and last the rules that
// limits must meet together. Rejected input is a Precondition error whose exact message is part of
// the contract.
StorageResult<NodePropertyLimits> with(
    std::initializer_list<std::pair<const std::string, std::string>> vars) {
  MapEnv env(vars);
  return NodePropertyLimits::from_env(env);
}

TEST(NodePropertyLimits, defaults_when_nothing_is_set) {
  auto l = with({});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, NodePropertyLimits{});
  // The comparison above would still pass if a default changed in the struct itself, so the
  // literals pin the values.
  EXPECT_EQ(l->sort_memory_bytes, 8'388'608u);
  EXPECT_EQ(l->max_page_bytes, 68'157'440u);
  EXPECT_EQ(l->max_properties, 65'536u);
  EXPECT_EQ(l->max_value_depth, 32u);
  EXPECT_TRUE(l->compress_pages);
}

TEST(NodePropertyLimits, values_parse_exactly_within_the_field_width) {
  EXPECT_EQ(with({{"TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES", "+4096"}})->page_target_bytes, 4096u);
  EXPECT_EQ(with({{"TAVRIN_NODE_PROPERTY_MAX_VALUE_DEPTH", "65535"}})->max_value_depth, 65535u);
  // Nothing is trimmed, and a sign without digits counts as a bad digit, not as empty input. 65536
  // and 4294967296 are the first values past 16 and 32 bits.
  const struct {
    const char* var;
    const char* value;
    const char* reason;
  } bad[] = {
      {"TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES", " 4096", "invalid digit found in string"},
      {"TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES", "+", "invalid digit found in string"},
      {"TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS", "-1", "invalid digit found in string"},
      {"TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS", "", "cannot parse integer from empty string"},
      {"TAVRIN_NODE_PROPERTY_MAX_VALUE_DEPTH", "65536", "number too large to fit in target type"},
      {"TAVRIN_NODE_PROPERTY_MAX_PROPERTIES", "4294967296",
       "number too large to fit in target type"},
  };
  for (const auto& c : bad) {
    auto l = with({{c.var, c.value}});
    ASSERT_FALSE(l.has_value()) << c.var << "=" << c.value;
    EXPECT_EQ(l.error().kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(l.error().message(), fill(npp_msg::kEnvNotInteger, {c.var, c.reason}));
  }
  auto not_utf8 = with({{"TAVRIN_NODE_PROPERTY_MAX_NAME_BYTES", "\xff"}});
  EXPECT_EQ(not_utf8.error().message(),
            fill(npp_msg::kEnvNotUtf8, {"TAVRIN_NODE_PROPERTY_MAX_NAME_BYTES"}));
}

TEST(NodePropertyLimits, the_first_bad_variable_is_reported) {
  // MAX_QUERY_ROWS sorts first by name, yet SORT_MEMORY_BYTES is reported, so the order in which
  // from_env reads the variables is fixed here.
  auto l = with({{"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "x"},
                 {"TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS", "y"}});
  EXPECT_EQ(l.error().message(),
            fill(npp_msg::kEnvNotInteger,
                 {"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "invalid digit found in string"}));
}

// A page must hold the largest value plus 48 bytes: 68157392 + 48 is exactly the default page
// ceiling of 68157440, and 68157393 is one too many. 18446744073709551600 is 2^64 - 16, so adding
// 48 would wrap round to 32. The 4294967296 case also raises the page ceiling, or the page check
// would fail before the u32 check is reached.
TEST(NodePropertyLimits, validation_checks_the_combination_in_order) {
  const struct {
    // A copied initializer_list does not own its elements; these live only as long as the cases
    // array.
    std::initializer_list<std::pair<const std::string, std::string>> vars;
    std::string_view message;  // empty: valid
  } cases[] = {
      {{{"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "65535"}}, npp_msg::kSortMemoryTooSmall},
      {{{"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536"}}, ""},
      {{{"TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS", "0"}}, npp_msg::kLimitsZero},
      {{{"TAVRIN_NODE_PROPERTY_MAX_VALUE_DEPTH", "0"}}, npp_msg::kLimitsZero},
      {{{"TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES", "68157441"}}, npp_msg::kTargetAboveCeiling},
      {{{"TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES", "18446744073709551600"}},
       npp_msg::kValueCeilingOverflows},
      {{{"TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES", "68157393"}}, npp_msg::kPageCannotHoldValue},
      {{{"TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES", "68157392"}}, ""},
      {{{"TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES", "4294967296"},
        {"TAVRIN_NODE_PROPERTY_MAX_PAGE_BYTES", "5000000000"}},
       npp_msg::kValueCeilingAboveU32},
      {{{"TAVRIN_NODE_PROPERTY_MAX_NAME_BYTES", "65536"}}, npp_msg::kNameCeilingAboveU16},
      {{{"TAVRIN_NODE_PROPERTY_MAX_NAME_BYTES", "65535"}}, ""},
  };
  for (const auto& c : cases) {
    MapEnv env(c.vars);
    auto l = NodePropertyLimits::from_env(env);
    if (c.message.empty()) {
      EXPECT_TRUE(l.has_value()) << c.vars.begin()->first << ": " << l.error().to_string();
    } else {
      ASSERT_FALSE(l.has_value()) << c.message;
      EXPECT_EQ(l.error().kind(), StorageErrorKind::Precondition);
      EXPECT_EQ(l.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
