// Internal faults (fault.h): the report on standard error, then the
// exception.
//
// Tested by engine_test.cc and phoneme_dict_test.cc (faults that leave the
// engine usable) and tests/pypy/test_module.py (the report).
#include "util/fault.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qel::util {
namespace {

std::atomic<bool> g_reported_once{false};

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nothing sensible is left to do with a broken stderr.
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool backtrace_wanted() {
  const char* v = std::getenv("QEL_G2P_BACKTRACE");
  return v != nullptr && std::strcmp(v, "0") != 0 && v[0] != '\0';
}

}  // namespace

void raise_fault(std::string message, std::source_location where) {
  // One write per report, so reports of concurrent faults do not interleave.
  std::string report;
  report.reserve(message.size() + 128);
  report += "\nthread '<unnamed>' (";
  report += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  report += ") panicked at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ':';
  report += std::to_string(where.column());
  report += ":\n";
  report += message;
  report += '\n';
  const bool want_trace = backtrace_wanted();
  if (!want_trace && !g_reported_once.exchange(true)) {
    report +=
        "note: run with `QEL_G2P_BACKTRACE=1` environment variable to display "
        "a backtrace\n";
  }
  write_all(STDERR_FILENO, report.data(), report.size());
  if (want_trace) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  throw InternalFault(std::move(message));
}

}  // namespace qel::util
