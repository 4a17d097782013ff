// Tokenising and word classification outside tagged spans (tokenize.cc).
// What each word reads as is readings_test.cc's subject.
#include <gtest/gtest.h>

#include <string>

#include "g2p/engine.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using testing_util::show_tokens;

// Each case tokenises its text with show_tokens and expects the tokens space-separated as
// kind:text=reading, where "-" marks a word the fixture has no reading for.
TEST(Tokenize, WordsOutsideSpans) {
  // The fixture keys are lowercase, so "Hello" and "XIN" find their readings only through case
  // folding. The curly "it’s" does not match the stored "it's".
  auto e = open_fixture(R"(d.build(
      merged=[("hello", "<en>hə"), ("xin", "sin"), ("it's", "<en>ɪts"), ("ab", "x")]))");
  ASSERT_TRUE(e);
  const struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"Hello XIN", "en:Hello=hə vi:XIN=sin"},
      {"Đá zzz 42 x_1", "vi:Đá=- en:zzz=- en:42=- en:x_1=-"},
      {"ĂN", "vi:ĂN=-"},
      {"it's it’s 'ab ab' a''b", "en:it's=ɪts en:it’s=- punct:'=' vi:ab=x vi:ab=x punct:'=' "
                                 "en:a=- punct:'=' punct:'=' en:b=-"},
      {"3.14 --", "en:3=- punct:.=. en:14=- punct:-=- punct:-=-"},
      {"tie\xCC\x82\xCC\x81ng", "en:tie\xCC\x82\xCC\x81ng=-"},  // decomposed: not a VI letter
      {"\xF0\x9F\x91\x8D\xEF\xB8\x8F", "punct:\xF0\x9F\x91\x8D=\xF0\x9F\x91\x8D en:\xEF\xB8\x8F=-"},
      {"a\x1f" "b", "en:a=- punct:|=| en:b=-"},
  };
  // The input text is streamed with each failure, so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(show_tokens(*e, c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace qel::g2p
