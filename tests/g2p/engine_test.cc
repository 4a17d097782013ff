// Opening a dictionary and its error texts, the caches' room, and what a
// forked child finds of them.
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

namespace qel::g2p {
namespace {

using testing_util::open_fixture;
using testing_util::write_fixture;
using test_hooks::stats;

std::string write_bytes(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string open_error(std::string_view path) {
  std::string error = "<no error>";
  EXPECT_FALSE(testing_util::engine_of(G2PEngine::open(path), &error));
  return error;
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
  auto ok = testing_util::engine_of(
      G2PEngine::open(write_bytes("qel_32.dict", "QELP" + std::string(28, '\0'))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->phonemize("Xin chào"), "xin chào");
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
    auto r = G2PEngine::open(path);
    EXPECT_EQ(open_descriptors(), before) << path;
  }
}

TEST(EngineOpen, PermissionDeniedKeepsTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = write_bytes("qel_noperm.dict", "QELP");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(open_error(path), "Permission denied (os error 13)");
}

// ---------------------------------------------------------------------------
// Cache room, made by the first entry

TEST(CacheRoom, MadeByTheFirstEntryAndKeptWhenEmptied) {
  const util::SipHasher keys = util::SipHasher::with_random_keys();
  for (size_t room : {0, 512, 1024, 2048}) {
    SCOPED_TRACE(testing::Message() << "room=" << room);
    util::Cache<std::string> cache(keys, 3, util::WhenFull::kEmpty, room);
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
int fork_while_inside(util::Cache<Gated>& cache, const std::function<void()>& enter) {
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
  const util::SipHasher keys = util::SipHasher::with_random_keys();
  util::Cache<Gated> cache(keys, 100, util::WhenFull::kEmpty, 8);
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
}  // namespace qel::g2p
