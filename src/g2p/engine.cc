// The engine: its opening and closing, and what it holds. The conversion
// (G2PEngine::phonemize) is in phonemize.cc, the lookups and caches in
// lexicon.cc.
//
// Tested by engine_test.cc and shared_dictionary_test.cc (native_bytes).
#include "g2p/engine.h"

#include <utility>
#include <variant>

#include "g2p/lexicon.h"
#include "g2p/live_engines.h"
#include "g2p/shared_dictionary.h"

namespace qel::g2p {

dict::OpenResult<std::unique_ptr<G2PEngine>> G2PEngine::open(std::string_view path, Lookups lookups) {
  const bool indexed = lookups == Lookups::kIndexedWhenSound;
  dict::OpenResult<std::shared_ptr<const SharedDictionary>> opened =
      SharedDictionary::open(path, indexed);
  if (dict::IoError* error = std::get_if<dict::IoError>(&opened)) return *error;
  // The file is closed by now; the caches come after it.
  return std::unique_ptr<G2PEngine>(new G2PEngine(std::make_unique<Lexicon>(
      std::move(std::get<std::shared_ptr<const SharedDictionary>>(opened)), indexed)));
}

G2PEngine::G2PEngine(std::unique_ptr<Lexicon> lexicon) : lexicon_(std::move(lexicon)) {
  add_live_engine(this, [](void* engine) { static_cast<G2PEngine*>(engine)->reset_after_fork(); });
}

G2PEngine::~G2PEngine() { remove_live_engine(this); }

size_t G2PEngine::native_bytes() const { return sizeof(G2PEngine) + lexicon_->native_bytes(); }

void G2PEngine::reset_after_fork() { lexicon_->reset_after_fork(); }

}  // namespace qel::g2p
