// Character classes and UTF-8 decoding used by the scanners and the pipeline.
//
// The classes follow the token patterns' meaning of \w and \s: a word
// character is Alphabetic, a mark (Mn, Mc, Me), a decimal digit (Nd), a
// connector punctuation (Pc), or one of the join controls U+200C and U+200D;
// white space is the White_Space property. The tables are built from ICU once,
// at first use, under a thread-safe one-time initialisation.
//
// ASCII is answered inline from a constant table, since almost every
// character the scanners see is ASCII; everything else goes through a table of
// the Basic Multilingual Plane (built at first use) or, above it, through ICU.
#ifndef QEL_UTIL_UNICODE_H_
#define QEL_UTIL_UNICODE_H_

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::util::unicode {

// One decoded character: its code point and its length in bytes. A byte that
// does not start a valid UTF-8 sequence (overlong form, surrogate, value above
// U+10FFFF, truncated sequence) decodes as kInvalid with length 1, so that
// scanning never splits or skips input and never reads past its end.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
struct Decoded {
  char32_t cp;
  uint32_t len;
};

// True when `s` is well-formed UTF-8 as Unicode defines it: shortest forms
// only, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// The class bits of one character. kInvalid and every value that is not a
// Unicode scalar value has none of them.
enum : uint8_t { kWordBit = 1, kSpaceBit = 2, kAlphaBit = 4 };

namespace detail {

constexpr std::array<uint8_t, 128> make_ascii_flags() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha) t[c] |= kAlphaBit;
    if (alpha || digit || c == '_') t[c] |= kWordBit;
    // \t \n \v \f \r and the space; U+001C..U+001F are not White_Space.
    if ((c >= 0x09 && c <= 0x0D) || c == ' ') t[c] |= kSpaceBit;
  }
  return t;
}
inline constexpr std::array<uint8_t, 128> kAsciiFlags = make_ascii_flags();

uint8_t non_ascii_flags(char32_t cp);
Decoded decode_multibyte(std::string_view s, size_t pos);

}  // namespace detail

// The class bits of an ASCII byte, for scanners that test bytes below 0x80
// before they decode.
inline uint8_t ascii_flags(unsigned char b) {
  assert(b < detail::kAsciiFlags.size());
  return detail::kAsciiFlags[b];
}

inline uint8_t char_flags(char32_t cp) {
  if (cp < 0x80) return ascii_flags(static_cast<unsigned char>(cp));
  return detail::non_ascii_flags(cp);
}

// Decodes the character that starts at `pos`. `pos` must be below s.size();
// at or past the end the result is {kInvalid, 0}.
inline Decoded decode(std::string_view s, size_t pos) {
  if (pos < s.size()) {
    const unsigned char b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    // Two-byte characters (Latin letters with marks, IPA) and the
    // three-byte ones of U+1000..U+CFFF (Vietnamese letters with two marks)
    // inline as well; the leads with narrower ranges go the long way.
    if (b0 >= 0xC2 && b0 < 0xE0 && s.size() - pos >= 2) {
      const unsigned char b1 = static_cast<unsigned char>(s[pos + 1]);
      if ((b1 & 0xC0) == 0x80) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
    } else if (b0 > 0xE0 && b0 < 0xED && s.size() - pos >= 3) {
      const unsigned char b1 = static_cast<unsigned char>(s[pos + 1]);
      const unsigned char b2 = static_cast<unsigned char>(s[pos + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
      }
    }
  }
  return detail::decode_multibyte(s, pos);
}

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value.
// Inline: lowercasing calls it for every character of a word.
inline void append_utf8(std::string& out, char32_t cp) {
  assert(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// \w
inline bool is_word(char32_t cp) { return char_flags(cp) & kWordBit; }
// \s, White_Space
inline bool is_space(char32_t cp) { return char_flags(cp) & kSpaceBit; }
// the Alphabetic property
inline bool is_alphabetic(char32_t cp) { return char_flags(cp) & kAlphaBit; }

}  // namespace qel::util::unicode

#endif  // QEL_UTIL_UNICODE_H_
