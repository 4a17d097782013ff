// The objects that the module keeps for the life of the process, in one
// place. Each is made at most once, under the interpreter lock, and never
// released (the interpreter may still use them while it shuts down). An
// import that fails keeps what it made, and the next attempt reuses it.
//
//   the module     stored by the first successful import (module.cc)
//   class G2P      made at the first import, with its interpreter-level
//                  methods (module.cc), and stored here before any instance
//                  can exist
//   PanicException made here at the first internal fault, not at import
//   the interpreter-level helpers of interpreter_calls.h, made at their
//                  first need and kept there
//   worker pool    made by the first accepted batch: WorkerPool::global()
//                  (worker_pool.h), which holds it itself because the pool
//                  is also used, and tested, without an interpreter
#ifndef QEL_PYPY_PROCESS_OBJECTS_H_
#define QEL_PYPY_PROCESS_OBJECTS_H_

#include <Python.h>

namespace qel::pypy {

// The module object after the first successful import (borrowed), else NULL.
PyObject* stored_module();
// Stores `module` (taking over the reference) unless one is stored already,
// in which case `module` is dropped. Returns the stored module (borrowed).
PyObject* store_module(PyObject* module);

// The class object of G2P (borrowed), or NULL before the first import has
// made it.
PyObject* g2p_type_object();
// Stores the class (taking over the reference); made once, so never called
// twice.
void store_g2p_type(PyObject* type);

// PanicException (borrowed), made on first need; NULL with an exception set
// if it cannot be made.
PyObject* panic_exception_type();

}  // namespace qel::pypy

#endif  // QEL_PYPY_PROCESS_OBJECTS_H_
