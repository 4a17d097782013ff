// Letter spelling: the last way a word is read, character by character.
//
// Tested by spell_test.cc, and readings_test.cc for the readings characters
// get.
#include <string>

#include "g2p/engine.h"
#include "g2p/lowercase.h"
#include "g2p/readings.h"
#include "g2p/unicode.h"

namespace g2p {

std::string G2PEngine::spell_letters(std::string_view surface, Lang lang) const {
  std::string out;
  for (size_t i = 0; i < surface.size();) {
    const unicode::Decoded d = unicode::decode(surface, i);
    // Each character is lowercased alone: with no letter before it, a
    // capital sigma fails the Final_Sigma test and always gives U+03C3.
    const std::string key = to_lower(surface.substr(i, d.len));
    i += d.len;
    // A character the dictionary lacks stands for itself.
    const std::optional<std::string> reading = spelled_reading(stored_readings(key), lang);
    out += reading ? *reading : key;
  }
  return out;
}

}  // namespace g2p
