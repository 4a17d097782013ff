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

namespace qel::pypy {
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

// _refuse_self(obj): raises the TypeError for an object whose record G2P's
// constructor did not make (g2p_type.h, engine_of).
PyObject* refuse_self(PyObject* /*module*/, PyObject* obj) {
  return guard_call([&]() -> PyObject* {
    if (engine_of(obj) != 0) {
      PyErr_SetString(PyExc_SystemError, "qel_g2p_rs: a sound G2P object was refused");
    }
    return nullptr;
  });
}

// Closes a native batch when it goes out of scope, with the interpreter
// lock released while workers finish.
class ClosingBatch {
 public:
  explicit ClosingBatch(uint64_t batch) : batch_(batch) {}
  ~ClosingBatch() {
    Py_BEGIN_ALLOW_THREADS
    close_batch(batch_);
    Py_END_ALLOW_THREADS
  }
  ClosingBatch(const ClosingBatch&) = delete;
  ClosingBatch& operator=(const ClosingBatch&) = delete;

 private:
  const uint64_t batch_;
};

// _run_batch(g2p, body): opens a native batch on the engine of `g2p`, calls
// body(handle) and closes the batch before it returns body's result or
// raises body's exception. Native code opens and closes it, so nothing that
// interpreter code raises, at whatever point of the body (an exception from
// a signal handler, a collection running __del__ methods, a fork), can leave
// chunks converting after the call has ended: in the interpreter, an
// exception may interrupt even a finally block before it has closed
// anything.
PyObject* run_batch(PyObject* /*module*/, PyObject* args) {
  return guard_call([&]() -> PyObject* {
    PyObject* obj;
    PyObject* body;
    if (!PyArg_UnpackTuple(args, "_run_batch", 2, 2, &obj, &body)) return nullptr;
    const uint64_t engine = engine_of(obj);
    if (engine == 0) return nullptr;
    const uint64_t batch = open_batch(engine);
    if (batch == 0) {  // the object has been deallocated: it cannot be here
      PyErr_SetString(PyExc_SystemError, "qel_g2p_rs: the engine of a live G2P is gone");
      return nullptr;
    }
    ClosingBatch closing(batch);
    PyObject* handle = PyLong_FromUnsignedLongLong(batch);
    if (handle == nullptr) return nullptr;
    PyObject* result = PyObject_CallFunctionObjArgs(body, handle, nullptr);
    Py_DECREF(handle);
    return result;
  });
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

// What g2p_methods.py finds bound when it runs, besides the names that
// install_methods binds.
PyMethodDef helpers[] = {
    {"_type_name", as_cfunction(type_name_utf8), METH_O, nullptr},
    {"_is_sequence", as_cfunction(is_sequence), METH_O, nullptr},
    {"_refuse_self", as_cfunction(refuse_self), METH_O, nullptr},
    {"_run_batch", as_cfunction(run_batch), METH_VARARGS, nullptr},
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

// Sets dict[name] = value for a name that is not NUL-terminated.
int bind(PyObject* dict, std::string_view name, PyObject* value) {
  return bind(dict, std::string(name).c_str(), value);
}

// {name: (address, signature)} of the native entry points, the signature as
// bytes.
PyObject* entry_points() {
  PyObject* entries = PyDict_New();
  if (entries == nullptr) return nullptr;
  for (const EntryPoint& entry : entry_point_table()) {
    PyObject* value =
        Py_BuildValue("(Ny#)", PyLong_FromVoidPtr(entry.address), entry.signature.data(),
                      static_cast<Py_ssize_t>(entry.signature.size()));
    if (bind(entries, entry.name, value) < 0) {
      Py_DECREF(entries);
      return nullptr;
    }
  }
  return entries;
}

// {name: value} of the entry points' constants.
PyObject* constants() {
  PyObject* values = PyDict_New();
  if (values == nullptr) return nullptr;
  for (const EntryConstant& constant : entry_constants()) {
    if (bind(values, constant.name, PyLong_FromLongLong(constant.value)) < 0) {
      Py_DECREF(values);
      return nullptr;
    }
  }
  return values;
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

int install_methods(PyObject* type, const FieldDescriptors& fields) {
  // The functions' globals: a namespace of their own, so that neither the
  // module nor the class shows the entry points. The installed functions
  // keep it.
  PyObject* globals = PyDict_New();
  if (globals == nullptr) return -1;
  int status = bind(globals, "__builtins__", PyImport_ImportModule("builtins"));
  if (status == 0) status = bind(globals, "__name__", PyUnicode_FromString("qel_g2p_rs"));
  if (status == 0) status = PyDict_SetItemString(globals, "G2P", type);
  if (status == 0) status = PyDict_SetItemString(globals, "_engine_field", fields.engine);
  if (status == 0) {
    status = PyDict_SetItemString(globals, "_native_type_field", fields.native_type);
  }
  if (status == 0) status = bind(globals, "_entry_points", entry_points());
  if (status == 0) status = bind(globals, "_constants", constants());
  for (PyMethodDef& def : helpers) {
    if (status == 0) status = bind(globals, def.ml_name, PyCFunction_NewEx(&def, nullptr, nullptr));
  }
  if (status == 0) status = run_methods_source(globals);
  Py_DECREF(globals);
  return status;
}

}  // namespace qel::pypy
