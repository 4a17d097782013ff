// The readings' texts (readings.h): the dual reading of a common-table
// entry, made when a word's readings are prepared and split again when its
// tag is resolved, and a stored reading cleaned of its "<en>" markers.
//
// Tested by readings_test.cc (encoding) and phonemize_test.cc (decoding).
#include "g2p/readings.h"

#include "util/text.h"

namespace g2p {

std::string DualReading::encode(CommonReading&& pair) {
  clean_reading(pair.en);
  return encode_prepared(trim(pair.vi), pair.en);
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
  constexpr std::string_view kMarker = "<en>";
  std::string_view rest = stored;
  while (rest.substr(0, kMarker.size()) == kMarker) rest.remove_prefix(kMarker.size());
  if (rest.find(kMarker) == std::string_view::npos) return trim(rest);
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

}  // namespace g2p
