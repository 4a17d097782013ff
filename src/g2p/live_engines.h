// The registry of the engines alive in this process, so that the child of a
// fork() can use them. It holds each engine's address and the function that
// resets it, and knows nothing else of the engine.
//
// fork() copies only the thread that calls it. Another thread of the parent
// may have been inside a conversion at that moment, holding a cache's lock
// or changing its table, and in the child that thread never comes back to
// finish: the next lookup there would wait for ever. The child therefore
// gives every live engine empty caches with fresh locks before it runs
// anything else (G2PEngine::reset_after_fork). Caches only change the cost
// of a conversion, so the child converts exactly as the parent does.
//
// Tested by engine_test.cc (ForkTest) and tests/pypy/test_fork.py.
#ifndef QEL_G2P_LIVE_ENGINES_H_
#define QEL_G2P_LIVE_ENGINES_H_

namespace qel::g2p {

// Called by the engine's constructor, last, with the function that the child
// of a fork() calls on it; and by its destructor, first. The first call
// installs the fork handlers.
void add_live_engine(void* engine, void (*reset_after_fork)(void* engine));
void remove_live_engine(void* engine);

}  // namespace qel::g2p

#endif  // QEL_G2P_LIVE_ENGINES_H_
