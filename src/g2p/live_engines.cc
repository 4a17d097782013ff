// Tested by engine_test.cc (ForkTest) and tests/pypy/test_fork.py.
#include "g2p/live_engines.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "g2p/engine.h"

namespace g2p {
namespace {

struct LiveEngines {
  // Held only to add or remove one engine, and across fork(), so that the
  // child never inherits the set half changed.
  std::mutex mu;
  std::unordered_set<G2PEngine*> engines;  // guarded by mu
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
  for (G2PEngine* engine : l.engines) engine->reset_after_fork();
  l.mu.unlock();
}

}  // namespace

void add_live_engine(G2PEngine* engine) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    // pthread_atfork fails only for want of memory.
    if (::pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child) != 0) {
      throw std::bad_alloc();
    }
  });
  LiveEngines& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.engines.insert(engine);
}

void remove_live_engine(G2PEngine* engine) {
  LiveEngines& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.engines.erase(engine);
}

}  // namespace g2p
