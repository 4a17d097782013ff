// Mapping a file: what identifies its version, and the data it holds
// outside its holes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "dict/mapped_file.h"

namespace qel::dict {
namespace {

// Writes `chunk` bytes of data at each of `at` (a sparse file when they lie
// apart), then sets its length to `length`.
std::string write_at(const std::string& name, const std::vector<off_t>& at, size_t chunk,
                     off_t length) {
  // The process id in the name keeps two runs of the test binary that share one temporary
  // directory from writing the same file.
  const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  const std::string data(chunk, 'x');
  // pwrite leaves the file offset alone, so the chunks can be written in any order; the gap
  // between two writes is never written.
  for (const off_t pos : at) EXPECT_EQ(::pwrite(fd, data.data(), chunk, pos), ssize_t(chunk));
  // Extending past the last write adds length but no data: for "sparse_tail" the file is 4 GiB
  // long with only its first MiB written.
  EXPECT_EQ(::ftruncate(fd, length), 0);
  ::close(fd);
  return path;
}

Mapping map(const std::string& path) {
  std::variant<OpenFile, IoError> file = OpenFile::open(path);
  EXPECT_TRUE(std::holds_alternative<OpenFile>(file));
  std::variant<Mapping, IoError> m = std::get<OpenFile>(file).map();
  EXPECT_TRUE(std::holds_alternative<Mapping>(m));
  return std::move(std::get<Mapping>(m));
}

TEST(MappedFileTest, DataBytesLeaveHolesOut) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<off_t> at;
    off_t length;
    // For "hole_in_the_middle", 1 MiB at 0 and 1 MiB at 64 MiB give 2 MiB of data in a 65 MiB
    // file; the upper bound allows 64 KiB for rounding to blocks.
    uint64_t low, high;  // bounds of the data bytes, allowing for blocks
  };
  const Case cases[] = {
      {"dense", {0}, kMiB, kMiB, kMiB},
      {"hole_in_the_middle", {0, 64 * kMiB}, 65 * kMiB, 2 * kMiB, 2 * kMiB + 64 * 1024},
      {"sparse_tail", {0}, off_t{1} << 32, kMiB, kMiB + 64 * 1024},
  };
  for (const Case& c : cases) {
    const std::string path = write_at(c.name, c.at, kMiB, c.length);
    const Mapping m = map(path);
    // The length counts the holes; only data_bytes leaves them out.
    EXPECT_EQ(m.length(), uint64_t(c.length)) << c.name;
    EXPECT_GE(m.data_bytes(), c.low) << c.name;
    EXPECT_LE(m.data_bytes(), c.high) << c.name;
    std::remove(path.c_str());
  }
}

TEST(MappedFileTest, IdentityChangesWithRenameAndWrite) {
  const std::string path = write_at("identity", {0}, 64, 64);
  // Each call opens the path again, so it sees whichever file the name points to at that moment.
  auto identity = [&] { return std::get<OpenFile>(OpenFile::open(path)).identity(); };
  const FileIdentity first = identity();
  EXPECT_EQ(identity(), first);
  const std::string other = write_at("identity_other", {0}, 64, 64);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  const FileIdentity renamed = identity();
  EXPECT_NE(renamed.inode, first.inode);
  // Only the modification time is set (UTIME_OMIT keeps the access time), so the inode stays the
  // same while the identity must still change.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NE(identity(), renamed);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qel::dict
