// Lowercasing (lowercase.h) through ICU.
//
// Tested by lowercase_test.cc.
//
// Lowercasing goes through ICU's UTF-8 case mapper, with the root locale: the
// full mappings (U+0130 to "i\u0307") and the Final_Sigma rule, judged within
// the text handed over. ICU copies ill-formed UTF-8 through unchanged, so a
// text with invalid bytes keeps them where they stand and only its valid
// characters are lowered. ASCII words, by far the most common, never reach
// ICU.
#include "util/lowercase.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <string>

#include "util/fault.h"
#include "util/unicode.h"

namespace qel::util {
namespace {

using unicode::decode;

// Created once and never closed. The mapping functions take the map as const,
// and ICU lets const operations on one object run in many threads at once.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", /*options=*/0, &status);
    if (U_FAILURE(status)) {
      raise_fault(std::string("cannot create the case map: ") + u_errorName(status));
    }
    return m;
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string icu_lower(std::string_view s) {
  // Lowercasing grows UTF-8 by at most half again (U+0130: two bytes to
  // three; U+023A likewise), so the first buffer is almost always enough and
  // the retry with the size ICU reports is only a safeguard.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) {
      raise_fault(std::string("lowercasing failed: ") + u_errorName(status));
    }
    out.resize(static_cast<size_t>(len));
    return out;
  }
}

// ICU measures texts in 32-bit lengths. Beyond this size a word is lowered
// in parts (see to_lower).
constexpr size_t kIcuPart = size_t{1} << 28;

// A character on either side of a safe cut: cased, not case-ignorable, and
// not a capital sigma, whose own lowercase depends on both its sides.
bool cased_not_ignorable(char32_t cp) {
  if (cp == unicode::kInvalid || cp == 0x03A3) return false;
  const UChar32 c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
}

// Where to end a part of a huge word that starts at `from`: a character
// boundary near from + kIcuPart, preferably between two cased characters
// that are not case-ignorable and not capital sigmas. Final_Sigma looks from
// a capital sigma across case-ignorable characters to the nearest cased one
// on each side, so no sigma's context crosses such a cut and lowering the
// parts apart gives exactly what lowering the whole would.
size_t part_end(std::string_view s, size_t from) {
  size_t cut = from + kIcuPart;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  const size_t limit = std::min(s.size(), cut + (size_t{1} << 20));
  char32_t prev = unicode::kInvalid;
  for (size_t i = cut; i < limit;) {
    const unicode::Decoded d = decode(s, i);
    if (i > cut && cased_not_ignorable(prev) && cased_not_ignorable(d.cp)) return i;
    prev = d.cp;
    i += d.len;
  }
  return cut;  // no clean cut nearby: a text no language writes
}

// In the root locale the full lowercase mapping equals the simple one for
// every character but two: U+0130, which becomes "i\u0307", and the capital
// sigma, whose form depends on its neighbours. So a word without a capital
// sigma (and without invalid bytes) is lowered character by character with
// the simple mapping, which is a table lookup, instead of by ICU's
// contextual case mapper. Returns false, having written nothing useful,
// when the word needs the full treatment.
//
// The simple mapping of the characters below U+2000 (Latin with every
// extension Vietnamese uses, Greek, Cyrillic) comes from a table of 16 KiB
// filled from ICU at first use; the rest asks ICU each time.
constexpr char32_t kLowerTableSize = 0x2000;

char32_t simple_lower_cp(char32_t cp) {
  // Never freed: a thread may still convert while the process exits and
  // destroys its statics (a daemon thread of the interpreter).
  static const char16_t* const table = [] {
    auto t = std::make_unique<char16_t[]>(kLowerTableSize);
    for (char32_t c = 0; c < kLowerTableSize; ++c) {
      t[c] = static_cast<char16_t>(u_tolower(static_cast<UChar32>(c)));
    }
    return t.release();
  }();
  if (cp < kLowerTableSize) return table[cp];
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

bool simple_lower(std::string_view word, std::string& out) {
  out.reserve(word.size() + 2);
  for (size_t i = 0; i < word.size();) {
    const unicode::Decoded d = decode(word, i);
    if (d.cp == 0x03A3 || d.cp == unicode::kInvalid) return false;
    if (d.cp == 0x0130) {
      out += "i\xCC\x87";
    } else {
      unicode::append_utf8(out, simple_lower_cp(d.cp));
    }
    i += d.len;
  }
  return true;
}

// True when lowering `word` gives `word` itself: every character is valid
// UTF-8 and its own simple lowercase, and none is U+0130 or a capital sigma
// (which the simple mapping does not decide).
bool already_lower(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    const unsigned char b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return false;
      ++i;
      continue;
    }
    const unicode::Decoded d = decode(word, i);
    if (d.cp == unicode::kInvalid || d.cp == 0x0130 || d.cp == 0x03A3 ||
        simple_lower_cp(d.cp) != d.cp) {
      return false;
    }
    i += d.len;
  }
  return true;
}

// The contextual mapping through ICU, in parts when the word is too long for
// its 32-bit lengths.
std::string full_lower(std::string_view word) {
  if (word.size() <= kIcuPart + kIcuPart / 2) return icu_lower(word);
  std::string out;
  for (size_t from = 0; from < word.size();) {
    const size_t end = std::min(word.size(), part_end(word, from));
    out += icu_lower(word.substr(from, end - from));
    from = end;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view word) {
  if (is_ascii(word)) return ascii_lower(word);
  std::string simple;
  if (simple_lower(word, simple)) return simple;
  return full_lower(word);
}

std::string_view lowered(std::string_view word, std::string& buffer) {
  if (already_lower(word)) return word;
  if (is_ascii(word)) {
    buffer.assign(word);
    for (char& c : buffer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return buffer;
  }
  buffer.clear();
  if (!simple_lower(word, buffer)) buffer = full_lower(word);
  return buffer;
}

char32_t lower_first(char32_t cp) {
  if (cp < 0x80) {
    return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  std::string ch;
  unicode::append_utf8(ch, cp);
  return decode(icu_lower(ch), 0).cp;
}

}  // namespace qel::util
