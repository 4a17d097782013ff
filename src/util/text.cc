// Text helpers: trimming, removing the "<en>" marker, repairing UTF-8.
//
// Tested by text_test.cc.
#include "util/text.h"

#include <cassert>
#include <cstring>
#include <string>

#include "util/unicode.h"

namespace g2p {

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

// Removing the marker. ---------------------------------------------------

namespace {

// Removes every "<en>" in place, found from the left without overlap in one
// pass. Compaction runs to the left, so the part still to be searched is
// never overwritten and the search sees the reading as it was: a marker that
// only forms through a removal stays.
void remove_markers(std::string& reading) {
  static constexpr std::string_view kMarker = "<en>";
  size_t hit = reading.find(kMarker);
  if (hit == std::string::npos) return;
  char* data = reading.data();
  size_t write = hit;
  size_t read = hit + kMarker.size();
  while ((hit = reading.find(kMarker, read)) != std::string::npos) {
    std::memmove(data + write, data + read, hit - read);
    write += hit - read;
    read = hit + kMarker.size();
  }
  std::memmove(data + write, data + read, reading.size() - read);
  reading.resize(write + reading.size() - read);
}

}  // namespace

std::string strip_en_marker(std::string_view reading) {
  std::string out(reading);
  remove_markers(out);
  return out;
}

void clean_reading(std::string& reading) {
  remove_markers(reading);
  const std::string_view kept = trim(reading);
  const size_t front = static_cast<size_t>(kept.data() - reading.data());
  assert(front + kept.size() <= reading.size());  // trim returns a view into its argument
  reading.resize(front + kept.size());
  reading.erase(0, front);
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

}  // namespace g2p
