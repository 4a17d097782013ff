// Segmentation of words missing from the dictionary into consecutive pieces
// that the dictionary holds.
//
// For every start position that a segmentation reaches, in increasing order,
// every piece from it that passes the vowel-and-consonant test is looked up,
// longest first, and the first candidate for an end position wins. The text
// of an end position is its winner's text, a space and the piece's reading,
// so only the length of each end's winning piece is kept (a number per byte
// of the word), and the text is put together once at the end. On an indexed
// dictionary a piece that begins no key cannot have a reading, nor can any
// longer piece from the same start; so from each start only the pieces up to
// the longest key the rest of the word begins with are looked up (a bounded
// number: the longest key's length), not one piece per later position. On a
// checked dictionary every passing piece is looked up, in the same order,
// since any search may end the call with a fault.
//
// Tested by segment_test.cc, dict_index_test.cc (against the plain search)
// and readings_test.cc for the readings pieces get.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/dict_index.h"
#include "g2p/lexicon.h"
#include "g2p/readings.h"
#include "g2p/stages.h"
#include "util/lowercase.h"
#include "util/text.h"
#include "util/unicode.h"

namespace qel::g2p {

namespace {

// The search over byte positions of `word` (character boundaries only).
// `won[j]` is the length of the piece that won end j, 0 while none has: so
// the search keeps Pos-sized numbers per byte and nothing else, and the
// readings are looked up again when the text is put together. `reading_of`
// gives a piece's reading or nothing; `longest_from(i)` bounds the length of
// the pieces from i that can have one.
template <class Pos, class ReadingOf, class LongestFrom>
std::optional<std::string> search_pieces(std::string_view word, ReadingOf reading_of,
                                         LongestFrom longest_from) {
  const size_t n = word.size();
  std::vector<Pos> won(n + 1, 0);
  std::vector<size_t> ends;  // the ends of the passing pieces from one start
  for (size_t i = 0; i < n; i += util::unicode::decode(word, i).len) {
    if (i > 0 && won[i] == 0) continue;
    // The ends, in increasing order, of the pieces from i that hold both a
    // vowel and a consonant (each character judged by its lowercase form)
    // and are no longer than the bound.
    const size_t limit = i + std::min(longest_from(i), n - i);
    ends.clear();
    bool vowel = false, consonant = false;
    for (size_t p = i; p < limit;) {
      const util::unicode::Decoded d = util::unicode::decode(word, p);
      p += d.len;
      if (p > limit) break;
      if (!(vowel && consonant)) {
        const char32_t lower = util::lower_first(d.cp);
        if (is_vowel(lower)) {
          vowel = true;
        } else if (util::unicode::is_alphabetic(lower)) {
          consonant = true;
        }
      }
      if (vowel && consonant) ends.push_back(p);
    }
    // Longest piece first; every piece that passes is looked up, also when
    // its end is settled, and the first candidate for an end wins.
    for (size_t k = ends.size(); k-- > 0;) {
      const size_t j = ends[k];
      if (reading_of(word.substr(i, j - i)) && won[j] == 0) won[j] = static_cast<Pos>(j - i);
    }
  }
  if (n == 0) return std::string();  // no characters: the empty sequence of pieces
  if (won[n] == 0) return std::nullopt;

  // The text: the readings in order, a space before each one that follows a
  // non-empty reading somewhere before it. Put together from the end in two
  // walks along the winners, so nothing per piece is kept.
  auto piece_before = [&](size_t j) { return word.substr(j - won[j], won[j]); };
  size_t first_non_empty_end = 0;  // the end of the first piece read non-empty
  size_t bytes = 0;
  for (size_t j = n; j > 0; j -= won[j]) {
    const std::string_view r = *reading_of(piece_before(j));
    bytes += r.size();
    if (!r.empty()) first_non_empty_end = j;
  }
  size_t spaces = 0;
  for (size_t j = n; j > first_non_empty_end && first_non_empty_end > 0; j -= won[j]) ++spaces;
  std::string out(bytes + spaces, ' ');
  size_t at = out.size();
  for (size_t j = n; j > 0; j -= won[j]) {
    const std::string_view r = *reading_of(piece_before(j));
    at -= r.size();
    out.replace(at, r.size(), r);
    if (first_non_empty_end > 0 && j > first_non_empty_end) --at;  // the space stays
  }
  return out;
}

// The segmentation of a lowercased word, worked out anew.
std::optional<std::string> segment_lowered(const Lexicon& lexicon, std::string_view word,
                                           Lang lang, CallTexts& texts) {
  // The piece is cut from the lowercased word, and lowercasing is idempotent
  // character by character (checked over every code point) while the one
  // contextual rule, Final_Sigma, concerns a capital that a lowercased word
  // no longer holds: so the piece is its own lowercase form.
  auto reading_of = [&](std::string_view piece) {
    return piece_reading(lexicon.read_word(piece, texts), lang);
  };
  const DictIndex* index = lexicon.index();
  // On an indexed dictionary, no piece longer than the longest key that the
  // rest of the word begins with.
  auto longest_from = [&](size_t i) {
    return index ? index->key_prefix_reach(word.substr(i)) : word.size();
  };
  // The narrowest number that holds every piece's length.
  const size_t longest = index ? index->longest_key() : word.size();
  if (longest <= std::numeric_limits<uint16_t>::max()) {
    return search_pieces<uint16_t>(word, reading_of, longest_from);
  }
  if (longest <= std::numeric_limits<uint32_t>::max()) {
    return search_pieces<uint32_t>(word, reading_of, longest_from);
  }
  return search_pieces<size_t>(word, reading_of, longest_from);
}

// The segmentation of `surface` from the memo, or worked out and remembered;
// `use` receives it. False when no sequence of pieces covers the word.
template <class Use>
bool with_segmentation(const Lexicon& lexicon, std::string_view surface, Lang lang,
                       CallTexts& texts, Use use) {
  SegmentMemo& memo = lexicon.segment_memo();
  const std::string_view word = util::lowered(surface, texts.lower);
  std::string& key = texts.segment_key;
  key.assign(word);
  key += '_';
  key += lang_text(lang);
  const uint64_t hash = memo.hash(key);
  bool present = false;
  if (memo.visit(key, hash, [&](const std::optional<std::string>& found) {
        present = found.has_value();
        if (present) use(std::string_view(*found));
      })) {
    return present;
  }
  std::optional<std::string> result = segment_lowered(lexicon, word, lang, texts);
  if (result) use(std::string_view(*result));
  present = result.has_value();
  memo.remember(key, hash, std::move(result));
  return present;
}

}  // namespace

bool append_segmentation(const Lexicon& lexicon, std::string_view surface, Lang lang,
                         std::string& out, CallTexts& texts) {
  return with_segmentation(lexicon, surface, lang, texts,
                           [&](std::string_view r) { out += util::trim(r); });
}

std::optional<std::string> segmentation(const Lexicon& lexicon, std::string_view surface,
                                        Lang lang, CallTexts& texts) {
  std::optional<std::string> result;
  with_segmentation(lexicon, surface, lang, texts,
                    [&](std::string_view r) { result.emplace(r); });
  return result;
}

}  // namespace qel::g2p
