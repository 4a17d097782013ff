// The three token patterns' scanners (patterns.h).
//
// Tested by patterns_test.cc, against RE2 running the pattern texts.
//
// The scanners walk the text once, left to right. At the first character
// that is not white space exactly one of the pattern's alternatives applies:
// a tagged span can only start at "<", a word at a word character, and a
// lone symbol anywhere else, so no match ever has to be undone. ASCII bytes
// are classified by a constant table; other characters are decoded.
#include "g2p/patterns.h"

#include <cassert>
#include <cstring>

#include "util/unicode.h"

namespace qel::g2p {
namespace {

using util::unicode::decode;
using util::unicode::Decoded;

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kRightQuote = "\xE2\x80\x99";  // U+2019

using util::unicode::ascii_flags;

// The first position at or after `pos` whose character is not white space.
size_t skip_space(std::string_view t, size_t pos) {
  const size_t n = t.size();
  while (pos < n) {
    const unsigned char b = static_cast<unsigned char>(t[pos]);
    if (b < 0x80) {
      if (!(ascii_flags(b) & util::unicode::kSpaceBit)) return pos;
      ++pos;
      continue;
    }
    const Decoded d = decode(t, pos);
    if (!util::unicode::is_space(d.cp)) return pos;
    pos += d.len;
  }
  return pos;
}

// The end of the run of word characters that starts at `pos`.
size_t word_run_end(std::string_view t, size_t pos) {
  const size_t n = t.size();
  while (pos < n) {
    const unsigned char b = static_cast<unsigned char>(t[pos]);
    if (b < 0x80) {
      if (!(ascii_flags(b) & util::unicode::kWordBit)) break;
      ++pos;
      continue;
    }
    const Decoded d = decode(t, pos);
    if (!util::unicode::is_word(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

// Whether the character at `pos` (below t.size()) is a word character.
bool word_char_at(std::string_view t, size_t pos) {
  assert(pos < t.size());
  const unsigned char b = static_cast<unsigned char>(t[pos]);
  if (b < 0x80) return ascii_flags(b) & util::unicode::kWordBit;
  return util::unicode::is_word(decode(t, pos).cp);
}

// The length of the apostrophe (U+0027 or U+2019) at `pos`, or 0.
size_t apostrophe_len(std::string_view t, size_t pos) {
  assert(pos < t.size());
  if (t[pos] == '\'') return 1;
  // Byte tests rather than a compare: this runs after nearly every word.
  if (t[pos] == kRightQuote[0] && t.size() - pos >= 3 && t[pos + 1] == kRightQuote[1] &&
      t[pos + 2] == kRightQuote[2]) {
    return kRightQuote.size();
  }
  return 0;
}

// The end of \w+(?:['’]\w+)* starting at `pos`, which holds a word character.
// Each \w+ is greedy and stops before a non-word character, so the only way
// on is an apostrophe with a word character right behind it.
size_t word_end(std::string_view t, size_t pos) {
  const size_t n = t.size();
  for (;;) {
    pos = word_run_end(t, pos);
    if (pos >= n) return pos;
    const size_t apos = apostrophe_len(t, pos);
    if (apos == 0 || pos + apos >= n) return pos;
    if (!word_char_at(t, pos + apos)) return pos;
    pos += apos;
  }
}

// Group `word_group` (a word) or group `word_group + 1` (one character that
// is neither a word character nor white space) at `pos`, which holds a
// character that is not white space.
PatternMatch word_or_symbol(std::string_view t, size_t pos, int word_group) {
  assert(pos < t.size());
  const unsigned char b = static_cast<unsigned char>(t[pos]);
  if (b < 0x80) {
    if (ascii_flags(b) & util::unicode::kWordBit) return {pos, word_end(t, pos), word_group};
    return {pos, pos + 1, word_group + 1};
  }
  const Decoded d = decode(t, pos);
  if (util::unicode::is_word(d.cp)) return {pos, word_end(t, pos), word_group};
  // An invalid byte decodes with length 1 and belongs to neither class.
  return {pos, pos + d.len, word_group + 1};
}

inline bool ascii_ieq(char c, char lower) {
  return (static_cast<unsigned char>(c) | 0x20) == static_cast<unsigned char>(lower);
}

// "<en>" in any letter case at `pos`. Under simple case folding the only
// partners of "e" and "n" are "E" and "N", so a byte test is exact.
bool opener_at(std::string_view t, size_t pos) {
  assert(pos <= t.size());  // the length test below must not wrap
  return t.size() - pos >= 4 && t[pos] == '<' && ascii_ieq(t[pos + 1], 'e') &&
         ascii_ieq(t[pos + 2], 'n') && t[pos + 3] == '>';
}

// "</en>" in any letter case at `pos`.
bool closer_at(std::string_view t, size_t pos) {
  assert(pos <= t.size());
  return t.size() - pos >= 5 && t[pos] == '<' && t[pos + 1] == '/' && ascii_ieq(t[pos + 2], 'e') &&
         ascii_ieq(t[pos + 3], 'n') && t[pos + 4] == '>';
}

size_t find_byte(std::string_view t, size_t from, char c) {
  if (from >= t.size()) return npos;
  const void* hit = std::memchr(t.data() + from, c, t.size() - from);
  return hit ? static_cast<const char*>(hit) - t.data() : npos;
}

size_t find_closer(std::string_view t, size_t from) {
  for (size_t lt = find_byte(t, from, '<'); lt != npos; lt = find_byte(t, lt + 1, '<')) {
    if (closer_at(t, lt)) return lt;
  }
  return npos;
}

}  // namespace

TokenMatches::TokenMatches(std::string_view text) : text_(text) {}

// The span of group 1 is "<en>", the shortest run without a line feed, and
// the first closing tag: it exists iff the first closing tag at or after
// `body` comes before the first line feed at or after `body`. Both answers
// are remembered until the scan passes them, so every byte is searched at
// most once for each, however many opening tags share a line.
bool TokenMatches::next(PatternMatch* m) {
  const size_t p = skip_space(text_, pos_);
  if (p >= text_.size()) {
    pos_ = text_.size();
    return false;
  }
  if (opener_at(text_, p)) {
    const size_t body = p + 4;
    if (!close_known_ || body < close_from_ || (close_at_ != npos && close_at_ < body)) {
      close_from_ = body;
      close_at_ = find_closer(text_, body);
      close_known_ = true;
    }
    if (close_at_ != npos) {
      if (!newline_known_ || body < newline_from_ || (newline_at_ != npos && newline_at_ < body)) {
        newline_from_ = body;
        newline_at_ = find_byte(text_, body, '\n');
        newline_known_ = true;
      }
      if (close_at_ < newline_at_) {
        *m = {p, close_at_ + 5, 1};
        pos_ = m->end;
        return true;
      }
    }
  }
  *m = word_or_symbol(text_, p, 2);
  pos_ = m->end;
  return true;
}

ContentMatches::ContentMatches(std::string_view text) : text_(text) {}

bool ContentMatches::next(PatternMatch* m) {
  const size_t p = skip_space(text_, pos_);
  if (p >= text_.size()) {
    pos_ = text_.size();
    return false;
  }
  *m = word_or_symbol(text_, p, 1);
  pos_ = m->end;
  return true;
}

TagMatches::TagMatches(std::string_view text) : text_(text) {}

bool TagMatches::next(PatternMatch* m) {
  for (size_t lt = find_byte(text_, pos_, '<'); lt != npos; lt = find_byte(text_, lt + 1, '<')) {
    if (opener_at(text_, lt)) {
      *m = {lt, lt + 4, 0};
    } else if (closer_at(text_, lt)) {
      *m = {lt, lt + 5, 0};
    } else {
      continue;
    }
    pos_ = m->end;
    return true;
  }
  pos_ = text_.size();
  return false;
}

std::string TagStripPattern::remove_all(std::string_view text) const {
  TagMatches tags(text);
  PatternMatch m;
  if (!tags.next(&m)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  do {
    out.append(text, from, m.begin - from);
    from = m.end;
  } while (tags.next(&m));
  out.append(text, from);
  return out;
}

}  // namespace qel::g2p
