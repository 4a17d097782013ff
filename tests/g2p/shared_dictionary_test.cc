// Opening a dictionary: engines of one file share its mapping and index, a
// replaced file is opened afresh, and opening stays linear and bounded in
// memory on files made to defeat it (crafted keys, a sparse file).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"
#include "test_util.h"

namespace qel::g2p {
namespace {

using testing_util::write_fixture;
using test_hooks::lexicon;
using test_hooks::stats;

std::unique_ptr<G2PEngine> open_path(const std::string& path,
                                     G2PEngine::Lookups lookups =
                                         G2PEngine::Lookups::kIndexedWhenSound) {
  std::string error;
  auto engine = testing_util::engine_of(G2PEngine::open(path, lookups), &error);
  if (!engine) ADD_FAILURE() << "could not open " << path << ": " << error;
  return engine;
}

// Runs `body` in a child process that SIGALRM ends after `seconds`: the
// child's exit status (what `body` returns), or minus the signal that ended
// it.
template <class Body>
int in_child(unsigned seconds, Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    ::alarm(seconds);
    _exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST(SharedDictionaryTest, EnginesOfOneFileShareItAndKeepCachesOfTheirOwn) {
  const std::string path = write_fixture(R"(d.build(merged=[("a", "x"), ("b", "y")]))");
  auto a = open_path(path);
  auto b = open_path(path);
  EXPECT_EQ(&lexicon(*a).shared(), &lexicon(*b).shared());
  ASSERT_NE(lexicon(*a).index(), nullptr);
  EXPECT_EQ(lexicon(*a).index(), lexicon(*b).index());
  // Checked engines share among themselves, not with indexed ones.
  auto c = open_path(path, G2PEngine::Lookups::kChecked);
  auto d = open_path(path, G2PEngine::Lookups::kChecked);
  EXPECT_EQ(&lexicon(*c).shared(), &lexicon(*d).shared());
  EXPECT_NE(&lexicon(*c).shared(), &lexicon(*a).shared());
  EXPECT_EQ(lexicon(*c).cached_lookup_merged("a"), "x");
  EXPECT_EQ(stats(*c).merged_cache, 1u);
  EXPECT_EQ(stats(*d).merged_cache, 0u);
  // The dictionary outlives the first engine, and a new engine still finds
  // it while one holds it.
  const SharedDictionary* shared = &lexicon(*a).shared();
  a.reset();
  EXPECT_EQ(b->phonemize("a b"), "x y");
  EXPECT_EQ(&lexicon(*open_path(path)).shared(), shared);
  std::remove(path.c_str());
}

TEST(SharedDictionaryTest, EachEngineReportsItsShareOfTheFile) {
  const std::string path = write_fixture(R"(d.build(merged=[(str(i), "x" * 50) for i in range(2000)]))");
  auto a = open_path(path);
  ASSERT_NE(lexicon(*a).index(), nullptr);
  const size_t alone = a->native_bytes();
  EXPECT_GE(alone, lexicon(*a).index()->memory_bytes() + lexicon(*a).dict().file_length());
  auto b = open_path(path);
  // Two engines report the shared part once between them.
  const size_t shared = lexicon(*a).shared().shared_bytes();
  EXPECT_LE(a->native_bytes() + b->native_bytes(), 2 * (alone - shared) + shared + 1);
  std::remove(path.c_str());
}

TEST(SharedDictionaryTest, AFileReplacedOrChangedIsOpenedAfresh) {
  const std::string path = write_fixture(R"(d.build(merged=[("a", "old")]))");
  auto before = open_path(path);
  // Replaced by rename: another inode.
  const std::string next = write_fixture(R"(d.build(merged=[("a", "new")]))");
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  auto renamed = open_path(path);
  EXPECT_NE(&lexicon(*renamed).shared(), &lexicon(*before).shared());
  EXPECT_EQ(renamed->phonemize("a"), "new");
  EXPECT_EQ(before->phonemize("a"), "old");  // made before: keeps what it opened

  // Changed in place, to the same size: the modification time tells. (It is
  // set here, since two writes within one clock tick of the file system
  // would leave it as it was.)
  const std::string same_size = write_fixture(R"(d.build(merged=[("a", "NEW")]))");
  std::string bytes;
  {
    std::ifstream in(same_size, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::remove(same_size.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto changed = open_path(path);
  EXPECT_NE(&lexicon(*changed).shared(), &lexicon(*renamed).shared());
  EXPECT_EQ(changed->phonemize("a"), "NEW");
  std::remove(path.c_str());
}

// Threads that open one file at once all get a sound engine of it; those
// that overlap share one dictionary whichever proof finished first.
TEST(SharedDictionaryTest, ThreadsOpeningOneFileAtOnceNeitherCrashNorMix) {
  const std::string first = write_fixture(R"(d.build(merged=[(str(i), "r" + str(i)) for i in range(3000)]))");
  const std::string second = write_fixture(R"(d.build(merged=[(str(i), "s" + str(i)) for i in range(3000)]))");
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string& path = t % 2 == 0 ? first : second;
      std::string out;
      for (int round = 0; round < 20; ++round) {
        auto e = open_path(path);
        auto again = open_path(path);
        if (&lexicon(*e).shared() != &lexicon(*again).shared()) out += "!";
        out = e->phonemize("7 2999") + " " + again->phonemize("0");
      }
      results[t] = out;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], t % 2 == 0 ? "r7 r2999 r0" : "s7 s2999 s0") << "thread " << t;
  }
  std::remove(first.c_str());
  std::remove(second.c_str());
}

// The child of a fork taken while other threads open dictionaries can open
// and convert: the registry's lock is never left held in the child.
TEST(SharedDictionaryTest, ForkedChildOpensWhileParentThreadsOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes are not fork-safe with threads running";
#endif
  const std::string path = write_fixture(R"(d.build(merged=[("a", "x")]))");
  auto parent = open_path(path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) open_path(path);
    });
  }
  int status = 0;
  for (int round = 0; round < 20 && status == 0; ++round) {
    status = in_child(20, [&] {
      auto e = open_path(path);
      return e->phonemize("a") == "x" && parent->phonemize("a a") == "x x" ? 0 : 1;
    });
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(status, 0);
  std::remove(path.c_str());
}

// The index's hash as it was without a key, for 8-byte keys.
uint64_t unkeyed_hash8(const char* p) {
  auto mix = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  uint64_t x;
  std::memcpy(&x, p, 8);
  const uint64_t h = 0x9E3779B97F4A7C15ull ^ (8 * 0xA0761D6478BD642Full);
  return mix(h ^ x, 0x8EBC6AF09C88C6E3ull) ^ h;
}

// 400,000 keys that the unkeyed hash puts into the first 4,096 of the 2^20
// slots made a linear-probing index quadratic: about 30 s to open. Under a
// key of its own the index spreads them as any others.
TEST(SharedDictionaryTest, KeysAimedAtFewSlotsOpenInLinearTime) {
  std::set<std::string> keys;
  uint64_t state = 12345;
  char key[9] = {};
  while (keys.size() < 400000) {
    for (int i = 0; i < 8; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      key[i] = static_cast<char>('a' + (state >> 33) % 26);
    }
    if ((unkeyed_hash8(key) & ((1u << 20) - 1)) < 4096) keys.emplace(key, 8);
  }
  const std::string list = ::testing::TempDir() + "qel_aimed_keys_" + std::to_string(::getpid());
  {
    std::ofstream out(list);
    for (const std::string& k : keys) out << k << '\n';
  }
  const std::string path = write_fixture(
      "d.build(merged=[(w, 'r') for w in open('" + list + "').read().split()], sort=False)");
  std::remove(list.c_str());
  const int status = in_child(15, [&] {
    auto e = open_path(path);
    if (!e || lexicon(*e).index() == nullptr) return 1;
    int found = 0;
    int n = 0;
    for (const std::string& k : keys) {
      if (n++ == 20000) break;
      found += e->phonemize(k) == "r";
    }
    return found == 20000 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "-14 is SIGALRM: opening took more than 15 s";
  std::remove(path.c_str());
}

// A 4 GiB file that stores 21 MB: 150 entries whose readings all name one
// 20 MB string. Its apparent size once let the index copy 3 GB.
TEST(SharedDictionaryTest, ASparseFileCostsWhatItStoresNotItsLength) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every allocation counts as resident memory";
#endif
  const std::string path = write_fixture(
      R"(d.build_raw(strings=["k%03d" % i for i in range(150)] + ["a" * 20000000],)"
      R"(            merged=[(i, 150) for i in range(150)], append=b"x" * 1000000))");
  ASSERT_EQ(::truncate(path.c_str(), int64_t{4} << 30), 0);
  const int status = in_child(60, [&] {
    const long before = status_kb("VmRSS:");
    auto e = open_path(path);
    if (!e || e->phonemize("k001") != std::string(20000000, 'a')) return 1;
    const long peak = status_kb("VmHWM:");
    // The reading converted once: 20 MB for it and a few copies of it.
    return peak - before < 200 * 1000 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "2: more than 200 MB resident; -14: more than 60 s";
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qel::g2p

namespace qel::g2p {
namespace {

// A file's identity proves its version only once its times lie a whole
// window behind the moment it is read: file systems stamp changes in steps
// of up to two seconds (FAT; ext3 and some network mounts one), and a
// same-size rewrite within one step leaves the identity as it was. The
// times below are those such file systems give.
TEST(SharedDictionaryTest, RecentTimesDoNotProveTheVersion) {
  const timespec now{1000, 500'000'000};
  struct Case {
    const char* what;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool settled;
  };
  const Case cases[] = {
      {"changed in the same nanosecond-stamped instant", 1000, 500'000'000, 1000, 500'000'000,
       false},
      {"FAT: the current two-second step", 1000, 0, 1000, 0, false},
      {"FAT: the step before, over once the window has passed", 998, 0, 998, 0, true},
      {"one-second stamps: the second before", 999, 0, 999, 0, false},
      {"exactly the window behind", 998, 500'000'000, 998, 500'000'000, true},
      {"just inside the window", 998, 500'000'001, 998, 0, false},
      {"old contents, but the change time is recent (cp -p)", 100, 0, 1000, 0, false},
      {"a clock ahead of ours", 1005, 0, 1005, 0, false},
      {"long settled", 900, 0, 900, 0, true},
  };
  for (const Case& c : cases) {
    dict::FileIdentity file;
    file.mtime_sec = c.mtime_sec;
    file.mtime_nsec = c.mtime_nsec;
    file.ctime_sec = c.ctime_sec;
    file.ctime_nsec = c.ctime_nsec;
    EXPECT_EQ(identity_is_settled(file, now), c.settled) << c.what;
  }
}

// A file written a moment ago is shared only with opens that read the same
// bytes: engines of it still share, and a copy with other bytes under the
// same times is not taken for it.
TEST(SharedDictionaryTest, ARecentFileIsSharedOnlyWithTheSameBytes) {
  const std::string path = testing_util::write_fixture(R"(d.build(merged=[("a", "OLD")]))");
  auto a = testing_util::engine_of(G2PEngine::open(path));
  auto b = testing_util::engine_of(G2PEngine::open(path));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(&test_hooks::lexicon(*a).shared(), &test_hooks::lexicon(*b).shared());
  {
    // Same size, new bytes, and the modification time put back: on a file
    // system with coarse stamps the change time would not move either.
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string other = testing_util::write_fixture(R"(d.build(merged=[("a", "NEW")]))");
    std::ifstream in(other, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::remove(other.c_str());
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto c = testing_util::engine_of(G2PEngine::open(path));
  ASSERT_TRUE(c);
  EXPECT_NE(&test_hooks::lexicon(*c).shared(), &test_hooks::lexicon(*a).shared());
  EXPECT_EQ(c->phonemize("a"), "NEW");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qel::g2p
