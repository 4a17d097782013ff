// Throughput of the pattern scanners, in bytes of input per second.
//
// BM_UnclosedOpeners is the case a naive lazy-span search makes quadratic: a
// line of opening tags with no closing tag. Its bytes/s must stay flat as the
// line grows; a falling rate means the closer search is being repeated.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "g2p/patterns.h"

namespace {

using qel::g2p::PatternMatch;

template <typename Matches>
size_t count_matches(Matches matches) {
  size_t n = 0;
  PatternMatch m;
  while (matches.next(&m)) ++n;
  return n;
}

// Vietnamese and English words, punctuation, tagged spans and line breaks in
// roughly the proportions of real input.
std::string mixed_text(size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "xin",   "chào", "các", "bạn",   "hôm",   "nay",   "trời", "đẹp",     "quá",
      "người", "Việt", "Nam", "tiếng", "hello", "world", "the",  "meeting", "don't",
      "it’s",  "2024", "3.5", "email", "OK",    "ĐẶNG",  "THU",  "Hà",      "Nội",
  };
  static constexpr std::string_view kPunct[] = {",", ".", "!", "?", ":", "(", ")", "-", "…"};
  std::mt19937 rng(12345);
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    const unsigned roll = rng() % 100;
    if (roll < 4) {
      out += "<en>";
      out += kWords[13 + rng() % 5];
      out += " ";
      out += kWords[13 + rng() % 5];
      out += "</en> ";
    } else if (roll < 14) {
      out += kPunct[rng() % std::size(kPunct)];
      out += rng() % 8 == 0 ? "\n" : " ";
    } else {
      out += kWords[rng() % std::size(kWords)];
      out += " ";
    }
  }
  out.resize(bytes);
  // Never end inside a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void BM_UnclosedOpeners(benchmark::State& state) {
  std::string line;
  for (int64_t i = 0; i < state.range(0); ++i) line += "<en>";
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_matches(qel::g2p::RE_TOKEN.find_iter(line)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * line.size());
}
BENCHMARK(BM_UnclosedOpeners)->Arg(10000)->Arg(100000)->Arg(1000000);

void BM_TokenMixed(benchmark::State& state) {
  const std::string text = mixed_text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_matches(qel::g2p::RE_TOKEN.find_iter(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_TokenMixed)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

void BM_ContentMixed(benchmark::State& state) {
  const std::string text = mixed_text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_matches(qel::g2p::RE_TAG_CONTENT.find_iter(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_ContentMixed)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

void BM_TagStripMixed(benchmark::State& state) {
  const std::string text = mixed_text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::g2p::RE_TAG_STRIP.remove_all(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_TagStripMixed)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
