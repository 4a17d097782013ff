// Character classes, UTF-8 decoding and encoding (unicode.cc), against ICU.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/unicode.h"
#include "icu_oracle.h"

namespace qel::util {
namespace {

using testing_util::icu_space;
using testing_util::icu_word;

// The loop covers surrogates too, unlike the encoder test, so every class must give ICU's answer
// for them. ASSERT stops at the first disagreeing code point.
TEST(UnicodeClasses, AgreeWithIcuForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const char32_t cp = static_cast<char32_t>(c);
    ASSERT_EQ(util::unicode::is_word(cp), icu_word(c)) << std::hex << c;
    ASSERT_EQ(util::unicode::is_space(cp), icu_space(c)) << std::hex << c;
    ASSERT_EQ(util::unicode::is_alphabetic(cp), bool(u_hasBinaryProperty(c, UCHAR_ALPHABETIC)))
        << std::hex << c;
  }
  // kInvalid, the decoder's result for bad bytes, must fall in no class.
  EXPECT_FALSE(util::unicode::is_word(util::unicode::kInvalid));
  EXPECT_FALSE(util::unicode::is_space(util::unicode::kInvalid));
  // 0x110000 is the first value past the Unicode range.
  EXPECT_FALSE(util::unicode::is_alphabetic(0x110000));
}

TEST(UnicodeClasses, BoundaryCharacters) {
  // Characters whose class decides how text is cut.
  EXPECT_TRUE(util::unicode::is_word(U'_'));
  // The zero width non-joiner and joiner keep a word together rather than cutting it.
  EXPECT_TRUE(util::unicode::is_word(0x200C));
  EXPECT_TRUE(util::unicode::is_word(0x200D));
  EXPECT_TRUE(util::unicode::is_word(0xFE0F));   // variation selector, a mark
  EXPECT_TRUE(util::unicode::is_word(0x0301));   // combining acute
  EXPECT_TRUE(util::unicode::is_word(0x10400));  // Deseret capital long I
  // Both apostrophes are outside the word class, so text is cut at them.
  EXPECT_FALSE(util::unicode::is_word(U'\''));
  EXPECT_FALSE(util::unicode::is_word(0x2019));
  EXPECT_FALSE(util::unicode::is_space(0x1F));
  EXPECT_FALSE(util::unicode::is_space(0x200B));  // zero width space is not White_Space
  EXPECT_TRUE(util::unicode::is_space(0x85));
  EXPECT_TRUE(util::unicode::is_space(0x3000));
}

// Every ill-formed case expects length 1: only the first byte is consumed, and the next decode
// restarts at the byte after it. For "\xC3\xC3\xA0", decoding at 0 gives kInvalid with length 1,
// and decoding at 1 gives U+00E0 with length 2.
TEST(Decode, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t cp;
    uint32_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", util::unicode::kInvalid, 1},          // lone continuation byte
      {"\xC0\x80", util::unicode::kInvalid, 1},      // overlong NUL
      {"\xC1\xBF", util::unicode::kInvalid, 1},      // overlong
      {"\xE0\x9F\xBF", util::unicode::kInvalid, 1},  // overlong
      {"\xF0\x8F\xBF\xBF", util::unicode::kInvalid, 1},
      {"\xED\xA0\x80", util::unicode::kInvalid, 1},  // surrogate U+D800
      {"\xED\xBF\xBF", util::unicode::kInvalid, 1},  // surrogate U+DFFF
      {"\xF4\x90\x80\x80", util::unicode::kInvalid, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", util::unicode::kInvalid, 1},
      {"\xFF", util::unicode::kInvalid, 1},
      {"\xE2\x80", util::unicode::kInvalid, 1},          // truncated at the end
      {"\xF0\x9F\x98", util::unicode::kInvalid, 1},      // truncated at the end
      {"\xE2\x80" "a", util::unicode::kInvalid, 1},      // truncated before ASCII
      {"\xC3" "\xC3\xA0", util::unicode::kInvalid, 1},   // lead byte followed by a lead byte
  };
  for (const Case& c : cases) {
    const util::unicode::Decoded d = util::unicode::decode(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.len, c.len) << testing::PrintToString(c.bytes);
  }
  // Decoding at an offset equal to the size gives length 0.
  EXPECT_EQ(util::unicode::decode("ab", 2).len, 0u);
}

TEST(Decode, NeverReadsPastTheView) {
  // The lead byte promises more bytes than the view holds, although the
  // buffer behind it goes on with valid continuation bytes.
  const std::string buffer = "x\xE2\x80\x99";
  // The view ends right after the lead byte 0xE2, which announces three bytes.
  const std::string_view view(buffer.data(), 2);
  const util::unicode::Decoded d = util::unicode::decode(view, 1);
  EXPECT_EQ(d.cp, util::unicode::kInvalid);
  EXPECT_EQ(d.len, 1u);
}

// Strings are 1 to 8 bytes long. About half of the bytes come from the list below, and the rest
// are uniform.
TEST(Decode, AgreesWithIcuOnRandomBytes) {
  std::mt19937 rng(7);
  // Bytes biased towards lead and continuation bytes near the boundaries.
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                       0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                       0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = 1 + rng() % 8;
    for (int i = 0; i < len; ++i) {
      s += static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    }
    bool all_valid = true;
    for (size_t i = 0; i < s.size();) {
      // U8_NEXT moves next past what it read and sets c negative when the sequence is ill-formed.
      int32_t next = static_cast<int32_t>(i);
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), next, static_cast<int32_t>(s.size()), c);
      const util::unicode::Decoded d = util::unicode::decode(s, i);
      if (c < 0) {
        all_valid = false;
        ASSERT_EQ(d.cp, util::unicode::kInvalid) << testing::PrintToString(s) << " at " << i;
        ASSERT_EQ(d.len, 1u);
        // On an error the walk steps one byte rather than to next. This matches the decoder's
        // length of 1, and ICU may have consumed more.
        i += 1;
      } else {
        ASSERT_EQ(d.cp, static_cast<char32_t>(c)) << testing::PrintToString(s) << " at " << i;
        // For a valid sequence, both decoders must consume the same number of bytes.
        ASSERT_EQ(d.len, static_cast<uint32_t>(next) - i);
        i = next;
      }
    }
    // is_valid_utf8 must be true exactly when the byte-by-byte walk met no invalid sequence.
    ASSERT_EQ(util::unicode::is_valid_utf8(s), all_valid) << testing::PrintToString(s);
  }
}

TEST(Decode, IsValidUtf8) {
  EXPECT_TRUE(util::unicode::is_valid_utf8(""));
  // The bad bytes in the first two failing inputs sit at or past byte eight, after a run of ASCII.
  // The last one puts an overlong within the first eight.
  EXPECT_TRUE(util::unicode::is_valid_utf8("plain ascii text that is longer than eight bytes"));
  EXPECT_TRUE(util::unicode::is_valid_utf8("Tiếng Việt 😀"));
  EXPECT_FALSE(util::unicode::is_valid_utf8("eight by\xFF"));
  EXPECT_FALSE(util::unicode::is_valid_utf8("abcdefgh\xED\xA0\x80"));
  EXPECT_FALSE(util::unicode::is_valid_utf8("abc\xC0\xAF"));
}

// Surrogates are skipped because they are not scalar values. Each encoding must match ICU byte for
// byte and decode back to the same code point.
TEST(Encode, AgreesWithIcuAndDecodesBackForEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string ours;
    util::unicode::append_utf8(ours, cp);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(cp));
    ASSERT_EQ(ours, std::string(buf, static_cast<size_t>(len))) << std::hex << static_cast<uint32_t>(cp);
    const util::unicode::Decoded d = util::unicode::decode(ours, 0);
    ASSERT_EQ(d.cp, cp);
    // The decoder must consume exactly the bytes append_utf8 wrote.
    ASSERT_EQ(d.len, ours.size());
  }
}

}  // namespace
}  // namespace qel::util
