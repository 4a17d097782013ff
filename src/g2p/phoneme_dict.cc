/*
 * Reads a dictionary from a memory-mapped file: a header of little-endian 32-bit counts and
 * offsets, a table of string offsets, and two tables of fixed-size entries sorted by key, searched
 * by binary search. Every read is checked against the mapping's length, and one that falls outside
 * reports a fault through raise_fault. Strings are NUL-terminated, and invalid UTF-8 reads as
 * empty. Mapping owns the mapped region, unmaps it on reset, and hands it on when moved.
 */
#include "g2p/phoneme_dict.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "g2p/fault.h"
#include "g2p/unicode.h"

namespace g2p {
namespace {

// Never returns. It describes a read of `size` bytes at `pos` that does not fit in the file.
[[noreturn]] void outside_file(uint64_t pos, uint64_t size, uint64_t file_length,
                               std::source_location where =
                                   std::source_location::current()) {
  raise_fault("corrupt dictionary: " + std::to_string(size) +
                  " bytes at position " + std::to_string(pos) +
                  " lie outside the file of length " + std::to_string(file_length),
              where);
}

}  // namespace

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // The region this object held is unmapped first. `other` is then left empty, so its own reset
    // does nothing.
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

// Six fields, bytes 8 to 31. A file shorter than 32 bytes faults here.
PhonemeDict::PhonemeDict(Mapping mapping) : mapping_(std::move(mapping)) {
  string_count_ = read_u32(8);
  merged_count_ = read_u32(12);
  common_count_ = read_u32(16);
  string_index_offset_ = read_u32(20);
  merged_offset_ = read_u32(24);
  common_offset_ = read_u32(28);
}

uint32_t PhonemeDict::read_u32(uint64_t pos) const {
  const uint64_t length = mapping_.length();
  // Tested in this order so that pos + 4 cannot overflow. For example, length 30 and pos 28 leave
  // 2 bytes, so it faults.
  if (pos > length || length - pos < 4) outside_file(pos, 4, length);
  const uint8_t* p = mapping_.data() + pos;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string_view PhonemeDict::get_string(uint32_t i) const {
  if (i >= string_count_) return {};
  // Offsets count from the end of the header. The 64-bit product keeps 4 * i from wrapping.
  const uint64_t start = kHeaderSize + read_u32(string_index_offset_ + 4 * uint64_t{i});
  const uint64_t length = mapping_.length();
  if (start > length) {
    raise_fault("corrupt dictionary: string " + std::to_string(i) +
                " starts at position " + std::to_string(start) +
                ", beyond the end of the file of length " + std::to_string(length));
  }
  if (start == length) return {};
  const char* begin = reinterpret_cast<const char*>(mapping_.data() + start);
  const size_t avail = static_cast<size_t>(length - start);
  // With no NUL, the string runs to the end of the file.
  const void* nul = std::memchr(begin, 0, avail);
  const size_t size =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : avail;
  std::string_view s(begin, size);
  return unicode::is_valid_utf8(s) ? s : std::string_view();
}

std::optional<uint64_t> PhonemeDict::search(std::string_view word, uint32_t count,
                                            uint64_t base, uint64_t entry_size) const {
  // Signed 32-bit bounds with the lower middle, as the file's producers
  // assume; both wrap like 32-bit machine integers (an empty table gives
  // hi = -1). Counts above 2^30 lie outside what a dictionary may hold.
  int32_t lo = 0;
  // A count of 0 makes hi -1, so the loop is skipped and the search returns nullopt.
  int32_t hi = static_cast<int32_t>(count - 1u);
  while (lo <= hi) {
    // The sum wraps in 32 bits; it can only do so for counts above 2^30,
    // outside what a dictionary may hold, and then the probe lies outside.
    const int32_t mid = static_cast<int32_t>(
                            static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) / 2;
    // mid is negative only when lo + hi wrapped.
    if (mid < 0) outside_file(base, entry_size, mapping_.length());
    const uint64_t pos = base + entry_size * static_cast<uint64_t>(mid);
    const std::string_view key = get_string(read_u32(pos));
    // A key that get_string cannot read compares as the empty string.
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
  // A merged entry is 8 bytes: the key's string index, then the reading's.
  const std::optional<uint64_t> pos = search(word, merged_count_, merged_offset_, 8);
  if (!pos) return std::nullopt;
  return get_string(read_u32(*pos + 4));
}

std::optional<CommonView> PhonemeDict::lookup_common(std::string_view word) const {
  // A common entry is 12 bytes: the key's string index, then the vi string's, then the en
  // string's.
  const std::optional<uint64_t> pos = search(word, common_count_, common_offset_, 12);
  if (!pos) return std::nullopt;
  // Both indices are tested before either string is read.
  const uint32_t vi_index = read_u32(*pos + 4);
  const uint32_t en_index = read_u32(*pos + 8);
  CommonView view;
  view.vi = get_string(vi_index);
  view.en = get_string(en_index);
  return view;
}

}  // namespace g2p
