#include "pypy/process_objects.h"

#include <cassert>

#include "pypy/arguments.h"

namespace qel {
namespace {

// Owned references, see the header.
PyObject* module_cell = nullptr;
PyObject* g2p_type = nullptr;
PyObject* panic_exception = nullptr;

// The one way each object above is made: at most once, kept for good.
PyObject* made_once(PyObject** slot, PyObject* (*make)()) {
  if (*slot == nullptr) {
    *slot = make();
    if (*slot == nullptr) ensure_error_set();
  }
  return *slot;
}

}  // namespace

PyObject* stored_module() { return module_cell; }

PyObject* store_module(PyObject* module) {
  assert(module != nullptr);
  if (module_cell == nullptr) {
    module_cell = module;  // the cell keeps this reference for good
  } else {
    Py_DECREF(module);  // an earlier call won; keep its module
  }
  return module_cell;
}

PyObject* g2p_type_object() { return made_once(&g2p_type, new_g2p_type); }

PyObject* panic_exception_type() {
  return made_once(&panic_exception, new_panic_exception_type);
}

}  // namespace qel
