// The checked reader of the phoneme dictionary: the header, strings and the
// binary search of the two tables, each read tested against the file length.
//
// Tested by phoneme_dict_test.cc (reading) and engine_test.cc (opening).
#include "dict/phoneme_dict.h"

#include <cassert>
#include <cstring>
#include <string>

#include "util/coding.h"
#include "util/fault.h"
#include "util/unicode.h"

namespace qel::dict {
namespace {

using namespace format;

[[noreturn]] void outside_file(uint64_t pos, uint64_t size, uint64_t file_length,
                               std::source_location where =
                                   std::source_location::current()) {
  util::raise_fault("corrupt dictionary: " + std::to_string(size) +
                  " bytes at position " + std::to_string(pos) +
                  " lie outside the file of length " + std::to_string(file_length),
              where);
}

}  // namespace

OpenResult<PhonemeDict> PhonemeDict::open(std::string_view path) {
  OpenResult<OpenFile> file = OpenFile::open(path);
  if (IoError* error = std::get_if<IoError>(&file)) return *error;
  OpenResult<Mapping> mapping = std::get<OpenFile>(file).map();
  if (IoError* error = std::get_if<IoError>(&mapping)) return *error;
  // The header is read before the descriptor closes.
  return from_mapping(std::move(std::get<Mapping>(mapping)));
}

OpenResult<PhonemeDict> PhonemeDict::from_mapping(Mapping mapping) {
  // The length test comes first, so the bytes of a short file are never read.
  if (mapping.length() < kHeaderSize ||
      std::memcmp(mapping.data(), kMagic.data(), kMagic.size()) != 0) {
    return IoError{IoError::Kind::kInvalidData};  // the mapping goes, then the descriptor
  }
  return PhonemeDict(std::move(mapping));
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
  return util::decode_fixed32(mapping_.data() + pos);
}

std::string_view PhonemeDict::get_string(uint32_t i) const {
  if (i >= string_count_) return {};
  const uint64_t start =
      kStringBase + read_u32(string_index_offset_ + kStringIndexEntrySize * uint64_t{i});
  const uint64_t length = mapping_.length();
  if (start > length) {
    util::raise_fault("corrupt dictionary: string " + std::to_string(i) +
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
  return util::unicode::is_valid_utf8(s) ? s : std::string_view();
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

}  // namespace qel::dict
