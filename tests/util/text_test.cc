// Trimming and UTF-8 repair (text.cc).
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "util/text.h"

namespace qel::util {
namespace {

TEST(Trim, RemovesWhiteSpaceOnlyAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {" \t\n\v\f\ra\r\n", "a"},
      {"\u0085a\u3000", "a"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx y\u2005", "x y"},
      // U+001F separates dual readings and is not white space.
      {"\x1f a \x1f", "\x1f a \x1f"},
      {" \x1f", "\x1f"},
      // Neither are the zero width space and the other C0 separators.
      {"\u200Ba\u200B", "\u200Ba\u200B"},
      {"\x1c" "a\x1e", "\x1c" "a\x1e"},
      // Invalid bytes are kept: a lone continuation byte is not U+0085 or
      // U+00A0, and a cut-off U+3000 is not white space.
      {"a \x85", "a \x85"},
      {"\xA0 a", "\xA0 a"},
      {"a\xE3\x80", "a\xE3\x80"},
      {" a\xC2\x85", "a"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim(in), out) << testing::PrintToString(in);
  }
}

TEST(Trim, ReturnsAViewIntoItsArgument) {
  const std::string s = "  ab ";
  const std::string_view t = trim(s);
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace qel::util
