// The test hooks (test_hooks.h): the stages one at a time, and the caches'
// figures.
//
// Tested through the tests that use them: tokenize_test.cc, segment_test.cc,
// spell_test.cc, readings_test.cc, lexicon_test.cc, dict_index_test.cc.
#include "g2p/test_hooks.h"

#include "g2p/patterns.h"
#include "g2p/stages.h"

namespace qel::g2p::test_hooks {

const Lexicon& lexicon(const G2PEngine& engine) { return *engine.lexicon_; }

// Each field is read separately, so the figures are no single snapshot when conversions run at the
// same time.
EngineStats stats(const G2PEngine& engine) {
  const Lexicon& l = lexicon(engine);
  EngineStats s;
  s.merged_cache = l.merged_cache_.size();
  s.common_cache = l.common_cache_.size();
  s.merged_misses = l.merged_misses_.size();
  s.common_misses = l.common_misses_.size();
  s.segment_cache = l.segment_cache_.size();
  // Adds the room of all five tables into one figure, so it shows total capacity, not that of any
  // one table.
  s.room = l.merged_cache_.room() + l.common_cache_.room() + l.merged_misses_.room() +
           l.common_misses_.room() + l.segment_cache_.room();
  // Relaxed loads: the counts carry no ordering with other memory and may trail searches still in
  // progress.
  s.merged_searches = l.merged_searches_.load(std::memory_order_relaxed);
  s.common_searches = l.common_searches_.load(std::memory_order_relaxed);
  return s;
}

void tokenize(const G2PEngine& engine, std::string_view text, std::vector<Token>& tokens,
              CallTexts& texts) {
  // Only RE_TOKEN matches make tokens, each through tokenize_match in text order; text between
  // matches yields nothing.
  TokenMatches matches = RE_TOKEN.find_iter(text);
  PatternMatch m;
  while (matches.next(&m)) tokenize_match(lexicon(engine), text, m, tokens, texts);
}

std::optional<std::string> segment_word(const G2PEngine& engine, std::string_view surface,
                                        Lang lang) {
  // A fresh CallTexts is enough here because the result is an owned string, not a view into texts.
  CallTexts texts;
  return segmentation(lexicon(engine), surface, lang, texts);
}

std::string spell_letters(const G2PEngine& engine, std::string_view surface, Lang lang) {
  CallTexts texts;
  // spell_into appends, so starting empty leaves only this word's untrimmed reading.
  std::string out;
  spell_into(lexicon(engine), surface, lang, out, texts);
  return out;
}

}  // namespace qel::g2p::test_hooks
