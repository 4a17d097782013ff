// Making a thread ready to raise before it takes work.
//
// The C++ runtime keeps a per-thread record that every throw needs, and so
// does this library for its own thread-local values. For a library loaded at
// run time, as the module is, the C library allocates those records lazily,
// at a thread's first use, and ends the process ("cannot allocate memory for
// thread-local data") if it cannot. A thread's first throw is often a
// std::bad_alloc, when memory has run out: so every thread that converts
// makes its records here first, while it can still get them, and running out
// of memory later is an exception like any other.
//
// Tested by tests/pypy/test_lifetimes.py (a batch under swept memory
// limits).
#ifndef QEL_UTIL_THREAD_READY_H_
#define QEL_UTIL_THREAD_READY_H_

namespace g2p {

// Whether this thread's records are made. Initial-exec: the flag lies in
// the static block that every thread gets when it is created, so reading it
// costs one load and allocates nothing (and this library's other
// thread-local values lie there too).
extern thread_local bool thread_is_ready __attribute__((tls_model("initial-exec")));

void make_thread_ready() noexcept;

// Cheap after the first call on a thread.
inline void prepare_thread() noexcept {
  if (!thread_is_ready) make_thread_ready();
}

}  // namespace g2p

#endif  // QEL_UTIL_THREAD_READY_H_
