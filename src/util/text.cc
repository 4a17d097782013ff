// Text operations shared by the pipeline stages (text.h).
//
// Tested by text_test.cc.
#include "util/text.h"

#include <string>

#include "util/unicode.h"

namespace qel::util {

using unicode::decode;
using unicode::is_space;

// Trimming. --------------------------------------------------------------

namespace {

// The start of the last character of s[0, end), when that character is
// well-formed; otherwise end - 1, the last byte taken as a character alone.
// This agrees with left-to-right decoding: a well-formed sequence can never
// be the tail of another character.
size_t last_char_start(std::string_view s, size_t end) {
  for (size_t len = 2; len <= 4 && len <= end; ++len) {
    const unicode::Decoded d = decode(s, end - len);
    if (d.cp != unicode::kInvalid && d.len == len) return end - len;
  }
  return end - 1;
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const unicode::Decoded d = decode(s, begin);
    if (!is_space(d.cp)) break;
    begin += d.len;
  }
  s.remove_prefix(begin);
  size_t end = s.size();
  while (end > 0) {
    const unsigned char last = static_cast<unsigned char>(s[end - 1]);
    const size_t start = last < 0x80 ? end - 1 : last_char_start(s, end);
    if (!is_space(decode(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

// Repairing UTF-8. -------------------------------------------------------

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unicode::Decoded d = decode(s, i);
    if (d.cp == unicode::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace qel::util
