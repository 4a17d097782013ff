// Tokenising, word classification and tagged English spans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g2p/engine.h"
#include "test_util.h"

namespace g2p {
namespace {

using testing_util::open_fixture;

// One token as "tag:surface=phonemes", with "-" for absent phonemes and
// "|" for U+001F.
std::string show(const Token& t) {
  // Tags come from lang_text. A present but empty phonemes string stays empty, so "mark" shows as
  // "en:mark=". Only an absent one shows as "-".
  std::string s = std::string(lang_text(t.lang)) + ":" + t.surface + "=" +
                  (t.phonemes ? *t.phonemes : "-");
  // U+001F sits inside readings, so it is shown as "|" to keep the expected strings printable. A
  // U+001F in the input text gets the same mark.
  for (char& c : s) if (c == '\x1f') c = '|';
  return s;
}

// Calls the engine's own tokenize directly. Gives "" when the text yields no tokens, so blank or
// tag-only inputs expect an empty string.
std::string tokens(const G2PEngine& e, std::string_view text) {
  std::vector<Token> out;
  e.tokenize(text, out);
  std::string s;
  // A space goes only between tokens, never before the first.
  for (const Token& t : out) s += (s.empty() ? "" : " ") + show(t);
  return s;
}

// One engine serves the whole suite. It is opened once from a writer-built fixture and owned
// through a raw static pointer, so the tests share it read-only.
class Tokenize : public ::testing::Test {
 protected:
  // Every expected string below depends on these exact entries. Changing an entry means rechecking
  // both tables of cases.
  static void SetUpTestSuite() {
    engine_ = open_fixture(R"(d.build(
        merged=[("hello", "<en>hə"), ("xin", "sin"), ("both", "mb"), ("mark", "<en>"),
                ("pad", "  <en>pæd  "), ("up", "<EN>ʌp"), ("đi", "ɗi"), ("it's", "<en>ɪts"),
                ("ab", "x")],
        common=[("me", " mɛ<en> ", "<en>miː"), ("both", "cv", "ce"), ("nil", "", ""),
                ("vio", "vv", "")]))")
                  .release();
  }
  // Frees the engine released from the unique_ptr in SetUpTestSuite.
  static void TearDownTestSuite() { delete engine_; }
  static G2PEngine* engine_;
};
G2PEngine* Tokenize::engine_ = nullptr;

// The cases expect a lookup in the merged table first, then the common one. Words in neither table
// get no phonemes, and "Đá" is tagged vi while "zzz", digits and "x_1" are tagged en. Apostrophes
// are kept inside a word only between letters.
TEST_F(Tokenize, WordsOutsideSpans) {
  const struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"Hello XIN", "en:Hello=hə vi:XIN=sin"},
      {"both", "vi:both=mb"},  // the merged table wins over the common one
      {"mark pad up", "en:mark= en:pad=pæd vi:up=<EN>ʌp"},
      {"Me", "common:Me=|mɛ<en>|miː|"},
      {"nil", "common:nil=|||"},
      {"Đá zzz 42 x_1", "vi:Đá=- en:zzz=- en:42=- en:x_1=-"},
      {"ĂN", "vi:ĂN=-"},
      {"it's it’s 'ab ab' a''b", "en:it's=ɪts en:it’s=- punct:'=' vi:ab=x vi:ab=x punct:'=' "
                                 "en:a=- punct:'=' punct:'=' en:b=-"},
      {"3.14 --", "en:3=- punct:.=. en:14=- punct:-=- punct:-=-"},
      {"tie\xCC\x82\xCC\x81ng", "en:tie\xCC\x82\xCC\x81ng=-"},  // decomposed: not a VI letter
      {"\xF0\x9F\x91\x8D\xEF\xB8\x8F", "punct:\xF0\x9F\x91\x8D=\xF0\x9F\x91\x8D en:\xEF\xB8\x8F=-"},
      {"a\x1f" "b", "en:a=- punct:|=| en:b=-"},
  };
  // The input is printed with a failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(tokens(*engine_, c.text), c.tokens) << c.text;
}

// The cases expect tags matched without regard to case, and a span left open or crossed by "\n" to
// stay as punctuation. "\r" is allowed inside a span, and tags inside a span are removed in a
// single pass.
TEST_F(Tokenize, TaggedSpans) {
  const struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"<en>xin</en>", "en:xin=sin"},
      {"<EN>Me</eN>", "en:Me=miː"},
      {"<en>nil vio</en>", "en:nil=- en:vio=-"},  // empty English reading: no phonemes
      {"<en>both đi</en>", "en:both=mb en:đi=ɗi"},
      {"<en>zzz</en>", "en:zzz=-"},
      {"<en></en> <en> <en> </en>", ""},
      {"x<en>xin</en>y", "en:x=- en:xin=sin en:y=-"},
      {"<en>a</en> ab <en>b</en></en>",
       "en:a=- vi:ab=x en:b=- punct:<=< punct:/=/ en:en=- punct:>=>"},
      {"<en>x", "punct:<=< en:en=- punct:>=> en:x=-"},
      {"<en>x\n</en>", "punct:<=< en:en=- punct:>=> en:x=- punct:<=< punct:/=/ en:en=- punct:>=>"},
      {"<en>x\r</en>", "en:x=-"},
      {"<en>h<en>ello</en>", "en:hello=hə"},   // an inner tag joins the letters
      {"<en><<en>en>x</en>", "punct:<=< en:en=- punct:>=> en:x=-"},  // one-pass removal
      {"<en>(mark).</en>", "punct:(=( en:mark= punct:)=) punct:.=."},
      {"<en>it's 'x</en>", "en:it's=ɪts punct:'=' en:x=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(*engine_, c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace g2p
