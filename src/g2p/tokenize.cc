// Tokenising and word classification: the first stage of a conversion.
//
// Tested by tokenize_test.cc, and readings_test.cc for the readings words get.
#include <string>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "util/lowercase.h"
#include "g2p/patterns.h"
#include "g2p/readings.h"
#include "util/unicode.h"

namespace g2p {
namespace {

bool holds_vi_letter(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    if (static_cast<unsigned char>(key[i]) < 0x80) {  // no letter of the set is ASCII
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::decode(key, i);
    if (is_vi_letter(d.cp)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

void G2PEngine::tokenize(std::string_view text, std::vector<Token>& tokens,
                         CallTexts& texts) const {
  TokenMatches matches = RE_TOKEN.find_iter(text);
  PatternMatch m;
  while (matches.next(&m)) tokenize_match(text, m, tokens, texts);
}

void G2PEngine::tokenize_match(std::string_view text, const PatternMatch& m,
                               std::vector<Token>& tokens, CallTexts& texts) const {
  const std::string_view s = text.substr(m.begin, m.end - m.begin);
  switch (m.group) {
    case 1:
      tokenize_span(s, tokens, texts);
      break;
    case 2:
      classify_word(s, tokens, texts);
      break;
    default:
      tokens.push_back(Token{Lang::kPunct, s, s});
      break;
  }
}

void G2PEngine::classify_word(std::string_view word, std::vector<Token>& tokens,
                              CallTexts& texts) const {
  const std::string_view key = lowered(word, texts.lower);
  if (std::optional<Classified> c = classification_reading(read_word(key, texts))) {
    tokens.push_back(Token{c->lang, word, c->phonemes});
    return;
  }
  const Lang lang = holds_vi_letter(key) ? Lang::kVi : Lang::kEn;
  tokens.push_back(Token{lang, word, std::nullopt});
}

}  // namespace g2p
