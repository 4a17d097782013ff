// The module qel_g2p_rs: its definition, the entry point the interpreter
// calls on import, and the initialiser that makes class G2P, installs its
// methods and adds it.
//
// Tested by tests/pypy/test_module.py.
//
// Single-phase initialisation. The first successful PyInit call stores the
// module in a process-wide cell; later calls return that same module and run
// nothing else. A failed call stores nothing, so the next one starts over
// (reusing the class object if the failed attempt had already built it).
// Importing opens no dictionary, builds no text pattern and starts no thread.
#include <Python.h>

#include <string>

#include "pypy/arguments.h"
#include "pypy/g2p_methods.h"
#include "pypy/g2p_type.h"
#include "pypy/guard.h"
#include "pypy/process_objects.h"
#include "util/fault.h"

namespace qel::pypy {
namespace {

constexpr char kModuleDoc[] = "qel_g2p_rs: native core of the qel-g2p package";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qel_g2p_rs",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // no functions of its own
    nullptr,  // no slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

// "<type>: <str(value)>" of the pending exception, which is cleared.
std::string take_error_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "<no exception>";
  if (value != nullptr) {
    text = type_name(Py_TYPE(value));
    PyObject* str = PyObject_Str(value);
    const char* utf8 = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
    if (utf8 != nullptr) {
      text += ": ";
      text += utf8;
    }
    PyErr_Clear();
    Py_XDECREF(str);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// Class G2P (borrowed): made at the first import, with its methods, and kept
// for the life of the process; NULL with an exception set.
PyObject* g2p_class() {
  if (PyObject* stored = g2p_type_object(); stored != nullptr) return stored;
  PyObject* type = new_g2p_type();
  if (type == nullptr) {
    ensure_error_set();
    return nullptr;
  }
  FieldDescriptors fields;
  int status = take_field_descriptors(type, &fields);
  if (status == 0) {
    status = install_methods(type, fields);
    Py_DECREF(fields.engine);
    Py_DECREF(fields.native_type);
  }
  if (status < 0) {
    ensure_error_set();
    Py_DECREF(type);
    return nullptr;
  }
  store_g2p_type(type);
  return type;
}

// Adds "G2P" to the module's __all__ list (creating the list if the module
// has none) and the class itself. Returns -1 with an exception set.
int init_module(PyObject* module) {
  PyObject* type = g2p_class();  // borrowed
  if (type == nullptr) return -1;

  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    set_conversion_error(all, "PyList");
    Py_DECREF(all);
    return -1;
  }

  PyObject* name = PyUnicode_FromString("G2P");
  int appended = name != nullptr ? PyList_Append(all, name) : -1;
  Py_XDECREF(name);
  Py_DECREF(all);
  if (appended < 0) {
    util::raise_fault("could not append __name__ to __all__: " + take_error_text());
  }

  return PyObject_SetAttrString(module, "G2P", type);
}

}  // namespace
}  // namespace qel::pypy

PyMODINIT_FUNC PyInit_qel_g2p_rs(void) {
  return qel::pypy::guard_call([]() -> PyObject* {
    if (PyObject* stored = qel::pypy::stored_module(); stored != nullptr) {
      Py_INCREF(stored);
      return stored;
    }
    PyObject* module = PyModule_Create2(&qel::pypy::module_def, PYTHON_ABI_VERSION);
    if (module == nullptr) {
      qel::pypy::ensure_error_set();
      return nullptr;
    }
    int status;
    try {
      status = qel::pypy::init_module(module);
    } catch (...) {
      Py_DECREF(module);  // a failed import leaves no module behind
      throw;
    }
    if (status < 0) {
      Py_DECREF(module);
      return nullptr;
    }
    PyObject* stored = qel::pypy::store_module(module);
    Py_INCREF(stored);
    return stored;
  });
}
