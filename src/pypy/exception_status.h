// What a C++ exception that reaches the module's boundary becomes: a status
// and a message, with a report on standard error for every exception that
// has not written one itself. Shared by the guard of the C-API entry points
// (guard.h), which turns it into a Python exception, and by the native entry
// points (entry_points.h), which return it. No Python here.
#ifndef QEL_PYPY_EXCEPTION_STATUS_H_
#define QEL_PYPY_EXCEPTION_STATUS_H_

#include <string>
#include <string_view>

namespace qel::pypy {

// The message of a C++ exception that carries no text of ours.
inline constexpr std::string_view kPanicFallbackText =
    "native code raised an exception of unknown type";

enum class ExceptionKind {
  kFault,     // an internal fault, or another C++ exception: PanicException
  kNoMemory,  // std::bad_alloc: MemoryError
};

// Classifies the exception being handled and sets *message to the
// PanicException text (left empty for kNoMemory). An InternalFault wrote its
// report when it was raised; any other exception gets one here. Call only
// from inside a catch block. Throws only if the message cannot be copied
// (out of memory).
ExceptionKind classify_current_exception(std::string* message);

}  // namespace qel::pypy

#endif  // QEL_PYPY_EXCEPTION_STATUS_H_
