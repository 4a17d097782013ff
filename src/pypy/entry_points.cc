// Tested by tests/pypy/entry_points_test.cc (the entry points alone, also
// under the sanitizers) and tests/pypy/test_batch.py, test_module.py (through
// the methods).
#include "pypy/entry_points.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "g2p/engine.h"
#include "pool/worker_pool.h"
#include "pypy/exception_status.h"
#include "util/fault.h"

namespace qel {
namespace {

const g2p::G2PEngine& engine_at(uintptr_t address) {
  return *reinterpret_cast<const g2p::G2PEngine*>(address);
}

// Hands `text` over in a buffer of malloc's, which qel_free_text frees.
void give_text(std::string_view text, QelText* out) {
  // One byte more, so that an empty text still has a buffer to free.
  char* data = static_cast<char*>(std::malloc(text.size() + 1));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, text.data(), text.size());
  *out = QelText{data, text.size()};
}

// A block of malloc's that holds `text` after its status and size (see the
// header); nullptr when there is no memory for it.
char* new_block(int status, std::string_view text) noexcept {
  char* block = static_cast<char*>(std::malloc(kBlockHeader + text.size() + 1));
  if (block == nullptr) return nullptr;
  const int64_t header[2] = {status, static_cast<int64_t>(text.size())};
  std::memcpy(block, header, sizeof header);
  std::memcpy(block + kBlockHeader, text.data(), text.size());
  return block;
}

// The status of the exception being handled, its text given in *out.
int status_of_current_exception(QelText* out) noexcept {
  *out = QelText{nullptr, 0};
  try {
    std::string message;
    if (classify_current_exception(&message) == ExceptionKind::kNoMemory) return kEntryNoMemory;
    give_text(message, out);
    return kEntryFault;
  } catch (...) {  // no memory left even for the message
    return kEntryNoMemory;
  }
}

// Runs `body`, which returns a status, turning any exception into one.
template <class Body>
int with_status(QelText* out, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return status_of_current_exception(out);
  }
}

// The conversion of one text of a batch.
std::string convert(const g2p::G2PEngine& engine, std::string_view text) {
  std::string result = engine.phonemize(text);
  // The engine writes UTF-8, which never holds the separator.
  if (result.find(kTextSeparator) != std::string::npos) {
    g2p::raise_fault("conversion result is not UTF-8");
  }
  return result;
}

// A run of consecutive texts of a batch, converted on the pool as one job
// while the caller reads the next texts or builds the strings of earlier
// chunks. It stays where it is from start to wait (the pool holds its job).
struct Chunk {
  Chunk(const g2p::G2PEngine& engine, std::string_view joined)
      : input(joined),
        texts(split(input)),
        results(texts.size()),
        remaining(texts.size()),
        job(texts.size(), [this, &engine](size_t i) {
          results[i] = convert(engine, texts[i]);
          // The worker that converts the last text frames the results, so
          // that the caller, which builds the strings, only has to read them.
          if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) join_results();
        }) {}

  void join_results() {
    size_t total = results.size() - 1;
    for (const std::string& r : results) total += r.size();
    output.reserve(total);
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0) output += kTextSeparator;
      output += results[i];
      std::string().swap(results[i]);
    }
  }

  static std::vector<std::string_view> split(std::string_view joined) {
    std::vector<std::string_view> texts;
    size_t start = 0;
    for (size_t end; (end = joined.find(kTextSeparator, start)) != std::string_view::npos;
         start = end + 1) {
      texts.push_back(joined.substr(start, end - start));
    }
    texts.push_back(joined.substr(start));
    return texts;
  }

  const std::string input;  // the caller's bytes are not ours to read later
  const std::vector<std::string_view> texts;
  std::vector<std::string> results;
  std::atomic<size_t> remaining;  // texts not yet converted
  std::string output;             // the results framed, once all are converted
  WorkerPool::Job job;
};

struct Batch {
  Batch(const g2p::G2PEngine& engine, WorkerPool& pool) : engine(engine), pool(pool) {}

  // Every chunk not yet taken has started; each is waited for before it is
  // freed, so no worker ever touches a chunk after it is gone.
  ~Batch() {
    for (auto& chunk : chunks) pool.cancel(chunk->job);
    for (auto& chunk : chunks) {
      try {
        pool.wait(chunk->job);
      } catch (...) {  // a fault of a chunk that nobody takes: dropped
      }
    }
  }

  const g2p::G2PEngine& engine;
  WorkerPool& pool;
  std::deque<std::unique_ptr<Chunk>> chunks;  // started, not yet taken, in order
  std::unique_ptr<Chunk> taken;  // the chunk taken last, whose output the caller reads
};

Batch* batch_at(void* batch) { return static_cast<Batch*>(batch); }

}  // namespace
}  // namespace qel

extern "C" {

using qel::Batch;

static char* qel_phonemize(uintptr_t engine, const char* text, size_t size) {
  try {
    const std::string result = qel::engine_at(engine).phonemize(std::string_view(text, size));
    return qel::new_block(qel::kEntryOk, result);
  } catch (...) {
    QelText message;
    int status = qel::status_of_current_exception(&message);
    char* block = status == qel::kEntryFault ? qel::new_block(status, {message.data, message.size})
                                             : nullptr;
    std::free(message.data);
    return block;
  }
}

static void qel_free_text(char* data) { std::free(data); }

static int qel_batch_open(uintptr_t engine, void** batch, QelText* out) {
  *batch = nullptr;
  *out = QelText{nullptr, 0};
  return qel::with_status(out, [&] {
    // Makes the pool on the first batch of the process, the empty one included.
    qel::WorkerPool& pool = qel::WorkerPool::global();
    *batch = new Batch(qel::engine_at(engine), pool);
    return qel::kEntryOk;
  });
}

static int qel_batch_add(void* batch, const char* joined, size_t size, size_t count,
                         QelText* out) {
  *out = QelText{nullptr, 0};
  return qel::with_status(out, [&] {
    Batch& b = *qel::batch_at(batch);
    auto chunk = std::make_unique<qel::Chunk>(b.engine, std::string_view(joined, size));
    if (chunk->texts.size() != count) return qel::kEntryRefused;  // never started
    b.chunks.push_back(std::move(chunk));
    b.pool.start(b.chunks.back()->job);
    return qel::kEntryOk;
  });
}

static int qel_batch_ready(void* batch) {
  Batch& b = *qel::batch_at(batch);
  return !b.chunks.empty() && qel::WorkerPool::done(b.chunks.front()->job);
}

static int qel_batch_take(void* batch, QelText* out) {
  *out = QelText{nullptr, 0};
  return qel::with_status(out, [&] {
    Batch& b = *qel::batch_at(batch);
    if (b.chunks.empty()) return qel::kEntryRefused;
    b.taken = std::move(b.chunks.front());
    b.chunks.pop_front();
    b.pool.wait(b.taken->job);  // a fault of the chunk is thrown here
    *out = QelText{b.taken->output.data(), b.taken->output.size()};
    return qel::kEntryOk;
  });
}

static void qel_batch_close(void* batch) { delete qel::batch_at(batch); }

}  // extern "C"

namespace qel {

std::span<const EntryPoint> entry_point_table() {
  static const EntryPoint table[] = {
      {"phonemize", reinterpret_cast<void*>(&qel_phonemize)},
      {"free_text", reinterpret_cast<void*>(&qel_free_text)},
      {"batch_open", reinterpret_cast<void*>(&qel_batch_open)},
      {"batch_add", reinterpret_cast<void*>(&qel_batch_add)},
      {"batch_ready", reinterpret_cast<void*>(&qel_batch_ready)},
      {"batch_take", reinterpret_cast<void*>(&qel_batch_take)},
      {"batch_close", reinterpret_cast<void*>(&qel_batch_close)},
  };
  return table;
}

}  // namespace qel
