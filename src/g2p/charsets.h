// The fixed character sets of the pipeline.
//
// Tested by tokenize_test.cc (VI_LETTERS), segment_test.cc (VOWELS) and
// propagate_test.cc (BOUNDARY_PUNCT).
#ifndef QEL_G2P_CHARSETS_H_
#define QEL_G2P_CHARSETS_H_

#include <string_view>

namespace qel::g2p {

// The 66 lowercase precomposed Vietnamese vowels with diacritics, and đ.
// A word that neither table holds is Vietnamese when its lowercase form
// holds one of them.
inline constexpr std::string_view VI_LETTERS =
    "àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ";

// The plain vowels a, e, i, o, u and every character of VI_LETTERS but đ.
// Plain y is not a vowel.
inline constexpr std::string_view VOWELS =
    "aeiouàáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵ";

// Punctuation that stops the search for a neighbour's language. The comma
// does not.
inline constexpr std::string_view BOUNDARY_PUNCT = ".!?;:()[]{}";

bool is_vi_letter(char32_t cp);
bool is_vowel(char32_t cp);

// True exactly when `surface` is one character of BOUNDARY_PUNCT.
inline bool is_boundary(std::string_view surface) {
  return surface.size() == 1 && BOUNDARY_PUNCT.find(surface[0]) != std::string_view::npos;
}

}  // namespace qel::g2p

#endif  // QEL_G2P_CHARSETS_H_
