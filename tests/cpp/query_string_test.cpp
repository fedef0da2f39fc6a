// The query-string splitter every URI and URL reader shares.
#include "storage/object_store/query_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

struct Piece {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(std::string_view query) {
  std::vector<Piece> out;
  for (const QueryPiece& p : split_query(query)) {
    EXPECT_EQ(std::string(p.text),
              std::string(p.name) + (p.value ? "=" + std::string(*p.value) : ""));
    out.push_back(
        {std::string(p.name), p.value ? std::optional<std::string>(*p.value) : std::nullopt});
  }
  return out;
}

TEST(QueryString, splits_on_ampersands_and_the_first_equals_sign) {
  struct Case {
    const char* query;
    std::vector<Piece> want;
  };
  const Case cases[] = {
      {"ns=acme&region=eu", {{"ns", "acme"}, {"region", "eu"}}},
      {"flag&x=", {{"flag", std::nullopt}, {"x", ""}}},  // no '=' versus an empty value
      {"sig=a=b%3D", {{"sig", "a=b%3D"}}},               // later '=' belong to the value
      {"=v", {{"", "v"}}},
      {"", {{"", std::nullopt}}},                         // empty pieces are kept ...
      {"a&", {{"a", std::nullopt}, {"", std::nullopt}}},  // ... at the end
      {"&&b", {{"", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
      {"a+b=c%20d", {{"a+b", "c%20d"}}},  // undecoded
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
