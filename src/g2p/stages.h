// The stages of a conversion, which G2PEngine::phonemize (phonemize.cc), and
// nothing else, calls in turn. A text goes through, in order:
//
//   1. tokenising: tokenize.cc (words and punctuation, each word classified
//      from its readings), tagged_span.cc (<en>...</en> spans);
//   2. language propagation: propagate.h, the language of "common" words;
//   3. the words the dictionary lacks: segment.cc (as dictionary pieces),
//      then spell.cc (letter by letter);
//   4. the final assembly: assemble.h.
//
// A stage is a free function in a file of its own. One that reads words
// takes the Lexicon (lexicon.h) and reads through Lexicon::read_word, and
// what it makes of the readings is a rule of readings.h; propagation and
// assembly need no lexicon. No stage knows G2PEngine.
//
// Adding a stage: tokens are written out early on an indexed dictionary.
// There the conversion hands tokens on to propagation and output as soon as
// their tags are final: at once when none of them is "common", else when a
// "vi" or "en" token or boundary punctuation follows. On a checked
// dictionary every token waits until the text ends (any lookup there may
// fault, and which one does depends on their order). So on an indexed
// dictionary a stage after tokenising sees only the tokens since the last
// such point, never the rest of the text to the right. A stage that needs
// more right-hand context than language propagation (the next anchor or
// boundary) would give different results on indexed and checked
// dictionaries: make the conversion hold tokens back until that context is
// complete, or do without it. The test IndexedCheckedAndPlainAssemblyAgree-
// OnRandomTexts (dict_index_test.cc) converts random texts both ways and
// against the stages run over the whole text at once, and catches such a
// difference.
//
// Tested by the test file named after each stage (tokenize_test.cc,
// tagged_span_test.cc, segment_test.cc, spell_test.cc), through the calls in
// test_hooks.h, and by phonemize_test.cc.
#ifndef QEL_G2P_STAGES_H_
#define QEL_G2P_STAGES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g2p/lexicon.h"
#include "g2p/patterns.h"
#include "g2p/token.h"

namespace qel::g2p {

// tokenize.cc: appends the tokens of one match of RE_TOKEN in `text`.
void tokenize_match(const Lexicon& lexicon, std::string_view text, const PatternMatch& m,
                    std::vector<Token>& tokens, CallTexts& texts);

// tagged_span.cc: appends the tokens of one tagged span (the whole match,
// tags included).
void tokenize_span(const Lexicon& lexicon, std::string_view span, std::vector<Token>& tokens,
                   CallTexts& texts);

// segment.cc: appends the segmentation of `surface`, trimmed, taken from
// the lexicon's memo or worked out and remembered there; false, having
// appended nothing, when no sequence of pieces covers the word.
bool append_segmentation(const Lexicon& lexicon, std::string_view surface, Lang lang,
                         std::string& out, CallTexts& texts);

// segment.cc: the segmentation of `surface` as the memo holds it, before
// trimming, or nothing; for tests (test_hooks.h).
std::optional<std::string> segmentation(const Lexicon& lexicon, std::string_view surface,
                                        Lang lang, CallTexts& texts);

// spell.cc: appends the letter-by-letter reading of `surface`, untrimmed.
void spell_into(const Lexicon& lexicon, std::string_view surface, Lang lang, std::string& out,
                CallTexts& texts);

}  // namespace qel::g2p

#endif  // QEL_G2P_STAGES_H_
