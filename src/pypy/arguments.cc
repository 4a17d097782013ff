// Argument binding for the constructor of G2P, and reading texts as UTF-8
// (arguments.h).
//
// Tested by tests/pypy/test_module.py.
#include "pypy/arguments.h"

namespace qel::pypy {
namespace {

// Binding errors name the callable, never the parameter prefix.
void set_too_many_positional(const FunctionDescription& fn, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError,
               "%s takes 1 positional arguments but %zd %s given",
               fn.full_name, given, given == 1 ? "was" : "were");
}

void set_missing(const FunctionDescription& fn) {
  PyErr_Format(PyExc_TypeError,
               "%s missing 1 required positional argument: '%s'",
               fn.full_name, fn.parameter);
}

// Whether the keyword `name` is the parameter's name. A name that cannot be
// read as text does not match (it is then reported as unexpected).
bool names_parameter(const FunctionDescription& fn, PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  std::string utf8;
  if (!read_utf8(name, &utf8)) {
    PyErr_Clear();
    return false;
  }
  return utf8 == fn.parameter;
}

// Binds one keyword argument into *slot. Returns false with TypeError set.
bool bind_keyword(const FunctionDescription& fn, PyObject* name,
                  PyObject* value, PyObject** slot) {
  if (!names_parameter(fn, name)) {
    // %S prints the name the way str() does.
    PyObject* text = PyUnicode_FromFormat(
        "%s got an unexpected keyword argument '%S'", fn.full_name, name);
    if (text == nullptr) return false;
    PyErr_SetObject(PyExc_TypeError, text);
    Py_DECREF(text);
    return false;
  }
  if (*slot != nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "%s got multiple values for argument '%s'", fn.full_name,
                 fn.parameter);
    return false;
  }
  *slot = value;
  return true;
}

}  // namespace

PyObject* bind_tuple_dict(const FunctionDescription& fn, PyObject* args,
                          PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return nullptr;
  if (nargs > 1) {
    set_too_many_positional(fn, nargs);
    return nullptr;
  }
  PyObject* slot = nargs == 1 ? PyTuple_GetItem(args, 0) : nullptr;  // borrowed
  if (nargs == 1 && slot == nullptr) return nullptr;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;  // borrowed
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(fn, name, value, &slot)) return nullptr;
    }
  }
  if (slot == nullptr) {
    set_missing(fn);
    return nullptr;
  }
  return slot;
}

std::string type_name(PyTypeObject* type) {
  static constexpr char kUnknown[] = "<failed to extract type name>";
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                              "__qualname__");
  if (qualname == nullptr) {
    PyErr_Clear();
    return kUnknown;
  }
  std::string name;
  if (!PyUnicode_Check(qualname) || !read_utf8(qualname, &name)) {
    PyErr_Clear();
    name = kUnknown;
  }
  Py_DECREF(qualname);
  return name;
}

void set_conversion_error(PyObject* obj, const char* target) {
  std::string name = type_name(Py_TYPE(obj));
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
               name.c_str(), target);
}

bool read_utf8(PyObject* str, std::string* out) {
  PyObject* bytes = PyUnicode_AsUTF8String(str);
  std::string_view view;
  if (bytes == nullptr || !bytes_view(bytes, &view)) {
    Py_XDECREF(bytes);
    ensure_error_set();
    return false;
  }
  try {
    out->assign(view);
  } catch (...) {  // out of memory: the guard raises MemoryError
    Py_DECREF(bytes);
    throw;
  }
  Py_DECREF(bytes);
  return true;
}

bool extract_str(PyObject* obj, std::string* out) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type != &PyUnicode_Type && !PyType_IsSubtype(type, &PyUnicode_Type)) {
    set_conversion_error(obj, "PyString");
    return false;
  }
  return read_utf8(obj, out);
}

bool bytes_view(PyObject* obj, std::string_view* out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Exact bytes only: a subclass could report a size of its own.
  if (!PyBytes_CheckExact(obj) || PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
    if (PyErr_Occurred() == nullptr) set_conversion_error(obj, "PyBytes");
    return false;
  }
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

namespace {

// TypeError("argument '<parameter>': <str(error)>") with error's __cause__;
// NULL with the newer error set when it cannot be built.
PyObject* prefixed_type_error(const char* parameter, PyObject* error) {
  PyObject* text = PyObject_Str(error);
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_FromString("<exception str() failed>");
    if (text == nullptr) return nullptr;
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", parameter, text);
  Py_DECREF(text);
  if (message == nullptr) return nullptr;
  // PyObject_CallFunctionObjArgs leaks under PyPy's C-API layer on every
  // call; the one-argument call does not.
  PyObject* replacement = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (replacement == nullptr) return nullptr;
  PyObject* cause = PyException_GetCause(error);  // new reference or NULL
  if (cause != nullptr) PyException_SetCause(replacement, cause);  // steals
  return replacement;
}

}  // namespace

void add_parameter_prefix(const char* parameter) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr ||
      Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyObject* replacement = prefixed_type_error(parameter, value);
  // The replaced error is dropped, its traceback with it.
  Py_DECREF(type);
  Py_DECREF(value);
  Py_XDECREF(traceback);
  if (replacement == nullptr) return;
  Py_INCREF(PyExc_TypeError);
  PyErr_Restore(PyExc_TypeError, replacement, nullptr);
}

void ensure_error_set() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError,
                    "attempted to fetch exception but none was set");
  }
}

}  // namespace qel::pypy
