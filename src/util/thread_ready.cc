// Making a thread's per-thread records (thread_ready.h).
#include "util/thread_ready.h"

#include <cxxabi.h>

namespace g2p {

void prepare_thread() noexcept {
  // Initial-exec: the flag lies in the static block that every thread gets
  // when it is created, so reading it costs one load and allocates nothing.
  // (It also puts this library's other thread-local values there.)
  thread_local bool ready __attribute__((tls_model("initial-exec"))) = false;
  if (ready) return;
  // The runtime's record of the exceptions in flight on this thread. The
  // call is declared const, so its result is used to keep it.
  void* record = abi::__cxa_get_globals();
  asm volatile("" : : "r"(record) : "memory");
  ready = true;
}

}  // namespace g2p
