// The conversion as a whole: tokenising, language propagation, token output
// and final assembly.
//
// Tested by phonemize_test.cc.
#include <string>
#include <vector>

#include "g2p/engine.h"
#include "g2p/readings.h"
#include "g2p/text.h"

namespace g2p {
namespace {

bool is_closing_mark(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

}  // namespace

// The joined outputs go through six replacements in turn (" ." → ".", then
// " ,", " !", " ?", " ;", " :"), each one left-to-right pass. Removing a
// space can only bring a preceding space next to the same mark, which that
// replacement does not search again and later ones do not look for, so the
// six passes come to one: drop every space that the joined text has directly
// before one of the six marks.
std::string close_up_marks(std::string_view joined) {
  std::string out;
  out.reserve(joined.size());
  size_t from = 0;
  for (size_t space = joined.find(' '); space != std::string_view::npos;
       space = joined.find(' ', space + 1)) {
    if (space + 1 < joined.size() && is_closing_mark(joined[space + 1])) {
      out.append(joined, from, space - from);
      from = space + 1;
    }
  }
  out.append(joined, from);
  return out;
}

std::string G2PEngine::phonemize(std::string_view text) const {
  std::vector<Token> tokens;
  // Room for a token every six bytes or so, as in running text; a text of
  // one-character tokens still only grows the array a few times.
  tokens.reserve(text.size() / 6 + 1);
  tokenize(text, tokens);
  propagate_language(tokens);

  std::string joined;
  joined.reserve(text.size() * 2);
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (k > 0) joined += ' ';
    if (t.lang == Lang::kPunct) {
      joined += t.surface;
    } else if (t.phonemes) {
      joined += trim(DualReading::decode(*t.phonemes, t.lang));
    } else if (std::optional<std::string> segmented = segment_word(t.surface, t.lang)) {
      joined += trim(*segmented);
    } else {
      joined += trim(spell_letters(t.surface, t.lang));
    }
  }
  return close_up_marks(joined);
}

}  // namespace g2p
