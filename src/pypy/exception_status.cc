// What a C++ exception at the module's boundary becomes (exception_status.h).
//
// Tested by tests/pypy/entry_points_test.cc and tests/pypy/test_module.py.
#include "pypy/exception_status.h"

#include <exception>
#include <new>

#include "util/fault.h"

namespace qel::pypy {
namespace {

// Writes the fault report for an exception that did not come through
// raise_fault, so that every PanicException has its report on stderr.
void report_foreign_exception(std::string_view what) {
  try {
    util::raise_fault(std::string(what));
  } catch (const util::InternalFault&) {
  }
}

}  // namespace

ExceptionKind classify_current_exception(std::string* message) {
  try {
    throw;
  } catch (const util::InternalFault& fault) {
    *message = fault.message();
  } catch (const std::bad_alloc&) {
    message->clear();
    return ExceptionKind::kNoMemory;
  } catch (const std::exception& e) {
    // Not one of our faults, so nothing has reported it yet.
    report_foreign_exception(e.what());
    *message = e.what();
  } catch (...) {
    report_foreign_exception(kPanicFallbackText);
    *message = kPanicFallbackText;
  }
  return ExceptionKind::kFault;
}

}  // namespace qel::pypy
