// Character classes and UTF-8 decoding (unicode.h): the tables built once
// from ICU, and the decoder.
//
// Tested by unicode_test.cc, against ICU.
#include "util/unicode.h"

#include <unicode/uchar.h>

#include <cstring>
#include <memory>

namespace qel::util::unicode {
namespace {

// The class bits straight from ICU; the tables below cache this.
uint8_t icu_flags(char32_t cp) {
  const UChar32 c = static_cast<UChar32>(cp);
  uint8_t flags = 0;
  const bool alpha = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
  if (alpha) flags |= kAlphaBit;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      flags |= kWordBit;
      break;
    default:
      if (alpha || c == 0x200C || c == 0x200D) flags |= kWordBit;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) flags |= kSpaceBit;
  return flags;
}

// 64 KiB of class bits for the Basic Multilingual Plane, where nearly all
// non-ASCII text lives; a surrogate code point never reaches it because the
// decoder rejects surrogates.
const uint8_t* bmp_flags() {
  // Never freed: a thread may still convert while the process exits and
  // destroys its statics (a daemon thread of the interpreter).
  static const uint8_t* const table = [] {
    auto t = std::make_unique<uint8_t[]>(0x10000);
    for (char32_t cp = 0; cp < 0x10000; ++cp) t[cp] = icu_flags(cp);
    return t.release();
  }();
  return table;
}

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

namespace detail {

uint8_t non_ascii_flags(char32_t cp) {
  if (cp < 0x10000) return bmp_flags()[cp];
  if (cp > 0x10FFFF) return 0;  // kInvalid included
  return icu_flags(cp);
}

// The well-formed byte sequences of Unicode's Table 3-7: the second byte's
// range depends on the lead byte, which is what excludes overlong forms,
// surrogates and values above U+10FFFF.
Decoded decode_multibyte(std::string_view s, size_t pos) {
  const size_t n = s.size();
  if (pos >= n) return {kInvalid, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t avail = n - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const Decoded bad{kInvalid, 1};
  if (b0 < 0xC2) return bad;  // continuation byte, or overlong C0/C1
  if (b0 < 0xE0) {
    if (avail < 2 || !is_cont(p[1])) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    if (avail < 3) return bad;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !is_cont(p[2])) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    if (avail < 4) return bad;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !is_cont(p[2]) || !is_cont(p[3])) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return bad;
}

}  // namespace detail

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Skip eight ASCII bytes at a time.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const Decoded d = decode(s, i);
    if (d.cp == kInvalid) return false;
    i += d.len;
  }
  return true;
}

}  // namespace qel::util::unicode
