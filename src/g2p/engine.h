// G2PEngine: one opened phoneme dictionary that turns text into phoneme
// strings. This is the engine's whole public face, and the only header of
// src/g2p/ that code outside it includes: opening, conversion, what the
// engine holds in memory, and its repair in a forked child. How words are
// looked up and remembered is the lexicon's business (lexicon.h), and how a
// text becomes phonemes that of the stages (stages.h); neither is visible
// from here.
//
// After open() the dictionary never changes; only the lexicon's caches do,
// and they change only the cost of a conversion, never its result. Any
// number of threads may call phonemize() on one engine at once.
//
// Tested by engine_test.cc (opening and its errors, fork), phonemize_test.cc
// (whole conversions) and shared_dictionary_test.cc (what engines of one
// file share, native_bytes).
#ifndef QEL_G2P_ENGINE_H_
#define QEL_G2P_ENGINE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "dict/mapped_file.h"

namespace qel::g2p {

class G2PEngine;
class Lexicon;

namespace test_hooks {
const Lexicon& lexicon(const G2PEngine& engine);  // test_hooks.h
}  // namespace test_hooks

class G2PEngine {
 public:
  // How lookups are answered. kIndexedWhenSound proves the dictionary sound
  // when it is opened and then answers from an index, without the caches; a
  // dictionary that fails the proof, or kChecked, goes through the cached
  // lookups and the checked binary search.
  enum class Lookups { kIndexedWhenSound, kChecked };

  // Opens the dictionary at `path`, or shares it with the live engines of
  // the same version of the file.
  static dict::OpenResult<std::unique_ptr<G2PEngine>> open(
      std::string_view path, Lookups lookups = Lookups::kIndexedWhenSound);

  ~G2PEngine();
  G2PEngine(const G2PEngine&) = delete;
  G2PEngine& operator=(const G2PEngine&) = delete;

  // The phoneme string of `text`. Every text converts; a corrupt dictionary
  // can end the call with an InternalFault.
  std::string phonemize(std::string_view text) const;

  // What the engine holds outside the interpreter's heap once it converts:
  // its records, its caches' room, and its share of what the engines of its
  // file share (the mapping's pages and the index, divided among them). The
  // cache entries come on top as the caches fill.
  size_t native_bytes() const;

  // In the child of a fork(), before anything else runs there: empties the
  // caches and gives them fresh locks (live_engines.h says why).
  void reset_after_fork();

 private:
  explicit G2PEngine(std::unique_ptr<Lexicon> lexicon);

  friend const Lexicon& test_hooks::lexicon(const G2PEngine& engine);

  // Never null; owned. Apart so that this header needs nothing of it.
  const std::unique_ptr<Lexicon> lexicon_;
};

}  // namespace qel::g2p

#endif  // QEL_G2P_ENGINE_H_
