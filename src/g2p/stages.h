// The stages of a conversion, and the one function that composes them
// (convert, phonemize.cc). A text goes through, in order:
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
// assembly need no lexicon. No stage knows G2PEngine, and only convert()
// calls the stages in turn.
//
// Adding a stage: tokens are written out early on an indexed dictionary.
// There convert() hands tokens to propagation and output as soon as no
// "common" token waits for a tag, that is after every "vi" or "en" token
// and every piece of boundary punctuation; on a checked dictionary every
// token waits until the text ends (any lookup there may fault, and which one
// does depends on their order). So a stage after tokenising sees, on an
// indexed dictionary, only the tokens since the last such point, and never
// the rest of the text to the right. A stage that needs more right-hand
// context than language propagation does (the next anchor or boundary)
// would give different results on indexed and checked dictionaries: it must
// either make convert() hold tokens back until its context is complete, or
// do without. dict_index_test.cc converts random texts both ways and
// catches such a difference.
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

namespace g2p {

// phonemize.cc: the phoneme string of `text`; G2PEngine::phonemize.
std::string convert(const Lexicon& lexicon, std::string_view text);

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

}  // namespace g2p

#endif  // QEL_G2P_STAGES_H_
