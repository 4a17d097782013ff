// Segmentation of words missing from the dictionary into consecutive pieces
// that the dictionary holds.
//
// For every start position that a segmentation reaches, in increasing order,
// every piece from it that passes the vowel-and-consonant test is looked up,
// longest first, and the first candidate for an end position wins. The text
// of an end position is its winner's text, a space and the piece's reading,
// so only the winning start and reading of each end position are kept, and
// the text is put together once at the end. On an indexed dictionary a
// piece that begins no key cannot have a reading, nor can any longer piece
// from the same start; so from each start only the pieces up to the longest
// key the rest of the word begins with are looked up (a bounded number: the
// longest key's length), not one piece per later position. On a checked
// dictionary every passing piece is looked up, in the same order, since any
// search may end the call with a fault.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/lowercase.h"
#include "g2p/readings.h"
#include "g2p/text.h"
#include "g2p/unicode.h"

namespace g2p {

std::optional<std::string> G2PEngine::segment_lowered(std::string_view word, Lang lang,
                                                      CallTexts& texts) const {
  // The byte offset of every character, then the end; and for each start,
  // the first end at which a piece from it holds both a vowel and a
  // consonant (judged on each character's lowercase form), so a piece
  // [i, j) passes the test exactly when j >= pass_end[i].
  std::vector<size_t> offsets;
  offsets.reserve(word.size() + 1);
  for (size_t i = 0; i < word.size(); i += unicode::decode(word, i).len) offsets.push_back(i);
  offsets.push_back(word.size());
  const size_t n = offsets.size() - 1;
  std::vector<size_t> pass_end(n + 1, n + 1);
  size_t next_vowel = n + 1, next_consonant = n + 1;  // index + 1, or n + 1
  for (size_t i = n; i-- > 0;) {
    const char32_t lower = lower_first(unicode::decode(word, offsets[i]).cp);
    if (is_vowel(lower)) {
      next_vowel = i + 1;
    } else if (unicode::is_alphabetic(lower)) {
      next_consonant = i + 1;
    }
    pass_end[i] = std::max(next_vowel, next_consonant);
  }

  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<size_t> from(n + 1, kNone);  // the winning start of each end
  std::vector<std::string_view> reading(n + 1);
  from[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (from[i] == kNone) continue;
    // The last end whose piece may be a key: on an indexed dictionary, no
    // piece longer than the longest key that the rest of the word starts
    // with.
    size_t reach = n;
    if (index_) {
      const size_t bytes = index_->key_prefix_reach(word.substr(offsets[i]));
      reach = static_cast<size_t>(std::upper_bound(offsets.begin() + i, offsets.end(),
                                                   offsets[i] + bytes) -
                                  offsets.begin()) - 1;
    }
    // The piece is cut from the lowercased word, and lowercasing is
    // idempotent character by character (checked over every code point)
    // while the one contextual rule, Final_Sigma, concerns a capital that a
    // lowercased word no longer holds: so the piece is its own lowercase form.
    for (size_t j = reach; j > i && j >= pass_end[i]; --j) {
      const std::string_view piece = word.substr(offsets[i], offsets[j] - offsets[i]);
      const std::optional<std::string_view> r = piece_reading(read_word(piece, texts), lang);
      if (!r || from[j] != kNone) continue;
      from[j] = i;
      reading[j] = *r;
    }
  }
  if (from[n] == kNone) return std::nullopt;

  std::vector<size_t> ends;
  for (size_t j = n; j > 0; j = from[j]) ends.push_back(j);
  std::string out;
  for (size_t k = ends.size(); k-- > 0;) {
    if (!out.empty()) out += ' ';  // no space after a prefix whose text is empty
    out += reading[ends[k]];
  }
  return out;
}

template <class Use>
bool G2PEngine::with_segmentation(std::string_view surface, Lang lang, CallTexts& texts,
                                  Use use) const {
  const std::string_view word = lowered(surface, texts.lower);
  std::string& key = texts.segment_key;
  key.assign(word);
  key += '_';
  key += lang_text(lang);
  const uint64_t hash = segment_cache_.hash(key);
  bool present = false;
  if (segment_cache_.visit(key, hash, [&](const std::optional<std::string>& found) {
        present = found.has_value();
        if (present) use(std::string_view(*found));
      })) {
    return present;
  }
  std::optional<std::string> result = segment_lowered(word, lang, texts);
  if (result) use(std::string_view(*result));
  present = result.has_value();
  segment_cache_.remember(std::string(key), hash, std::move(result));
  return present;
}

std::optional<std::string> G2PEngine::segment_word(std::string_view surface, Lang lang) const {
  CallTexts texts;
  std::optional<std::string> result;
  with_segmentation(surface, lang, texts, [&](std::string_view r) { result.emplace(r); });
  return result;
}

bool G2PEngine::append_segmentation(std::string_view surface, Lang lang, std::string& out,
                                    CallTexts& texts) const {
  return with_segmentation(surface, lang, texts,
                           [&](std::string_view r) { out += trim(r); });
}

}  // namespace g2p
