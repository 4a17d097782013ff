// Tested by phoneme_dict_test.cc (reading) and engine_test.cc (opening).
#include "dict/phoneme_dict.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/fault.h"
#include "util/text.h"
#include "util/unicode.h"

namespace g2p {
namespace {

using namespace dict_format;

IoError os_error(int err) { return IoError{IoError::Kind::kOs, err}; }

// Closes the descriptor when the opening ends, whichever way it ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file size from the open descriptor: statx, or fstat where the kernel
// or a seccomp filter refuses statx.
bool file_size(int fd, uint64_t* size, int* err) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0) {
    *size = stx.stx_size;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) {
    *err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

[[noreturn]] void outside_file(uint64_t pos, uint64_t size, uint64_t file_length,
                               std::source_location where =
                                   std::source_location::current()) {
  raise_fault("corrupt dictionary: " + std::to_string(size) +
                  " bytes at position " + std::to_string(pos) +
                  " lie outside the file of length " + std::to_string(file_length),
              where);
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

std::variant<PhonemeDict, IoError> PhonemeDict::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError{IoError::Kind::kInvalidInput};
  const std::string cpath(path);
  // Non-blocking, so that opening never waits for another process: a FIFO
  // opens at once and then fails where it cannot be mapped. A regular file
  // opens and maps as without the flag.
  const int raw_fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw_fd < 0) return os_error(errno);
  const FileDescriptor fd(raw_fd);

  uint64_t size = 0;
  int err = 0;
  if (!file_size(fd.get(), &size, &err)) return os_error(err);
  // The platform refuses an empty mapping, so an empty file maps one byte;
  // the recorded length stays 0 and the byte is never read.
  const size_t mapped_length = size == 0 ? 1 : static_cast<size_t>(size);
  void* data = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return os_error(errno);
  Mapping mapping(static_cast<const uint8_t*>(data), size, mapped_length);

  // The length test comes first, so the bytes of a short file are never read.
  if (size < kHeaderSize || std::memcmp(data, kMagic.data(), kMagic.size()) != 0) {
    return IoError{IoError::Kind::kInvalidData};  // the mapping goes, then the descriptor
  }
  return PhonemeDict(std::move(mapping));  // the header is read before the descriptor closes
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    length_ = other.length_;
    mapped_length_ = other.mapped_length_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.mapped_length_ = 0;
  }
  return *this;
}

void Mapping::reset() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), mapped_length_);
    data_ = nullptr;
    length_ = 0;
    mapped_length_ = 0;
  }
}

PhonemeDict::PhonemeDict(Mapping mapping) : mapping_(std::move(mapping)) {
  assert(mapping_.length() >= kHeaderSize);
  string_count_ = read_u32(kStringCountAt);
  merged_count_ = read_u32(kMergedCountAt);
  common_count_ = read_u32(kCommonCountAt);
  string_index_offset_ = read_u32(kStringIndexOffsetAt);
  merged_offset_ = read_u32(kMergedOffsetAt);
  common_offset_ = read_u32(kCommonOffsetAt);
}

uint32_t PhonemeDict::read_u32(uint64_t pos) const {
  const uint64_t length = mapping_.length();
  if (pos > length || length - pos < 4) outside_file(pos, 4, length);
  const uint8_t* p = mapping_.data() + pos;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string_view PhonemeDict::get_string(uint32_t i) const {
  if (i >= string_count_) return {};
  const uint64_t start =
      kStringBase + read_u32(string_index_offset_ + kStringIndexEntrySize * uint64_t{i});
  const uint64_t length = mapping_.length();
  if (start > length) {
    raise_fault("corrupt dictionary: string " + std::to_string(i) +
                " starts at position " + std::to_string(start) +
                ", beyond the end of the file of length " + std::to_string(length));
  }
  return string_from(start);
}

std::string_view PhonemeDict::string_from(uint64_t start, uint64_t* length_out) const {
  const uint64_t length = mapping_.length();
  if (start == length) return {};
  const char* begin = reinterpret_cast<const char*>(mapping_.data() + start);
  const size_t avail = static_cast<size_t>(length - start);
  const void* nul = std::memchr(begin, 0, avail);
  const size_t size =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : avail;
  std::string_view s(begin, size);
  if (length_out != nullptr) *length_out = size;
  return unicode::is_valid_utf8(s) ? s : std::string_view();
}

std::optional<std::string_view> PhonemeDict::string_if_inside(uint32_t i,
                                                              uint64_t& scanned) const {
  if (i >= string_count_) return std::string_view();
  const uint64_t slot = string_index_offset_ + kStringIndexEntrySize * uint64_t{i};
  const uint64_t length = mapping_.length();
  if (slot > length || length - slot < 4) return std::nullopt;
  const uint64_t start = kStringBase + read_u32(slot);
  if (start > length) return std::nullopt;
  uint64_t size = 0;
  const std::string_view s = string_from(start, &size);
  scanned += size;
  return s;
}

std::optional<uint64_t> PhonemeDict::search(std::string_view word, uint32_t count,
                                            uint64_t base, uint64_t entry_size) const {
  // Signed 32-bit bounds with the lower middle, as the file's producers
  // assume; both wrap like 32-bit machine integers (an empty table gives
  // hi = -1). Counts above 2^30 lie outside what a dictionary may hold.
  int32_t lo = 0;
  int32_t hi = static_cast<int32_t>(count - 1u);
  while (lo <= hi) {
    // The sum wraps in 32 bits; it can only do so for counts above 2^30,
    // outside what a dictionary may hold, and then the probe lies outside.
    const int32_t mid = static_cast<int32_t>(
                            static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) / 2;
    if (mid < 0) outside_file(base, entry_size, mapping_.length());
    assert(mid >= lo && mid <= hi);
    const uint64_t pos = base + entry_size * static_cast<uint64_t>(mid);
    const std::string_view key = get_string(read_u32(pos));
    const int cmp = key.compare(word);  // unsigned byte order
    if (cmp == 0) return pos;
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> PhonemeDict::lookup_merged(std::string_view word) const {
  const std::optional<uint64_t> pos = search(word, merged_count_, merged_offset_, kMergedEntrySize);
  if (!pos) return std::nullopt;
  return get_string(read_u32(*pos + kMergedReadingAt));
}

std::optional<CommonView> PhonemeDict::lookup_common(std::string_view word) const {
  const std::optional<uint64_t> pos = search(word, common_count_, common_offset_, kCommonEntrySize);
  if (!pos) return std::nullopt;
  // Both indices are tested before either string is read.
  const uint32_t vi_index = read_u32(*pos + kCommonViAt);
  const uint32_t en_index = read_u32(*pos + kCommonEnAt);
  CommonView view;
  view.vi = get_string(vi_index);
  view.en = get_string(en_index);
  return view;
}

}  // namespace g2p
