#include "pypy/guard.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "util/fault.h"
#include "pypy/process_objects.h"

namespace qel {
namespace {

constexpr const char kPanicExceptionName[] = "pyo3_runtime.PanicException";
constexpr const char kPanicExceptionDoc[] =
    "Raised when native code called from Python hits an internal fault.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up and ends the interpreter.\n";

// The guard itself has failed: there is no safe way back into the
// interpreter. raise_fault writes the standard report; the process ends.
[[noreturn]] void abort_uncaught() noexcept {
  try {
    g2p::raise_fault("uncaught panic at ffi boundary");
  } catch (...) {
  }
  std::abort();
}

// Writes the fault report for an exception that did not come through
// raise_fault, so that every PanicException has its report on stderr.
void report_foreign_exception(std::string_view what) {
  try {
    g2p::raise_fault(std::string(what));
  } catch (const g2p::InternalFault&) {
  }
}

}  // namespace

PyObject* new_panic_exception_type() {
  return PyErr_NewExceptionWithDoc(kPanicExceptionName, kPanicExceptionDoc,
                                   PyExc_BaseException, nullptr);
}

void print_error_and_fault(std::string_view fault_text, std::source_location where) {
  PyErr_Print();
  g2p::raise_fault(std::string(fault_text), where);
}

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
    try {
      throw;
    } catch (const g2p::InternalFault& fault) {
      set_panic(fault.message());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      // Not one of our faults, so nothing has reported it yet.
      report_foreign_exception(e.what());
      set_panic(e.what());
    } catch (...) {
      report_foreign_exception(kPanicFallbackText);
      set_panic(kPanicFallbackText);
    }
  } catch (...) {
    // Translating the exception threw again (e.g. copying a fault message
    // ran out of memory): a fault while another is being handled.
    abort_uncaught();
  }
}

}  // namespace qel
