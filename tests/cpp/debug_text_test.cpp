// The debug form of text that messages quote: every escape, the control
// characters in \u{..} form, and bytes from 0x80 up copied as they are.
#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(DebugText, escapes_quotes_backslashes_and_control_characters) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional("x\ny"), R"(Some("x\ny"))");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
