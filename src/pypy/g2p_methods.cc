#include "pypy/g2p_methods.h"

#include <string>

#include "pypy/arguments.h"
#include "g2p_methods_py.h"  // kG2PMethodsSource, made by the build
#include "pypy/g2p_type.h"
#include "pypy/guard.h"

namespace qel {
namespace {

// _type_name(obj): the UTF-8 of the type name used in conversion errors, as
// bytes, so that no str is made here.
PyObject* type_name_utf8(PyObject* /*module*/, PyObject* obj) {
  return guard_call([&]() -> PyObject* { return new_result_bytes(type_name(Py_TYPE(obj))); });
}

// _is_sequence(obj): the C API's sequence test, which decides what
// phonemize_batch accepts.
PyObject* is_sequence(PyObject* /*module*/, PyObject* obj) {
  return guard_call([&]() -> PyObject* { return PyBool_FromLong(PySequence_Check(obj)); });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// What g2p_methods.py finds bound when it runs, besides G2P.
PyMethodDef entry_points[] = {
    {"_phonemize", as_cfunction(phonemize_utf8), METH_FASTCALL, nullptr},
    {"_phonemize_batch", as_cfunction(phonemize_batch_utf8), METH_FASTCALL, nullptr},
    {"_refuse_hollow", as_cfunction(refuse_hollow), METH_O, nullptr},
    {"_type_name", as_cfunction(type_name_utf8), METH_O, nullptr},
    {"_is_sequence", as_cfunction(is_sequence), METH_O, nullptr},
};

// Sets globals[name] = value, taking over the reference to value. -1 with an
// exception set.
int bind(PyObject* globals, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  int status = PyDict_SetItemString(globals, name, value);
  Py_DECREF(value);
  return status;
}

int run_methods_source(PyObject* globals) {
  PyObject* code = Py_CompileString(kG2PMethodsSource, "qel_g2p_rs/g2p_methods.py",
                                    Py_file_input);
  if (code == nullptr) return -1;
  PyObject* result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// The namespace of g2p_methods.py, for the native code's calls into it;
// kept for the life of the process, as the class it serves.
PyObject* methods_namespace = nullptr;

// Calls the function `name` of g2p_methods.py with `args`, stealing the
// reference to args: 0, or -1 with an exception set.
int call_methods_function(const char* name, PyObject* args) {
  if (args == nullptr) return -1;
  PyObject* function =
      methods_namespace != nullptr ? PyDict_GetItemString(methods_namespace, name) : nullptr;
  if (function == nullptr) {
    Py_DECREF(args);
    PyErr_Format(PyExc_SystemError, "qel_g2p_rs: %s is missing", name);
    return -1;
  }
  PyObject* result = PyObject_Call(function, args, nullptr);
  Py_DECREF(args);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

}  // namespace

int check_signals() { return call_methods_function("_check_signals", PyTuple_New(0)); }

int add_memory_pressure(size_t bytes) {
  return call_methods_function("_add_memory_pressure", Py_BuildValue("(n)", static_cast<Py_ssize_t>(bytes)));
}

int install_methods(PyObject* type) {
  // The functions' globals: a namespace of their own, so that neither the
  // module nor the class shows the entry points.
  PyObject* globals = PyDict_New();
  if (globals == nullptr) return -1;
  int status = bind(globals, "__builtins__", PyImport_ImportModule("builtins"));
  if (status == 0) status = bind(globals, "__name__", PyUnicode_FromString("qel_g2p_rs"));
  if (status == 0) status = PyDict_SetItemString(globals, "G2P", type);
  for (PyMethodDef& def : entry_points) {
    if (status == 0) status = bind(globals, def.ml_name, PyCFunction_NewEx(&def, nullptr, nullptr));
  }
  if (status == 0) status = run_methods_source(globals);
  if (status == 0 && methods_namespace == nullptr) {
    methods_namespace = globals;  // taking over the reference
  } else {
    Py_DECREF(globals);  // the installed functions keep it
  }
  return status;
}

}  // namespace qel
