// The readings' texts (readings.h): the dual reading of a common-table
// entry, made when a word's readings are prepared and split again when its
// tag is resolved, and a stored reading cleaned of its "<en>" markers.
//
// Tested by readings_test.cc (encoding, removing the marker) and
// phonemize_test.cc (decoding).
#include "g2p/readings.h"

#include <cassert>
#include <cstring>

#include "util/text.h"

namespace qel::g2p {
namespace {

// Removes every "<en>" in place, found from the left without overlap in one
// pass. Compaction runs to the left, so the part still to be searched is
// never overwritten and the search sees the reading as it was: a marker that
// only forms through a removal stays.
void remove_markers(std::string& reading) {
  size_t hit = reading.find(kEnMarker);
  if (hit == std::string::npos) return;
  char* data = reading.data();
  size_t write = hit;
  size_t read = hit + kEnMarker.size();
  while ((hit = reading.find(kEnMarker, read)) != std::string::npos) {
    std::memmove(data + write, data + read, hit - read);
    write += hit - read;
    read = hit + kEnMarker.size();
  }
  std::memmove(data + write, data + read, reading.size() - read);
  reading.resize(write + reading.size() - read);
}

}  // namespace

std::string strip_en_marker(std::string_view reading) {
  std::string out(reading);
  remove_markers(out);
  return out;
}

void clean_reading(std::string& reading) {
  remove_markers(reading);
  const std::string_view kept = util::trim(reading);
  const size_t front = static_cast<size_t>(kept.data() - reading.data());
  assert(front + kept.size() <= reading.size());  // trim returns a view into its argument
  reading.resize(front + kept.size());
  reading.erase(0, front);
}

std::string DualReading::encode(CommonReading&& pair) {
  clean_reading(pair.en);
  return encode_prepared(util::trim(pair.vi), pair.en);
}

std::string DualReading::encode_prepared(std::string_view vi, std::string_view en) {
  std::string out;
  out.reserve(vi.size() + en.size() + 3);
  out += kSeparator;
  out += vi;
  out += kSeparator;
  out += en;
  out += kSeparator;
  return out;
}

std::string_view cleaned_reading(std::string_view stored, std::string& buffer) {
  std::string_view rest = stored;
  while (rest.substr(0, kEnMarker.size()) == kEnMarker) rest.remove_prefix(kEnMarker.size());
  if (rest.find(kEnMarker) == std::string_view::npos) return util::trim(rest);
  buffer.assign(stored);
  clean_reading(buffer);
  return buffer;
}

std::string_view DualReading::decode(std::string_view phonemes, Lang lang) {
  const bool dual = !phonemes.empty() && phonemes.front() == kSeparator &&
                    phonemes.back() == kSeparator;
  if (!dual) return phonemes;
  if (phonemes.size() < 2) return {};
  const std::string_view inner = phonemes.substr(1, phonemes.size() - 2);
  const size_t cut = inner.find(kSeparator);
  if (lang == Lang::kEn) {
    return cut == std::string_view::npos ? std::string_view() : inner.substr(cut + 1);
  }
  return inner.substr(0, cut);
}

}  // namespace qel::g2p
