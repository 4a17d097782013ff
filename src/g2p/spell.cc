// Letter spelling: the last way a word is read, character by character.
//
// Tested by spell_test.cc, and readings_test.cc for the readings characters
// get.
#include <string>

#include "g2p/lexicon.h"
#include "g2p/readings.h"
#include "g2p/stages.h"
#include "util/lowercase.h"
#include "util/unicode.h"

namespace qel::g2p {

void spell_into(const Lexicon& lexicon, std::string_view surface, Lang lang, std::string& out,
                CallTexts& texts) {
  for (size_t i = 0; i < surface.size();) {
    const util::unicode::Decoded d = util::unicode::decode(surface, i);
    // Each character is lowercased alone: with no letter before it, a
    // capital sigma fails the Final_Sigma test and always gives U+03C3.
    char ascii;
    std::string other;
    std::string_view key;
    if (d.cp < 0x80) {  // ASCII, by far the most common: no string made
      ascii = static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp + ('a' - 'A') : d.cp);
      key = std::string_view(&ascii, 1);
    } else {
      other = util::to_lower(surface.substr(i, d.len));
      key = other;
    }
    i += d.len;
    // A character the dictionary lacks stands for itself.
    const std::optional<std::string_view> reading =
        spelled_reading(lexicon.read_word(key, texts), lang);
    out += reading ? *reading : key;
  }
}

}  // namespace qel::g2p
