#include "pool/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qel::pool {
namespace {

// ---------------------------------------------------------------------------
// Sizing from the environment

TEST(PoolSizeTest, EnvironmentTable) {
  constexpr size_t kCpus = 7;  // No variable value below is 7.
  struct Case {
    const char* num_threads;
    const char* rs_num_cpus;
    size_t expected;
    bool asks_cpus;
  };
  const Case cases[] = {
      {nullptr, nullptr, kCpus, true},
      {"4", nullptr, 4, false},
      {"+4", nullptr, 4, false},
      {"1", "5", 1, false},
      {"0", nullptr, kCpus, true},
      {"0", "5", kCpus, true},  // "0" is a number: RAYON_RS_NUM_CPUS is not read.
      {"+0", "5", kCpus, true},
      {"004", nullptr, 4, false},
      // Not a number: fall through to RAYON_RS_NUM_CPUS.
      {"-1", "5", 5, false},
      {"-0", "5", 5, false},
      {"abc", "5", 5, false},
      {"4x", "5", 5, false},
      {"", "5", 5, false},
      {" 4", "5", 5, false},
      {"4 ", "5", 5, false},
      {"++4", "5", 5, false},
      {"+", "5", 5, false},
      {"4.0", "5", 5, false},
      {"\xd9\xa3", "5", 5, false},  // ARABIC-INDIC DIGIT THREE is not ASCII.
      {"18446744073709551616", "5", 5, false},  // 2^64 does not fit.
      {"99999999999999999999999", "5", 5, false},
      // ... and then to the CPUs.
      {"abc", nullptr, kCpus, true},
      {nullptr, "5", 5, false},
      {nullptr, "+5", 5, false},
      {nullptr, "0", kCpus, true},
      {nullptr, "-2", kCpus, true},
      {nullptr, "x", kCpus, true},
      {nullptr, "", kCpus, true},
      {"junk", "junk", kCpus, true},
      // The cap.
      {"65535", nullptr, 65535, false},
      {"65536", nullptr, 65535, false},
      {"100000", nullptr, 65535, false},
      {"18446744073709551615", nullptr, 65535, false},
      {nullptr, "200000", 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "RAYON_NUM_THREADS=" << (c.num_threads ? c.num_threads : "<unset>")
                 << " RAYON_RS_NUM_CPUS=" << (c.rs_num_cpus ? c.rs_num_cpus : "<unset>"));
    bool asked = false;
    size_t got = pool_size(c.num_threads, c.rs_num_cpus, [&] {
      asked = true;
      return kCpus;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(asked, c.asks_cpus);
  }
}

TEST(PoolSizeTest, CpuCountIsCappedAndNeverZero) {
  EXPECT_EQ(pool_size(nullptr, nullptr, [] { return size_t{100000}; }), 65535u);
  EXPECT_EQ(pool_size("0", nullptr, [] { return size_t{100000}; }), 65535u);
  EXPECT_EQ(pool_size(nullptr, nullptr, [] { return size_t{0}; }), 1u);
}

// ---------------------------------------------------------------------------
// CPUs available: affinity and cgroup quota, read from fixture trees

size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// A scratch directory standing for both "/" of procfs and "/" of the file
// system, removed at the end of the test.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_cpus_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& content) {
    std::filesystem::path full = root_ + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  void mkdir(const std::string& path) { std::filesystem::create_directories(root_ + path); }

  size_t cpus() const { return available_cpus(root_, root_); }

 private:
  std::string root_;
};

constexpr const char* kV2Mount =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n";

constexpr const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(AvailableCpusTest, WithoutCgroupInformationTheAffinityCounts) {
  const size_t affinity = affinity_count();
  ASSERT_GT(affinity, 0u);
  {
    FakeRoot root;  // Nothing at all.
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // Membership but no mounts file.
    root.write("/proc/self/cgroup", "0::/\n");
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // Mounted, but cpu.max missing (controller not enabled).
    root.write("/proc/self/cgroup", "0::/app\n");
    root.write("/proc/self/mountinfo", kV2Mount);
    root.mkdir("/sys/fs/cgroup/app");
    EXPECT_EQ(root.cpus(), affinity);
  }
  {
    FakeRoot root;  // No cgroup file system mounted at all.
    root.write("/proc/self/cgroup", "0::/app\n");
    root.write("/proc/self/mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n");
    EXPECT_EQ(root.cpus(), affinity);
  }
}

TEST(AvailableCpusTest, CgroupV2Quota) {
  const size_t affinity = affinity_count();
  struct Case {
    const char* cpu_max;
    size_t limit;  // 0: no limit.
  };
  const Case cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000\n", 1},  // A fraction of a CPU hosts no thread.
      {"50000 100000\n", 1},   // ... but there is always one.
      {"0 100000\n", 1},
      {"400000 100000", 4},    // No newline.
      // Malformed: no limit.
      {"", 0},
      {"abc\n", 0},
      {"200000\n", 0},
      {"200000 0\n", 0},
      {"-5 100000\n", 0},
      {"200000 100000 7\n", 0},
      {"2e5 100000\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cpu.max=\"" << c.cpu_max << "\"");
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/user.slice/app.service\n");
    root.write("/proc/self/mountinfo", kV2Mount);
    root.write("/sys/fs/cgroup/user.slice/app.service/cpu.max", c.cpu_max);
    EXPECT_EQ(root.cpus(), c.limit == 0 ? affinity : std::min(affinity, c.limit));
  }
}

TEST(AvailableCpusTest, CgroupV2QuotaOfAnAncestorLimitsToo) {
  const size_t affinity = affinity_count();
  FakeRoot root;
  root.write("/proc/self/cgroup", "0::/kubepods/pod1/ctr\n");
  root.write("/proc/self/mountinfo", kV2Mount);
  root.write("/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n");
  root.write("/sys/fs/cgroup/kubepods/pod1/cpu.max", "300000 100000\n");
  root.write("/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n");
  EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 3));
  // The smallest limit on the way up wins, wherever it is.
  root.write("/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "100000 100000\n");
  EXPECT_EQ(root.cpus(), 1u);
}

TEST(AvailableCpusTest, CgroupV2MountRootAndBindMounts) {
  const size_t affinity = affinity_count();
  {
    // A container without its own cgroup namespace: the group's directory is
    // mounted as the root of /sys/fs/cgroup.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/docker/abc\n");
    root.write("/proc/self/mountinfo",
               "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    root.write("/sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
  {
    // A bind mount of another subtree comes first and cannot show the group;
    // "/docker/abcd" is not inside "/docker/abc" either.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/docker/abcd/x\n");
    root.write("/proc/self/mountinfo",
               "29 23 0:26 /docker/abc /mnt/other rw - cgroup2 cgroup2 rw\n"
               "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    root.write("/mnt/other/cpu.max", "100000 100000\n");
    root.write("/sys/fs/cgroup/docker/abcd/x/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
  {
    // Mount points with a blank are written with an octal escape.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/g\n");
    root.write("/proc/self/mountinfo",
               "30 23 0:26 / /my\\040cgroups rw - cgroup2 cgroup2 rw\n");
    root.write("/my cgroups/g/cpu.max", "200000 100000\n");
    EXPECT_EQ(root.cpus(), std::min<size_t>(affinity, 2));
  }
}

TEST(AvailableCpusTest, CgroupV1Quota) {
  const size_t affinity = affinity_count();
  struct Case {
    const char* quota;
    const char* period;
    size_t limit;  // 0: no limit.
  };
  const Case cases[] = {
      {"300000\n", "100000\n", 3},
      {"250000\n", "100000\n", 2},
      {"-1\n", "100000\n", 0},
      {"300000\n", "0\n", 0},
      {"lots\n", "100000\n", 0},
      {"300000\n", nullptr, 0},  // Period file missing.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quota=" << c.quota);
    FakeRoot root;
    root.write("/proc/self/cgroup",
               "12:memory:/grp\n"
               "4:cpu,cpuacct:/grp\n"
               "1:name=systemd:/grp\n"
               "0::/grp\n");
    root.write("/proc/self/mountinfo", kV1Mounts);
    root.write("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", c.quota);
    if (c.period) root.write("/sys/fs/cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", c.period);
    // The unified tree of a hybrid system has no say over the cpu controller.
    root.write("/sys/fs/cgroup/unified/grp/cpu.max", "100000 100000\n");
    EXPECT_EQ(root.cpus(), c.limit == 0 ? affinity : std::min(affinity, c.limit));
  }
}

TEST(AvailableCpusTest, GarbageFilesAreIgnored) {
  const size_t affinity = affinity_count();
  FakeRoot root;
  root.write("/proc/self/cgroup", "garbage\n::\n3:cpu:relative\n\n");
  root.write("/proc/self/mountinfo", "not a mountinfo line\n- - -\n");
  EXPECT_EQ(root.cpus(), affinity);
}

}  // namespace
}  // namespace qel::pool
