// Token output, final assembly and whole conversions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using test_hooks::stats;

TEST(Phonemize, OutputAndAssembly) {
  auto e = open_fixture(R"(d.build(merged=[
      ("a", "a"), ("b", "b"), ("nil", ""), ("sp", " \t "), ("ab", "ab :c"),
      ("dv", "\x1fv\x1fe\x1f"), ("de", "<en>\x1fv\x1fe\x1f"), ("d3", "<en>\x1f" "a\x1f" "b\x1f" "c\x1f"),
      ("d3v", "\x1f" "a\x1f" "b\x1f" "c\x1f"), ("dhalf", "<en>\x1f" "a\x1f"), ("dhv", "\x1f" "a\x1f"),
      ("dtwo", "\x1f\x1f"), ("done", "\x1f"), ("dopen", "\x1f" "ab"), ("dsp", "\x1f  v \x1f e \x1f")]))");
  ASSERT_TRUE(e);
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"a b.", "a b."},
      {"a , b", "a, b"},
      {"a?!", "a?!"},
      {"a...", "a..."},
      {"a;b:a", "a; b: a"},
      {"a (b)", "a ( b )"},
      {"a \"b\" - a", "a \" b \" - a"},
      {"a nil b", "a  b"},
      {"a nil .", "a ."},
      {"nil b", " b"},
      {"nil .", "."},
      {"a nil", "a "},
      {"a sp b", "a  b"},
      {"ab", "ab:c"},
      {"dv de", "v e"},
      {"d3 d3v", "b\x1f" "c a"},
      {"dhalf dhv", " a"},
      {"dtwo done", " "},
      {"dopen", "\x1f" "ab"},
      {"dsp", "v"},
      {"\x1f", "\x1f"},  // a lone U+001F in the text is punctuation, output as written
  };
  for (const auto& c : cases) EXPECT_EQ(e->phonemize(c.text), c.result) << c.text;
}

class SampleDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    engine_ = testing_util::engine_of(G2PEngine::open(testing_util::sample_dict_path()), &error);
    ASSERT_TRUE(engine_) << error;
  }
  std::unique_ptr<G2PEngine> engine_;
};

TEST_F(SampleDictionary, MixedSentences) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"Tôi là sinh viên.", "toj˧˧ laː˨˩ siŋ˧˧ viən˧˧."},
      {"Hôm nay trời đẹp quá, em đi làm ở công ty.",
       "hom˧˧ naj˧˧ ʈəːj˨˩ ɗɛp˧˨ʔ kwaː˧˥, ʔɛm˧˧ ɗi˧˧ laːm˨˩ ʔəː˧˩ koŋ˧˧ ti˧˧."},
      {"Tôi gửi email cho team.", "toj˧˧ ɣɨj˧˩ ˈiːmeɪl cɔ˧˧ tiːm."},
      {"Tôi dùng pin laptop.", "toj˧˧ zuŋ˨˩ pɪn ˈlæptɑːp."},  // a tie goes right
      {"Em thích cam.", "ʔɛm˧˧ tʰik˧˥ kaːm˧˧."},
      {"Xin chào <en>Hello world</en>!", "sin˧˧ caːw˨˩ həˈloʊ wɝːld!"},
      {"<EN>Me</en> và tin", "miː vaː˨˩ tin˧˧"},
      {"VIỆT NAM", "viət˧˨ʔ naːm˧˧"},
      {"Facebook xyz", "feɪs bʊk xyz"},
      {"Chúng ta họp tuần này, check email nhé?",
       "cuŋ˧˥ taː˧˧ hɔp˧˨ʔ twən˨˩ naj˨˩, tʃɛk ˈiːmeɪl nhé?"},
      {"The book's (video)", "ðə bʊks ( ˈvɪdioʊ )"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_->phonemize(c.text), c.result) << c.text;
}

TEST_F(SampleDictionary, ConcurrentConversionsMatchOneThread) {
  const std::vector<std::string> words = {
      "Tôi", "là", "EMAIL", "pin", "cam", "me", ",", ".", "(", "xyz", "Facebook",
      "<en>me tin</en>", "<en>", "nhé", "đẹp", "online", "ΑΣ", "202", "book's", "\x1f"};
  std::mt19937 rng(99);
  std::vector<std::string> texts(400);
  for (std::string& t : texts) {
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) t += words[rng() % words.size()] + (rng() % 3 ? " " : "");
  }
  std::vector<std::string> expected;
  for (const std::string& t : texts) expected.push_back(engine_->phonemize(t));

  auto fresh = testing_util::engine_of(G2PEngine::open(testing_util::sample_dict_path()));
  ASSERT_TRUE(fresh);
  std::vector<std::vector<std::string>> got(8, std::vector<std::string>(texts.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < texts.size(); ++k) {
        const size_t i = (k * 7 + static_cast<size_t>(t) * 53) % texts.size();
        got[t][i] = fresh->phonemize(texts[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace qel::g2p

namespace qel::g2p {
namespace {

// Whatever the caches hold, a text converts the same: a fresh engine (which
// answers from its index), one read the checked way and warmed by thousands
// of other texts, and the same once its caches were emptied at their limits
// all agree. The texts mix dictionary words, spans, unknown
// words, punctuation and stray bytes that are not UTF-8.
TEST_F(SampleDictionary, ResultsDoNotDependOnTheCaches) {
  const std::vector<std::string> pool = {
      "Tôi", "EMAIL", "pin", "cam", ",", ".", "(", "xyz", "Facebook", "<en>", "</EN>", "\n",
      "nhé", "ΑΣ", "İ", "202", "'", "’", "\x1f", "\xC3", "\xff", "\xE2\x80", "a\xCC\x80", " ",
      "banana", "toonline", "<en>me</en>", "teamteam"};
  std::mt19937 rng(5);
  auto random_text = [&] {
    std::string t;
    const int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) t += pool[rng() % pool.size()] + (rng() % 2 ? " " : "");
    return t;
  };
  std::vector<std::string> texts(300);
  for (std::string& t : texts) t = random_text();

  auto fresh = testing_util::engine_of(G2PEngine::open(testing_util::sample_dict_path()));
  ASSERT_TRUE(fresh);
  std::vector<std::string> first;
  for (const std::string& t : texts) first.push_back(fresh->phonemize(t));

  // Fill every cache past its limit with other texts, then convert again.
  // The caches serve a dictionary that is not proven sound: here, one
  // opened to be read the checked way.
  auto cached = testing_util::engine_of(
      G2PEngine::open(testing_util::sample_dict_path(), G2PEngine::Lookups::kChecked));
  ASSERT_TRUE(cached);
  for (int i = 0; i < 12000; ++i) {
    cached->phonemize(random_text() + " w" + std::to_string(i) + "x" +
                             std::to_string(i * 7));
  }
  const EngineStats s = stats(*cached);
  EXPECT_GT(s.merged_misses, 10000u);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(cached->phonemize(texts[i]), first[i]) << texts[i];
  }
}

}  // namespace
}  // namespace qel::g2p
