// Opening a dictionary, its error texts, and the cached lookups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "g2p/fault.h"
#include "test_util.h"

namespace g2p {
namespace {

using testing_util::open_fixture;
using testing_util::write_fixture;

std::string write_bytes(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string open_error(std::string_view path) {
  OpenResult r = G2PEngine::open(path);
  EXPECT_FALSE(r.engine);
  // The fallback text makes an opening that wrongly succeeds, or fails without an error, show up
  // as a mismatch in the caller's EXPECT_EQ.
  return r.error ? r.error->message() : "<no error>";
}

TEST(EngineOpen, ErrorTexts) {
  EXPECT_EQ(open_error("/nonexistent/qel/dict"), "No such file or directory (os error 2)");
  // A directory opens, but mapping it fails; the system's text and error number are kept as they
  // are.
  EXPECT_EQ(open_error(::testing::TempDir()), "No such device (os error 19)");  // mmap of a directory
  // Three bytes with a NUL in the middle: the name is refused by its own text, not by the
  // system's.
  EXPECT_EQ(open_error(std::string_view("a\0b", 3)), "file name contained an unexpected NUL byte");
  EXPECT_EQ(open_error(write_bytes("qel_empty.dict", "")), "Invalid dictionary format");
  // 31 bytes, one short of the 32-byte header, fails like an empty file.
  EXPECT_EQ(open_error(write_bytes("qel_31.dict", "QELP" + std::string(27, '\0'))),
            "Invalid dictionary format");
  EXPECT_EQ(open_error(write_bytes("qel_magic.dict", "QELX" + std::string(60, '\0'))),
            "Invalid dictionary format");
  // Exactly a 32-byte header with the right magic and every count zero opens, and text with
  // nothing to look up is still converted.
  OpenResult ok = G2PEngine::open(write_bytes("qel_32.dict", "QELP" + std::string(28, '\0')));
  ASSERT_TRUE(ok.engine);
  EXPECT_EQ(ok.engine->phonemize("Xin chào"), "xin chào");
}

size_t open_descriptors() {
  size_t n = 0;
  // The iterator holds a descriptor of its own while it counts, but it does so on every call, so
  // comparing two counts cancels it out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The descriptor is closed on every way out of an opening, the failed ones
// included; the mapping of a good file outlives it.
TEST(EngineOpen, LeavesNoDescriptorOpen) {
  const std::string paths[] = {
      "/nonexistent/qel/dict",                                        // open fails
      ::testing::TempDir(),                                           // mmap fails
      write_bytes("qel_fd_empty.dict", ""),                           // too short
      write_bytes("qel_fd_magic.dict", "QELX" + std::string(60, '\0')),  // wrong magic
      write_bytes("qel_fd_ok.dict", "QELP" + std::string(28, '\0')),    // opens
  };
  // The paths are built before counting, and write_bytes has already closed its streams, so their
  // descriptors are not counted.
  const size_t before = open_descriptors();
  for (const std::string& path : paths) {
    // The result stays alive while the descriptors are counted: a good engine keeps its mapping
    // but must not keep its descriptor.
    OpenResult r = G2PEngine::open(path);
    EXPECT_EQ(open_descriptors(), before) << path;
  }
}

TEST(EngineOpen, PermissionDeniedKeepsTheSystemText) {
  // Root passes permission checks, so the opening would not fail there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Four bytes would be too short for a header, but the permission error comes first and its
  // system text is what is reported.
  const std::string path = write_bytes("qel_noperm.dict", "QELP");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(open_error(path), "Permission denied (os error 13)");
}

TEST(CachedLookup, MergedHitMissAndExactBytes) {
  auto e = open_fixture(R"(d.build(merged=[("a", " <en>x "), ("e", "")]))");
  ASSERT_TRUE(e);
  // The reading comes back byte for byte, with the spaces and "<en>" kept; the cached lookup does
  // no cleaning.
  EXPECT_EQ(e->cached_lookup_merged("a"), std::optional<std::string>(" <en>x "));
  EXPECT_EQ(e->stats().merged_searches, 1u);
  EXPECT_EQ(e->cached_lookup_merged("a"), std::optional<std::string>(" <en>x "));
  EXPECT_EQ(e->stats().merged_searches, 1u);  // answered from the cache
  EXPECT_EQ(e->cached_lookup_merged("e"), std::optional<std::string>(""));  // found, empty
  EXPECT_FALSE(e->cached_lookup_merged("q"));
  EXPECT_FALSE(e->cached_lookup_merged("q"));
  const EngineStats s = e->stats();
  // Three searches in all, for "a", "e" and the first "q"; the cache holds the two found words,
  // the empty reading included, and the miss set holds "q".
  EXPECT_EQ(s.merged_searches, 3u);  // the second "q" hit the miss set
  EXPECT_EQ(s.merged_cache, 2u);
  EXPECT_EQ(s.merged_misses, 1u);
}

TEST(CachedLookup, CommonAndMergedAreMemoisedSeparately) {
  auto e = open_fixture(R"(d.build(merged=[("w", "m")], common=[("w", "v", "e"), ("c", "", "")]))");
  ASSERT_TRUE(e);
  // The common and merged lookups of "w" each search their own table and fill their own cache.
  EXPECT_EQ(e->cached_lookup_common("w"), (std::optional<CommonReading>({"v", "e"})));
  EXPECT_EQ(e->cached_lookup_merged("w"), std::optional<std::string>("m"));
  EXPECT_EQ(e->cached_lookup_common("c"), (std::optional<CommonReading>({"", ""})));
  EXPECT_FALSE(e->cached_lookup_merged("c"));
  EXPECT_EQ(e->cached_lookup_common("c"), (std::optional<CommonReading>({"", ""})));
  const EngineStats s = e->stats();
  EXPECT_EQ(s.common_cache, 2u);
  EXPECT_EQ(s.merged_cache, 1u);
  EXPECT_EQ(s.merged_misses, 1u);  // "c" is a merged miss and a common hit
  // The second common lookup of "c" comes from the cache, so there are two common searches.
  EXPECT_EQ(s.common_searches, 2u);
}

// Keys "w00000" ... in a dictionary large enough to overflow the caches.
std::string numbered_words(int n, bool common) {
  // This is a Python comprehension that the fixture writer expands, so even large dictionaries
  // stay a short expression.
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
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(m->cached_lookup_merged(word(i)));
  EXPECT_EQ(m->stats().merged_cache, 10000u);
  ASSERT_TRUE(m->cached_lookup_merged(word(10000)));
  // The 10001st distinct word finds the merged cache full at 10000, so the cache is emptied and
  // then holds only that word.
  EXPECT_EQ(m->stats().merged_cache, 1u);
  const uint64_t searches = m->stats().merged_searches;
  ASSERT_TRUE(m->cached_lookup_merged(word(10000)));
  EXPECT_EQ(m->stats().merged_searches, searches);
  // Word 0 went with the emptying, so it is searched again; the common cache does the same at
  // 5000.
  ASSERT_TRUE(m->cached_lookup_merged(word(0)));  // emptied away: searched again
  EXPECT_EQ(m->stats().merged_searches, searches + 1);

  auto c = open_fixture(numbered_words(5001, true));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(c->cached_lookup_common(word(i)));
  EXPECT_EQ(c->stats().common_cache, 5000u);
  ASSERT_TRUE(c->cached_lookup_common(word(5000)));
  EXPECT_EQ(c->stats().common_cache, 1u);
}

// What a cache holds is bounded in bytes too: an entry over 1 KiB is never
// kept (it is searched, or segmented, again when it comes back), and a cache
// holds at most 4 MiB of keys and values. Results do not change.
TEST(CachedLookup, CachesKeepNoEntryOver1KiBAndAtMost4MiB) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x"), ("ba", "BA")]))");
  const std::string long_word(2000, 'q');
  EXPECT_FALSE(e->cached_lookup_merged(long_word));
  EXPECT_FALSE(e->cached_lookup_merged(long_word));
  // A 2000-byte word is over the 1 KiB entry limit, so it is never kept as a miss and each call
  // searches again.
  EXPECT_EQ(e->stats().merged_misses, 0u);
  EXPECT_EQ(e->stats().merged_searches, 2u);

  // At 1200 bytes, "baba..." segments into "ba" pieces but is too long to be kept in the segment
  // cache.
  std::string ba;
  while (ba.size() < 1200) ba += "ba";
  const std::optional<std::string> segmented = e->segment_word(ba, Lang::kVi);
  ASSERT_TRUE(segmented);
  EXPECT_EQ(e->segment_word(ba, Lang::kVi), segmented);
  EXPECT_EQ(e->stats().segment_cache, 0u);

  // Misses of 1000 bytes each: the set stops taking them at 4 MiB.
  for (int i = 0; i < 5000; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    ASSERT_FALSE(e->cached_lookup_merged(number + std::string(1000 - 4, 'z')));
  }
  // Each key is 4 digits and 996 'z's, 1000 bytes: 4194304 / 1000 gives 4194 kept misses, since a
  // 4195th would pass 4 MiB.
  EXPECT_EQ(e->stats().merged_misses, (size_t{4} << 20) / 1000);
  // A word already cached is still found once the miss set has stopped growing.
  EXPECT_EQ(e->cached_lookup_merged("a"), std::optional<std::string>("x"));
}

TEST(CachedLookup, MissSetsStopGrowingAt50000) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x")], common=[("a", "v", "e")]))");
  for (int i = 0; i < 50000; ++i) {
    ASSERT_FALSE(e->cached_lookup_merged("m" + std::to_string(i)));
    ASSERT_FALSE(e->cached_lookup_common("m" + std::to_string(i)));
  }
  EngineStats s = e->stats();
  EXPECT_EQ(s.merged_misses, 50000u);
  EXPECT_EQ(s.common_misses, 50000u);
  EXPECT_FALSE(e->cached_lookup_merged("new"));
  EXPECT_FALSE(e->cached_lookup_merged("new"));  // not remembered: searched twice
  EXPECT_FALSE(e->cached_lookup_merged("m7"));   // still remembered
  s = e->stats();
  EXPECT_EQ(s.merged_misses, 50000u);
  // There are 50000 first misses, then "new" twice, each searched because the full set no longer
  // takes it; "m7" is answered from the set.
  EXPECT_EQ(s.merged_searches, 50002u);
  EXPECT_EQ(e->cached_lookup_merged("a"), std::optional<std::string>("x"));
}

TEST(CachedLookup, ManyThreadsMissTheSameWord) {
  auto e = open_fixture(R"(d.build(merged=[("a", "x")]))");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // found counts only wrong answers: "absent" being found or "a" not being found.
        if (e->cached_lookup_merged("absent")) ++found;
        if (!e->cached_lookup_merged("a")) ++found;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 0);
  // Despite 8 threads racing on the same words, each ends as exactly one entry.
  EXPECT_EQ(e->stats().merged_misses, 1u);
  EXPECT_EQ(e->stats().merged_cache, 1u);
}

TEST(CachedLookup, FaultLeavesTheEngineUsable) {
  // The merged table is last in the file and its count is 3, so entry 2 lies past the end; "e"
  // sorts above "d" and probes it.
  auto e = open_fixture(R"(d.build(merged=[("b", "1"), ("d", "2")],
      order=("strings", "index", "common", "merged"), header_overrides={"merged_count": 3}))");
  EXPECT_THROW(e->cached_lookup_merged("e"), InternalFault);
  // The fault leaves no miss behind, so the word is searched again next time instead of being
  // answered from the set.
  EXPECT_EQ(e->stats().merged_misses, 0u);  // nothing recorded for the word
  EXPECT_EQ(e->cached_lookup_merged("b"), std::optional<std::string>("1"));
  // phonemize passes the fault on; "b d" needs only entries 0 and 1, which lie inside the file.
  EXPECT_THROW(e->phonemize("e"), InternalFault);
  EXPECT_EQ(e->phonemize("b d"), "1 2");
}

}  // namespace
}  // namespace g2p
