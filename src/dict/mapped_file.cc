// Opening and mapping a file: open(2), statx(2) with an fstat(2) fallback,
// lseek(2) for holes, mmap(2).
//
// Tested by tests/dict/mapped_file_test.cc and, for the errors of opening,
// tests/g2p/engine_test.cc (EngineOpen).
#include "dict/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "util/text.h"

namespace qel::dict {
namespace {

IoError os_error(int err) { return IoError{IoError::Kind::kOs, err}; }

// The file's metadata from the open descriptor: statx, or fstat where the
// kernel or a seccomp filter refuses statx.
std::variant<FileIdentity, IoError> file_identity(int fd) {
  FileIdentity id;
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_INO | STATX_MTIME | STATX_CTIME, &stx) ==
      0) {
    id.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.inode = stx.stx_ino;
    id.size = stx.stx_size;
    id.mtime_sec = stx.stx_mtime.tv_sec;
    id.mtime_nsec = stx.stx_mtime.tv_nsec;
    id.ctime_sec = stx.stx_ctime.tv_sec;
    id.ctime_nsec = stx.stx_ctime.tv_nsec;
    return id;
  }
  if (errno != ENOSYS && errno != EPERM) return os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

// The bytes of the first `size` that lie in data rather than in holes. A
// dictionary is written from start to end and is one extent of data; a file
// with holes is walked for at most kMaxExtents extents, and what lies beyond
// counts as hole. Where the file system does not tell holes, the whole file
// counts as data. (Not the blocks the file occupies: a compressed file
// system stores less than the data.)
uint64_t data_bytes(int fd, uint64_t size) {
  constexpr int kMaxExtents = 1024;
  uint64_t total = 0;
  off_t pos = 0;
  for (int extent = 0; extent < kMaxExtents && static_cast<uint64_t>(pos) < size; ++extent) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? total : size;  // ENXIO: no data after pos
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return size;
    total += static_cast<uint64_t>(hole - data);
    pos = hole;
  }
  return std::min(total, size);
}

}  // namespace

std::string IoError::message() const {
  switch (kind) {
    case Kind::kInvalidInput:
      return "file name contained an unexpected NUL byte";
    case Kind::kInvalidData:
      return "Invalid dictionary format";
    case Kind::kOs: {
      char buf[256];
      const char* text = ::strerror_r(os_errno, buf, sizeof buf);
      return util::to_valid_utf8(text) + " (os error " + std::to_string(os_errno) + ")";
    }
  }
  return {};
}

OpenResult<OpenFile> OpenFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError{IoError::Kind::kInvalidInput};
  const std::string cpath(path);
  // Non-blocking, so that opening never waits for another process: a FIFO
  // opens at once and then fails where it cannot be mapped. A regular file
  // opens and maps as without the flag.
  const int fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  OpenFile file(fd, FileIdentity{});  // closes the descriptor on every path
  std::variant<FileIdentity, IoError> identity = file_identity(fd);
  if (IoError* error = std::get_if<IoError>(&identity)) return *error;
  file.identity_ = std::get<FileIdentity>(identity);
  return file;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenResult<Mapping> OpenFile::map() const {
  const uint64_t size = identity_.size;
  // The platform refuses an empty mapping, so an empty file maps one byte;
  // the recorded length stays 0 and the byte is never read.
  const size_t mapped_length = size == 0 ? 1 : static_cast<size_t>(size);
  void* data = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED) return os_error(errno);
  return Mapping(static_cast<const uint8_t*>(data), size, mapped_length, data_bytes(fd_, size));
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    data_bytes_ = std::exchange(other.data_bytes_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), mapped_length_);
    data_ = nullptr;
    length_ = 0;
    mapped_length_ = 0;
    data_bytes_ = 0;
  }
}

}  // namespace qel::dict
