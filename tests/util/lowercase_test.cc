// Lowercasing (lowercase.cc), checked against ICU's case mapper.
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "util/lowercase.h"
#include "util/unicode.h"

namespace qel::util {
namespace {

// The UTF-8 of one character, by ICU's encoder rather than the engine's.
std::string utf8(char32_t cp) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(cp));
  return std::string(buf, len);
}

TEST(ToLower, FullMappingWithinTheWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"hello", "hello"},
      {"HeLLo_42", "hello_42"},
      {"ĐẶNG", "đặng"},
      {"NGƯỜI", "người"},
      {"ÀB", "àb"},
      {"Tie\u0302\u0301NG", "tie\u0302\u0301ng"},
      // Final_Sigma: a capital sigma after a letter and at the end of the
      // word becomes the final form; elsewhere the ordinary one.
      {"ΑΣ", "ας"},
      {"ΣΑ", "σα"},
      {"ΑΣΑ", "ασα"},
      {"Σ", "σ"},
      {"ΟΔΟΣ", "οδος"},
      // Mappings to several characters.
      {"İ", "i\u0307"},
      {"İSTANBUL", "i\u0307stanbul"},
      // Kelvin sign and other characters that lower to ASCII.
      {"\u212A", "k"},
      {"ẞ", "ß"},
      {"Ⱥ", "ⱥ"},  // two bytes become three
      {"𐐀", "𐐨"},
      {"中文", "中文"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_lower(in), out) << testing::PrintToString(in);
  }
}

TEST(ToLower, CopiesInvalidBytesThrough) {
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\xFF" "b");
  EXPECT_EQ(to_lower("\xFF"), "\xFF");
  EXPECT_EQ(to_lower("Đ\xE2\x80"), "đ\xE2\x80");
  EXPECT_EQ(to_lower("\xED\xA0\x80Ä"), "\xED\xA0\x80ä");
}

TEST(ToLower, LongWordsGrowPastTheFirstGuess) {
  // Every U+023A (two bytes) lowers to U+2C65 (three bytes).
  std::string word, lower;
  for (int i = 0; i < 1000; ++i) {
    word += "Ⱥ";
    lower += "ⱥ";
  }
  EXPECT_EQ(to_lower(word), lower);
  std::string dotted, dotted_lower;
  for (int i = 0; i < 1000; ++i) {
    dotted += "İ";
    dotted_lower += "i\u0307";
  }
  EXPECT_EQ(to_lower(dotted), dotted_lower);
}

TEST(ToLower, OneCharacterAloneLooksAtNoNeighbour) {
  const std::pair<std::string, std::string> cases[] = {
      {"A", "a"}, {"a", "a"}, {"1", "1"}, {"'", "'"},          {"Đ", "đ"},
      {"Ặ", "ặ"}, {"Σ", "σ"}, {"σ", "σ"}, {"İ", "i\u0307"}, {"\u0300", "\u0300"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_lower(in), out) << testing::PrintToString(in);
  }
}

TEST(LowerFirst, FirstCharacterOfTheFullMapping) {
  EXPECT_EQ(lower_first(U'A'), U'a');
  EXPECT_EQ(lower_first(U'z'), U'z');
  EXPECT_EQ(lower_first(U'-'), U'-');
  EXPECT_EQ(lower_first(0x0130), U'i');
  EXPECT_EQ(lower_first(0x03A3), char32_t{0x03C3});
  EXPECT_EQ(lower_first(0x0110), char32_t{0x0111});  // Đ
  EXPECT_EQ(lower_first(0x1E9E), char32_t{0x00DF});  // ẞ
  EXPECT_EQ(lower_first(0x212A), U'k');
  EXPECT_EQ(lower_first(0x10400), char32_t{0x10428});
  // Values that are not characters come back unchanged.
  EXPECT_EQ(lower_first(0xD800), char32_t{0xD800});
  EXPECT_EQ(lower_first(util::unicode::kInvalid), util::unicode::kInvalid);
}

TEST(LowerFirst, AgreesWithLoweringTheCharacterAloneForEveryCharacter) {
  // The ASCII shortcut of lower_first and the lowering of one character
  // alone must never disagree.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string lower = to_lower(utf8(cp));
    ASSERT_EQ(lower_first(cp), util::unicode::decode(lower, 0).cp) << std::hex << static_cast<uint32_t>(cp);
  }
}

// Segmentation looks pieces of an already lowercased word up without
// lowercasing them again; that is only sound while lowercasing is idempotent.
TEST(ToLower, IsIdempotentForEveryCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string once = to_lower(utf8(c));
    ASSERT_EQ(to_lower(once), once) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

std::string icu_reference_lower(const std::string& s) {
  static UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", 0, &status);
  }();
  std::string out(s.size() * 3 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         s.data(), static_cast<int32_t>(s.size()), &status);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Lowercasing avoids ICU's contextual mapper for most words; it must still
// agree with it everywhere.
TEST(ToLower, AgreesWithIcuForEveryCharacterAndInContext) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    ASSERT_EQ(to_lower(s), icu_reference_lower(s)) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  const char32_t pool[] = {'A', 'a', 0x3A3, 0x391, 0x3B1, 0x130, 0x1EA0, 0x110, 0x301, '\'',
                           '1', 0x2019, 0x10400, 0xDF, 0x1E9E, 0x2126, 0x212A};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) s += utf8(pool[rng() % std::size(pool)]);
    ASSERT_EQ(to_lower(s), icu_reference_lower(s)) << s;
  }
}

}  // namespace
}  // namespace qel::util
