// The native entry points of G2P.phonemize and G2P.phonemize_batch: plain C
// functions that g2p_methods.py calls through cffi. No Python here.
//
// The prototypes below are the one declaration of these calls. The module
// hands g2p_methods.py, at import, each entry point's address together with
// its signature spelled out from the prototype (entry_point_table), and the
// constants below (entry_constants); the methods build their cffi types from
// those, so the two sides cannot disagree unnoticed (test_entry_points.py
// compares them).
//
// cffi releases the interpreter lock around every call, so these functions
// never touch the Python API. Text crosses as UTF-8 bytes with a length, both
// ways. Objects are named by handles (handles.h), never by addresses: a
// handle that names no live object is refused with kEntryRefused, whatever
// integer Python code passes. Every function that returns an int status
// returns one of the EntryStatus values: on kEntryFault, *out holds the
// PanicException text in a buffer of malloc's (the caller frees it with
// qel_free_text; the fault's report is already on standard error, written
// where the fault happened); on kEntryNoMemory nothing is held.
#ifndef QEL_PYPY_ENTRY_POINTS_H_
#define QEL_PYPY_ENTRY_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pypy/handles.h"

namespace qel::g2p {
class G2PEngine;
}

extern "C" {

struct QelText {
  char* data;
  size_t size;
};

// Converts one text on the calling thread with the engine named `engine`.
// Returns a block: the int64_t status (kEntryOk, kEntryFault or
// kEntryRefused), the int64_t size of the text, then the text (the result,
// or the fault's message); nullptr when there is no memory. One allocation
// and no out-parameter, which is what keeps a call cheap under cffi. The
// caller frees it with qel_free_text.
char* qel_phonemize(uint64_t engine, const char* text, size_t size);
void qel_free_text(char* data);

// Makes the worker pool if the process has none yet (every accepted batch
// does, the empty one included).
int qel_pool_start(QelText* out);

// The calls on an open batch (see Batch below), each from the thread that
// opened it:
//   qel_batch_add    copies a chunk of `count` texts framed by
//                    kTextSeparator and hands it to the pool; returns at once.
//   qel_batch_ready  1 if the oldest chunk not yet taken is converted (or
//                    failed), or if there is none to wait for; else 0.
//   qel_batch_take   waits for the oldest chunk not yet taken; on kEntryOk
//                    *out holds its results framed by kTextSeparator, in a
//                    buffer that the batch owns until the next take (not to
//                    be freed).
//   qel_batch_cancel drops the work not yet begun and waits until no worker
//                    runs for the batch (after a fault: the batch is over).
int qel_batch_add(uint64_t batch, const char* joined, size_t size, size_t count, QelText* out);
int qel_batch_ready(uint64_t batch);
int qel_batch_take(uint64_t batch, QelText* out);
int qel_batch_cancel(uint64_t batch);

}  // extern "C"

namespace qel::pypy {

enum EntryStatus : int {
  kEntryOk = 0,
  kEntryFault = 1,
  kEntryNoMemory = 2,
  kEntryRefused = 3,  // a handle that names nothing live, or framing that does not hold
};

// The size of a block's header (qel_phonemize).
inline constexpr size_t kBlockHeader = 2 * sizeof(int64_t);

// Frames the texts of a batch chunk, both ways: UTF-8 never holds this byte.
inline constexpr char kTextSeparator = '\xff';

// An entry point as the module hands it over: its name without "qel_", its
// address, and its signature as cffi names the types, e.g.
// "char*(uint64_t,char*,uint64_t)".
struct EntryPoint {
  std::string_view name;
  void* address;
  std::string_view signature;
};
std::span<const EntryPoint> entry_point_table();

// The constants above, by the names g2p_methods.py gives them.
struct EntryConstant {
  std::string_view name;
  int64_t value;
};
std::span<const EntryConstant> entry_constants();

// The engines of the live G2P objects, by handle (g2p_type.cc adds and
// removes them).
Handles<g2p::G2PEngine>& engine_handles();

// A native batch: a phonemize_batch call's chunks on the worker pool. The
// binding opens one for each call and closes it before the call returns,
// raises or unwinds, whatever the interpreter code in between does (the
// interpreter-level part of the call runs inside open and close: see
// g2p_methods.cc). A batch holds a pin on its engine, so a chunk never
// outlives the engine it reads.
//
// open_batch returns the batch's handle, or 0 if `engine` is not live;
// throws std::bad_alloc. close_batch drops the work not yet begun, waits
// until no worker runs for the batch, ends its handle and frees it (a
// handle that is not live is ignored); it never throws.
uint64_t open_batch(uint64_t engine);
void close_batch(uint64_t batch) noexcept;

}  // namespace qel::pypy

#endif  // QEL_PYPY_ENTRY_POINTS_H_
