// Class G2P: the Python shell around exactly one g2p::G2PEngine. Its methods
// are interpreter-level functions (g2p_methods.py) that reach the engine
// through the native entry points (entry_points.h).
//
// An instance exists only with a ready engine; the engine is never replaced
// and is destroyed with the object. The methods read the engine's address
// through a read-only field descriptor that only their namespace holds, so
// no attribute that Python code can write decides which memory native code
// uses. A call keeps its object alive for as long as it runs (g2p_methods.py
// says how), so the engine outlives every call on it.
#ifndef QEL_PYPY_G2P_TYPE_H_
#define QEL_PYPY_G2P_TYPE_H_

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "g2p/engine.h"

namespace qel {

struct G2PObject {
  PyObject_HEAD
  g2p::G2PEngine* engine;  // owned; set by tp_new, deleted by tp_dealloc
  // The borrow flag of the class's layout: 0 while no call holds a borrow.
  // The methods reach the engine by its address through cffi, which sees no
  // object, so no call takes a borrow; none ever took an exclusive one (-1).
  std::atomic<intptr_t> borrow_flag;
};

// The class object, made from its PyType_Spec, without methods: a
// new reference, or NULL with an exception set.
PyObject* new_g2p_type();

// The descriptor of the class's engine field, a read-only unsigned integer
// (0 in an object made without the constructor), taken off the class made
// by new_g2p_type: a new reference, or NULL with an exception set.
PyObject* take_engine_address_descriptor(PyObject* type);

}  // namespace qel

#endif  // QEL_PYPY_G2P_TYPE_H_
