// Opening a file and mapping it whole, read-only: the descriptor, the
// file's metadata (what identifies this version of it, its size, the bytes
// it holds outside holes) and the mapping, with the error value of each
// step.
//
// Knows nothing of the dictionary's format (phoneme_dict.h reads that).
//
// Tested by mapped_file_test.cc, engine_test.cc (opening and its errors) and
// shared_dictionary_test.cc (sparse files).
#ifndef QEL_DICT_MAPPED_FILE_H_
#define QEL_DICT_MAPPED_FILE_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qel::dict {

// The error value of opening a dictionary.
struct IoError {
  enum class Kind { kOs, kInvalidData, kInvalidInput };
  Kind kind;
  int os_errno = 0;  // for kOs

  // "<strerror text> (os error N)", "Invalid dictionary format" or
  // "file name contained an unexpected NUL byte".
  std::string message() const;

  // A signal interrupted the open (EINTR). Whether to try again is the
  // caller's to decide: only it knows whether the signal asked to stop.
  bool interrupted() const { return kind == Kind::kOs && os_errno == EINTR; }
};

// One version of one file: the same file (device and inode) with the same
// size and times. Writing to a file changes its modification and change
// times; a file renamed over it has another inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What opening gives at every level (a file, its mapping, the dictionary,
// the engine): the opened thing, or the error that the caller sees.
template <class T>
using OpenResult = std::variant<T, IoError>;

// A read-only shared mapping of a whole file, unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  // `length` is the file length (may be 0); `mapped_length` is what was
  // actually mapped (at least 1 byte, since the platform refuses 0);
  // `data_bytes` is what the file holds outside its holes: less than its
  // length where it is sparse.
  Mapping(const uint8_t* data, uint64_t length, size_t mapped_length, uint64_t data_bytes)
      : data_(data), length_(length), mapped_length_(mapped_length), data_bytes_(data_bytes) {}
  Mapping(Mapping&& other) noexcept { *this = std::move(other); }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  void reset();
  const uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  size_t mapped_length_ = 0;
  uint64_t data_bytes_ = 0;
};

// An open file and its metadata; the descriptor closes with the object, on
// every path.
class OpenFile {
 public:
  // Opens `path` read-only and reads its metadata from the descriptor.
  // Never waits for another process (a FIFO without a writer opens, then
  // fails where it cannot be mapped); an open that a signal interrupts fails
  // with IoError::interrupted() rather than being retried.
  static OpenResult<OpenFile> open(std::string_view path);

  OpenFile(OpenFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();

  const FileIdentity& identity() const { return identity_; }
  uint64_t size() const { return identity_.size; }

  // Maps the whole file as it is now, and finds its holes.
  OpenResult<Mapping> map() const;

 private:
  OpenFile(int fd, const FileIdentity& identity) : fd_(fd), identity_(identity) {}

  int fd_;
  FileIdentity identity_;
};

}  // namespace qel::dict

#endif  // QEL_DICT_MAPPED_FILE_H_
