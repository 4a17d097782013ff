// Class G2P: its type slots, construction and deallocation (g2p_type.h).
//
// Tested by tests/pypy/test_module.py and test_open.py.
#include "pypy/g2p_type.h"

#include <structmember.h>

#include <cassert>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "g2p/engine.h"
#include "pypy/arguments.h"
#include "pypy/entry_points.h"
#include "pypy/guard.h"
#include "pypy/interpreter_calls.h"
#include "pypy/process_objects.h"

namespace qel::pypy {
namespace {

constexpr FunctionDescription kNewDescription = {"G2P.__new__()", "dict_path"};

// PyPy lets Python code subclass G2P although the type lacks
// Py_TPFLAGS_BASETYPE, and calls G2P.__new__ with any type; CPython refuses
// both before tp_new runs. Refusing here keeps every instance a plain G2P.
bool check_new_type(PyTypeObject* type) {
  auto* g2p_type = reinterpret_cast<PyTypeObject*>(g2p_type_object());
  if (g2p_type == nullptr) {  // no instance before the import made the class
    PyErr_SetString(PyExc_SystemError, "qel_g2p_rs: class G2P is missing");
    return false;
  }
  if (type == g2p_type) return true;
  if (PyType_IsSubtype(type, g2p_type)) {
    PyErr_SetString(PyExc_TypeError, "type 'G2P' is not an acceptable base type");
  } else {
    std::string name = type_name(type);
    PyErr_Format(PyExc_TypeError, "G2P.__new__(%s): %s is not a subtype of G2P",
                 name.c_str(), name.c_str());
  }
  return false;
}

// Opens the engine. An open that a signal interrupted is tried again once
// the signal's handler has run, unless it raised (Ctrl-C:
// KeyboardInterrupt); then the exception is set, and the result is not to
// be used.
dict::OpenResult<std::unique_ptr<g2p::G2PEngine>> open_engine(const std::string& path) {
  for (;;) {
    auto opened = g2p::G2PEngine::open(path);
    const dict::IoError* error = std::get_if<dict::IoError>(&opened);
    if (error == nullptr || !error->interrupted() || check_signals() != 0) return opened;
  }
}

// G2P(dict_path): opens and maps the dictionary while holding the
// interpreter lock, then wraps the engine.
PyObject* g2p_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call([&]() -> PyObject* {
    if (!check_new_type(type)) return nullptr;
    PyObject* arg = bind_tuple_dict(kNewDescription, args, kwargs);  // borrowed
    if (arg == nullptr) return nullptr;
    // The one text that crosses as a str, once per object.
    std::string path;
    if (!extract_str(arg, &path)) {
      add_parameter_prefix(kNewDescription.parameter);
      return nullptr;
    }

    auto opened = open_engine(path);
    if (PyErr_Occurred() != nullptr) return nullptr;
    if (const dict::IoError* error = std::get_if<dict::IoError>(&opened)) {
      // One argument only, so errno, strerror and filename stay None.
      std::string text = error->message();
      PyObject* message = PyUnicode_DecodeUTF8(
          text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      if (message == nullptr) return nullptr;
      PyErr_SetObject(PyExc_OSError, message);
      Py_DECREF(message);
      return nullptr;
    }

    // PyPy frees a dropped object only when it collects, and its collector
    // counts only its own heap: told nothing, it would let thousands of
    // dropped objects keep their mappings.
    std::unique_ptr<g2p::G2PEngine>& opened_engine = std::get<0>(opened);
    if (add_memory_pressure(opened_engine->native_bytes()) < 0) return nullptr;

    const uint64_t engine = engine_handles().add(std::move(opened_engine));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) {
      ensure_error_set();
      engine_handles().remove(engine);  // unmaps the dictionary
      return nullptr;
    }
    auto* self = reinterpret_cast<G2PObject*>(obj);
    self->engine = engine;
    new (&self->borrow_flag) std::atomic<intptr_t>(0);
    return obj;
  });
}

void g2p_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<G2PObject*>(obj);
  guard_unraisable([&] {
    // The engine removes its mapping first, then frees its caches: now, or
    // when a call that still uses it returns.
    engine_handles().remove(self->engine);
    self->engine = 0;
  });
  self->borrow_flag.~atomic();
  PyTypeObject* type = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(obj);
  // Instances of a heap type own a reference to it, taken by tp_alloc.
  Py_DECREF(type);
}

// PyPy gives every instance an attribute dictionary whatever the type's
// layout says. Without one, as on CPython, setting or deleting an attribute
// fails; the texts are CPython's.
int g2p_setattro(PyObject* self, PyObject* name, PyObject* /*value*/) {
  return guard_status([&]() -> int {
    PyObject* existing = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), name);
    if (existing != nullptr) {
      Py_DECREF(existing);
      PyErr_Format(PyExc_AttributeError, "'G2P' object attribute '%S' is read-only", name);
    } else {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "'G2P' object has no attribute '%S'", name);
    }
    return -1;
  });
}

// The slots and the PyType_Spec of class G2P. No BASETYPE (not subclassable)
// and no HAVE_GC: an instance references no Python object. The methods are
// interpreter-level functions that the module puts on the class.
char g2p_doc[] = "G2P(dict_path)\n--\n\n";

// The engine's handle and the record's type as read-only fields. PyPy's C
// API cannot make a field descriptor on its own, so the type is made with
// them and the module takes them off the class before the class is shown to
// anyone. A field read costs no call into native code; the type field lies
// in the object head, which every record has.
constexpr char kEngineField[] = "_engine_handle";
constexpr char kNativeTypeField[] = "_native_type";
// Read as a signed long and as an object: PyPy gives an unsigned long long
// field a big integer, which costs the methods tens of nanoseconds a call
// (handles stay below 2**63, handles.h).
static_assert(sizeof(uint64_t) == sizeof(long));
PyMemberDef g2p_members[] = {
    {kEngineField, T_LONG, static_cast<Py_ssize_t>(offsetof(G2PObject, engine)), READONLY,
     nullptr},
    {kNativeTypeField, T_OBJECT, static_cast<Py_ssize_t>(offsetof(PyObject, ob_type)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr char kHollow[] = "uninitialised G2P object: create it with G2P(dict_path)";

PyType_Slot g2p_slots[] = {
    {Py_tp_members, g2p_members},
    {Py_tp_doc, g2p_doc},
    {Py_tp_new, reinterpret_cast<void*>(g2p_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(g2p_dealloc)},
    {Py_tp_setattro, reinterpret_cast<void*>(g2p_setattro)},
    {0, nullptr},
};

PyType_Spec g2p_spec = {
    "builtins.G2P",  // no module of its own: __module__ is "builtins"
    static_cast<int>(sizeof(G2PObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g2p_slots,
};

}  // namespace

PyObject* new_g2p_type() { return PyType_FromSpec(&g2p_spec); }

namespace {

PyObject* take_field(PyObject* type, const char* name) {
  PyObject* field = PyObject_GetAttrString(type, name);
  if (field == nullptr) return nullptr;
  if (PyObject_DelAttrString(type, name) < 0) {
    Py_DECREF(field);
    return nullptr;
  }
  return field;
}

}  // namespace

int take_field_descriptors(PyObject* type, FieldDescriptors* out) {
  out->engine = take_field(type, kEngineField);
  out->native_type = out->engine != nullptr ? take_field(type, kNativeTypeField) : nullptr;
  if (out->native_type != nullptr) return 0;
  Py_CLEAR(out->engine);
  return -1;
}

uint64_t engine_of(PyObject* obj) {
  auto* g2p_type = reinterpret_cast<PyTypeObject*>(g2p_type_object());
  if (Py_TYPE(obj) == g2p_type) {
    if (uint64_t engine = reinterpret_cast<G2PObject*>(obj)->engine) return engine;
  } else if (g2p_type == nullptr || !PyObject_TypeCheck(obj, g2p_type)) {
    set_conversion_error(obj, "G2P");
    return 0;
  }
  // Made without the constructor: object.__new__(G2P), or a subclass's
  // record, which G2P's constructor refuses to make.
  PyErr_SetString(PyExc_TypeError, kHollow);
  return 0;
}

}  // namespace qel::pypy
