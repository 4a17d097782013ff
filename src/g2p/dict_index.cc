#include "g2p/dict_index.h"

#include <algorithm>
#include <cstring>

#include <deque>

#include "util/text.h"

namespace g2p {
namespace {

// A fast multiply-mix hash of a byte string. It needs no secret key: the
// index never grows with input, so a crafted word can at worst walk the
// longest run of occupied slots, which the dictionary alone decides.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The last bytes of a text (1 to 8 of them, from `p` on, `n` in all) as one
// word, read with at most two loads that stay inside the text: words are
// short, and a loop over their last bytes costs more than the rest of the
// hash.
inline uint64_t tail_word(const char* p, size_t n) {
  if (n >= 8) return load64(p + n - 8);
  if (n >= 4) return load32(p) << 32 | load32(p + n - 4);
  if (n > 0) {
    return uint64_t{static_cast<unsigned char>(p[0])} << 16 |
           uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           uint64_t{static_cast<unsigned char>(p[n - 1])};
  }
  return 0;
}

uint64_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xA0761D6478BD642Full);
  size_t i = 0;
  for (; i + 8 < n; i += 8) h = mix(h ^ load64(p + i), 0xE7037ED1A0B428DBull);
  return mix(h ^ tail_word(p + i, n - i), 0x8EBC6AF09C88C6E3ull) ^ h;
}

// The search takes signed 32-bit bounds whose sum must not wrap: a table of
// more entries is outside what the proof vouches for.
constexpr uint32_t kMaxProvenCount = uint32_t{1} << 30;

inline uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Byte equality of two texts of length n, eight bytes at a time and the
// rest as hash_bytes reads it: keys are short, and a call of memcmp costs
// more than comparing them.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 < n; i += 8) {
    if (load64(a + i) != load64(b + i)) return false;
  }
  return tail_word(a + i, n - i) == tail_word(b + i, n - i);
}

// The hash of a prefix one byte longer.
inline uint64_t extend(uint64_t h, unsigned char byte) {
  return (h ^ byte) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull;
}
constexpr uint64_t kPrefixSeed = 0xCBF29CE484222325ull;
inline uint64_t spread(uint64_t h) { return mix(h, 0xA0761D6478BD642Full); }

}  // namespace

void DictIndex::add_prefixes(std::string_view key) {
  uint64_t h = kPrefixSeed;
  for (const char c : key) {
    h = extend(h, static_cast<unsigned char>(c));
    const uint64_t f = spread(h);
    prefix_filter_[f >> prefix_shift_] |=
        (uint64_t{1} << (f & 63)) | (uint64_t{1} << ((f >> 6) & 63));
  }
}

bool DictIndex::may_begin_key(uint64_t prefix_hash) const {
  const uint64_t f = spread(prefix_hash);
  const uint64_t bits = (uint64_t{1} << (f & 63)) | (uint64_t{1} << ((f >> 6) & 63));
  return (prefix_filter_[f >> prefix_shift_] & bits) == bits;
}

size_t DictIndex::key_prefix_reach(std::string_view text) const {
  const size_t limit = std::min(text.size(), longest_key_);
  uint64_t h = kPrefixSeed;
  for (size_t p = 0; p < limit; ++p) {
    h = extend(h, static_cast<unsigned char>(text[p]));
    if (!may_begin_key(h)) return p;
  }
  return limit;
}

const char* DictIndex::find_record(std::string_view word, uint64_t hash) const {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.record == 0) return nullptr;
    if (s.tag != tag) continue;
    const char* rec = records_.data() + (s.record - 1);
    if (load_u32(rec) != word.size()) continue;
    const uint32_t flags = load_u32(rec + 4);
    const size_t texts = (flags & kInMerged ? 1 : 0) + (flags & kInCommon ? 4 : 0);
    if (same_bytes(rec + 8 + 4 * texts, word.data(), word.size())) return rec;
  }
}

std::unique_ptr<const DictIndex> DictIndex::build(const PhonemeDict& dict) {
  const uint64_t length = dict.file_length();
  // The entries that a search can ever read: none when the table's upper
  // bound is negative as a signed 32-bit value (count 0, or above 2^31).
  auto searched = [](const PhonemeDict::Table& t) -> uint32_t {
    return static_cast<int32_t>(t.count - 1u) < 0 ? 0 : t.count;
  };
  const PhonemeDict::Table merged = dict.merged_table();
  const PhonemeDict::Table common = dict.common_table();
  for (const PhonemeDict::Table& t : {merged, common}) {
    const uint32_t n = searched(t);
    if (n > kMaxProvenCount || t.base + t.entry_size * n > length) return nullptr;
  }

  // Walks one table: every string that an entry names must be readable, and
  // the keys must strictly increase. The entry itself lies inside the file
  // (tested above), so its fields are read without a test.
  const uint8_t* const data = dict.data();
  // Entries may name overlapping or shared strings, so a file can make the
  // proof read, and the index copy, far more bytes than it holds. Beyond a
  // few times its size, the dictionary keeps the checked path instead.
  const uint64_t budget = 4 * length + (uint64_t{1} << 20);
  uint64_t scanned = 0;
  auto walk = [&](const PhonemeDict::Table& t, auto&& visit) -> bool {
    std::string_view previous;
    for (uint32_t k = 0; k < searched(t); ++k) {
      const uint8_t* entry = data + t.base + t.entry_size * k;
      std::string_view strings[3];
      for (uint64_t field = 0; field < t.entry_size / 4; ++field) {
        const uint8_t* f = entry + 4 * field;
        const uint32_t number = uint32_t{f[0]} | uint32_t{f[1]} << 8 | uint32_t{f[2]} << 16 |
                                uint32_t{f[3]} << 24;
        const std::optional<std::string_view> s = dict.string_if_inside(number, scanned);
        if (!s || scanned > budget) return false;
        strings[field] = *s;
      }
      if (k > 0 && !(previous < strings[0])) return false;
      previous = strings[0];
      visit(strings);
    }
    return true;
  };

  // The common table is small: its keys wait until the merged table has been
  // written, so that a key in both is written once, as a merged key (its
  // pair is never asked for).
  std::vector<std::pair<std::string_view, CommonView>> commons;
  if (!walk(common, [&](const std::string_view* s) {
        commons.emplace_back(s[0], CommonView{s[1], s[2]});
      })) {
    return nullptr;
  }

  std::unique_ptr<DictIndex> index(new DictIndex());
  size_t slot_count = 16;
  while (slot_count / 4 * 3 < size_t{searched(merged)} + commons.size()) slot_count *= 2;
  index->slots_.assign(slot_count, Slot{});
  index->mask_ = slot_count - 1;
  std::string& records = index->records_;

  // Texts that preparing one key makes; copied into its record at once.
  std::deque<std::string> made;
  auto hold = [&](std::string&& text) -> std::string_view {
    return made.emplace_back(std::move(text));
  };
  std::vector<std::string_view> keys;  // views into the mapping
  keys.reserve(size_t{searched(merged)} + commons.size());
  auto write_record = [&](std::string_view key, uint64_t hash, const WordReading& r) {
    keys.push_back(key);
    size_t i = hash & index->mask_;
    while (index->slots_[i].record != 0) i = (i + 1) & index->mask_;
    index->slots_[i] = Slot{static_cast<uint32_t>(hash >> 32),
                            static_cast<uint32_t>(records.size() + 1)};
    uint32_t flags = 0;
    std::string_view texts[4];
    size_t n = 0;
    if (r.kind == WordReading::Kind::kMerged) {
      flags = kInMerged;
      if (r.english) flags |= kEnglish;
      texts[n++] = r.merged;
    } else {
      flags = kInCommon;
      if (r.vi_empty) flags |= kViEmpty;
      if (r.en_empty) flags |= kEnEmpty;
      for (const std::string_view t : {r.vi, r.vi_clean, r.en, r.dual}) texts[n++] = t;
    }
    put_u32(records, static_cast<uint32_t>(key.size()));
    put_u32(records, flags);
    for (size_t k = 0; k < n; ++k) put_u32(records, static_cast<uint32_t>(texts[k].size()));
    records += key;
    for (size_t k = 0; k < n; ++k) records += texts[k];
    if (key.size() > index->longest_key_) index->longest_key_ = key.size();
    made.clear();
  };

  if (!walk(merged, [&](const std::string_view* s) {
        write_record(s[0], hash_bytes(s[0]), prepare_readings(s[1], std::nullopt, hold));
      }) ||
      records.size() > budget) {
    return nullptr;
  }
  for (const auto& [key, pair] : commons) {
    const uint64_t hash = hash_bytes(key);
    if (index->find_record(key, hash) == nullptr) {
      write_record(key, hash, prepare_readings(std::nullopt, pair, hold));
    }
    if (records.size() > budget) return nullptr;
  }
  // Four bits per byte of the keys: as the keys share most of their
  // prefixes, about eight bits per distinct prefix.
  size_t prefix_bytes = 0;
  for (const std::string_view key : keys) prefix_bytes += key.size();
  size_t words = 64;
  int shift = 58;
  while (words * 16 < prefix_bytes) {
    words *= 2;
    --shift;
  }
  index->prefix_filter_.assign(words, 0);
  index->prefix_shift_ = shift;
  for (const std::string_view key : keys) index->add_prefixes(key);
  // Record offsets (plus one) and text lengths are 32-bit.
  if (records.size() >= 0xFFFFFFFFu) return nullptr;
  records.shrink_to_fit();
  // Letters are spelled one by one: the records of the one-byte keys are
  // found without hashing.
  for (int b = 1; b < 128; ++b) {
    const char byte = static_cast<char>(b);
    const std::string_view key(&byte, 1);
    const char* rec = index->find_record(key, hash_bytes(key));
    if (rec != nullptr) index->ascii_records_[b] = static_cast<uint32_t>(rec - records.data()) + 1;
  }
  return index;
}

WordReading DictIndex::find(std::string_view word) const {
  WordReading r;
  if (word.size() > longest_key_) return r;
  const char* rec;
  if (word.size() == 1 && static_cast<unsigned char>(word[0]) < 0x80) {
    const uint32_t at = ascii_records_[static_cast<unsigned char>(word[0])];
    rec = at == 0 ? nullptr : records_.data() + (at - 1);
  } else {
    rec = find_record(word, hash_bytes(word));
  }
  if (rec == nullptr) return r;
  const uint32_t flags = load_u32(rec + 4);
  const size_t count = (flags & kInMerged ? 1 : 0) + (flags & kInCommon ? 4 : 0);
  const char* text = rec + 8 + 4 * count + word.size();
  auto next = [&](size_t k) {
    const uint32_t len = load_u32(rec + 8 + 4 * k);
    const std::string_view t(text, len);
    text += len;
    return t;
  };
  if (flags & kInMerged) {
    r.kind = WordReading::Kind::kMerged;
    r.english = flags & kEnglish;
    r.merged = next(0);
    return r;
  }
  r.kind = WordReading::Kind::kCommon;
  r.vi_empty = flags & kViEmpty;
  r.en_empty = flags & kEnEmpty;
  r.vi = next(0);
  r.vi_clean = next(1);
  r.en = next(2);
  r.dual = next(3);
  return r;
}

size_t DictIndex::memory_bytes() const {
  return slots_.capacity() * sizeof(Slot) + records_.capacity() +
         prefix_filter_.capacity() * sizeof(uint64_t);
}

}  // namespace g2p
