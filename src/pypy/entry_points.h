// The native entry points of G2P.phonemize and G2P.phonemize_batch: plain C
// functions that g2p_methods.py calls through cffi. The module hands their
// addresses to the interpreter-level code at import (entry_point_table), and
// g2p_methods.py types them with _cffi_backend; the two must agree on the
// signatures below.
//
// cffi releases the interpreter lock around every call, so these functions
// never touch the Python API. Text crosses as UTF-8 bytes with a length, both
// ways. A result is a QelText whose buffer the caller frees with
// qel_free_text, unless said otherwise. Every function returns one of the
// EntryStatus values: on kEntryFault, *out holds the PanicException text (the
// fault's report is already on standard error, written where the fault
// happened); on kEntryNoMemory nothing is held; kEntryRefused means the
// arguments do not hold what the function was made for (only a direct call
// of an entry point can get them wrong).
//
// The engine is passed as the address that the object's engine field holds
// (g2p_type.h), and must stay alive for the whole call: the caller keeps the
// object alive (g2p_methods.py says how).
#ifndef QEL_PYPY_ENTRY_POINTS_H_
#define QEL_PYPY_ENTRY_POINTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {

struct QelText {
  char* data;
  size_t size;
};

}  // extern "C"

namespace qel {

enum EntryStatus : int {
  kEntryOk = 0,
  kEntryFault = 1,
  kEntryNoMemory = 2,
  kEntryRefused = 3,
};

// A block: the int64_t status, the int64_t size of the text, then the text.
// One allocation and no out-parameter, which is what keeps a call of
// phonemize cheap under cffi (an out-structure per call costs as much as the
// call itself).
inline constexpr size_t kBlockHeader = 2 * sizeof(int64_t);

// Frames the texts of a batch chunk, both ways: UTF-8 never holds this byte.
inline constexpr char kTextSeparator = '\xff';

// The entry points, C signatures as g2p_methods.py types them:
//
//   char* qel_phonemize(uintptr_t engine, const char* text, size_t size)
//        converts one text on the calling thread. Returns a block (below)
//        whose status is kEntryOk or kEntryFault, or nullptr when there is
//        no memory; the caller frees it with qel_free_text.
//   void qel_free_text(char* data)
//   int  qel_batch_open(uintptr_t engine, void** batch, QelText* out)
//        starts a batch and makes the worker pool on the first batch of the
//        process. A batch belongs to one calling thread.
//   int  qel_batch_add(void* batch, const char* joined, size_t size, size_t count, QelText* out)
//        copies a chunk of `count` texts framed by kTextSeparator and hands
//        it to the pool; returns at once.
//   int  qel_batch_ready(void* batch)
//        1 if the oldest chunk not yet taken is converted (or failed), else 0.
//   int  qel_batch_take(void* batch, QelText* out)
//        waits for the oldest chunk not yet taken; on kEntryOk *out holds its
//        results framed by kTextSeparator, in a buffer that the batch owns
//        until the next take or close (not to be freed).
//   void qel_batch_close(void* batch)
//        drops the work not yet started, waits until no worker runs for the
//        batch, and frees it. Every opened batch is closed exactly once.
struct EntryPoint {
  const char* name;
  void* address;
};
std::span<const EntryPoint> entry_point_table();

}  // namespace qel

#endif  // QEL_PYPY_ENTRY_POINTS_H_
