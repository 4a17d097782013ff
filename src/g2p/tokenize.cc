// Tokenising and word classification: the first stage of a conversion.
//
// Tested by tokenize_test.cc, and readings_test.cc for the readings words get.
#include <string>

#include "g2p/charsets.h"
#include "g2p/lexicon.h"
#include "g2p/patterns.h"
#include "g2p/readings.h"
#include "g2p/stages.h"
#include "util/lowercase.h"
#include "util/unicode.h"

namespace qel::g2p {
namespace {

bool holds_vi_letter(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    if (static_cast<unsigned char>(key[i]) < 0x80) {  // no letter of the set is ASCII
      ++i;
      continue;
    }
    const util::unicode::Decoded d = util::unicode::decode(key, i);
    if (is_vi_letter(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// Classifies one word outside a tagged span and appends its token.
void classify_word(const Lexicon& lexicon, std::string_view word, std::vector<Token>& tokens,
                   CallTexts& texts) {
  const std::string_view key = util::lowered(word, texts.lower);
  if (std::optional<Classified> c = classification_reading(lexicon.read_word(key, texts))) {
    tokens.push_back(Token{c->lang, word, c->phonemes});
    return;
  }
  const Lang lang = holds_vi_letter(key) ? Lang::kVi : Lang::kEn;
  tokens.push_back(Token{lang, word, std::nullopt});
}

}  // namespace

void tokenize_match(const Lexicon& lexicon, std::string_view text, const PatternMatch& m,
                    std::vector<Token>& tokens, CallTexts& texts) {
  const std::string_view s = text.substr(m.begin, m.end - m.begin);
  switch (m.group) {
    case 1:
      tokenize_span(lexicon, s, tokens, texts);
      break;
    case 2:
      classify_word(lexicon, s, tokens, texts);
      break;
    default:
      tokens.push_back(Token{Lang::kPunct, s, s});
      break;
  }
}

}  // namespace qel::g2p
