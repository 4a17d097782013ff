// The fork hook (fork_hooks.h).
//
// Tested through the parts that add handlers (fork_hooks.h lists them).
#include "util/fork_hooks.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace qel::util {
namespace {

// Room for every part of the library that adds handlers, with some to spare.
constexpr int kMostParts = 8;

struct Hooks {
  std::mutex mu;  // serialises adding
  ForkHandlers parts[kMostParts] = {};
  std::atomic<int> count{0};
  bool registered = false;  // guarded by mu
};

Hooks& hooks() {
  // Never destroyed: a thread may fork while the process exits.
  static Hooks* const h = new Hooks;
  return *h;
}

void prepare() {
  Hooks& h = hooks();
  for (int i = h.count.load(std::memory_order_acquire); i-- > 0;) h.parts[i].prepare();
}

void in_parent() {
  Hooks& h = hooks();
  const int n = h.count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) h.parts[i].parent();
}

void in_child() {
  Hooks& h = hooks();
  const int n = h.count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) h.parts[i].child();
}

}  // namespace

void add_fork_handlers(const ForkHandlers& handlers) {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mu);
  const int n = h.count.load(std::memory_order_relaxed);
  if (n == kMostParts) throw std::bad_alloc();
  if (!h.registered) {
    if (::pthread_atfork(prepare, in_parent, in_child) != 0) throw std::bad_alloc();
    h.registered = true;
  }
  h.parts[n] = handlers;
  h.count.store(n + 1, std::memory_order_release);
}

}  // namespace qel::util
