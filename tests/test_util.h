// Helpers shared by the C++ tests: fixture dictionaries written by the
// project's dictionary writer (src/dict/dictwriter.py).
#ifndef QEL_TESTS_TEST_UTIL_H_
#define QEL_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "g2p/engine.h"
#include "g2p/test_hooks.h"

namespace qel::testing_util {

using g2p::CallTexts;
using g2p::G2PEngine;
using g2p::Token;
using g2p::lang_text;
using g2p::test_hooks::tokenize;

// Runs `body` as a Python script with the writer module imported as `d` and
// `arg` as its one argument; gives what it printed, or nothing when it
// failed.
inline std::optional<std::string> run_writer_script(std::string_view body,
                                                    const std::string& arg) {
  static std::atomic<int> counter{0};
  const std::string script_path = ::testing::TempDir() + "qel_writer_" +
                                  std::to_string(::getpid()) + "_" +
                                  std::to_string(counter.fetch_add(1)) + ".py";
  {
    std::ofstream script(script_path);
    script << "import sys\nsys.path.insert(0, " << '"' << QEL_SOURCE_DIR << "/src/dict\")\n"
           << "import dictwriter as d\n"
           << body << "\n";
  }
  const std::string cmd = std::string(QEL_PYTHON) + " " + script_path + " " + arg;
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  }
  const int rc = pipe != nullptr ? ::pclose(pipe) : -1;
  std::remove(script_path.c_str());
  if (rc != 0) return std::nullopt;
  return out;
}

// Writes a dictionary built by the Python expression `build_expr`, evaluated
// with the writer module imported as `d` (for example
// `d.build(merged=[("a", "x")])`), and returns the file's path.
inline std::string write_fixture(std::string_view build_expr) {
  static std::atomic<int> counter{0};
  const std::string path = ::testing::TempDir() + "qel_fixture_" +
                           std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1)) + ".dict";
  if (!run_writer_script("d.write(sys.argv[1], " + std::string(build_expr) + ")", path)) {
    ADD_FAILURE() << "dictionary writer failed for: " << build_expr;
  }
  return path;
}

// The engine that an open gave, or nullptr with the error's text in *error.
inline std::unique_ptr<G2PEngine> engine_of(dict::OpenResult<std::unique_ptr<G2PEngine>> opened,
                                            std::string* error = nullptr) {
  if (auto* engine = std::get_if<0>(&opened)) return std::move(*engine);
  if (error != nullptr) *error = std::get<dict::IoError>(opened).message();
  return nullptr;
}

// Opens the engine on a fixture dictionary; fails the test on an error.
inline std::unique_ptr<G2PEngine> open_fixture(
    std::string_view build_expr,
    G2PEngine::Lookups lookups = G2PEngine::Lookups::kIndexedWhenSound) {
  const std::string path = write_fixture(build_expr);
  std::string error;
  auto engine = engine_of(G2PEngine::open(path, lookups), &error);
  std::remove(path.c_str());  // the mapping outlives the name
  if (!engine) ADD_FAILURE() << "could not open fixture: " << error;
  return engine;
}

// The tokens of `text`, each as "tag:surface=phonemes", with "-" for absent
// phonemes and "|" for U+001F, separated by spaces.
inline std::string show_tokens(const G2PEngine& e, std::string_view text) {
  std::vector<Token> tokens;
  CallTexts texts;
  tokenize(e, text, tokens, texts);
  std::string s;
  for (const Token& t : tokens) {
    if (!s.empty()) s += ' ';
    s += std::string(lang_text(t.lang)) + ":" + std::string(t.surface) + "=" +
         std::string(t.phonemes ? *t.phonemes : "-");
  }
  for (char& c : s) {
    if (c == '\x1f') c = '|';
  }
  return s;
}

// The final assembly as written plainly: " ." becomes ".", then " ,", " !",
// " ?", " ;" and " :" likewise, each in one left-to-right pass.
inline std::string six_replacements(std::string s) {
  for (const char* mark : {" .", " ,", " !", " ?", " ;", " :"}) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s.compare(i, 2, mark) == 0) {
        out += mark[1];
        i += 2;
      } else {
        out += s[i++];
      }
    }
    s = out;
  }
  return s;
}

// The path of the sample dictionary that the build writes.
inline std::string sample_dict_path() { return std::string(QEL_BINARY_DIR) + "/sample.dict"; }

}  // namespace qel::testing_util

#endif  // QEL_TESTS_TEST_UTIL_H_
