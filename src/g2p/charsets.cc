// The fixed character sets (charsets.h) as tables for the per-character
// tests.
//
// Tested by tokenize_test.cc (VI_LETTERS), segment_test.cc (VOWELS) and
// propagate_test.cc (BOUNDARY_PUNCT).
#include "g2p/charsets.h"

#include <algorithm>
#include <array>

#include "util/unicode.h"

namespace qel::g2p {
namespace {

// The number of characters in UTF-8 text: its bytes that are not
// continuation bytes.
constexpr size_t char_count(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

constexpr size_t kViLetterCount = char_count(VI_LETTERS);
constexpr size_t kVowelCount = char_count(VOWELS);
static_assert(kViLetterCount == 67, "66 vowels with diacritics and đ");
static_assert(kVowelCount == kViLetterCount - 1 + 5, "VI_LETTERS but đ, and a e i o u");

// A character set as a sorted array of code points, decoded from its UTF-8
// text once.
template <size_t N>
struct CodePointSet {
  std::array<char32_t, N> cps{};
  size_t size = 0;

  explicit CodePointSet(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size() && size < N;) {
      const util::unicode::Decoded d = util::unicode::decode(utf8, i);
      cps[size++] = d.cp;
      i += d.len;
    }
    std::sort(cps.begin(), cps.begin() + size);
  }
  bool contains(char32_t cp) const {
    return std::binary_search(cps.begin(), cps.begin() + size, cp);
  }
};

}  // namespace

bool is_vi_letter(char32_t cp) {
  if (cp < 0xE0) return false;
  static const CodePointSet<kViLetterCount> set(VI_LETTERS);
  return set.contains(cp);
}

bool is_vowel(char32_t cp) {
  if (cp < 0x80) return cp == 'a' || cp == 'e' || cp == 'i' || cp == 'o' || cp == 'u';
  static const CodePointSet<kVowelCount> set(VOWELS);
  return set.contains(cp);
}

}  // namespace qel::g2p
