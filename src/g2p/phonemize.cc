// The conversion as a whole: tokenising, language propagation, token output
// and final assembly.
//
// Tested by phonemize_test.cc.
#include <cstring>
#include <string>
#include <vector>

#include "g2p/charsets.h"
#include "g2p/engine.h"
#include "g2p/readings.h"
#include "util/text.h"

namespace g2p {
namespace {

bool is_closing_mark(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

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

}  // namespace

void close_up_marks_in_place(std::string& joined) { close_up_from(joined, 0); }

std::string close_up_marks(std::string_view joined) {
  std::string out(joined);
  close_up_marks_in_place(out);
  return out;
}

namespace {

bool holds_space(std::string_view s) {
  for (char c : s) {
    if (c == ' ') return true;
  }
  return false;
}

// Appends one token's output after the space that joins it to the previous
// one, closing up marks as it goes: the joining space goes when the output
// starts with a mark, and spaces inside the output when a mark follows
// them. No output starts or ends with a space (each is trimmed, or is one
// character that is not white space), so no other space of the joined text
// can stand before a mark, and this is the whole of the final assembly.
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
    const std::string_view kept = trim(written);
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
  void drop_space_before(std::string_view output) {
    if (!output.empty() && is_closing_mark(output[0]) && !out_.empty() && out_.back() == ' ') {
      out_.pop_back();
    }
  }
  std::string out_;
};

}  // namespace

// On an indexed dictionary tokens are written out as soon as their tags are
// final, so a call holds few of them whatever the length of its text. Only a
// "common" token waits: until a "vi" or "en" token or boundary punctuation
// follows, which ends the search for its tag on the right; the tokens since
// the first waiting one wait with it. What lies to the left of the waiting tokens is summed up in
// a LeftContext, which is all the search on the left needs.
std::string G2PEngine::phonemize(std::string_view text) const {
  CallTexts texts;
  Joiner joined(text.size() * 2);
  std::vector<Token> waiting;
  // A few tokens wait at a time on an indexed dictionary; on a checked one
  // all of them do, about one every six bytes in running text.
  waiting.reserve(index_ ? 16 : text.size() / 6 + 1);
  LeftContext before;
  size_t commons = 0;  // "common" tokens among the waiting ones
  bool first = true;
  auto write_out = [&] {
    if (commons > 0) propagate_language(waiting, before);
    before = context_after(waiting, before);
    for (const Token& t : waiting) {
      if (!first) joined.space();
      first = false;
      if (t.lang == Lang::kPunct) {
        joined.append_mark(t.surface);
      } else if (t.phonemes) {
        // Phonemes are prepared cleaned, so trimmed, except the halves of
        // a dual reading.
        const std::string_view p = *t.phonemes;
        const std::string_view half = DualReading::decode(p, t.lang);
        joined.append(half.size() == p.size() ? p : trim(half));
      } else {
        const size_t start = joined.buffer().size();
        if (!append_segmentation(t.surface, t.lang, joined.buffer(), texts)) {
          spell_into(t.surface, t.lang, joined.buffer(), texts);
        }
        joined.finish(start);
      }
    }
    waiting.clear();
    commons = 0;
  };

  TokenMatches matches = RE_TOKEN.find_iter(text);
  PatternMatch m;
  while (matches.next(&m)) {
    const size_t from = waiting.size();
    tokenize_match(text, m, waiting, texts);
    for (size_t k = from; k < waiting.size(); ++k) commons += waiting[k].lang == Lang::kCommon;
    // On a dictionary that is not proven sound any lookup may end the call
    // with a fault, and which one does depends on their order: there every
    // word is looked up before any output is made, as the stages come.
    if (waiting.empty() || !index_) continue;
    const Token& last = waiting.back();
    if (commons == 0 || last.lang == Lang::kVi || last.lang == Lang::kEn ||
        is_boundary(last.surface)) {
      write_out();
    }
  }
  write_out();
  return std::move(joined.buffer());
}

}  // namespace g2p
