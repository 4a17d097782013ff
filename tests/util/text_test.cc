// Trimming, marker removal and UTF-8 repair (text.cc).
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "util/text.h"

namespace g2p {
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

TEST(StripEnMarker, RemovesExactMarkersInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"<en>", ""},
      {"<en><en>", ""},
      {"<en>a<en>", "a"},
      {" b<en> ", " b "},
      {"<EN>a", "<EN>a"},
      {"<En>a<eN>", "<En>a<eN>"},
      {"<e<en>n>", "<en>"},
      {"<en", "<en"},
      {"</en>", "</en>"},
      {"x\x1f<en>y", "x\x1fy"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_en_marker(in), out) << testing::PrintToString(in);
  }
}

TEST(CleanReading, EqualsStripThenTrim) {
  const std::string pool[] = {"<en>", "<", "e", "n", ">", " ", "\t", "a", "\xE3\x80\x80", "\x1f",
                              "<EN>", "\xC2\x85", "ɪ"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) s += pool[rng() % std::size(pool)];
    std::string cleaned = s;
    clean_reading(cleaned);
    ASSERT_EQ(cleaned, std::string(trim(strip_en_marker(s)))) << s;
  }
}

}  // namespace
}  // namespace g2p
