/*
 * Checks how variables are looked up and how a switch is derived from one. MapEnv answers from a
 * map and process_env() from the running process, and both give nullopt for a variable that is not
 * set. The switches build on that difference: unset and empty both mean on, and only an off word
 * turns them off.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/env_switch.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A sequence must be complete, in its shortest form, and name a code point up to U+10FFFF outside
// the surrogates. C0 80 would decode to 0, which fits in one byte, so it is refused.
TEST(Env, utf8_check_refuses_malformed_sequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},       // U+00E9
      {"\xe2\x82\xac", true},      // U+20AC
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xff", false},
      {"\x80", false},              // lone continuation byte
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong
      {"\xf0\x80\x80\x80", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3\x28", false},              // bad continuation
      {"ok\xe2\x82\xacok\xe2", false},  // truncated at the end
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(Env::is_utf8(bytes), ok) << bytes;
}

TEST(Env, map_env_distinguishes_unset_from_empty) {
  MapEnv env{{"A", ""}, {"B", "x"}};
  EXPECT_EQ(env.get("A"), std::optional<std::string>(""));
  EXPECT_EQ(env.get("B"), std::optional<std::string>("x"));
  EXPECT_EQ(env.get("C"), std::nullopt);
  env.unset("B");
  // Values are kept as raw bytes: this one is not UTF-8 and still comes back unchanged.
  env.set("C", "\xff");
  EXPECT_EQ(env.get("B"), std::nullopt);
  EXPECT_EQ(env.get("C"), std::optional<std::string>("\xff"));
}

TEST(Env, process_env_reads_the_real_environment) {
  const char* path = std::getenv("PATH");
  // Without PATH the test stops here, before a null pointer could reach std::string.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(process_env().get("PATH"), std::optional<std::string>(path));
  EXPECT_EQ(process_env().get("TAVRIN_TEST_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(Env, a_switch_is_off_only_when_set_to_an_off_word) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true},     {"1", true},     {"on", true},
               {"0", false},         {"off", false}, {"false", false}};
  for (const auto& c : cases) {
    MapEnv env;
    // Leaving the variable out for nullopt keeps the unset row apart from the empty one.
    if (c.value) env.set("SWITCH", *c.value);
    EXPECT_EQ(env_switch_on("SWITCH", env), c.on) << c.value.value_or("(unset)");
  }
}

TEST(Env, a_forced_switch_answers_as_forced_until_given_back_to_its_variable) {
  ::setenv("TAVRIN_TEST_FORCIBLE_OFF", "off", 1);
  ::unsetenv("TAVRIN_TEST_FORCIBLE_UNSET");
  ForcibleSwitch off{"TAVRIN_TEST_FORCIBLE_OFF"};
  ForcibleSwitch unset{"TAVRIN_TEST_FORCIBLE_UNSET"};
  EXPECT_FALSE(off.on());
  EXPECT_TRUE(unset.on());
  off.force(true);
  unset.force(false);
  EXPECT_TRUE(off.on());
  EXPECT_FALSE(unset.on());
  // nullopt lifts the force, and each switch follows its variable again.
  off.force(std::nullopt);
  unset.force(std::nullopt);
  EXPECT_FALSE(off.on());
  EXPECT_TRUE(unset.on());
  ::unsetenv("TAVRIN_TEST_FORCIBLE_OFF");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
