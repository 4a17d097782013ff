// Final assembly: closing up the spaces before marks (assemble.h).
//
// Tested by assemble_test.cc and phonemize_test.cc.
#include "g2p/assemble.h"

#include <cstring>

namespace qel::g2p {

// The joined outputs go through six replacements in turn (" ." → ".", then
// " ,", " !", " ?", " ;", " :"), each one left-to-right pass. Removing a
// space can only bring a preceding space next to the same mark, which that
// replacement does not search again and later ones do not look for, so the
// six passes come to one: drop every space that the joined text has directly
// before one of the six marks. Done in place from `from` on, moving text
// only leftwards.
void close_up_from(std::string& joined, size_t from) {
  char* data = joined.data();
  size_t write = from;  // text before `write` is final; `from` is the next byte to keep
  auto keep_up_to = [&](size_t end) {
    if (write != from) std::memmove(data + write, data + from, end - from);
    write += end - from;
  };
  for (size_t space = joined.find(' ', from); space != std::string::npos;
       space = joined.find(' ', space + 1)) {
    if (space + 1 < joined.size() && is_closing_mark(joined[space + 1])) {
      keep_up_to(space);
      from = space + 1;
    }
  }
  keep_up_to(joined.size());
  joined.resize(write);
}

std::string close_up_marks(std::string_view joined) {
  std::string out(joined);
  close_up_from(out, 0);
  return out;
}

}  // namespace qel::g2p
