// Letter spelling: the last way a word is read, character by character.
#include <string>

#include "g2p/engine.h"
#include "g2p/readings.h"
#include "g2p/text.h"
#include "g2p/unicode.h"

namespace g2p {

std::string G2PEngine::spell_letters(std::string_view surface, Lang lang) const {
  std::string out;
  for (size_t i = 0; i < surface.size();) {
    const unicode::Decoded d = unicode::decode(surface, i);
    // Each character alone: no neighbour decides its lowercase form, so a
    // capital sigma is always U+03C3 here.
    std::string key = char_to_lower(surface.substr(i, d.len));
    i += d.len;
    if (std::optional<std::string> merged = cached_lookup_merged(key)) {
      clean_reading(*merged);
      out += *merged;
    } else if (std::optional<CommonReading> pair = cached_lookup_common(key)) {
      // Unlike the dual reading and segmentation pieces, spelling removes the
      // marker from the Vietnamese reading too.
      std::string& chosen = chooses_vietnamese(*pair, lang) ? pair->vi : pair->en;
      clean_reading(chosen);
      out += chosen;
    } else {
      out += key;
    }
  }
  return out;
}

}  // namespace g2p
