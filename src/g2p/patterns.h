// The three process-wide token patterns, as hand-written scanners.
//
//   RE_TOKEN       (?i)(<en>.*?</en>)|(\w+(?:['’]\w+)*)|([^\w\s])
//   RE_TAG_CONTENT (\w+(?:['’]\w+)*)|([^\w\s])
//   RE_TAG_STRIP   (?i)</?en>
//
// Each scanner finds exactly the matches, with the same capture groups, that
// the pattern text finds under leftmost-first alternation, with a lazy .*?
// that stops at the first closing tag and never crosses a line feed,
// case-insensitive tags, \w and \s as in unicode.h, and matches that never
// split a character. Matching time is linear in the text length in every
// case. The scanners keep no shared mutable state: any number of threads use
// them at once.
//
// Tested by patterns_test.cc, against RE2 running the pattern texts.
#ifndef QEL_G2P_PATTERNS_H_
#define QEL_G2P_PATTERNS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::g2p {

// One match: byte offsets [begin, end) in the scanned text, and the number of
// the capture group that took part (1-based; 0 for RE_TAG_STRIP, which has no
// groups).
struct PatternMatch {
  size_t begin;
  size_t end;
  int group;
};

// Successive non-overlapping matches of RE_TOKEN, left to right.
// Group 1: a tagged span, tags included. Group 2: a word. Group 3: one
// character that is neither a word character nor white space.
class TokenMatches {
 public:
  explicit TokenMatches(std::string_view text);
  bool next(PatternMatch* m);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  // Memo of the nearest closing tag and line feed at or after a position,
  // so that a line full of unclosed opening tags is scanned in linear time.
  size_t close_from_ = 0, close_at_ = 0;
  size_t newline_from_ = 0, newline_at_ = 0;
  bool close_known_ = false, newline_known_ = false;
};

// Successive matches of RE_TAG_CONTENT. Group 1: a word. Group 2: one
// character that is neither a word character nor white space.
class ContentMatches {
 public:
  explicit ContentMatches(std::string_view text);
  bool next(PatternMatch* m);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Successive matches of RE_TAG_STRIP ("<en>" or "</en>", any letter case).
class TagMatches {
 public:
  explicit TagMatches(std::string_view text);
  bool next(PatternMatch* m);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct TokenPattern {
  TokenMatches find_iter(std::string_view text) const { return TokenMatches(text); }
};
struct ContentPattern {
  ContentMatches find_iter(std::string_view text) const { return ContentMatches(text); }
};
struct TagStripPattern {
  TagMatches find_iter(std::string_view text) const { return TagMatches(text); }
  // Every match replaced by the empty text, in one left-to-right pass.
  std::string remove_all(std::string_view text) const;
};

inline constexpr TokenPattern RE_TOKEN{};
inline constexpr ContentPattern RE_TAG_CONTENT{};
inline constexpr TagStripPattern RE_TAG_STRIP{};

}  // namespace qel::g2p

#endif  // QEL_G2P_PATTERNS_H_
