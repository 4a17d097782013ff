// Tagged English spans: "<en>...</en>" in any letter case. Every word inside
// is English, whatever the dictionary would say of it outside a span.
//
// Tested by tagged_span_test.cc, and readings_test.cc for the readings words
// get.
#include <string>

#include "g2p/engine.h"
#include "g2p/lowercase.h"
#include "g2p/patterns.h"
#include "g2p/readings.h"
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
    tokens.push_back(Token{Lang::kEn, std::string(s), span_reading(stored_readings(to_lower(s)))});
  }
}

}  // namespace g2p
