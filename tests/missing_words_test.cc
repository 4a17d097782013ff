// Words missing from the dictionary: segmentation into pieces, then letter
// spelling.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "g2p/engine.h"
#include "test_util.h"

namespace g2p {
namespace {

using testing_util::open_fixture;

TEST(SegmentWord, Table) {
  auto e = open_fixture(R"(d.build(
      merged=[("ba", "BA"), ("ban", "BAN"), ("nana", "NANA"), ("ana", "ANA"),
              ("oa", "OA"), ("o", "O"), ("i", "I"), ("bo", " <en>B<en>O "), ("ko", ""),
              ("k2a", "K2A"), ("ba'to", "BATO"), ("đo", "ĐO"), ("ồb", "OB")],
      common=[("ve", "vi<en>", ""), ("ne", "", "<en>en"), ("me", "mvi", "men"),
              ("te", "tvi", "<en>"), ("ze", "", "")]))");
  ASSERT_TRUE(e);
  const struct {
    const char* word;
    Lang lang;
    std::optional<std::string> result;
  } cases[] = {
      {"banana", Lang::kEn, "BA NANA"},  // end 6 reached from start 2 before start 3
      {"BANANA", Lang::kVi, "BA NANA"},
      {"o", Lang::kEn, std::nullopt},     // one character never passes
      {"oai", Lang::kEn, std::nullopt},   // vowels only
      {"2024", Lang::kEn, std::nullopt},  // no vowel
      {"bo", Lang::kEn, "BO"},            // markers removed, trimmed
      {"kobo", Lang::kEn, "BO"},          // an empty first piece leaves no space
      {"bokoba", Lang::kEn, "BO  BA"},    // an empty inner piece leaves two spaces
      {"boko", Lang::kEn, "BO "},         // an empty last piece leaves a trailing space
      {"ve", Lang::kEn, "vi<en>"},        // "en", English empty: the Vietnamese, marker kept
      {"ve", Lang::kVi, "vi<en>"},
      {"ne", Lang::kVi, "en"},            // "vi", Vietnamese empty: English without marker
      {"ne", Lang::kEn, "en"},
      {"me", Lang::kEn, "men"},
      {"me", Lang::kVi, "mvi"},
      {"te", Lang::kEn, ""},              // "<en>" is not empty as stored: it wins
      {"ze", Lang::kEn, ""},
      {"k2aba", Lang::kEn, "K2A BA"},     // digits travel inside pieces
      {"ba'toba", Lang::kEn, "BATO BA"},
      {"ĐO", Lang::kVi, "ĐO"},            // đ is a consonant
      {"ỒB", Lang::kVi, "OB"},
      {"bax", Lang::kEn, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->segment_word(c.word, c.lang), c.result) << c.word << " " << lang_text(c.lang);
  }
}

TEST(SegmentWord, MemoServesEveryLetterCaseWithoutLookups) {
  auto e = open_fixture(R"(d.build(merged=[("ba", "BA"), ("nana", "NANA")]))");
  EXPECT_EQ(e->segment_word("banana", Lang::kEn), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(e->segment_word("qqq", Lang::kEn), std::nullopt);
  const EngineStats before = e->stats();
  EXPECT_EQ(before.segment_cache, 2u);
  EXPECT_EQ(e->segment_word("BaNaNa", Lang::kEn), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(e->segment_word("QQQ", Lang::kEn), std::nullopt);
  const EngineStats after = e->stats();
  EXPECT_EQ(after.merged_searches, before.merged_searches);
  EXPECT_EQ(after.common_searches, before.common_searches);
  EXPECT_EQ(after.merged_cache + after.merged_misses, before.merged_cache + before.merged_misses);
  EXPECT_EQ(e->segment_word("banana", Lang::kVi), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(e->stats().segment_cache, 3u);  // one entry per tag
}

TEST(SegmentWord, MemoEmptiesAt5000) {
  auto e = open_fixture(R"(d.build(merged=[("ba", "BA")]))");
  for (int i = 0; i < 4999; ++i) e->segment_word("w" + std::to_string(i), Lang::kEn);
  EXPECT_EQ(e->stats().segment_cache, 4999u);
  e->segment_word("another", Lang::kEn);
  EXPECT_EQ(e->stats().segment_cache, 5000u);
  e->segment_word("onemore", Lang::kEn);
  EXPECT_EQ(e->stats().segment_cache, 1u);
}

class SpellLetters : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_fixture(R"(d.build(
        merged=[("b", "<en>bi"), ("2", "tu"), ("m", "<en>"), ("n", "  ")],
        common=[("a", "a", "ei"), ("o", "", "ou"), ("e", "e", "<en>"), ("u", "", ""),
                ("v", "v<en>", "")]))");
  }
  std::unique_ptr<G2PEngine> engine_;
};

TEST_F(SpellLetters, Table) {
  const struct {
    const char* word;
    Lang lang;
    const char* spelled;
  } cases[] = {
      {"BAX", Lang::kEn, "bieix"},
      {"BAX", Lang::kVi, "biax"},
      {"202", Lang::kEn, "tu0tu"},
      {"Q", Lang::kVi, "q"},
      {"\xC4\xB0", Lang::kEn, "i\xCC\x87"},             // İ → i + U+0307
      {"\xCE\x91\xCE\xA3", Lang::kEn, "\xCE\xB1\xCF\x83"},  // ΑΣ → ασ, never final ς
      {"O", Lang::kVi, "ou"},
      {"O", Lang::kEn, "ou"},
      {"l'x", Lang::kEn, "l'x"},
      {"a\xCC\x80", Lang::kEn, "ei\xCC\x80"},           // decomposed: two characters
      {"bmnb", Lang::kEn, "bibi"},                      // "<en>" and white space: empty pieces
      {"E", Lang::kEn, ""},                             // English "<en>" wins over "e"
      {"U", Lang::kEn, ""},                             // both readings empty
      {"mn", Lang::kVi, ""},
      {"V", Lang::kVi, "v"},                            // spelling removes the marker
      {"V", Lang::kEn, "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_->spell_letters(c.word, c.lang), c.spelled) << c.word;
  }
}

}  // namespace
}  // namespace g2p
