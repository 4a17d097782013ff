// The readings rules (readings.cc): what each context makes of the readings a
// word has in the dictionary. One row per combination of stored readings,
// one column per context and tag, each read through the stage that uses the
// rule: word classification (tokenize), tagged spans, segmentation pieces
// and spelled characters; then the dual reading and the removal of the
// "<en>" marker.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "g2p/readings.h"
#include "util/text.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using test_hooks::segment_word;
using test_hooks::spell_letters;
using test_hooks::tokenize;

// What one key stores: a merged reading, a common pair, both (the merged
// table is asked first), or neither (all null).
struct Stored {
  const char* merged;
  const char* vi;  // with `en`: the common pair
  const char* en;
};

// What each context reads. "-" is no reading; "|" stands for U+001F.
struct Row {
  // The key in the word contexts (a vowel and a consonant, so that it is a
  // segmentation piece in itself) and, for spelling, a one-character key.
  const char* word;
  const char* letter;
  Stored stored;
  const char* classified;  // "tag:phonemes" of the word outside a span
  const char* span;        // inside <en>...</en>
  const char* piece_vi;
  const char* piece_en;
  const char* spelled_vi;
  const char* spelled_en;
};

const Row kRows[] = {
    // word  letter  merged / vi, en                classified        span    piece vi/en       spelled vi/en
    // The merged reading wins and loses its markers; "<en>" in it makes a
    // word outside spans English, another letter case does not.
    {"ba", "α", {"mb", "cv", "ce"},                  "vi:mb",          "mb",   "mb", "mb",       "mb", "mb"},
    {"be", "β", {"<en>", nullptr, nullptr},          "en:",            "",     "", "",           "", ""},
    {"bi", "γ", {"  <en>pæd  ", nullptr, nullptr},   "en:pæd",         "pæd",  "pæd", "pæd",     "pæd", "pæd"},
    {"bo", "δ", {"<EN>ʌp", nullptr, nullptr},        "vi:<EN>ʌp",      "<EN>ʌp", "<EN>ʌp", "<EN>ʌp", "<EN>ʌp", "<EN>ʌp"},
    {"bu", "ε", {" <en>B<en>O ", nullptr, nullptr},  "en:BO",          "BO",   "BO", "BO",       "BO", "BO"},
    {"ca", "ζ", {"  ", nullptr, nullptr},            "vi:",            "",     "", "",           "", ""},
    // A common pair: the dual reading outside spans, the English reading in
    // a span, the tag's choice in a piece (Vietnamese keeps its marker) and
    // in spelling (the marker goes from both).
    {"ce", "η", {nullptr, " mɛ<en> ", "<en>miː"},    "common:|mɛ<en>|miː|", "miː", "mɛ<en>", "miː", "mɛ", "miː"},
    {"ci", "θ", {nullptr, "mvi", "men"},             "common:|mvi|men|", "men",  "mvi", "men",     "mvi", "men"},
    {"co", "ι", {nullptr, "", ""},                   "common:|||",     "-",    "", "",           "", ""},
    {"cu", "κ", {nullptr, "vv", ""},                 "common:|vv||",   "-",    "vv", "vv",       "vv", "vv"},
    {"da", "λ", {nullptr, "vi<en>", ""},             "common:|vi<en>||", "-",  "vi<en>", "vi<en>", "vi", "vi"},
    {"de", "μ", {nullptr, "", "<en>en"},             "common:||en|",   "en",   "en", "en",       "en", "en"},
    {"di", "ν", {nullptr, "tvi", "<en>"},            "common:|tvi||",  "",     "tvi", "",        "tvi", ""},
    {"do", "ξ", {nullptr, "", "ou"},                 "common:||ou|",   "ou",   "ou", "ou",       "ou", "ou"},
    // Neither table: the word stays without phonemes, the character stands
    // for itself.
    {"zu", "ω", {nullptr, nullptr, nullptr},         "en:-",           "-",    "-", "-",         "ω", "ω"},
};

std::string py(const char* s) { return std::string("\"") + s + "\""; }

// One dictionary holding every row's readings under both its keys.
std::string fixture_expr() {
  std::string merged, common;
  for (const Row& r : kRows) {
    for (const char* key : {r.word, r.letter}) {
      if (r.stored.merged) merged += "(" + py(key) + ", " + py(r.stored.merged) + "), ";
      if (r.stored.vi) {
        common += "(" + py(key) + ", " + py(r.stored.vi) + ", " + py(r.stored.en) + "), ";
      }
    }
  }
  return "d.build(merged=[" + merged + "], common=[" + common + "])";
}

std::string shown(std::optional<std::string_view> reading) {
  std::string s(reading ? *reading : "-");
  for (char& c : s) {
    if (c == '\x1f') c = '|';
  }
  return s;
}

// The one token of `text`, as "tag:phonemes".
std::string classified(const G2PEngine& e, const std::string& text) {
  std::vector<Token> tokens;
  CallTexts texts;
  tokenize(e, text, tokens, texts);
  if (tokens.size() != 1) return "<" + std::to_string(tokens.size()) + " tokens>";
  return std::string(lang_text(tokens[0].lang)) + ":" + shown(tokens[0].phonemes);
}

std::string in_span(const G2PEngine& e, const std::string& word) {
  std::vector<Token> tokens;
  CallTexts texts;
  const std::string text = "<en>" + word + "</en>";
  tokenize(e, text, tokens, texts);
  if (tokens.size() != 1 || tokens[0].lang != Lang::kEn) return "<not one en token>";
  return shown(tokens[0].phonemes);
}

TEST(Readings, EveryContextAndTag) {
  auto e = testing_util::open_fixture(fixture_expr());
  ASSERT_TRUE(e);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.word);
    EXPECT_EQ(classified(*e, r.word), r.classified);
    EXPECT_EQ(in_span(*e, r.word), r.span);
    EXPECT_EQ(shown(segment_word(*e, r.word, Lang::kVi)), r.piece_vi);
    EXPECT_EQ(shown(segment_word(*e, r.word, Lang::kEn)), r.piece_en);
    EXPECT_EQ(spell_letters(*e, r.letter, Lang::kVi), r.spelled_vi);
    EXPECT_EQ(spell_letters(*e, r.letter, Lang::kEn), r.spelled_en);
  }
}

// Keys are lowercased before the lookup in every context, and a word keeps
// its letters as written.
TEST(Readings, KeysAreLowercasedSurfacesKept) {
  auto e = testing_util::open_fixture(fixture_expr());
  ASSERT_TRUE(e);
  EXPECT_EQ(testing_util::show_tokens(*e, "Ce <en>CE</en>"), "common:Ce=|mɛ<en>|miː| en:CE=miː");
  EXPECT_EQ(segment_word(*e, "CI", Lang::kEn), std::optional<std::string>("men"));
  EXPECT_EQ(spell_letters(*e, "Θ", Lang::kVi), "mvi");
}

}  // namespace
}  // namespace qel::g2p

namespace qel::g2p {
namespace {

// What classification encodes, output decodes: each tag gets its own half
// back, as the context table above reads it.
TEST(DualReading, DecodeGivesBackWhatEncodeStored) {
  const CommonReading pairs[] = {
      {"mɛ", "miː"}, {" mɛ<en> ", "<en> miː "}, {"", ""}, {"vv", ""}, {"", "en"}, {"a b", "c  d"}};
  for (const CommonReading& pair : pairs) {
    const std::string dual = DualReading::encode(CommonReading(pair));
    std::string en = pair.en;
    clean_reading(en);
    EXPECT_EQ(DualReading::decode(dual, Lang::kVi), util::trim(pair.vi)) << pair.vi;
    EXPECT_EQ(DualReading::decode(dual, Lang::kEn), en) << pair.en;
  }
  EXPECT_EQ(DualReading::decode("plain", Lang::kEn), "plain");  // not dual: as it is
}

TEST(StripEnMarker, RemovesExactMarkersInOnePass) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"<en>", ""},
      {"<en><en>", ""},
      {"<en>a<en>", "a"},
      {" b<en> ", " b "},
      {"<EN>a", "<EN>a"},
      {"<En>a<eN>", "<En>a<eN>"},
      {"<e<en>n>", "<en>"},
      {"<en", "<en"},
      {"</en>", "</en>"},
      {"x\x1f<en>y", "x\x1fy"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_en_marker(in), out) << testing::PrintToString(in);
  }
}

TEST(CleanReading, EqualsStripThenTrim) {
  const std::string pool[] = {"<en>", "<", "e", "n", ">", " ", "\t", "a", "\xE3\x80\x80", "\x1f",
                              "<EN>", "\xC2\x85", "ɪ"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) s += pool[rng() % std::size(pool)];
    std::string cleaned = s;
    clean_reading(cleaned);
    ASSERT_EQ(cleaned, std::string(util::trim(strip_en_marker(s)))) << s;
  }
}

}  // namespace
}  // namespace qel::g2p
