// ASCII case folding and trimming: only A-Z fold and only the six ASCII blanks
// trim, so bytes of other scripts (and Unicode spaces) are never touched.
#include "core/ascii.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(Ascii, folds_only_ascii_letters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: X-Amz-Date 09@[`{"), "content-type: x-amz-date 09@[`{");
  EXPECT_EQ(ascii_lower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été" keeps its É
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"TRUE", "true", true},
      {"true", "tru", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"index", "indexes", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Ascii, trims_the_six_ascii_blanks_at_either_end) {
  EXPECT_EQ(trim_ascii_space(" \t\n\v\f\r 42 \r\n"), "42");
  EXPECT_EQ(trim_ascii_space("a b"), "a b");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0"
                             "7\xC2\xA0"),
            "\xC2\xA0"
            "7\xC2\xA0");  // NBSP stays
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
