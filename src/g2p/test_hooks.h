// Test hooks: what tests (and the benchmarks' counters) reach inside an
// engine, in one place so that nothing else needs to. Conversions never come
// this way: G2PEngine::phonemize is the only path that production code uses
// (engine.h). These calls run one stage at a time, on the engine's own
// lexicon and caches, so what they see is what a conversion would.
//
// Tested through their use in tests/g2p/ and tests/dict/.
#ifndef QEL_G2P_TEST_HOOKS_H_
#define QEL_G2P_TEST_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g2p/engine.h"
#include "g2p/lexicon.h"
#include "g2p/token.h"

namespace qel::g2p {

// Read-only figures about an engine's caches.
struct EngineStats {
  size_t merged_cache = 0;
  size_t common_cache = 0;
  size_t merged_misses = 0;
  size_t common_misses = 0;
  size_t segment_cache = 0;
  size_t room = 0;  // entries the five tables take without growing
  uint64_t merged_searches = 0;  // binary searches of the merged table
  uint64_t common_searches = 0;  // binary searches of the common table
};

namespace test_hooks {

// The engine's lexicon: its dictionary, index, cached lookups and memo.
const Lexicon& lexicon(const G2PEngine& engine);

// The figures of the engine's caches.
EngineStats stats(const G2PEngine& engine);

// Tokenising alone: appends the tokens of `text` to `tokens`; they refer to
// `text` and to `texts`.
void tokenize(const G2PEngine& engine, std::string_view text, std::vector<Token>& tokens,
              CallTexts& texts);

// A reading of a word missing from the dictionary made of dictionary
// pieces, memoised per lowercased word and tag; absent when none covers it.
std::optional<std::string> segment_word(const G2PEngine& engine, std::string_view surface,
                                        Lang lang);

// The word read character by character.
std::string spell_letters(const G2PEngine& engine, std::string_view surface, Lang lang);

}  // namespace test_hooks
}  // namespace qel::g2p

#endif  // QEL_G2P_TEST_HOOKS_H_
