// The cheapest calls into a C extension under PyPy's cpyext. pypy_bench.py
// times them next to the module's calls to show how much of a call is the
// extension-call floor and how much is the module's own work:
//   noop()              METH_NOARGS, returns None
//   Floor().noop(x)     a method, METH_O, returns None: the no-op native
//                       method that a call of G2P.phonemize is compared with
//   str_roundtrip(s)    METH_O, reads the UTF-8 of a str and returns a new
//                       str made from it: the conversions every text call pays
//   copy_texts(seq)     copies the UTF-8 of every str of a sequence out, as a
//                       batch does before it converts; returns None
//   texts_to_list(seq)  the same, then a new list of new strs made from the
//                       copies, as a batch does after it converts
// With the last two the interpreter-side part of a batch, which runs on one
// thread whatever the pool's size, can be timed without the engine.
#include <Python.h>

#include <string>
#include <vector>

namespace {

PyObject* noop(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* str_roundtrip(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(arg, &size);
  if (utf8 == nullptr) return nullptr;
  return PyUnicode_FromStringAndSize(utf8, size);
}

bool copy_out(PyObject* seq, std::vector<std::string>* out) {
  PyObject* it = PyObject_GetIter(seq);
  if (it == nullptr) return false;
  PyObject* item;
  while ((item = PyIter_Next(it)) != nullptr) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (utf8 != nullptr) out->emplace_back(utf8, static_cast<size_t>(size));
    Py_DECREF(item);
    if (utf8 == nullptr) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  return PyErr_Occurred() == nullptr;
}

PyObject* copy_texts(PyObject*, PyObject* seq) {
  std::vector<std::string> texts;
  if (!copy_out(seq, &texts)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* texts_to_list(PyObject*, PyObject* seq) {
  std::vector<std::string> texts;
  if (!copy_out(seq, &texts)) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* str = PyUnicode_FromStringAndSize(texts[i].data(),
                                                static_cast<Py_ssize_t>(texts[i].size()));
    if (str == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), str);
  }
  return list;
}

PyMethodDef kMethods[] = {
    {"noop", noop, METH_NOARGS, "Returns None."},
    {"str_roundtrip", str_roundtrip, METH_O, "Returns a new str equal to its argument."},
    {"copy_texts", copy_texts, METH_O, "Copies the UTF-8 of every str of a sequence."},
    {"texts_to_list", texts_to_list, METH_O,
     "Returns a new list of copies of the strs of a sequence."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* floor_noop(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kFloorMethods[] = {
    {"noop", floor_noop, METH_O, "Returns None."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kFloorSlots[] = {
    {Py_tp_methods, kFloorMethods},
    {0, nullptr},
};

PyType_Spec kFloorSpec = {"cext_floor.Floor", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kFloorSlots};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "cext_floor", "A trivial extension module.", -1, kMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_cext_floor() {
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject* floor_type = PyType_FromSpec(&kFloorSpec);
  if (floor_type == nullptr || PyModule_AddObject(module, "Floor", floor_type) < 0) {
    Py_XDECREF(floor_type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
