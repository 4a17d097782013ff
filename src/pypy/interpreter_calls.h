// Two services of the interpreter that PyPy's C API does not give, reached
// through small interpreter-level functions that this file compiles at its
// first need and keeps for the life of the process.
#ifndef QEL_PYPY_INTERPRETER_CALLS_H_
#define QEL_PYPY_INTERPRETER_CALLS_H_

#include <Python.h>

#include <cstddef>

namespace qel::pypy {

// Runs, at interpreter level, the handlers of the signals that arrived while
// native code waited (PyPy's PyErr_CheckSignals does nothing). 0, or -1
// with the exception a handler raised.
int check_signals();

// Tells the collector that a new object holds `bytes` of native memory, so
// that it collects dropped objects sooner than their small size in its own
// heap would make it (PyPy's __pypy__.add_memory_pressure). 0, or -1 with an
// exception set.
int add_memory_pressure(size_t bytes);

}  // namespace qel::pypy

#endif  // QEL_PYPY_INTERPRETER_CALLS_H_
