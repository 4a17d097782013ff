// The interpreter-level methods of class G2P (g2p_methods.py).
#ifndef QEL_PYTHON_METHODS_H_
#define QEL_PYTHON_METHODS_H_

#include <Python.h>

namespace qel {

// Compiles g2p_methods.py, which the build embeds in the module, and runs it
// with `type` and the native entry points bound, so that it installs
// phonemize and phonemize_batch on the class. Called once, when the class is
// made at the first import. Returns -1 with an exception set.
int install_methods(PyObject* type);

}  // namespace qel

#endif  // QEL_PYTHON_METHODS_H_
