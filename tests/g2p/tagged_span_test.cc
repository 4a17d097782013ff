// Tagged English spans (tagged_span.cc): where a span starts and ends, how its
// tags are removed and its content split. What each word reads as is
// readings_test.cc's subject.
#include <gtest/gtest.h>

#include <string>

#include "g2p/engine.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using testing_util::show_tokens;

TEST(TaggedSpan, SpansAndTheirWords) {
  auto e = open_fixture(R"(d.build(
      merged=[("hello", "<en>hə"), ("xin", "sin"), ("both", "mb"), ("mark", "<en>"),
              ("đi", "ɗi"), ("it's", "<en>ɪts"), ("ab", "x")],
      common=[("me", " mɛ<en> ", "<en>miː"), ("both", "cv", "ce")]))");
  ASSERT_TRUE(e);
  const struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"<en>xin</en>", "en:xin=sin"},
      {"<EN>Me</eN>", "en:Me=miː"},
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
  for (const auto& c : cases) EXPECT_EQ(show_tokens(*e, c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace qel::g2p
