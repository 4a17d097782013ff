// Segmentation of words missing from the dictionary (segment.cc): which
// pieces are tried, how they join, and the memo. What each piece reads as is
// readings_test.cc's subject.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using test_hooks::segment_word;
using test_hooks::stats;

TEST(SegmentWord, Table) {
  auto e = open_fixture(R"(d.build(
      merged=[("ba", "BA"), ("ban", "BAN"), ("nana", "NANA"), ("ana", "ANA"),
              ("oa", "OA"), ("o", "O"), ("i", "I"), ("bo", " <en>B<en>O "), ("ko", ""),
              ("k2a", "K2A"), ("ba'to", "BATO"), ("đo", "ĐO"), ("ồb", "OB")]))");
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
      {"kobo", Lang::kEn, "BO"},          // an empty first piece leaves no space
      {"bokoba", Lang::kEn, "BO  BA"},    // an empty inner piece leaves two spaces
      {"boko", Lang::kEn, "BO "},         // an empty last piece leaves a trailing space
      {"k2aba", Lang::kEn, "K2A BA"},     // digits travel inside pieces
      {"ba'toba", Lang::kEn, "BATO BA"},
      {"ĐO", Lang::kVi, "ĐO"},            // đ is a consonant
      {"ỒB", Lang::kVi, "OB"},
      {"bax", Lang::kEn, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_word(*e, c.word, c.lang), c.result) << c.word << " " << lang_text(c.lang);
  }
}

TEST(SegmentWord, MemoServesEveryLetterCaseWithoutLookups) {
  auto e = open_fixture(R"(d.build(merged=[("ba", "BA"), ("nana", "NANA")]))");
  EXPECT_EQ(segment_word(*e, "banana", Lang::kEn), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(segment_word(*e, "qqq", Lang::kEn), std::nullopt);
  const EngineStats before = stats(*e);
  EXPECT_EQ(before.segment_cache, 2u);
  EXPECT_EQ(segment_word(*e, "BaNaNa", Lang::kEn), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(segment_word(*e, "QQQ", Lang::kEn), std::nullopt);
  const EngineStats after = stats(*e);
  EXPECT_EQ(after.merged_searches, before.merged_searches);
  EXPECT_EQ(after.common_searches, before.common_searches);
  EXPECT_EQ(after.merged_cache + after.merged_misses, before.merged_cache + before.merged_misses);
  EXPECT_EQ(segment_word(*e, "banana", Lang::kVi), std::optional<std::string>("BA NANA"));
  EXPECT_EQ(stats(*e).segment_cache, 3u);  // one entry per tag
}

TEST(SegmentWord, MemoEmptiesAt5000) {
  auto e = open_fixture(R"(d.build(merged=[("ba", "BA")]))");
  for (int i = 0; i < 4999; ++i) segment_word(*e, "w" + std::to_string(i), Lang::kEn);
  EXPECT_EQ(stats(*e).segment_cache, 4999u);
  segment_word(*e, "another", Lang::kEn);
  EXPECT_EQ(stats(*e).segment_cache, 5000u);
  segment_word(*e, "onemore", Lang::kEn);
  EXPECT_EQ(stats(*e).segment_cache, 1u);
}

// Eight threads segment thousands of distinct words at once, so that the
// memo fills and empties again and again while others read it: every thread
// gets what one thread alone gets, and the memo stays near its limit.
TEST(SegmentWord, ConcurrentSegmentationsMatchOneThread) {
  auto e = open_fixture(R"(d.build(merged=[("ba", "BA"), ("na", "NA"), ("ta", "TA")]))");
  std::vector<std::string> words;
  for (int i = 0; i < 12000; ++i) {
    std::string w;
    for (int k = i; k > 0; k /= 3) w += k % 3 == 0 ? "ba" : k % 3 == 1 ? "na" : "ta";
    words.push_back(w + (i % 4 == 0 ? "x" : ""));  // some without a segmentation
  }
  auto alone = open_fixture(R"(d.build(merged=[("ba", "BA"), ("na", "NA"), ("ta", "TA")]))");
  std::vector<std::optional<std::string>> expected;
  for (const std::string& w : words) expected.push_back(segment_word(*alone, w, Lang::kVi));

  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < words.size(); ++k) {
        const size_t i = (k * 7 + static_cast<size_t>(t) * 1013) % words.size();
        if (segment_word(*e, words[i], Lang::kVi) != expected[i]) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_LE(stats(*e).segment_cache, Lexicon::kSegmentCacheLimit + 8);
}

}  // namespace
}  // namespace qel::g2p
