// Class G2P: the Python shell around exactly one g2p::G2PEngine.
//
// An instance exists only with a ready engine; the engine is never replaced
// and is destroyed with the object. Methods never change the object, so
// every call takes a shared borrow (the borrow flag counts calls in
// progress) and a strong reference to self for its whole duration. That
// reference is what keeps the engine alive while phonemize_batch runs on
// the worker pool with the interpreter lock released.
#ifndef QEL_PYPY_G2P_TYPE_H_
#define QEL_PYPY_G2P_TYPE_H_

#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <string_view>

#include "g2p/engine.h"
#include "pypy/process_objects.h"

namespace qel {

struct G2PObject {
  PyObject_HEAD
  g2p::G2PEngine* engine;  // owned; set by tp_new, deleted by tp_dealloc
  // 0: no call in progress; n > 0: n shared borrows. Only atomic
  // operations touch it; no operation ever takes an exclusive borrow (-1).
  std::atomic<intptr_t> borrow_flag;
};

// A shared borrow of a G2P object plus a strong reference to it, both held
// until destruction. Construct and destroy with the interpreter lock held.
class SharedBorrow {
 public:
  explicit SharedBorrow(G2PObject* self);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

  const g2p::G2PEngine& engine() const {
    assert(self_->engine != nullptr);  // check_self refuses a hollow object
    return *self_->engine;
  }

 private:
  G2PObject* self_;
};

// The self check of a native entry point: `self` as a ready G2P object, or
// NULL with TypeError set ("'X' object cannot be converted to 'G2P'", or the
// refusal of an object made without the constructor).
G2PObject* check_self(PyObject* self);

// The native entry points behind the methods, which g2p_methods.py defines
// at interpreter level (g2p_methods.cc binds them there). Text crosses as
// UTF-8 bytes both ways.
//   _phonemize(self, data) -> bytes
PyObject* phonemize_utf8(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
//   _phonemize_batch(self, data, count) -> bytes (batch.cc)
PyObject* phonemize_batch_utf8(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
//   _refuse_hollow(self) -> None, or TypeError for an object made without
//   the constructor
PyObject* refuse_hollow(PyObject* module, PyObject* self);

// Frames the texts of a batch, both ways: UTF-8 never holds this byte.
inline constexpr char kTextSeparator = '\xff';

// A new bytes object holding native UTF-8 output. The interpreter cannot fail
// to make one short of memory; if it does, its error is printed and an
// internal fault follows.
PyObject* new_result_bytes(std::string_view text);

// The leading arguments of a native entry point `name` that takes `expected`
// arguments: self, returned once check_self accepts it, and the text's bytes,
// viewed in *data. NULL with TypeError set when they are not that (only a
// direct call of an entry point can get them wrong).
G2PObject* entry_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs,
                           Py_ssize_t expected, std::string_view* data);

}  // namespace qel

#endif  // QEL_PYPY_G2P_TYPE_H_
