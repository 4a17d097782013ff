// Making a thread's per-thread records (thread_ready.h).
#include "util/thread_ready.h"

#include <cxxabi.h>

namespace g2p {

void prepare_thread() noexcept {
  // This library's own block of thread-local values: one for the library,
  // made when any of them is first touched.
  thread_local bool ready = false;
  if (ready) return;
  // The runtime's record of the exceptions in flight on this thread. The
  // call is declared const, so its result is used to keep it.
  void* record = abi::__cxa_get_globals();
  asm volatile("" : : "r"(record) : "memory");
  ready = true;
}

}  // namespace g2p
