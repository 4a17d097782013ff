// Signal handlers and memory pressure at interpreter level (interpreter_calls.h).
//
// Tested by tests/pypy/test_module.py and test_open.py.
#include "pypy/interpreter_calls.h"

namespace qel::pypy {
namespace {

constexpr char kSource[] = R"(
def check_signals():
    # PyPy runs the handlers of pending signals as its interpreter loop goes
    # round, at a jump back such as this one.
    for _ in (0, 0):
        pass

try:
    from __pypy__ import add_memory_pressure
except ImportError:  # another interpreter counts native memory its own way
    def add_memory_pressure(estimate):
        pass
)";

// The namespace of kSource, made once.
PyObject* functions = nullptr;

PyObject* function(const char* name) {
  if (functions == nullptr) {
    PyObject* globals = PyDict_New();
    if (globals == nullptr) return nullptr;
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* code = Py_CompileString(kSource, "qel_g2p_rs/interpreter_calls", Py_file_input);
    PyObject* result = nullptr;
    if (builtins != nullptr && code != nullptr &&
        PyDict_SetItemString(globals, "__builtins__", builtins) == 0) {
      result = PyEval_EvalCode(code, globals, globals);
    }
    Py_XDECREF(builtins);
    Py_XDECREF(code);
    if (result == nullptr) {
      Py_DECREF(globals);
      return nullptr;
    }
    Py_DECREF(result);
    functions = globals;  // kept for good
  }
  PyObject* f = PyDict_GetItemString(functions, name);  // borrowed
  if (f == nullptr) PyErr_Format(PyExc_SystemError, "qel_g2p_rs: %s is missing", name);
  return f;
}

// Calls function `name` with `args`, stealing the reference to args: 0, or
// -1 with an exception set.
int call(const char* name, PyObject* args) {
  if (args == nullptr) return -1;
  PyObject* f = function(name);
  PyObject* result = f != nullptr ? PyObject_Call(f, args, nullptr) : nullptr;
  Py_DECREF(args);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

}  // namespace

int check_signals() { return call("check_signals", PyTuple_New(0)); }

int add_memory_pressure(size_t bytes) {
  return call("add_memory_pressure", Py_BuildValue("(n)", static_cast<Py_ssize_t>(bytes)));
}

}  // namespace qel::pypy
