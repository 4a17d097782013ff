// Tagged English spans: "<en>...</en>" in any letter case. Every word inside
// is English, whatever the dictionary would say of it outside a span.
//
// Tested by tagged_span_test.cc, and readings_test.cc for the readings words
// get.
#include <string>

#include "g2p/lexicon.h"
#include "g2p/patterns.h"
#include "g2p/readings.h"
#include "g2p/stages.h"
#include "util/lowercase.h"
#include "util/text.h"

namespace qel::g2p {
namespace {

constexpr size_t kOpenerSize = 4;  // "<en>"
constexpr size_t kCloserSize = 5;  // "</en>"

// The span without its tags. A span is its opening tag, a body and its
// closing tag; a body without tags of its own is the answer as it stands, a
// view of the input. Otherwise every tag goes in one pass (a tag that only
// forms through a removal stays), into a text that the call keeps.
std::string_view strip_tags(std::string_view span, CallTexts& texts) {
  const std::string_view body = span.substr(kOpenerSize, span.size() - kOpenerSize - kCloserSize);
  TagMatches inner = RE_TAG_STRIP.find_iter(body);
  PatternMatch m;
  if (!inner.next(&m)) return body;
  return texts.keep(RE_TAG_STRIP.remove_all(span));
}

}  // namespace

void tokenize_span(const Lexicon& lexicon, std::string_view span, std::vector<Token>& tokens,
                   CallTexts& texts) {
  const std::string_view content = util::trim(strip_tags(span, texts));
  ContentMatches matches = RE_TAG_CONTENT.find_iter(content);
  PatternMatch m;
  while (matches.next(&m)) {
    const std::string_view s = content.substr(m.begin, m.end - m.begin);
    if (m.group != 1) {
      tokens.push_back(Token{Lang::kPunct, s, s});
      continue;
    }
    tokens.push_back(
        Token{Lang::kEn, s, span_reading(lexicon.read_word(util::lowered(s, texts.lower), texts))});
  }
}

}  // namespace qel::g2p
