// A preloaded library for the PyPy tests (tests/pypy/test_module.py): the
// open() of one path, QEL_TEST_INTERRUPTED_PATH, behaves as an open that
// blocks until a signal arrives. For its first QEL_TEST_INTERRUPTED_TIMES
// calls it raises the signal QEL_TEST_INTERRUPTED_SIGNAL in the process, so
// that the interpreter's handler runs, and fails with EINTR; later calls
// open the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

bool interrupt(const char* path) {
  static int calls = 0;
  const char* target = std::getenv("QEL_TEST_INTERRUPTED_PATH");
  if (target == nullptr || std::strcmp(path, target) != 0) return false;
  const char* times = std::getenv("QEL_TEST_INTERRUPTED_TIMES");
  if (calls++ >= (times != nullptr ? std::atoi(times) : 1)) return false;
  const char* signal = std::getenv("QEL_TEST_INTERRUPTED_SIGNAL");
  ::raise(signal != nullptr ? std::atoi(signal) : SIGINT);
  errno = EINTR;
  return true;
}

int forward(const char* name, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  auto real = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, name));
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  if (interrupt(path)) return -1;
  va_list args;
  va_start(args, flags);
  const int fd = forward("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  if (interrupt(path)) return -1;
  va_list args;
  va_start(args, flags);
  const int fd = forward("open64", path, flags, args);
  va_end(args);
  return fd;
}
