// The boundary guard: every entry point that the interpreter calls through
// its C API runs its body inside one, so that no C++ exception ever unwinds
// into the interpreter. (The native entry points that the methods call
// through cffi return a status instead: entry_points.h.)
//
// Python errors travel the CPython way: the callee sets the current exception
// and returns NULL (or false), and the guard passes that on untouched. C++
// exceptions that reach the guard are turned into Python exceptions:
//   g2p::InternalFault -> PanicException(message)
//   std::bad_alloc     -> MemoryError
//   other std::exception -> PanicException(what()), reported on stderr first
//   anything else      -> PanicException(kPanicFallbackText), reported too
// (exception_status.h, which the native entry points share)
// If the guard cannot do even that (PanicException cannot be created, or
// translating throws again), it reports "uncaught panic at ffi boundary" and
// aborts the process.
//
// PanicException ("pyo3_runtime.PanicException", derived from BaseException)
// is created on first use and kept for the life of the process
// (process_objects.h). It is not an attribute of the module; Python code only
// ever meets it as a raised exception.
#ifndef QEL_PYPY_GUARD_H_
#define QEL_PYPY_GUARD_H_

#include <Python.h>

#include <string_view>

#include "util/thread_ready.h"

namespace qel::pypy {

// Sets PanicException(message) as the current exception. Aborts the process
// if the exception type cannot be created.
void set_panic(std::string_view message) noexcept;

// Turns the C++ exception being handled into the current Python exception.
// Call only from inside a catch block.
void set_error_from_current_exception() noexcept;

// Guard for entry points that return a new reference: the body's result, or
// NULL with the current exception set.
template <class Body>
PyObject* guard_call(Body&& body) noexcept {
  util::prepare_thread();  // so that running out of memory can raise
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Guard for slots that return a status: the body's status, or -1 with the
// current exception set.
template <class Body>
int guard_status(Body&& body) noexcept {
  util::prepare_thread();
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Guard for tp_dealloc, which cannot report failure: a C++ exception from the
// body is handed to the interpreter's unraisable hook, and an exception that
// was already pending when the object died is left as it was.
template <class Body>
void guard_unraisable(Body&& body) noexcept {
  util::prepare_thread();
  try {
    body();
  } catch (...) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    set_error_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
  }
}

}  // namespace qel::pypy

#endif  // QEL_PYPY_GUARD_H_
