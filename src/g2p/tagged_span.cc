// Tagged English spans: "<en>...</en>" in any letter case. Every word inside
// is English, whatever the dictionary would say of it outside a span.
#include <string>

#include "g2p/engine.h"
#include "g2p/patterns.h"
#include "g2p/text.h"

namespace g2p {

void G2PEngine::tokenize_span(std::string_view span, std::vector<Token>& tokens) const {
  // One pass: a tag that only forms through a removal stays in the content.
  const std::string stripped = RE_TAG_STRIP.remove_all(span);
  const std::string_view content = trim(stripped);
  ContentMatches matches = RE_TAG_CONTENT.find_iter(content);
  PatternMatch m;
  while (matches.next(&m)) {
    const std::string_view s = content.substr(m.begin, m.end - m.begin);
    if (m.group != 1) {
      tokens.push_back(Token{Lang::kPunct, std::string(s), std::string(s)});
      continue;
    }
    const std::string key = to_lower(s);
    std::optional<std::string> phonemes;
    if (std::optional<std::string> reading = cached_lookup_merged(key)) {
      clean_reading(*reading);
      phonemes = std::move(reading);
    } else if (std::optional<CommonReading> pair = cached_lookup_common(key)) {
      // Only the English reading serves here; stored empty, the word goes on
      // to segmentation and spelling like a word the dictionary lacks.
      if (!pair->en.empty()) {
        clean_reading(pair->en);
        phonemes = std::move(pair->en);
      }
    }
    tokens.push_back(Token{Lang::kEn, std::string(s), std::move(phonemes)});
  }
}

}  // namespace g2p
