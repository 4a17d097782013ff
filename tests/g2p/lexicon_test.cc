// The lexicon's cached lookups: hits, misses and exact bytes, the limits of
// the caches and miss sets, many threads, and a fault on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "g2p/lexicon.h"
#include "g2p/test_hooks.h"
#include "util/fault.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using test_hooks::lexicon;
using test_hooks::segment_word;
using test_hooks::stats;

TEST(CachedLookup, MergedHitMissAndExactBytes) {
  auto e = open_fixture(R"(d.build(merged=[("a", " <en>x "), ("e", "")]))");
  ASSERT_TRUE(e);
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("a"), std::optional<std::string>(" <en>x "));
  EXPECT_EQ(stats(*e).merged_searches, 1u);
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("a"), std::optional<std::string>(" <en>x "));
  EXPECT_EQ(stats(*e).merged_searches, 1u);  // answered from the cache
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("e"), std::optional<std::string>(""));  // found, empty
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("q"));
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("q"));
  const EngineStats s = stats(*e);
  EXPECT_EQ(s.merged_searches, 3u);  // the second "q" hit the miss set
  EXPECT_EQ(s.merged_cache, 2u);
  EXPECT_EQ(s.merged_misses, 1u);
}

TEST(CachedLookup, CommonAndMergedAreMemoisedSeparately) {
  auto e = open_fixture(R"(d.build(merged=[("w", "m")], common=[("w", "v", "e"), ("c", "", "")]))");
  ASSERT_TRUE(e);
  EXPECT_EQ(lexicon(*e).cached_lookup_common("w"), (std::optional<CommonReading>({"v", "e"})));
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("w"), std::optional<std::string>("m"));
  EXPECT_EQ(lexicon(*e).cached_lookup_common("c"), (std::optional<CommonReading>({"", ""})));
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("c"));
  EXPECT_EQ(lexicon(*e).cached_lookup_common("c"), (std::optional<CommonReading>({"", ""})));
  const EngineStats s = stats(*e);
  EXPECT_EQ(s.common_cache, 2u);
  EXPECT_EQ(s.merged_cache, 1u);
  EXPECT_EQ(s.merged_misses, 1u);  // "c" is a merged miss and a common hit
  EXPECT_EQ(s.common_searches, 2u);
}

// Keys "w00000" ... in a dictionary large enough to overflow the caches.
std::string numbered_words(int n, bool common) {
  std::string expr = common ? "d.build(common=[(\"w%05d\" % i, \"v\", \"e\")"
                            : "d.build(merged=[(\"w%05d\" % i, \"r\")";
  return expr + " for i in range(" + std::to_string(n) + ")])";
}

std::string word(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "w%05d", i);
  return buf;
}

TEST(CachedLookup, CachesEmptyAtTheirLimits) {
  auto m = open_fixture(numbered_words(10001, false));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(lexicon(*m).cached_lookup_merged(word(i)));
  EXPECT_EQ(stats(*m).merged_cache, 10000u);
  ASSERT_TRUE(lexicon(*m).cached_lookup_merged(word(10000)));
  EXPECT_EQ(stats(*m).merged_cache, 1u);
  const uint64_t searches = stats(*m).merged_searches;
  ASSERT_TRUE(lexicon(*m).cached_lookup_merged(word(10000)));
  EXPECT_EQ(stats(*m).merged_searches, searches);
  ASSERT_TRUE(lexicon(*m).cached_lookup_merged(word(0)));  // emptied away: searched again
  EXPECT_EQ(stats(*m).merged_searches, searches + 1);

  auto c = open_fixture(numbered_words(5001, true));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(lexicon(*c).cached_lookup_common(word(i)));
  EXPECT_EQ(stats(*c).common_cache, 5000u);
  ASSERT_TRUE(lexicon(*c).cached_lookup_common(word(5000)));
  EXPECT_EQ(stats(*c).common_cache, 1u);
}

// What a cache holds is bounded in bytes too: an entry over 1 KiB is never
// kept (it is searched, or segmented, again when it comes back), and a cache
// holds at most 4 MiB of keys and values. Results do not change.
TEST(CachedLookup, CachesKeepNoEntryOver1KiBAndAtMost4MiB) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x"), ("ba", "BA")]))");
  const std::string long_word(2000, 'q');
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged(long_word));
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged(long_word));
  EXPECT_EQ(stats(*e).merged_misses, 0u);
  EXPECT_EQ(stats(*e).merged_searches, 2u);

  std::string ba;
  while (ba.size() < 1200) ba += "ba";
  const std::optional<std::string> segmented = segment_word(*e, ba, Lang::kVi);
  ASSERT_TRUE(segmented);
  EXPECT_EQ(segment_word(*e, ba, Lang::kVi), segmented);
  EXPECT_EQ(stats(*e).segment_cache, 0u);

  // Misses of 1000 bytes each: the set stops taking them at 4 MiB.
  for (int i = 0; i < 5000; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    ASSERT_FALSE(lexicon(*e).cached_lookup_merged(number + std::string(1000 - 4, 'z')));
  }
  EXPECT_EQ(stats(*e).merged_misses, (size_t{4} << 20) / 1000);
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("a"), std::optional<std::string>("x"));
}

TEST(CachedLookup, MissSetsStopGrowingAt50000) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x")], common=[("a", "v", "e")]))");
  for (int i = 0; i < 50000; ++i) {
    ASSERT_FALSE(lexicon(*e).cached_lookup_merged("m" + std::to_string(i)));
    ASSERT_FALSE(lexicon(*e).cached_lookup_common("m" + std::to_string(i)));
  }
  EngineStats s = stats(*e);
  EXPECT_EQ(s.merged_misses, 50000u);
  EXPECT_EQ(s.common_misses, 50000u);
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("new"));
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("new"));  // not remembered: searched twice
  EXPECT_FALSE(lexicon(*e).cached_lookup_merged("m7"));   // still remembered
  s = stats(*e);
  EXPECT_EQ(s.merged_misses, 50000u);
  EXPECT_EQ(s.merged_searches, 50002u);
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("a"), std::optional<std::string>("x"));
}

TEST(CachedLookup, ManyThreadsMissTheSameWord) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x")]))");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (lexicon(*e).cached_lookup_merged("absent")) ++found;
        if (!lexicon(*e).cached_lookup_merged("a")) ++found;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 0);
  EXPECT_EQ(stats(*e).merged_misses, 1u);
  EXPECT_EQ(stats(*e).merged_cache, 1u);
}

TEST(CachedLookup, FaultLeavesTheEngineUsable) {
  auto e = open_fixture(R"(d.build(merged=[("b", "1"), ("d", "2")],
      order=("strings", "index", "common", "merged"), header_overrides={"merged_count": 3}))");
  EXPECT_THROW(lexicon(*e).cached_lookup_merged("e"), util::InternalFault);
  EXPECT_EQ(stats(*e).merged_misses, 0u);  // nothing recorded for the word
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("b"), std::optional<std::string>("1"));
  EXPECT_THROW(e->phonemize("e"), util::InternalFault);
  EXPECT_EQ(e->phonemize("b d"), "1 2");
}

}  // namespace
}  // namespace qel::g2p
