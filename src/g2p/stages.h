// The stages of a conversion that read words through the engine, as
// G2PEngine::phonemize calls them: free functions that use only what the
// engine offers (read_word, index), and the segmentation memo that the
// engine owns and lends them. Each is defined in the file of its stage.
//
// Tested by the test file named after each stage (tokenize_test.cc,
// tagged_span_test.cc, segment_test.cc, spell_test.cc), through the calls
// that G2PEngine offers tests, and by phonemize_test.cc.
#ifndef QEL_G2P_STAGES_H_
#define QEL_G2P_STAGES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g2p/engine.h"
#include "g2p/patterns.h"
#include "g2p/token.h"
#include "util/cache.h"

namespace g2p {

// tokenize.cc: appends the tokens of one match of RE_TOKEN in `text`.
void tokenize_match(const G2PEngine& engine, std::string_view text, const PatternMatch& m,
                    std::vector<Token>& tokens, CallTexts& texts);

// tagged_span.cc: appends the tokens of one tagged span (the whole match,
// tags included).
void tokenize_span(const G2PEngine& engine, std::string_view span, std::vector<Token>& tokens,
                   CallTexts& texts);

// Per lowercased word and tag: the segmentation, or its absence.
using SegmentMemo = ShardedCache<std::optional<std::string>>;

// segment.cc: appends the segmentation of `surface`, trimmed, taken from
// `memo` or worked out and remembered there; false, having appended
// nothing, when no sequence of pieces covers the word.
bool append_segmentation(const G2PEngine& engine, SegmentMemo& memo, std::string_view surface,
                         Lang lang, std::string& out, CallTexts& texts);

// spell.cc: appends the letter-by-letter reading of `surface`, untrimmed.
void spell_into(const G2PEngine& engine, std::string_view surface, Lang lang, std::string& out,
                CallTexts& texts);

}  // namespace g2p

#endif  // QEL_G2P_STAGES_H_
