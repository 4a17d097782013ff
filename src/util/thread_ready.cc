// Making a thread's per-thread records (thread_ready.h).
//
// Tested by tests/pypy/test_lifetimes.py (a batch under swept memory limits).
#include "util/thread_ready.h"

#include <cxxabi.h>

namespace qel::util {

thread_local bool thread_is_ready __attribute__((tls_model("initial-exec"))) = false;

void make_thread_ready() noexcept {
  // The runtime's record of the exceptions in flight on this thread. The
  // call is declared const, so its result is used to keep it.
  void* record = abi::__cxa_get_globals();
  asm volatile("" : : "r"(record) : "memory");
  thread_is_ready = true;
}

}  // namespace qel::util
