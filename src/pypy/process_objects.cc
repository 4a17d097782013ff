// The process-wide objects: the module, class G2P, PanicException
// (process_objects.h).
//
// Tested by tests/pypy/test_module.py.
#include "pypy/process_objects.h"

#include <cassert>

#include "pypy/arguments.h"

namespace qel::pypy {
namespace {

constexpr char kPanicExceptionName[] = "pyo3_runtime.PanicException";
constexpr char kPanicExceptionDoc[] =
    "Raised when native code called from Python hits an internal fault.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up and ends the interpreter.\n";

// Owned references, see the header.
PyObject* module_cell = nullptr;
PyObject* g2p_type = nullptr;
PyObject* panic_exception = nullptr;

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

PyObject* g2p_type_object() { return g2p_type; }

void store_g2p_type(PyObject* type) {
  assert(g2p_type == nullptr && type != nullptr);
  g2p_type = type;
}

PyObject* panic_exception_type() {
  if (panic_exception == nullptr) {
    panic_exception = PyErr_NewExceptionWithDoc(kPanicExceptionName, kPanicExceptionDoc,
                                                PyExc_BaseException, nullptr);
    if (panic_exception == nullptr) ensure_error_set();
  }
  return panic_exception;
}

}  // namespace qel::pypy
