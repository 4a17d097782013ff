// Token: one unit of tokenised input, and the language tags it carries.
//
// Tested by tokenize_test.cc and tagged_span_test.cc (the tokens each stage
// makes, shown with their tags' texts) and segment_test.cc (the tag's text
// in the segmentation memo's key).
#ifndef QEL_G2P_TOKEN_H_
#define QEL_G2P_TOKEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::g2p {

// The language tag of a token. "common" exists only between tokenising and
// language propagation; no token leaves the pipeline with it.
enum class Lang : uint8_t { kVi, kEn, kCommon, kPunct };

// The tag's text: "vi", "en", "common" or "punct".
constexpr std::string_view lang_text(Lang lang) {
  switch (lang) {
    case Lang::kVi: return "vi";
    case Lang::kEn: return "en";
    case Lang::kCommon: return "common";
    case Lang::kPunct: return "punct";
  }
  return "";
}

// A token refers to its texts: the input, the dictionary's index, or texts
// that its call keeps (CallTexts, lexicon.h); so making one allocates nothing.
struct Token {
  Lang lang;
  // The token's characters exactly as written in the input (for a word of a
  // tagged span: its text once the tags are removed).
  std::string_view surface;
  // Absent for a word that got no reading from the dictionary. For a
  // "common" word: its dual reading (readings.h).
  std::optional<std::string_view> phonemes;
};

}  // namespace qel::g2p

#endif  // QEL_G2P_TOKEN_H_
