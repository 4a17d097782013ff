// Class G2P: the Python shell around exactly one g2p::G2PEngine. Its methods
// are interpreter-level functions (g2p_methods.py) that reach the engine
// through the native entry points (entry_points.h).
//
// An instance exists only with a ready engine; the engine is never replaced.
// The object's record holds the engine's handle (handles.h), not its
// address: the entry points look the handle up, so no integer that Python
// code writes anywhere decides which memory native code uses. Deallocation
// ends the handle; the engine goes when the last call that uses it returns.
//
// The handle is read only from a record that G2P's own constructor made.
// PyPy lets Python code assign G2P to the __class__ of an object of another
// class, whose native record (if it has one) is smaller: the methods compare
// the record's own type (native_type_field) with G2P before they read the
// handle.
#ifndef QEL_PYPY_G2P_TYPE_H_
#define QEL_PYPY_G2P_TYPE_H_

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace qel::pypy {

struct G2PObject {
  PyObject_HEAD
  uint64_t engine;  // handle in engine_handles(); set by tp_new, ended by tp_dealloc
  // The borrow flag of the class's layout: 0 while no call holds a borrow.
  // The methods reach the engine by its address through cffi, which sees no
  // object, so no call takes a borrow; none ever took an exclusive one (-1).
  std::atomic<intptr_t> borrow_flag;
};

// The class object, made from its PyType_Spec, without methods: a
// new reference, or NULL with an exception set.
PyObject* new_g2p_type();

// The read-only field descriptors that the methods read instances with,
// taken off the class made by new_g2p_type so that only the methods hold
// them: the engine's handle (0 in an object made without the constructor)
// and the address of the type in the object's native record. New
// references; -1 with an exception set.
struct FieldDescriptors {
  PyObject* engine;
  PyObject* native_type;
};
int take_field_descriptors(PyObject* type, FieldDescriptors* out);

// The engine handle of `obj` if G2P's constructor made its record; else 0,
// with TypeError set: "'Y' object cannot be converted to 'G2P'" for a record
// of another type, or the text for an object made without the constructor.
uint64_t engine_of(PyObject* obj);

}  // namespace qel::pypy

#endif  // QEL_PYPY_G2P_TYPE_H_
