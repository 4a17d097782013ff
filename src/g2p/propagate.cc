// Language propagation: every run of "common" tokens takes the language of
// the nearest "vi" or "en" token on either side, searching no further than
// boundary punctuation.
//
// Tested by propagate_test.cc, against a plain reference resolution.
#include "g2p/propagate.h"

#include <vector>

#include "g2p/charsets.h"

namespace qel::g2p {
namespace {

bool is_anchor(Lang lang) { return lang == Lang::kVi || lang == Lang::kEn; }

}  // namespace

// Runs are resolved left to right, and a resolved run is an anchor for the
// runs after it. The left search of a run therefore ends at the latest at the
// previous run, so the left searches cover disjoint stretches. The right
// search only ever meets unresolved runs, which it passes over, so its answer
// depends on the tags as tokenising left them and is precomputed for every
// position in one backward pass. The whole stage is linear in the number of
// tokens, also for thousands of "common" words separated by commas.
void propagate_language(std::vector<Token>& tokens, LeftContext before) {
  const size_t n = tokens.size();
  size_t first = 0;
  while (first < n && tokens[first].lang != Lang::kCommon) ++first;
  if (first == n) return;

  // next_stop[i]: the first index >= i holding a boundary token or an
  // anchor, or n.
  std::vector<size_t> next_stop(n + 1);
  next_stop[n] = n;
  for (size_t i = n; i-- > 0;) {
    const Token& t = tokens[i];
    next_stop[i] = (is_boundary(t.surface) || is_anchor(t.lang)) ? i : next_stop[i + 1];
  }

  for (size_t s = first; s < n;) {
    if (tokens[s].lang != Lang::kCommon) {
      ++s;
      continue;
    }
    size_t e = s;
    while (e + 1 < n && tokens[e + 1].lang == Lang::kCommon) ++e;

    bool has_left = false;
    Lang left = Lang::kVi;
    size_t left_distance = 0;
    bool stopped = false;
    for (size_t j = s; j-- > 0;) {
      if (is_boundary(tokens[j].surface)) {
        stopped = true;
        break;
      }
      if (is_anchor(tokens[j].lang)) {
        has_left = true;
        left = tokens[j].lang;
        left_distance = s - j;
        stopped = true;
        break;
      }
    }
    if (!stopped && before.has_anchor) {  // the search goes on in the earlier tokens
      has_left = true;
      left = before.lang;
      left_distance = s + before.distance;
    }

    bool has_right = false;
    Lang right = Lang::kVi;
    size_t right_distance = 0;
    const size_t r = next_stop[e + 1];
    if (r < n && !is_boundary(tokens[r].surface)) {
      has_right = true;
      right = tokens[r].lang;
      right_distance = r - e;
    }

    Lang chosen = Lang::kVi;
    if (has_left && has_right) {
      chosen = left_distance < right_distance ? left : right;
    } else if (has_left) {
      chosen = left;
    } else if (has_right) {
      chosen = right;
    }
    for (size_t k = s; k <= e; ++k) tokens[k].lang = chosen;
    s = e + 1;
  }
}

LeftContext context_after(const std::vector<Token>& tokens, LeftContext before) {
  for (size_t j = tokens.size(); j-- > 0;) {
    if (is_boundary(tokens[j].surface)) return LeftContext{};
    if (is_anchor(tokens[j].lang)) return LeftContext{true, tokens[j].lang, tokens.size() - j};
  }
  if (before.has_anchor) before.distance += tokens.size();
  return before;
}

}  // namespace qel::g2p
