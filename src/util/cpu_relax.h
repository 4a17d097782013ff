// cpu_relax: the pause of a thread that spins on a value another thread will
// change. Used by the caches' lock (rwlock.h) and the worker pool, and
// tested through them (rwlock_test.cc, tests/pool/worker_pool_test.cc).
#ifndef QEL_UTIL_CPU_RELAX_H_
#define QEL_UTIL_CPU_RELAX_H_

namespace qel::util {

// Tells the processor that this thread is spinning (a pause on x86, a yield
// hint on ARM), so that the spin costs its sibling hyper-thread and the
// memory bus less; nothing on other processors.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace qel::util

#endif  // QEL_UTIL_CPU_RELAX_H_
