// Loads the interpreter-level methods of class G2P (g2p_methods.py).
#ifndef QEL_PYPY_G2P_METHODS_H_
#define QEL_PYPY_G2P_METHODS_H_

#include <Python.h>

#include "pypy/g2p_type.h"

namespace qel::pypy {

// Compiles g2p_methods.py, which the build embeds in the module, and runs it
// with the class `type`, the descriptors of its fields and the native entry
// points bound, so that it installs phonemize and phonemize_batch on the
// class. Called once, when the class is made at the first import. Returns
// -1 with an exception set.
int install_methods(PyObject* type, const FieldDescriptors& fields);

}  // namespace qel::pypy

#endif  // QEL_PYPY_G2P_METHODS_H_
