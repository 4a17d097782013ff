// The conversion as a whole (G2PEngine::phonemize): the one place that calls
// the stages in turn (stages.h lists them), and the output of each token
// into the final assembly. It is the engine's member so that a call costs
// no more than the conversion; it uses nothing of the engine but its
// lexicon.
//
// Tested by phonemize_test.cc.
#include <string>
#include <vector>

#include "g2p/assemble.h"
#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/lexicon.h"
#include "g2p/patterns.h"
#include "g2p/propagate.h"
#include "g2p/readings.h"
#include "g2p/stages.h"
#include "util/text.h"

namespace qel::g2p {

// On an indexed dictionary tokens are written out as soon as their tags are
// final, so a call holds few of them whatever the length of its text. Only a
// "common" token waits: until a "vi" or "en" token or boundary punctuation
// follows, which ends the search for its tag on the right; the tokens since
// the first waiting one wait with it. What lies to the left of the waiting
// tokens is summed up in a LeftContext, which is all the search on the left
// needs. A stage that needed more of the right (stages.h) would see less of
// it here than on a checked dictionary, where every token waits.
std::string G2PEngine::phonemize(std::string_view text) const {
  const Lexicon& lexicon = *lexicon_;
  const bool indexed = lexicon.index() != nullptr;
  CallTexts texts;
  Joiner joined(text.size() * 2);
  std::vector<Token> waiting;
  // A few tokens wait at a time on an indexed dictionary; on a checked one
  // all of them do, about one every six bytes in running text.
  waiting.reserve(indexed ? 16 : text.size() / 6 + 1);
  LeftContext before;
  size_t commons = 0;  // "common" tokens among the waiting ones
  bool first = true;
  auto write_out = [&] {
    if (commons > 0) propagate_language(waiting, before);
    before = context_after(waiting, before);
    for (const Token& t : waiting) {
      if (!first) joined.space();
      first = false;
      if (t.lang == Lang::kPunct) {
        joined.append_mark(t.surface);
      } else if (t.phonemes) {
        // Phonemes are prepared cleaned, so trimmed, except the halves of
        // a dual reading.
        const std::string_view p = *t.phonemes;
        const std::string_view half = DualReading::decode(p, t.lang);
        joined.append(half.size() == p.size() ? p : util::trim(half));
      } else {
        const size_t start = joined.buffer().size();
        if (!append_segmentation(lexicon, t.surface, t.lang, joined.buffer(), texts)) {
          spell_into(lexicon, t.surface, t.lang, joined.buffer(), texts);
        }
        joined.finish(start);
      }
    }
    waiting.clear();
    commons = 0;
  };

  TokenMatches matches = RE_TOKEN.find_iter(text);
  PatternMatch m;
  while (matches.next(&m)) {
    const size_t from = waiting.size();
    tokenize_match(lexicon, text, m, waiting, texts);
    for (size_t k = from; k < waiting.size(); ++k) commons += waiting[k].lang == Lang::kCommon;
    // On a dictionary that is not proven sound any lookup may end the call
    // with a fault, and which one does depends on their order: there every
    // word is looked up before any output is made, as the stages come.
    if (waiting.empty() || !indexed) continue;
    const Token& last = waiting.back();
    if (commons == 0 || last.lang == Lang::kVi || last.lang == Lang::kEn ||
        is_boundary(last.surface)) {
      write_out();
    }
  }
  write_out();
  return std::move(joined.buffer());
}

}  // namespace qel::g2p
