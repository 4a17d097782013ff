// The library's one registration with pthread_atfork.
//
// fork() copies only the thread that calls it. A lock that another thread
// held at that moment stays held for ever in the child, and state that such
// a thread was changing stays half changed. Each part of the library that
// has such a lock or state adds its handlers here, once: the prepare handler
// takes the lock in the parent before the fork, so that the child inherits
// it whole; the parent and child handlers release it after, and the child's
// also resets what the child cannot use (another thread's work, caches that
// a vanished thread was writing).
//
// Prepare handlers run in the reverse order of adding, the others in the
// order of adding, as pthread_atfork runs its own: a part added after
// another may take its lock inside the other's.
//
// Tested through the parts that add handlers: shared_dictionary_test.cc,
// engine_test.cc (ForkTest), tests/pool/worker_pool_test.cc,
// tests/pypy/entry_points_test.cc and tests/pypy/test_fork.py.
#ifndef QEL_UTIL_FORK_HOOKS_H_
#define QEL_UTIL_FORK_HOOKS_H_

namespace qel::util {

struct ForkHandlers {
  void (*prepare)();  // in the parent, before the fork
  void (*parent)();   // in the parent, after it
  void (*child)();    // in the child, before anything else runs there
};

// Adds `handlers`; call once per part (from a function-local static or
// std::call_once). Throws std::bad_alloc if the system cannot register the
// hook (it fails only for want of memory), or when more parts than the
// library has ask.
void add_fork_handlers(const ForkHandlers& handlers);

}  // namespace qel::util

#endif  // QEL_UTIL_FORK_HOOKS_H_
