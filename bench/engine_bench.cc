// Benchmarks of G2PEngine::phonemize on real data made by bench/make_data.sh.
//
// Data directory: $QEL_BENCH_DATA, else the build directory's data/. It holds
// corpus.txt, corpus_tagged.txt, corpus_known.txt, real.dict and common.tsv.
//
// "tokens" counts the whitespace-separated pieces of the input: a cheap,
// engine-independent measure of how many words a text has. The engine's own
// token count is higher (every punctuation character is a token).
#include <filesystem>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"

namespace {

std::string DataDir() {
  const char* env = std::getenv("QEL_BENCH_DATA");
  if (env && *env) return env;
  return QEL_BENCH_DEFAULT_DATA;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (run bench/make_data.sh, or set QEL_BENCH_DATA)\n",
                 path.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

size_t CountPieces(std::string_view text) {
  size_t n = 0;
  bool in_piece = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in_piece) ++n;
    in_piece = !space;
  }
  return n;
}

struct Corpus {
  std::string text;
  std::vector<std::string> lines;
  size_t tokens = 0;

  explicit Corpus(const std::string& path) : text(ReadFile(path)), lines(SplitLines(text)) {
    tokens = CountPieces(text);
  }
  size_t bytes() const { return text.size(); }
};

const Corpus& Plain() {
  static const Corpus c(DataDir() + "/corpus.txt");
  return c;
}
const Corpus& Tagged() {
  static const Corpus c(DataDir() + "/corpus_tagged.txt");
  return c;
}

std::unique_ptr<qel::g2p::G2PEngine> OpenEngine() {
  const std::string path = DataDir() + "/real.dict";
  auto r = qel::g2p::G2PEngine::open(path);
  if (const qel::dict::IoError* error = std::get_if<qel::dict::IoError>(&r)) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error->message().c_str());
    std::exit(2);
  }
  return std::move(std::get<0>(r));
}

// One engine for all warm-cache runs, filled by a pass over both corpora.
const qel::g2p::G2PEngine& WarmEngine() {
  static const std::unique_ptr<qel::g2p::G2PEngine> engine = [] {
    auto e = OpenEngine();
    for (const auto* c : {&Plain(), &Tagged()}) {
      for (const std::string& line : c->lines) benchmark::DoNotOptimize(e->phonemize(line));
    }
    return e;
  }();
  return *engine;
}

// A word of the dictionary's common table (the first key of common.tsv).
std::string CommonWord() {
  const std::string tsv = ReadFile(DataDir() + "/common.tsv");
  const size_t tab = tsv.find('\t');
  if (tab == std::string::npos || tab == 0) {
    std::fprintf(stderr, "common.tsv holds no entry\n");
    std::exit(2);
  }
  return tsv.substr(0, tab);
}

void SetCorpusCounters(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes()));
  state.counters["tokens"] = static_cast<double>(c.tokens);
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(c.tokens),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void PhonemizeLines(const qel::g2p::G2PEngine& e, const Corpus& c) {
  for (const std::string& line : c.lines) benchmark::DoNotOptimize(e.phonemize(line));
}

// Cold: a fresh engine per pass, so every word's first lookup searches the
// mapped file and every segmentation is worked out anew. Opening and closing
// the engine are not timed (opening is an mmap; see the PyPy benchmark).
void BM_CorpusCold(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    auto e = OpenEngine();
    state.ResumeTiming();
    PhonemizeLines(*e, c);
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  SetCorpusCounters(state, c);
}

// Warm: after a pass over both corpora. The lookup caches and miss sets hold
// every word of the corpus; segment_cache (5000 entries at most) cannot hold
// all of its missing words, so some are segmented again on every pass.
void BM_CorpusWarm(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  const qel::g2p::G2PEngine& e = WarmEngine();
  for (auto _ : state) PhonemizeLines(e, c);
  SetCorpusCounters(state, c);
}

// The corpus lines whose every word the dictionary holds (made by
// make_data.sh): no segmentation and no spelling, so this tells the cost of
// the words that the dictionary lacks apart from the rest of the pipeline.
const Corpus& Known() {
  static const Corpus c(DataDir() + "/corpus_known.txt");
  return c;
}

// The whole corpus shared out among state.threads() threads (line i goes to
// thread i mod n), all on one warm engine: the engine's own scaling, without
// the interpreter. Real time per pass; bytes/s counts every thread's bytes.
void BM_CorpusWarmThreads(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  const qel::g2p::G2PEngine& e = WarmEngine();
  const size_t n = static_cast<size_t>(state.threads());
  const size_t me = static_cast<size_t>(state.thread_index());
  size_t bytes = 0;
  for (size_t i = me; i < c.lines.size(); i += n) bytes += c.lines[i].size() + 1;
  for (auto _ : state) {
    for (size_t i = me; i < c.lines.size(); i += n) benchmark::DoNotOptimize(e.phonemize(c.lines[i]));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The floor every engine figure is compared with: the least work that turns
// a line into readings. Each line is split on white space, each piece
// lowercased (ASCII only) and looked up once in an unordered_map from word to
// reading (the merged table's words, then the common table's with their
// Vietnamese reading), and the reading, or else the piece, is appended to
// one output string per line. No tokenising, languages, segmentation or
// spelling.
struct FloorTable {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> readings;

  FloorTable() {
    for (const char* name : {"/merged.tsv", "/common.tsv"}) {
      const std::string tsv = ReadFile(DataDir() + name);
      for (const std::string& line : SplitLines(tsv)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const size_t end = line.find('\t', tab + 1);
        readings.emplace(line.substr(0, tab), line.substr(tab + 1, end == std::string::npos
                                                                      ? std::string::npos
                                                                      : end - tab - 1));
      }
    }
  }

  std::string convert(std::string_view line, std::string& key) const {
    std::string out;
    out.reserve(line.size() * 2);
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (i == start) break;
      key.assign(line, start, i - start);
      for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      if (!out.empty()) out += ' ';
      const auto found = readings.find(std::string_view(key));
      out += found != readings.end() ? std::string_view(found->second) : std::string_view(key);
    }
    return out;
  }

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
};

const FloorTable& Floor() {
  static const FloorTable table;
  return table;
}

void BM_Floor(benchmark::State& state, const Corpus& (*corpus)()) {
  const Corpus& c = corpus();
  const FloorTable& floor = Floor();
  std::string key;
  for (auto _ : state) {
    for (const std::string& line : c.lines) benchmark::DoNotOptimize(floor.convert(line, key));
  }
  SetCorpusCounters(state, c);
}

BENCHMARK_CAPTURE(BM_Floor, plain, &Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Floor, known_words_only, &Known)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusCold, plain, &Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusWarm, plain, &Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusCold, tagged, &Tagged)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusWarm, tagged, &Tagged)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusWarm, known_words_only, &Known)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusWarmThreads, plain, &Plain)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_CorpusWarmThreads, known_words_only, &Known)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Growth: one text of about state.range(0) bytes, converted in one call on
// the warm engine. Its lines are taken at an even stride from the whole
// corpus, so every size has a like mix of content and mainly the length
// changes. Linear growth shows as an equal bytes/s for every size and as a
// fitted O(N). On the known-words lines no word needs segmenting, so the
// size of segment_cache (5000 entries, emptied when full) plays no part.
std::string GrowthText(const Corpus& c, size_t target) {
  const size_t stride = std::max<size_t>(1, c.bytes() / std::max<size_t>(target, 1));
  std::string text;
  for (size_t round = 0; text.size() < target; ++round) {
    for (size_t i = round % stride; i < c.lines.size() && text.size() < target; i += stride) {
      text += c.lines[i];
      text += '\n';
    }
  }
  return text;
}

void BM_Growth(benchmark::State& state, const Corpus& (*corpus)()) {
  const std::string text = GrowthText(corpus(), static_cast<size_t>(state.range(0)));
  const qel::g2p::G2PEngine& e = WarmEngine();
  for (auto _ : state) benchmark::DoNotOptimize(e.phonemize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}
// 1 KB, 10 KB, 100 KB and 1 MB, fitted against O(N).
void GrowthSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);
  b->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
}
BENCHMARK_CAPTURE(BM_Growth, corpus, &Plain)->Apply(GrowthSizes);
BENCHMARK_CAPTURE(BM_Growth, known_words_only, &Known)->Apply(GrowthSizes);

// One line of 100,000 "<en>" openers and no closer: no span matches.
void BM_Openers(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<en>";
  const qel::g2p::G2PEngine& e = WarmEngine();
  for (auto _ : state) benchmark::DoNotOptimize(e.phonemize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Openers)->Unit(benchmark::kMillisecond);

// One word that the dictionary does not hold, converted by a fresh engine
// each iteration, so that the segment memo cannot answer; opening it is not
// timed. A fixed number of iterations, since opening costs more than the
// conversion.
void PhonemizeOnFreshEngines(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    state.PauseTiming();
    auto e = OpenEngine();
    state.ResumeTiming();
    benchmark::DoNotOptimize(e->phonemize(text));
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
}

// Random a-z with a fixed seed: most of the word's pieces pass the
// vowel-and-consonant test and are looked up.
void BM_LongUnknownWord(benchmark::State& state) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string word;
  for (int64_t i = 0; i < state.range(0); ++i) word += static_cast<char>(letter(rng));
  PhonemizeOnFreshEngines(state, word);
}
BENCHMARK(BM_LongUnknownWord)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// "ba" repeated to n letters: "ba" is in the dictionary, so every even
// prefix has a segmentation, the worst case of the prefix search (every
// start position is reached and every longer piece is looked up from it).
void BM_RepeatedSyllable(benchmark::State& state) {
  std::string word;
  while (word.size() < static_cast<size_t>(state.range(0))) word += "ba";
  PhonemizeOnFreshEngines(state, word);
}
BENCHMARK(BM_RepeatedSyllable)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Opening the benchmark dictionary: mapping, header, and (when the
// dictionary is proven sound) the proof and the index. Reports the index's
// heap bytes.
// Opening a file that no other engine holds: a private copy of the benchmark
// dictionary (another inode), since engines of one file share its mapping
// and index and WarmEngine() keeps one open.
void BM_Open(benchmark::State& state) {
  const std::string copy = DataDir() + "/real.open_bench.dict";
  std::filesystem::copy_file(DataDir() + "/real.dict", copy,
                             std::filesystem::copy_options::overwrite_existing);
  size_t index_bytes = 0;
  for (auto _ : state) {
    auto r = qel::g2p::G2PEngine::open(copy);
    if (r.index() != 0) {
      state.SkipWithError("cannot open the copy");
      break;
    }
    auto& e = std::get<0>(r);
    index_bytes = qel::g2p::test_hooks::lexicon(*e).index()
                      ? qel::g2p::test_hooks::lexicon(*e).index()->memory_bytes()
                      : 0;
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.counters["index_bytes"] = static_cast<double>(index_bytes);
  std::filesystem::remove(copy);
}
BENCHMARK(BM_Open)->Iterations(30)->Unit(benchmark::kMillisecond);

// Opening the benchmark dictionary while another engine holds it: the
// mapping and index are shared, so this is the descriptor, the metadata and
// the engine's own record.
void BM_OpenShared(benchmark::State& state) {
  const auto held = OpenEngine();
  for (auto _ : state) {
    auto e = OpenEngine();
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenShared)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// 10,000 copies of one common-table word separated by commas: a single run of
// "common" tokens, since a comma does not end one.
void BM_CommonRun(benchmark::State& state) {
  const std::string word = CommonWord();
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    if (i) text += ", ";
    text += word;
  }
  const qel::g2p::G2PEngine& e = WarmEngine();
  for (auto _ : state) benchmark::DoNotOptimize(e.phonemize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel("word \"" + word + "\"");
}
BENCHMARK(BM_CommonRun)->Unit(benchmark::kMillisecond);

// Resident memory, from /proc/self/status: "VmRSS" now, "VmHWM" the peak
// since the last ResetPeak(). In MB (10^6 bytes).
double StatusMB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::stod(line.substr(prefix.size())) / 1000.0;
    }
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Memory of the process around one engine: after opening it, after one and
// two passes over the corpus, and around each hostile text: the peak of the
// call above what was resident before it, per byte of the text, and what
// stays afterwards. One iteration; the figures are counters.
void BM_Memory(benchmark::State& state) {
  const Corpus& c = Plain();
  std::mt19937 rng(7);
  auto random_letters = [&](const char* alphabet, size_t n) {
    const size_t k = std::strlen(alphabet);
    std::string w;
    w.reserve(n);
    for (size_t i = 0; i < n; ++i) w += alphabet[rng() % k];
    return w;
  };
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"consonants60k", "a" + random_letters("bcdfghjklmnpqrstvwxz", 60000)},
      {"letters10M", random_letters("abcdefghijklmnopqrstuvwxyz", 10000000)},
      {"dots10MB", std::string(10000000, '.')},
      {"commas10MB", std::string(10000000, ',')},
  };
  for (auto _ : state) {
    const double start = StatusMB("VmRSS");
    auto e = OpenEngine();
    state.counters["rss_open_MB"] = StatusMB("VmRSS") - start;
    PhonemizeLines(*e, c);
    state.counters["rss_corpus1_MB"] = StatusMB("VmRSS") - start;
    PhonemizeLines(*e, c);
    state.counters["rss_corpus2_MB"] = StatusMB("VmRSS") - start;
    // Before each text, free memory goes back to the system (malloc_trim),
    // so that the peak shows what the call itself touches; afterwards, what
    // is left is read before and after giving free memory back: the
    // allocator's own keeping, and what the engine holds.
    for (const auto& [name, text] : hostile) {
      ::malloc_trim(0);
      const double before = StatusMB("VmRSS");
      ResetPeak();
      benchmark::DoNotOptimize(e->phonemize(text));
      state.counters[std::string(name) + "_peak_per_text_byte"] =
          (StatusMB("VmHWM") - before) * 1e6 / static_cast<double>(text.size());
      state.counters[std::string(name) + "_left_MB"] = StatusMB("VmRSS") - before;
      ::malloc_trim(0);
      state.counters[std::string(name) + "_left_trimmed_MB"] = StatusMB("VmRSS") - before;
    }
    state.counters["rss_end_MB"] = StatusMB("VmRSS") - start;
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
