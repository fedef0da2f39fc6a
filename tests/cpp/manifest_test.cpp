#include "storage/manifest/manifest.h"

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "manifest_test_util.h"

namespace tavrin {
namespace {

using testing::full_manifest;
using testing::minimal_manifest;

// Writes, reads back, compares, and writes again: the same bytes.
void expect_round_trip(const Manifest& m) {
  auto json = Manifest::to_json(m);
  ASSERT_TRUE(json.has_value()) << json.error().to_string();
  auto back = Manifest::from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << *json;
  EXPECT_TRUE(*back == m);
  auto again = Manifest::to_json(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *json);
}

TEST(ManifestRoundTrip, full_and_minimal_manifests_read_back_equal_and_rewrite_identically) {
  expect_round_trip(minimal_manifest());
  expect_round_trip(full_manifest());
}

}  // namespace
}  // namespace tavrin
