// The registry of live engines and its fork handlers.
//
// Tested by engine_test.cc (ForkTest) and tests/pypy/test_fork.py.
#include "g2p/live_engines.h"

#include "util/fork_hooks.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace qel::g2p {
namespace {

struct LiveEngines {
  // Held only to add or remove one engine, and across fork(), so that the
  // child never inherits the set half changed.
  std::mutex mu;
  // Each engine and its reset function.
  std::unordered_map<void*, void (*)(void*)> engines;  // guarded by mu
};

LiveEngines& live() {
  // Never destroyed: an engine may outlive static destruction.
  static LiveEngines* const l = new LiveEngines;
  return *l;
}

void lock_before_fork() { live().mu.lock(); }
void unlock_in_parent() { live().mu.unlock(); }
void reset_in_child() {
  LiveEngines& l = live();
  for (const auto& [engine, reset] : l.engines) reset(engine);
  l.mu.unlock();
}

}  // namespace

void add_live_engine(void* engine, void (*reset_after_fork)(void* engine)) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    util::add_fork_handlers({lock_before_fork, unlock_in_parent, reset_in_child});
  });
  LiveEngines& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.engines.emplace(engine, reset_after_fork);
}

void remove_live_engine(void* engine) {
  LiveEngines& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.engines.erase(engine);
}

}  // namespace qel::g2p
