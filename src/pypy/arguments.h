// Argument binding and conversion for the constructor of class G2P, and the
// reading of texts that native code meets. (The methods bind their arguments
// at interpreter level, in g2p_methods.py, by the same rules and texts.)
//
// The constructor takes exactly one parameter, by position or by keyword, so
// binding yields one borrowed object. All functions here follow
// the CPython convention: on failure they set the current exception and
// return NULL / false. The TypeError texts are part of the module's
// interface and must not change.
#ifndef QEL_PYPY_ARGUMENTS_H_
#define QEL_PYPY_ARGUMENTS_H_

#include <Python.h>

#include <string>
#include <string_view>

namespace qel::pypy {

struct FunctionDescription {
  const char* full_name;  // "G2P.phonemize()", used in binding errors
  const char* parameter;  // the one parameter's name
};

// Binds tp_new's positional tuple and optional keyword dict. Returns the
// argument (borrowed), or NULL with TypeError set.
PyObject* bind_tuple_dict(const FunctionDescription& fn, PyObject* args,
                          PyObject* kwargs);

// The type's __qualname__, or "<failed to extract type name>". Never leaves
// an exception set.
std::string type_name(PyTypeObject* type);

// Sets TypeError "'<type of obj>' object cannot be converted to '<target>'".
void set_conversion_error(PyObject* obj, const char* target);

// The UTF-8 form of a str (or str subclass), as str.encode makes it: from the
// content, never from a length that a subclass's __len__ reports (PyPy's
// PyUnicode_AsUTF8AndSize trusts it and lets native code read past the
// text). Returns false with the interpreter's error set when it cannot
// encode (a lone surrogate).
bool read_utf8(PyObject* str, std::string* out);

// Converts a text argument: read_utf8 of a str or str subclass, else
// TypeError "'<type>' object cannot be converted to 'PyString'". Returns false
// with an error set.
bool extract_str(PyObject* obj, std::string* out);

// A view of an exact bytes object, valid while `obj` lives; false with
// TypeError set for anything else. The native entry points take text only
// as bytes (g2p_methods.py).
bool bytes_view(PyObject* obj, std::string_view* out);

// Makes an error from converting argument `parameter` name it: a pending
// exception whose type is exactly TypeError is replaced by
// TypeError("argument '<parameter>': <text>") with the same __cause__; any
// other exception is left untouched. An exception must be set.
void add_parameter_prefix(const char* parameter);

// For C API calls that returned failure: makes sure an exception is set,
// SystemError "attempted to fetch exception but none was set" otherwise.
void ensure_error_set();

}  // namespace qel::pypy

#endif  // QEL_PYPY_ARGUMENTS_H_
