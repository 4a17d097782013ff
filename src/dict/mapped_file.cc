// Opening and mapping a file: open(2), statx(2) with an fstat(2) fallback,
// mmap(2).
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

namespace g2p {
namespace {

IoError os_error(int err) { return IoError{IoError::Kind::kOs, err}; }

struct Metadata {
  FileIdentity identity;
  uint64_t stored_bytes = 0;
};

// The file's metadata from the open descriptor: statx, or fstat where the
// kernel or a seccomp filter refuses statx.
std::variant<Metadata, IoError> file_metadata(int fd) {
  Metadata m;
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH,
              STATX_SIZE | STATX_BLOCKS | STATX_INO | STATX_MTIME | STATX_CTIME, &stx) == 0) {
    m.identity.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
    m.identity.inode = stx.stx_ino;
    m.identity.size = stx.stx_size;
    m.identity.mtime_sec = stx.stx_mtime.tv_sec;
    m.identity.mtime_nsec = stx.stx_mtime.tv_nsec;
    m.identity.ctime_sec = stx.stx_ctime.tv_sec;
    m.identity.ctime_nsec = stx.stx_ctime.tv_nsec;
    // Without the block count (some file systems), the file counts as stored
    // whole.
    m.stored_bytes = (stx.stx_mask & STATX_BLOCKS) != 0 ? stx.stx_blocks * 512 : stx.stx_size;
    return m;
  }
  if (errno != ENOSYS && errno != EPERM) return os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  m.identity.device = st.st_dev;
  m.identity.inode = st.st_ino;
  m.identity.size = static_cast<uint64_t>(st.st_size);
  m.identity.mtime_sec = st.st_mtim.tv_sec;
  m.identity.mtime_nsec = st.st_mtim.tv_nsec;
  m.identity.ctime_sec = st.st_ctim.tv_sec;
  m.identity.ctime_nsec = st.st_ctim.tv_nsec;
  m.stored_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  return m;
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
      return to_valid_utf8(text) + " (os error " + std::to_string(os_errno) + ")";
    }
  }
  return {};
}

std::variant<OpenFile, IoError> OpenFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError{IoError::Kind::kInvalidInput};
  const std::string cpath(path);
  // Non-blocking, so that opening never waits for another process: a FIFO
  // opens at once and then fails where it cannot be mapped. A regular file
  // opens and maps as without the flag.
  const int fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  OpenFile file(fd, FileIdentity{}, 0);  // closes the descriptor on every path
  std::variant<Metadata, IoError> meta = file_metadata(fd);
  if (IoError* error = std::get_if<IoError>(&meta)) return *error;
  file.identity_ = std::get<Metadata>(meta).identity;
  file.stored_bytes_ = std::get<Metadata>(meta).stored_bytes;
  return file;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<Mapping, IoError> OpenFile::map() const {
  const uint64_t size = identity_.size;
  // The platform refuses an empty mapping, so an empty file maps one byte;
  // the recorded length stays 0 and the byte is never read.
  const size_t mapped_length = size == 0 ? 1 : static_cast<size_t>(size);
  void* data = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED) return os_error(errno);
  return Mapping(static_cast<const uint8_t*>(data), size, mapped_length,
                 std::min(stored_bytes_, size));
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    stored_bytes_ = std::exchange(other.stored_bytes_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), mapped_length_);
    data_ = nullptr;
    length_ = 0;
    mapped_length_ = 0;
    stored_bytes_ = 0;
  }
}

}  // namespace g2p
