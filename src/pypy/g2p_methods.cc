// Loading g2p_methods.py at import and binding what it needs (g2p_methods.h).
//
// Tested by tests/pypy/test_module.py and test_batch.py.
#include "pypy/g2p_methods.h"

#include <string>
#include <string_view>

#include "g2p_methods_py.h"  // kG2PMethodsSource, made by the build
#include "pypy/arguments.h"
#include "pypy/entry_points.h"
#include "pypy/guard.h"

namespace qel {
namespace {

// _type_name(obj): the UTF-8 of the type name used in conversion errors, as
// bytes, so that no str is made here.
PyObject* type_name_utf8(PyObject* /*module*/, PyObject* obj) {
  return guard_call([&]() -> PyObject* {
    std::string name = type_name(Py_TYPE(obj));
    return PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

// _is_sequence(obj): the C API's sequence test, which decides what
// phonemize_batch accepts.
PyObject* is_sequence(PyObject* /*module*/, PyObject* obj) {
  return guard_call([&]() -> PyObject* { return PyBool_FromLong(PySequence_Check(obj)); });
}

// _raise_panic(message): raises PanicException with the UTF-8 message that a
// native entry point returned for an internal fault.
PyObject* raise_panic(PyObject* /*module*/, PyObject* message) {
  return guard_call([&]() -> PyObject* {
    std::string_view text;
    if (!bytes_view(message, &text)) return nullptr;
    set_panic(text);
    return nullptr;
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// What g2p_methods.py finds bound when it runs, besides G2P, _engine_field
// and _entry_points.
PyMethodDef helpers[] = {
    {"_type_name", as_cfunction(type_name_utf8), METH_O, nullptr},
    {"_is_sequence", as_cfunction(is_sequence), METH_O, nullptr},
    {"_raise_panic", as_cfunction(raise_panic), METH_O, nullptr},
};

// Sets globals[name] = value, taking over the reference to value. -1 with an
// exception set.
int bind(PyObject* globals, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  int status = PyDict_SetItemString(globals, name, value);
  Py_DECREF(value);
  return status;
}

// {name: address} of the native entry points.
PyObject* entry_point_addresses() {
  PyObject* addresses = PyDict_New();
  if (addresses == nullptr) return nullptr;
  for (const EntryPoint& entry : entry_point_table()) {
    if (bind(addresses, entry.name, PyLong_FromVoidPtr(entry.address)) < 0) {
      Py_DECREF(addresses);
      return nullptr;
    }
  }
  return addresses;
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

}  // namespace

int install_methods(PyObject* type, PyObject* engine_field) {
  // The functions' globals: a namespace of their own, so that neither the
  // module nor the class shows the entry points. The installed functions
  // keep it.
  PyObject* globals = PyDict_New();
  if (globals == nullptr) return -1;
  int status = bind(globals, "__builtins__", PyImport_ImportModule("builtins"));
  if (status == 0) status = bind(globals, "__name__", PyUnicode_FromString("qel_g2p_rs"));
  if (status == 0) status = PyDict_SetItemString(globals, "G2P", type);
  if (status == 0) status = PyDict_SetItemString(globals, "_engine_field", engine_field);
  if (status == 0) status = bind(globals, "_entry_points", entry_point_addresses());
  for (PyMethodDef& def : helpers) {
    if (status == 0) status = bind(globals, def.ml_name, PyCFunction_NewEx(&def, nullptr, nullptr));
  }
  if (status == 0) status = run_methods_source(globals);
  Py_DECREF(globals);
  return status;
}

}  // namespace qel
