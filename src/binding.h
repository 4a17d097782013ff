// Argument binding and conversion for the callables of class G2P.
//
// Every callable of the class takes exactly one parameter, by position or by
// keyword, so binding yields one borrowed object. All functions here follow
// the CPython convention: on failure they set the current exception and
// return NULL / false. The TypeError texts are part of the module's
// interface and must not change.
#ifndef QEL_BINDING_H_
#define QEL_BINDING_H_

#include <Python.h>

#include <string>
#include <string_view>

namespace qel {

struct FunctionDescription {
  const char* full_name;  // "G2P.phonemize()", used in binding errors
  const char* parameter;  // the one parameter's name
};

// Binds tp_new's positional tuple and optional keyword dict. Returns the
// argument (borrowed), or NULL with TypeError set.
PyObject* bind_tuple_dict(const FunctionDescription& fn, PyObject* args,
                          PyObject* kwargs);

// Binds the fast-call form: `nargs` positional values in `args`, followed by
// one value per name in the tuple `kwnames` (may be NULL). Returns the
// argument (borrowed), or NULL with TypeError set.
PyObject* bind_fastcall(const FunctionDescription& fn, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

// The type's __qualname__, or "<failed to extract type name>". Never leaves
// an exception set.
std::string type_name(PyTypeObject* type);

// Sets TypeError "'<type of obj>' object cannot be converted to '<target>'".
void set_conversion_error(PyObject* obj, const char* target);

// Reads a str (or str subclass) as UTF-8. The view points into the string's
// own buffer and is valid while `obj` lives. Returns false with an error set:
// TypeError for a non-str, the interpreter's error when it cannot encode.
bool extract_str(PyObject* obj, std::string_view* out);

// Makes an error from converting argument `parameter` name it: a pending
// exception whose type is exactly TypeError is replaced by
// TypeError("argument '<parameter>': <text>") with the same __cause__; any
// other exception is left untouched. An exception must be set.
void add_parameter_prefix(const char* parameter);

// For C API calls that returned failure: makes sure an exception is set,
// SystemError "attempted to fetch exception but none was set" otherwise.
void ensure_error_set();

}  // namespace qel

#endif  // QEL_BINDING_H_
