/*
 * Tests the text parsing, fault messages, ordering and two generators of the UUID type. Parsing
 * returns either a Uuid or a fault text, and the tests compare that text with one filled from the
 * shared fault table. The generator tests read version, variant and time back out of the raw
 * bytes. The time-ordered generator is run from several threads at once, each collecting into its
 * own vector, and the results are compared only after the threads are joined.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Lower case with hyphens is the form to_string gives back, whichever accepted form was parsed.
constexpr char kCanonical[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, accepts_the_four_text_forms_in_either_case) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    auto u = Uuid::parse(text);
    // A failure message is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << text;
  }
  auto u = Uuid::parse(kCanonical);
  // Bytes follow the text from left to right, with no group swapped for byte order.
  const Uuid::Bytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  EXPECT_EQ(u->bytes(), expected);
}

TEST(Uuid, describes_each_fault) {
  auto text = [](UuidFault f, std::initializer_list<std::string_view> args) {
    return fill(kUuidFaultTexts[static_cast<size_t>(f)], args);
  };
  struct Case {
    std::string input;
    std::string fault;
  };
  // Group indexes count from 0 and character positions from 1: a text of 32 characters ending in g
  // reports position 32, and a digit missing in the last group reports group 4. An opening brace
  // shifts positions too, which puts the z at 37. Braces and urn:uuid: are accepted only around
  // the hyphenated form, so 32 plain digits inside them count as one group. With the prefix, the
  // 11 digits left plus its 9 characters give the 20.
  const Case cases[] = {
      {"", text(UuidFault::kSimpleLength, {"0"})},
      {"67e5504410b1426f9247bb680e5fe0c", text(UuidFault::kSimpleLength, {"31"})},
      {"67e5504410b1426f9247bb680e5fe0c8a", text(UuidFault::kSimpleLength, {"33"})},
      {"67e5504410b1426f9247bb680e5fe0cg", text(UuidFault::kCharacter, {"g", "32"})},
      // 35 characters: one digit short in the last group.
      {"67e55044-10b1-426f-9247-bb680e5fe0c", text(UuidFault::kGroupLength, {"4", "12", "11"})},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", text(UuidFault::kGroupLength, {"4", "12", "13"})},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", text(UuidFault::kGroupLength, {"0", "8", "7"})},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8", text(UuidFault::kGroupLength, {"2", "4", "5"})},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", text(UuidFault::kGroupCount, {"4"})},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", text(UuidFault::kGroupCount, {"6"})},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", text(UuidFault::kCharacter, {"_", "9"})},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", text(UuidFault::kCharacter, {" ", "1"})},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", text(UuidFault::kCharacter, {"{", "1"})},
      {"{67e5504410b1426f9247bb680e5fe0c8}", text(UuidFault::kGroupCount, {"1"})},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cz}", text(UuidFault::kCharacter, {"z", "37"})},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", text(UuidFault::kCharacter, {"U", "1"})},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", text(UuidFault::kGroupCount, {"1"})},
      // Group 4 counts to the end of the whole text, prefix or braces
      // included.
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c",
       text(UuidFault::kGroupLength, {"4", "12", "20"})},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}", text(UuidFault::kGroupLength, {"4", "12", "13"})},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9",
       text(UuidFault::kCharacter, {"\xC3\xA9", "35"})},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xFF",
       text(UuidFault::kCharacter, {"\xEF\xBF\xBD", "36"})},
      // An overlong form is no character: the message must stay valid UTF-8.
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC0\xAF",
       text(UuidFault::kCharacter, {"\xEF\xBF\xBD", "35"})},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.input);
    ASSERT_FALSE(u.has_value()) << c.input;
    EXPECT_EQ(u.error(), c.fault) << c.input;
  }
}

TEST(Uuid, nil_and_order_are_unsigned_bytewise) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  Uuid low = *Uuid::parse("7fffffff-ffff-ffff-ffff-ffffffffffff");
  Uuid high = *Uuid::parse("80000000-0000-0000-0000-000000000000");
  EXPECT_LT(low, high);  // a signed first byte would order these the other way
  std::string out = "id=";
  // append_to must keep what the string already holds.
  high.append_to(out);
  EXPECT_EQ(out, "id=80000000-0000-0000-0000-000000000000");
}

TEST(Uuid, random_v4_sets_version_and_variant_and_does_not_repeat) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.version(), 4);
    // The top two bits of byte 8 must be 10, so the byte lies between 80 and BF.
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    // insert reports false in second when the id was seen before.
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(Uuid, now_v7_is_time_ordered_and_strictly_increasing_across_threads) {
  auto ms_now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // Taken before the threads start and again after the join, these two times bracket the generated
  // ids.
  uint64_t before = ms_now();
  std::vector<std::vector<Uuid>> per_thread(4);
  std::vector<std::thread> threads;
  // per_thread has its final size here, so the references taken by the threads stay valid. No two
  // threads share a vector, so no lock is needed.
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(Uuid::now_v7());
    });
  }
  for (auto& t : threads) t.join();
  uint64_t after = ms_now();
  std::set<Uuid> all;
  for (const auto& ids : per_thread) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const Uuid& u = ids[i];
      EXPECT_EQ(u.version(), 7);
      EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
      uint64_t ms = 0;
      // The first six bytes hold the time in milliseconds, most significant byte first: 01 then 02
      // gives 0102.
      for (int k = 0; k < 6; ++k) ms = (ms << 8) | u.bytes()[k];
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after + 1);  // may borrow at most a little from the future
      if (i > 0) {
        // Strict order is checked inside one thread only; across threads the set below checks that
        // no id occurs twice.
        EXPECT_LT(ids[i - 1], u);
      }
      all.insert(u);
    }
  }
  EXPECT_EQ(all.size(), 4u * 5000u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
