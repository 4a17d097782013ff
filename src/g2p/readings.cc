// Tested by readings_test.cc (encoding) and phonemize_test.cc (decoding).
#include "g2p/readings.h"

#include "g2p/text.h"

namespace g2p {

std::string DualReading::encode(CommonReading&& pair) {
  const std::string_view vi = trim(pair.vi);
  clean_reading(pair.en);
  std::string out;
  out.reserve(vi.size() + pair.en.size() + 3);
  out += kSeparator;
  out += vi;
  out += kSeparator;
  out += pair.en;
  out += kSeparator;
  return out;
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
