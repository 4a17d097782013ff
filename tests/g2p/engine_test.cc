// Opening a dictionary, its error texts, and the cached lookups.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "util/cache.h"
#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "util/fault.h"
#include "test_util.h"

namespace g2p {
namespace {

using testing_util::open_fixture;
using testing_util::write_fixture;
using test_hooks::lexicon;
using test_hooks::segment_word;
using test_hooks::stats;

std::string write_bytes(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string open_error(std::string_view path) {
  OpenResult r = G2PEngine::open(path);
  EXPECT_FALSE(r.engine);
  return r.error ? r.error->message() : "<no error>";
}

TEST(EngineOpen, ErrorTexts) {
  EXPECT_EQ(open_error("/nonexistent/qel/dict"), "No such file or directory (os error 2)");
  EXPECT_EQ(open_error(::testing::TempDir()), "No such device (os error 19)");  // mmap of a directory
  EXPECT_EQ(open_error(std::string_view("a\0b", 3)), "file name contained an unexpected NUL byte");
  EXPECT_EQ(open_error(write_bytes("qel_empty.dict", "")), "Invalid dictionary format");
  EXPECT_EQ(open_error(write_bytes("qel_31.dict", "QELP" + std::string(27, '\0'))),
            "Invalid dictionary format");
  EXPECT_EQ(open_error(write_bytes("qel_magic.dict", "QELX" + std::string(60, '\0'))),
            "Invalid dictionary format");
  OpenResult ok = G2PEngine::open(write_bytes("qel_32.dict", "QELP" + std::string(28, '\0')));
  ASSERT_TRUE(ok.engine);
  EXPECT_EQ(ok.engine->phonemize("Xin chào"), "xin chào");
}

size_t open_descriptors() {
  size_t n = 0;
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
  const size_t before = open_descriptors();
  for (const std::string& path : paths) {
    OpenResult r = G2PEngine::open(path);
    EXPECT_EQ(open_descriptors(), before) << path;
  }
}

TEST(EngineOpen, PermissionDeniedKeepsTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = write_bytes("qel_noperm.dict", "QELP");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(open_error(path), "Permission denied (os error 13)");
}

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
  EXPECT_THROW(lexicon(*e).cached_lookup_merged("e"), InternalFault);
  EXPECT_EQ(stats(*e).merged_misses, 0u);  // nothing recorded for the word
  EXPECT_EQ(lexicon(*e).cached_lookup_merged("b"), std::optional<std::string>("1"));
  EXPECT_THROW(e->phonemize("e"), InternalFault);
  EXPECT_EQ(e->phonemize("b d"), "1 2");
}

// ---------------------------------------------------------------------------
// Cache room, made by the first entry

TEST(CacheRoom, MadeByTheFirstEntryAndKeptWhenEmptied) {
  const SipHasher keys = SipHasher::with_random_keys();
  for (size_t room : {0, 512, 1024, 2048}) {
    SCOPED_TRACE(testing::Message() << "room=" << room);
    Cache<std::string> cache(keys, 3, WhenFull::kEmpty, room);
    EXPECT_EQ(cache.room(), 0u);
    cache.remember("a", cache.hash("a"), "x");
    const size_t made = cache.room();
    EXPECT_GE(made, room);
    EXPECT_LE(made, std::max<size_t>(2 * room, 8));
    for (const char* k : {"b", "c", "d"}) cache.remember(k, cache.hash(k), "y");
    EXPECT_EQ(cache.size(), 1u);  // emptied at the limit
    EXPECT_EQ(cache.room(), made);
  }
}

TEST(CacheRoom, AnEngineHoldsNoneUntilItConverts) {
  // Checked lookups, so that every cache takes part (an index answers the
  // words of a sound dictionary without them).
  auto e = open_fixture(R"(d.build(merged=[("a", "x")], common=[("b", "v", "e")]))",
                        G2PEngine::Lookups::kChecked);
  EXPECT_EQ(stats(*e).room, 0u);
  EXPECT_EQ(e->phonemize("a b zz"), "x e zz");
  // The merged cache, the common cache, both miss sets and the one shard of
  // the segment memo that took "zz".
  EXPECT_GE(stats(*e).room, 2048u + 1024u + 512u / 16);
}

// ---------------------------------------------------------------------------
// fork(): the child's caches

// A value whose copies and moves wait while `held` is set, so that a thread
// can be stopped inside a cache's read section (lookup copies the value out)
// or write section (remember moves it in).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool inside = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !held; });
  }
  void wait_inside() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return inside; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
    cv.notify_all();
  }
};
Gate gate;

struct Gated {
  std::string text;
  explicit Gated(std::string t) : text(std::move(t)) {}
  Gated(const Gated& o) : text(o.text) { gate.pass(); }
  Gated(Gated&& o) noexcept : text(std::move(o.text)) { gate.pass(); }
  Gated& operator=(const Gated&) = default;
  Gated& operator=(Gated&&) = default;
};
// The bytes a cache counts for a value of this test type.
size_t text_bytes(const Gated& g) { return g.text.size(); }

// Forks while another thread is stopped inside a section of `cache`; the
// child must be able to use the cache once reset. The exit status of the
// child, or its signal (SIGALRM if it waited for the lock).
int fork_while_inside(Cache<Gated>& cache, const std::function<void()>& enter) {
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.held = true;
    gate.inside = false;
  }
  std::thread inside(enter);
  gate.wait_inside();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    cache.reset_after_fork();
    {
      std::lock_guard<std::mutex> lock(gate.mu);  // gate copies pass at once
      gate.held = false;
    }
    cache.remember("k", cache.hash("k"), Gated("v"));
    auto found = cache.lookup("k", cache.hash("k"));
    _exit(found && found->text == "v" && cache.size() == 1 ? 0 : 1);
  }
  gate.open();
  inside.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(ForkTest, ResetCacheIsUsableWhateverAThreadHeldAtTheFork) {
  const SipHasher keys = SipHasher::with_random_keys();
  Cache<Gated> cache(keys, 100, WhenFull::kEmpty, 8);
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.held = false;
  }
  cache.remember("r", cache.hash("r"), Gated("x"));
  EXPECT_EQ(fork_while_inside(cache, [&] { cache.lookup("r", cache.hash("r")); }), 0)
      << "a reader inside";
  EXPECT_EQ(fork_while_inside(cache, [&] { cache.remember("w", cache.hash("w"), Gated("y")); }), 0)
      << "a writer inside";
  EXPECT_EQ(cache.size(), 2u);  // the parent's cache is as it was
}

// The child of a fork finds every live engine with empty caches, and
// converts as the parent does; an engine destroyed before the fork is not
// touched.
TEST(ForkTest, ChildFindsEveryLiveEngineWithEmptyCaches) {
  auto gone = open_fixture(R"(d.build(merged=[("a", "x")]))");
  gone.reset();
  auto e = open_fixture(R"(d.build(merged=[("a", "x")], common=[("b", "v", "e")]))",
                        G2PEngine::Lookups::kChecked);
  const std::string text = "a b zz a";
  const std::string expected = e->phonemize(text);
  ASSERT_GT(stats(*e).merged_cache, 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    const EngineStats s = stats(*e);
    if (s.merged_cache + s.common_cache + s.merged_misses + s.common_misses +
            s.segment_cache + s.room != 0) {
      _exit(1);
    }
    _exit(e->phonemize(text) == expected ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_GT(stats(*e).merged_cache, 0u);  // the parent keeps its caches
}

}  // namespace
}  // namespace g2p
