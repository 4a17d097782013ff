// The native entry point of G2P.phonemize_batch: converts the texts of a
// batch on the worker pool with the interpreter lock released.
//
// The texts cross in one bytes object and the results come back in one,
// framed by kTextSeparator (g2p_methods.py joins and splits them): one
// crossing each way whatever the number of texts, and no str is made or
// read here.
#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pypy/arguments.h"
#include "util/fault.h"
#include "pypy/g2p_type.h"
#include "pypy/guard.h"
#include "pool/worker_pool.h"

namespace qel {
namespace {

// Releases the interpreter lock for its lifetime. The lock is taken back on
// every way out of the scope, unwinding from an internal fault included.
class InterpreterLockRelease {
 public:
  InterpreterLockRelease() : state_(PyEval_SaveThread()) {}
  ~InterpreterLockRelease() { PyEval_RestoreThread(state_); }
  InterpreterLockRelease(const InterpreterLockRelease&) = delete;
  InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The `count` texts framed in `joined`. False with ValueError set when the
// framing does not hold `count` texts (only a direct call of the entry point
// can get it wrong).
bool split_texts(std::string_view joined, Py_ssize_t count, std::vector<std::string_view>* out) {
  if (count > 0) {
    out->reserve(std::min(static_cast<size_t>(count), joined.size() + 1));
    size_t start = 0;
    for (size_t end; (end = joined.find(kTextSeparator, start)) != std::string_view::npos;
         start = end + 1) {
      out->push_back(joined.substr(start, end - start));
    }
    out->push_back(joined.substr(start));
  }
  if (static_cast<Py_ssize_t>(out->size()) == count && (count > 0 || joined.empty())) return true;
  PyErr_Format(PyExc_ValueError, "_phonemize_batch: the data does not hold %zd texts", count);
  return false;
}

// One bytes object holding the results framed by kTextSeparator; each result
// is freed once it is copied.
PyObject* join_results(std::vector<std::string>& results) {
  size_t total = results.empty() ? 0 : results.size() - 1;
  for (const std::string& r : results) total += r.size();
  PyObject* joined = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
  if (joined == nullptr) print_error_and_fault("Python API call failed");
  char* out = PyBytes_AS_STRING(joined);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) *out++ = kTextSeparator;
    std::memcpy(out, results[i].data(), results[i].size());
    out += results[i].size();
    std::string().swap(results[i]);
  }
  assert(out == PyBytes_AS_STRING(joined) + total);
  return joined;
}

}  // namespace

PyObject* phonemize_batch_utf8(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
  return guard_call([&]() -> PyObject* {
    std::string_view data;
    G2PObject* self = entry_arguments("_phonemize_batch", args, nargs, 3, &data);
    if (self == nullptr) return nullptr;
    SharedBorrow borrow(self);
    Py_ssize_t count = PyLong_AsSsize_t(args[2]);
    if (count == -1 && PyErr_Occurred() != nullptr) return nullptr;

    // The texts are read with the interpreter lock released, so from a copy
    // of our own rather than from the bytes object.
    const std::string copy(data);
    std::vector<std::string_view> texts;
    if (!split_texts(copy, count, &texts)) return nullptr;

    const g2p::G2PEngine& engine = borrow.engine();
    const size_t n = texts.size();
    std::vector<std::string> results;
    {
      InterpreterLockRelease unlocked;
      // Creates the pool on the first accepted batch, the empty one included.
      WorkerPool& pool = WorkerPool::global();
      results.resize(n);
      pool.for_each_index(n, [&](size_t i) {
        results[i] = engine.phonemize(texts[i]);
        // The engine writes UTF-8, which never holds the separator.
        if (results[i].find(kTextSeparator) != std::string::npos) {
          g2p::raise_fault("conversion result is not UTF-8");
        }
      });
    }
    return join_results(results);
  });
}

}  // namespace qel
