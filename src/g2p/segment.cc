// Segmentation of words missing from the dictionary into consecutive pieces
// that the dictionary holds.
//
// Tested by segment_test.cc, and readings_test.cc for the readings pieces
// get.
#include <cassert>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/lowercase.h"
#include "g2p/readings.h"
#include "g2p/unicode.h"

namespace g2p {
namespace {

// The position after which the piece starting at each character first holds
// both a vowel and a consonant (judged on each character's lowercase form);
// a piece [i, j) passes the test exactly when j >= pass_end[i]. n + 1 means
// no piece from i passes.
std::vector<size_t> piece_pass_ends(const std::vector<char32_t>& cps) {
  const size_t n = cps.size();
  std::vector<size_t> pass_end(n + 1, n + 1);
  size_t next_vowel = n + 1, next_consonant = n + 1;  // index + 1, or n + 1
  for (size_t i = n; i-- > 0;) {
    const char32_t lower = lower_first(cps[i]);
    if (is_vowel(lower)) {
      next_vowel = i + 1;
    } else if (unicode::is_alphabetic(lower)) {
      next_consonant = i + 1;
    }
    pass_end[i] = std::max(next_vowel, next_consonant);
  }
  return pass_end;
}

}  // namespace

std::optional<std::string> G2PEngine::segment_word(std::string_view surface, Lang lang) const {
  const std::string word = to_lower(surface);
  std::string key;
  key.reserve(word.size() + 3);
  key += word;
  key += '_';
  key += lang_text(lang);
  const uint64_t hash = segment_cache_.hash(key);
  if (auto found = segment_cache_.lookup(key, hash)) return std::move(*found);

  std::vector<char32_t> cps;
  std::vector<size_t> offsets;  // byte offset of every character, then the end
  for (size_t i = 0; i < word.size();) {
    const unicode::Decoded d = unicode::decode(word, i);
    cps.push_back(d.cp);
    offsets.push_back(i);
    i += d.len;
  }
  offsets.push_back(word.size());
  const size_t n = cps.size();
  const std::vector<size_t> pass_end = piece_pass_ends(cps);
  // Every index below runs to n: one more offset and pass end than characters.
  assert(offsets.size() == n + 1 && pass_end.size() == n + 1);

  // prefix[k]: the reading of the first k characters, once found.
  std::vector<std::optional<std::string>> prefix(n + 1);
  prefix[0].emplace();
  for (size_t i = 0; i < n; ++i) {
    if (!prefix[i]) continue;
    // Longest piece first; the first candidate for an end position wins.
    // Every piece that passes is looked up, also when its end is settled.
    for (size_t j = n; j > i && j >= pass_end[i]; --j) {
      // The piece is looked up in lowercase. It is cut from the lowercased
      // word, and lowercasing is idempotent character by character (checked
      // over every code point) while the one contextual rule, Final_Sigma,
      // concerns a capital that a lowercased word no longer holds: so the
      // piece is its own lowercase form and needs no copy.
      const std::string_view piece =
          std::string_view(word).substr(offsets[i], offsets[j] - offsets[i]);
      std::optional<std::string> reading = piece_reading(stored_readings(piece), lang);
      if (!reading || prefix[j]) continue;
      if (prefix[i]->empty()) {
        prefix[j] = std::move(reading);
      } else {
        prefix[j].emplace(*prefix[i] + " " + *reading);
      }
    }
  }

  std::optional<std::string> result = std::move(prefix[n]);
  segment_cache_.remember(std::move(key), hash, result);
  return result;
}

}  // namespace g2p
