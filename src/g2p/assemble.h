// Final assembly: the outputs of a conversion's tokens joined by single
// spaces, with every space that stands directly before one of . , ! ? ; :
// dropped. It needs nothing but the outputs, so it takes no lexicon.
//
// Tested by assemble_test.cc (closing up against the six replacements
// written plainly) and phonemize_test.cc (the assembly through whole
// conversions).
#ifndef QEL_G2P_ASSEMBLE_H_
#define QEL_G2P_ASSEMBLE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

namespace qel::g2p {

inline bool is_closing_mark(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

// Drops every space of `joined` from `from` on that stands directly before
// a closing mark, in place.
void close_up_from(std::string& joined, size_t from);

// The whole of `joined` closed up: what the token output does as it goes,
// done at once.
std::string close_up_marks(std::string_view joined);

// Appends one token's output after the space that joins it to the previous
// one, closing up marks as it goes: the joining space goes when the output
// starts with a mark, and spaces inside the output when a mark follows
// them. No output starts or ends with a space (each is trimmed, or is one
// character that is not white space), so no other space of the joined text
// can stand before a mark, and this is the whole of the final assembly.
// Inline: every token of every text comes this way.
class Joiner {
 public:
  explicit Joiner(size_t room) { out_.reserve(room); }

  // Before each output but the first.
  void space() { out_ += ' '; }
  // The output of a punctuation token: one character.
  void append_mark(std::string_view surface) {
    drop_space_before(surface);
    out_ += surface;
  }
  void append(std::string_view output) {
    drop_space_before(output);
    const size_t start = out_.size();
    out_ += output;
    if (holds_space(output)) close_up_from(out_, start);
  }
  // For an output written straight into the buffer from `start` on: trims
  // it and closes it up.
  void finish(size_t start) {
    const std::string_view written = std::string_view(out_).substr(start);
    const std::string_view kept = util::trim(written);
    const size_t front = static_cast<size_t>(kept.data() - written.data());
    out_.resize(start + front + kept.size());
    out_.erase(start, front);
    if (start > 0 && start < out_.size() && is_closing_mark(out_[start]) &&
        out_[start - 1] == ' ') {
      out_.erase(start - 1, 1);
      --start;
    }
    if (holds_space(std::string_view(out_).substr(start))) close_up_from(out_, start);
  }
  std::string& buffer() { return out_; }

 private:
  static bool holds_space(std::string_view s) {
    for (char c : s) {
      if (c == ' ') return true;
    }
    return false;
  }
  void drop_space_before(std::string_view output) {
    if (!output.empty() && is_closing_mark(output[0]) && !out_.empty() && out_.back() == ' ') {
      out_.pop_back();
    }
  }
  std::string out_;
};

}  // namespace qel::g2p

#endif  // QEL_G2P_ASSEMBLE_H_
