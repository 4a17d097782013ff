// Internal faults: broken invariants inside the engine, such as a dictionary
// offset that points outside the file.
//
// A fault is reported once, on standard error, at the place where it happens,
// and then unwinds the current call as an InternalFault. The Python boundary
// catches it at every entry point and turns it into PanicException. Every lock
// in the engine is RAII, so unwinding never leaves one held and the engine
// stays usable for later calls.
#ifndef QEL_UTIL_FAULT_H_
#define QEL_UTIL_FAULT_H_

#include <source_location>
#include <string>

namespace qel::util {

// The one exception type of our own. It deliberately does not derive from
// std::exception, so that no generic handler swallows it by accident.
class InternalFault {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Writes the fault report to standard error, then throws InternalFault.
// The first report of the process is followed by a note on how to get a
// backtrace (set QEL_G2P_BACKTRACE=1).
[[noreturn]] void raise_fault(
    std::string message,
    std::source_location where = std::source_location::current());

}  // namespace qel::util

#endif  // QEL_UTIL_FAULT_H_
