// The boundary guard of the C-API functions (guard.h).
//
// Tested by tests/pypy/test_module.py.
#include "pypy/guard.h"

#include <cstdlib>
#include <string>

#include "pypy/exception_status.h"
#include "util/fault.h"
#include "pypy/process_objects.h"

namespace qel::pypy {
namespace {

// The guard itself has failed: there is no safe way back into the
// interpreter. raise_fault writes the standard report; the process ends.
[[noreturn]] void abort_uncaught() noexcept {
  try {
    util::raise_fault("uncaught panic at ffi boundary");
  } catch (...) {
  }
  std::abort();
}

}  // namespace

void set_panic(std::string_view message) noexcept {
  PyObject* panic_type = panic_exception_type();
  if (panic_type == nullptr) {
    PyErr_Print();
    abort_uncaught();
  }
  // Fault texts are ours and valid UTF-8; "replace" only guards against a
  // message that quotes corrupt dictionary bytes.
  PyObject* text = PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) {
    PyErr_Print();
    abort_uncaught();
  }
  PyErr_SetObject(panic_type, text);
  Py_DECREF(text);
}

void set_error_from_current_exception() noexcept {
  try {
    std::string message;
    if (classify_current_exception(&message) == ExceptionKind::kNoMemory) {
      PyErr_NoMemory();
    } else {
      set_panic(message);
    }
  } catch (...) {
    // Translating the exception threw again (e.g. copying a fault message
    // ran out of memory): a fault while another is being handled.
    abort_uncaught();
  }
}

}  // namespace qel::pypy
