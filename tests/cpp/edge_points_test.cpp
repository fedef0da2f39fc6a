/*
 * Checks edge points from configuration text to stored bytes: size limits are parsed, properties
 * are merged into one JSON payload, and that payload is framed as a record, decoded and damaged.
 * The record encoder takes its payload as given, so a fault in the content shows up only on
 * decoding. Record decoding and property decoding are separate steps, each with its own errors.
 * Keys and sidecar names are checked on their own.
 */
#include "storage/sst/edges/edge_points.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "core/value_json.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace t = edge_text;

// A leading plus is accepted, but a space on either side is not. One past UINT64_MAX gives 0
// rather than saturating, the same result as an unset variable.
TEST(EdgePointLimits, parse_rule_gives_zero_for_anything_but_digits) {
  struct Case {
    std::optional<std::string> raw;
    uint64_t value;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"+7", 7},
      {"135", 135},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"\xFF", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EdgePointLimits::parse(c.raw), c.value) << c.raw.value_or("<unset>");
  MapEnv env{{"TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES", "+200"}};
  auto l = EdgePointLimits::from_env(env);
  EXPECT_EQ(l.max_entry_bytes, 200u);
  EXPECT_EQ(l.max_sst_bytes, 0u);
}

TEST(EdgePointPayload, merges_declared_over_undeclared) {
  // The declared text 2020 is parsed as JSON, so it replaces the string "old" with a number. The
  // absent x adds no key, not even a null.
  auto p = edge_point_payload(std::string("{\"w\":1,\"since\":\"old\"}"), {"since", "x"},
                              {std::string("2020"), std::nullopt});
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, "{\"since\":2020,\"w\":1}");
  auto none = edge_point_payload(std::nullopt, {}, {});
  EXPECT_EQ(*none, "{}");
  std::vector<uint8_t> rec;
  encode_edge_point_record(9, false, *none, rec);
  // The fixed part takes 21 bytes and the payload "{}" takes 2.
  EXPECT_EQ(rec.size(), 23u);
  auto bad = edge_point_payload(std::string("[1]"), {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("edge overflow decode: ", 0), 0u);
  bad = edge_point_payload(std::nullopt, {"p"}, {std::string("{nope")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("edge declared property 'p' decode: ", 0), 0u);
  // The estimate adds lengths without parsing: 3 for the overflow text, 1 and 2 for the names, 2
  // for "12". An absent value still counts its name.
  EXPECT_EQ(
      edge_point_raw_estimate(std::string("abc"), {"p", "qq"}, {std::string("12"), std::nullopt}),
      3u + 1 + 2 + 2);
}

TEST(EdgePointRecord, round_trips_and_refuses_damage) {
  std::vector<uint8_t> rec;
  encode_edge_point_record(42, false, "{\"a\":true}", rec);
  auto v = decode_edge_point_record(rec);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->lsn, 42u);
  EXPECT_FALSE(v->tombstone);
  auto props = decode_edge_point_properties(*v);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->size(), 1u);
  std::vector<uint8_t> tomb;
  encode_edge_point_record(7, true, "", tomb);
  EXPECT_EQ(tomb.size(), 21u);
  EXPECT_TRUE(decode_edge_point_record(tomb)->tombstone);

  struct Case {
    size_t at;
    uint8_t value;
    std::string message;
  };
  // The payload is 10 bytes long, so a length of 11 no longer fits. Byte 5 lies before the flags,
  // which shows that the checksum covers more than the payload.
  const Case cases[] = {
      {0, 'X', std::string(t::kEpHeader)},    {12, 2, fill(t::kEpFlags, {"02"})},
      {13, 11, std::string(t::kEpLength)},    {21, '[', std::string(t::kEpChecksum)},
      {5, 0xFF, std::string(t::kEpChecksum)},
  };
  for (const auto& c : cases) {
    auto bad = rec;
    bad[c.at] = c.value;
    auto r = decode_edge_point_record(bad);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One byte short of the fixed part.
  EXPECT_EQ(decode_edge_point_record(ByteView(rec.data(), 20)).error().message(), t::kEpHeader);
  // A tombstone carrying a payload, with a matching checksum.
  std::vector<uint8_t> odd;
  encode_edge_point_record(1, true, "{}", odd);
  EXPECT_EQ(decode_edge_point_record(odd).error().message(), t::kEpTombstonePayload);
  // A payload that is not the JSON object of properties.
  std::vector<uint8_t> junk;
  encode_edge_point_record(1, false, "[1,2]", junk);
  auto jv = decode_edge_point_record(junk);
  // The checksum matches, so the record itself decodes; the array is refused only when the
  // properties are read.
  ASSERT_TRUE(jv.has_value());
  EXPECT_EQ(decode_edge_point_properties(*jv).error().message().rfind(
                "edge-point properties decode: ", 0),
            0u);
}

TEST(EdgePointNames, keys_and_sidecar_names) {
  uint8_t a[16] = {1}, b[16] = {2};
  auto key = edge_point_key(a, b);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[16], 2);
  EXPECT_TRUE(check_edge_point_key(key).has_value());
  // A key is exactly two 16-byte ids, 32 bytes in all.
  EXPECT_EQ(check_edge_point_key(ByteView(key.data(), 31)).error().message(), t::kEpKeySize);
  EXPECT_EQ(edge_point_sidecar_name("sst/level0/abc-1.ep.csr"), "sst/level0/abc-1.epidx");
  EXPECT_EQ(edge_point_sidecar_name("sst/level0/abc-1.csr"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
