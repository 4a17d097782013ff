// Language propagation: the stage that gives every "common" token the
// language of its nearest "vi" or "en" neighbour. It needs nothing but the
// tokens, so it takes no lexicon.
//
// Tested by propagate_test.cc, against a plain reference resolution, in one
// piece and in parts.
#ifndef QEL_G2P_PROPAGATE_H_
#define QEL_G2P_PROPAGATE_H_

#include <cstddef>
#include <vector>

#include "g2p/token.h"

namespace qel::g2p {

// What lies before a part of a conversion's tokens, as language
// propagation sees it: the nearest "vi" or "en" token, `distance` tokens
// before the part's first one, unless boundary punctuation (or the start of
// the text) comes first.
struct LeftContext {
  bool has_anchor = false;
  Lang lang = Lang::kVi;
  size_t distance = 0;
};

// Resolves every run of "common" tokens to "vi" or "en". `before` describes
// the tokens that came before these, when a conversion hands its tokens over
// in parts.
void propagate_language(std::vector<Token>& tokens, LeftContext before = {});

// What the tokens after `tokens` see before them.
LeftContext context_after(const std::vector<Token>& tokens, LeftContext before);

}  // namespace qel::g2p

#endif  // QEL_G2P_PROPAGATE_H_
