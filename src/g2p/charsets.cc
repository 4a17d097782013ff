#include "g2p/charsets.h"

#include <algorithm>
#include <array>

#include "g2p/unicode.h"

namespace g2p {
namespace {

// A character set as a sorted array of code points, decoded from its UTF-8
// text once.
template <size_t N>
struct CodePointSet {
  std::array<char32_t, N> cps{};
  size_t size = 0;

  explicit CodePointSet(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size() && size < N;) {
      const unicode::Decoded d = unicode::decode(utf8, i);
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
  static const CodePointSet<67> set(VI_LETTERS);
  return set.contains(cp);
}

bool is_vowel(char32_t cp) {
  if (cp < 0x80) return cp == 'a' || cp == 'e' || cp == 'i' || cp == 'o' || cp == 'u';
  static const CodePointSet<71> set(VOWELS);
  return set.contains(cp);
}

}  // namespace g2p
