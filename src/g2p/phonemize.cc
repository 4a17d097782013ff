// The conversion as a whole: tokenising, language propagation, token output
// and final assembly.
#include <string>
#include <vector>

#include "g2p/engine.h"
#include "g2p/text.h"

namespace g2p {
namespace {

// The half of a dual-shaped phonemes text (first and last byte U+001F) that
// the token's language keeps: the inner text is cut at its first U+001F, the
// English half follows that separator, the Vietnamese half precedes it. A
// text that is the single character U+001F has no inner text at all; it
// gives the empty text, as two U+001F do.
std::string_view dual_half(std::string_view phonemes, Lang lang) {
  if (phonemes.size() < 2) return {};
  const std::string_view inner = phonemes.substr(1, phonemes.size() - 2);
  const size_t cut = inner.find(kDualSeparator);
  if (lang == Lang::kEn) {
    return cut == std::string_view::npos ? std::string_view() : inner.substr(cut + 1);
  }
  return inner.substr(0, cut);
}

bool has_dual_shape(std::string_view phonemes) {
  return !phonemes.empty() && phonemes.front() == kDualSeparator &&
         phonemes.back() == kDualSeparator;
}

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
      const std::string_view p = *t.phonemes;
      joined += trim(has_dual_shape(p) ? dual_half(p, t.lang) : p);
    } else if (std::optional<std::string> segmented = segment_word(t.surface, t.lang)) {
      joined += trim(*segmented);
    } else {
      joined += trim(spell_letters(t.surface, t.lang));
    }
  }
  return close_up_marks(joined);
}

}  // namespace g2p
