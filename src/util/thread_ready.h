// Making a thread ready to raise before it takes work.
//
// The C++ runtime keeps a per-thread record that every throw needs, and so
// does this library for its own thread-local values. For a library loaded at
// run time, as the module is, the C library allocates such records lazily,
// at a thread's first use, and ends the process ("cannot allocate memory for
// thread-local data") if it cannot; and a thread's first throw is often a
// std::bad_alloc, when memory has run out. So the module links the C++
// runtime in, and its thread-local block (runtime and library together) is
// made static by the initial-exec flag below: the C library then makes it
// with every thread, where a failure is an error of thread creation, not the
// end of the process. Every thread that converts also touches the records
// before it takes work, which keeps a build with a shared runtime (the tests)
// from meeting the lazy allocation in the middle of a job.
//
// Tested by tests/pypy/test_lifetimes.py (a batch under swept memory
// limits).
#ifndef QEL_UTIL_THREAD_READY_H_
#define QEL_UTIL_THREAD_READY_H_

namespace qel::util {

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

}  // namespace qel::util

#endif  // QEL_UTIL_THREAD_READY_H_
