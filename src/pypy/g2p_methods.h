// The interpreter-level methods of class G2P (g2p_methods.py).
#ifndef QEL_PYPY_G2P_METHODS_H_
#define QEL_PYPY_G2P_METHODS_H_

#include <Python.h>

#include <cstddef>

namespace qel {

// Compiles g2p_methods.py, which the build embeds in the module, and runs it
// with `type` and the native entry points bound, so that it installs
// phonemize and phonemize_batch on the class. Called once, when the class is
// made at the first import. Returns -1 with an exception set.
int install_methods(PyObject* type);

// Runs, at interpreter level, the handlers of the signals that arrived while
// native code waited (PyPy's PyErr_CheckSignals does nothing). 0, or -1
// with the exception a handler raised.
int check_signals();

// Tells the collector that a new object holds `bytes` of native memory, so
// that it collects dropped objects sooner than their small size in its own
// heap would make it (PyPy's __pypy__.add_memory_pressure). 0, or -1 with an
// exception set.
int add_memory_pressure(size_t bytes);

}  // namespace qel

#endif  // QEL_PYPY_G2P_METHODS_H_
