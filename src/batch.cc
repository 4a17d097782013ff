// G2P.phonemize_batch(texts): copies the texts out of the interpreter,
// converts them on the worker pool with the interpreter lock released, and
// returns their phoneme strings as a list in input order.
#include <Python.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "g2p_object.h"
#include "guard.h"
#include "worker_pool.h"

namespace qel {
namespace {

constexpr FunctionDescription kBatchDescription = {"G2P.phonemize_batch()", "texts"};

// The reported size of a sequence is only a hint; beyond this many texts the
// vector grows as the iteration delivers them, so a lying __len__ cannot
// make us reserve memory we will never use.
constexpr Py_ssize_t kMaxReservedTexts = Py_ssize_t{1} << 20;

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

// Appends a UTF-8 copy of every item of `texts`. Returns false with an
// exception set; the caller adds the parameter prefix.
bool copy_texts(PyObject* texts, std::vector<std::string>* out) {
  if (PyUnicode_Check(texts)) {
    // A lone str would otherwise be split into its characters.
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(texts)) {
    set_conversion_error(texts, "Sequence");
    return false;
  }
  Py_ssize_t hint = PySequence_Size(texts);
  if (hint < 0) {
    PyErr_Clear();  // no usable hint; the iteration decides
  } else {
    out->reserve(static_cast<size_t>(std::min(hint, kMaxReservedTexts)));
  }

  PyObject* iterator = PyObject_GetIter(texts);
  if (iterator == nullptr) return false;
  PyObject* item;
  while ((item = PyIter_Next(iterator)) != nullptr) {
    std::string_view text;
    bool ok = extract_str(item, &text);
    if (ok) {
      try {
        out->emplace_back(text);
      } catch (...) {  // out of memory: the guard raises MemoryError
        Py_DECREF(item);
        Py_DECREF(iterator);
        throw;
      }
    }
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() == nullptr;  // NULL from PyIter_Next: end or error
}

}  // namespace

PyObject* g2p_phonemize_batch(PyObject* self_obj, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  return guard_call([&]() -> PyObject* {
    PyObject* arg = bind_fastcall(kBatchDescription, args, nargs, kwnames);
    if (arg == nullptr) return nullptr;
    G2PObject* self = check_self(self_obj);
    if (self == nullptr) return nullptr;
    SharedBorrow borrow(self);

    std::vector<std::string> texts;
    if (!copy_texts(arg, &texts)) {
      add_parameter_prefix(kBatchDescription.parameter);
      return nullptr;
    }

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
        std::string().swap(texts[i]);  // done with the input: free it now
      });
    }

    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) print_error_and_fault("Python API call failed");
    for (size_t i = 0; i < n; ++i) {
      PyObject* str;
      try {
        str = new_result_str(results[i]);
      } catch (...) {
        Py_DECREF(list);
        throw;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), str);  // steals str
      std::string().swap(results[i]);
    }
    return list;
  });
}

}  // namespace qel
