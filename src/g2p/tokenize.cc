// Tokenising and word classification: the first stage of a conversion.
#include <string>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/patterns.h"
#include "g2p/text.h"
#include "g2p/unicode.h"

namespace g2p {
namespace {

// U+001F, Vietnamese reading trimmed (any "<en>" kept), U+001F, English
// reading without the marker and trimmed, U+001F.
std::string dual_reading(const CommonReading& r) {
  const std::string_view vi = trim(r.vi);
  std::string en = r.en;
  clean_reading(en);
  const std::string_view en_trimmed = en;
  std::string out;
  out.reserve(vi.size() + en_trimmed.size() + 3);
  out += kDualSeparator;
  out += vi;
  out += kDualSeparator;
  out += en_trimmed;
  out += kDualSeparator;
  return out;
}

bool holds_vi_letter(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    const unicode::Decoded d = unicode::decode(key, i);
    if (is_vi_letter(d.cp)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

void G2PEngine::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  TokenMatches matches = RE_TOKEN.find_iter(text);
  PatternMatch m;
  while (matches.next(&m)) {
    const std::string_view s = text.substr(m.begin, m.end - m.begin);
    switch (m.group) {
      case 1:
        tokenize_span(s, tokens);
        break;
      case 2:
        classify_word(s, tokens);
        break;
      default:
        tokens.push_back(Token{Lang::kPunct, std::string(s), std::string(s)});
        break;
    }
  }
}

void G2PEngine::classify_word(std::string_view word, std::vector<Token>& tokens) const {
  const std::string key = to_lower(word);
  if (std::optional<std::string> reading = cached_lookup_merged(key)) {
    const Lang lang = reading->find("<en>") != std::string::npos ? Lang::kEn : Lang::kVi;
    clean_reading(*reading);
    tokens.push_back(Token{lang, std::string(word), std::move(*reading)});
    return;
  }
  if (std::optional<CommonReading> pair = cached_lookup_common(key)) {
    tokens.push_back(Token{Lang::kCommon, std::string(word), dual_reading(*pair)});
    return;
  }
  const Lang lang = holds_vi_letter(key) ? Lang::kVi : Lang::kEn;
  tokens.push_back(Token{lang, std::string(word), std::nullopt});
}

}  // namespace g2p
