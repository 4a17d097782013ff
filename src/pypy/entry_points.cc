// Tested by tests/pypy/entry_points_test.cc (the entry points alone, also
// under the sanitizers) and tests/pypy/test_batch.py, test_entry_points.py,
// test_module.py (through the methods).
#include "pypy/entry_points.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "g2p/engine.h"
#include "pool/worker_pool.h"
#include "pypy/exception_status.h"
#include "util/fault.h"
#include "util/thread_ready.h"

namespace qel::pypy {
namespace {

using EnginePin = Handles<g2p::G2PEngine>::Pin;

// Hands `text` over in a buffer of malloc's, which qel_free_text frees.
void give_text(std::string_view text, QelText* out) {
  // One byte more, so that an empty text still has a buffer to free.
  char* data = static_cast<char*>(std::malloc(text.size() + 1));
  if (data == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  *out = QelText{data, text.size()};
}

// A block of malloc's that holds `text` after its status and size (see the
// header); nullptr when there is no memory for it.
char* new_block(int status, std::string_view text) noexcept {
  char* block = static_cast<char*>(std::malloc(kBlockHeader + text.size() + 1));
  if (block == nullptr) return nullptr;
  const int64_t header[2] = {status, static_cast<int64_t>(text.size())};
  std::memcpy(block, header, sizeof header);
  if (!text.empty()) std::memcpy(block + kBlockHeader, text.data(), text.size());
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
  *out = QelText{nullptr, 0};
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
    util::raise_fault("conversion result is not UTF-8");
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

  void start() {
    pool = &pool::WorkerPool::global();
    forks = pool::WorkerPool::forks();
    pool->start(job);
  }

  // Whether the chunk went to the workers of this process: after fork() the
  // child has none of the parent's.
  bool started_here() const { return forks == pool::WorkerPool::forks(); }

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
  pool::WorkerPool::Job job;
  pool::WorkerPool* pool = nullptr;  // where it was started
  unsigned forks = 0;          // WorkerPool::forks() when it was started
};

class Batch {
 public:
  explicit Batch(EnginePin engine) : engine_(std::move(engine)), owner_(::pthread_self()) {}
  ~Batch() { drop_chunks(); }

  // The calls of the thread that opened the batch; nullptr for any other
  // thread, and once the batch is closed.
  static Batch* of_caller(const Handles<Batch>::Pin& pin) {
    Batch* b = pin.get();
    if (b == nullptr || b->closed_ || !::pthread_equal(b->owner_, ::pthread_self())) {
      return nullptr;
    }
    return b;
  }

  int add(std::string_view joined, size_t count) {
    adopt_after_fork();
    auto chunk = std::make_unique<Chunk>(*engine_, joined);
    if (chunk->texts.size() != count) return kEntryRefused;  // never started
    chunks_.push_back(std::move(chunk));
    try {
      chunks_.back()->start();
    } catch (...) {
      chunks_.pop_back();  // not started: nobody holds it
      throw;
    }
    return kEntryOk;
  }

  bool ready() {
    adopt_after_fork();
    return chunks_.empty() || pool::WorkerPool::done(chunks_.front()->job);
  }

  const std::string* take() {
    adopt_after_fork();
    if (chunks_.empty()) return nullptr;
    taken_ = std::move(chunks_.front());
    chunks_.pop_front();
    taken_->pool->wait(taken_->job);  // a fault of the chunk is thrown here
    return &taken_->output;
  }

  // Drops what no worker has begun and returns once no worker runs for the
  // batch, so that every chunk can be freed.
  void drop_chunks() noexcept {
    for (auto& chunk : chunks_) {
      if (!chunk->started_here()) {
        // A worker of the parent may have been inside it at the fork, and
        // never comes back to finish: it is left as it is, never freed.
        (void)chunk.release();
      } else {
        chunk->pool->cancel(chunk->job);
      }
    }
    for (auto& chunk : chunks_) {
      if (chunk == nullptr) continue;
      try {
        chunk->pool->wait(chunk->job);
      } catch (...) {  // a fault of a chunk that nobody takes: dropped
      }
    }
    chunks_.clear();
  }

  void close() noexcept {
    drop_chunks();
    closed_ = true;
  }

 private:
  // After fork() the child goes on with the batch, on a pool of its own: a
  // chunk that the parent's workers had not finished is converted anew from
  // its copy of the texts (its results may be half written).
  void adopt_after_fork() {
    for (auto& chunk : chunks_) {
      if (chunk->started_here() || pool::WorkerPool::done(chunk->job)) continue;
      auto fresh = std::make_unique<Chunk>(*engine_, chunk->input);
      fresh->start();
      (void)chunk.release();  // left as it is, as in drop_chunks
      chunk = std::move(fresh);
    }
  }

  const EnginePin engine_;
  const pthread_t owner_;
  bool closed_ = false;
  std::deque<std::unique_ptr<Chunk>> chunks_;  // started, not yet taken, in order
  std::unique_ptr<Chunk> taken_;  // the chunk taken last, whose output the caller reads
};

Handles<Batch>& batch_handles() {
  // Never destroyed: daemon threads may still convert while the process exits.
  static Handles<Batch>* const handles = new Handles<Batch>;
  return *handles;
}

}  // namespace

Handles<g2p::G2PEngine>& engine_handles() {
  static Handles<g2p::G2PEngine>* const handles = new Handles<g2p::G2PEngine>;
  return *handles;
}

uint64_t open_batch(uint64_t engine) {
  util::prepare_thread();
  EnginePin pin = engine_handles().pin(engine);
  if (!pin) return 0;
  return batch_handles().add(std::make_unique<Batch>(std::move(pin)));
}

void close_batch(uint64_t batch) noexcept {
  {
    Handles<Batch>::Pin pin = batch_handles().pin(batch);
    if (!pin) return;
    pin->close();
  }
  batch_handles().remove(batch);
}

}  // namespace qel::pypy

// The entry points have C linkage and stand outside the namespaces; they use
// the binding's names as its own code does.
using namespace qel::pypy;
namespace pool = qel::pool;
namespace util = qel::util;

extern "C" {

char* qel_phonemize(uint64_t engine, const char* text, size_t size) {
  try {
    util::prepare_thread();
    EnginePin pin = engine_handles().pin(engine);
    if (!pin) return new_block(kEntryRefused, {});
    const std::string result = pin->phonemize(std::string_view(text, size));
    return new_block(kEntryOk, result);
  } catch (...) {
    QelText message;
    int status = status_of_current_exception(&message);
    char* block =
        status == kEntryFault ? new_block(status, {message.data, message.size}) : nullptr;
    std::free(message.data);
    return block;
  }
}

void qel_free_text(char* data) { std::free(data); }

int qel_pool_start(QelText* out) {
  return with_status(out, [] {
    pool::WorkerPool::global();
    return kEntryOk;
  });
}

int qel_batch_add(uint64_t batch, const char* joined, size_t size, size_t count, QelText* out) {
  return with_status(out, [&] {
    auto pin = batch_handles().pin(batch);
    Batch* b = Batch::of_caller(pin);
    return b == nullptr ? kEntryRefused : b->add(std::string_view(joined, size), count);
  });
}

int qel_batch_ready(uint64_t batch) {
  auto pin = batch_handles().pin(batch);
  try {
    Batch* b = Batch::of_caller(pin);
    return b == nullptr || b->ready();
  } catch (...) {  // the chunks could not be adopted after a fork: take says why
    return 1;
  }
}

int qel_batch_take(uint64_t batch, QelText* out) {
  return with_status(out, [&] {
    auto pin = batch_handles().pin(batch);
    Batch* b = Batch::of_caller(pin);
    const std::string* output = b == nullptr ? nullptr : b->take();
    if (output == nullptr) return kEntryRefused;
    *out = QelText{const_cast<char*>(output->data()), output->size()};
    return kEntryOk;
  });
}

int qel_batch_cancel(uint64_t batch) {
  auto pin = batch_handles().pin(batch);
  Batch* b = Batch::of_caller(pin);
  if (b == nullptr) return kEntryRefused;
  b->drop_chunks();
  return kEntryOk;
}

}  // extern "C"

namespace qel::pypy {
namespace {

// How cffi names each type that crosses (g2p_methods.py maps the names to
// its types). size_t and uint64_t are one type here, as cffi sees them.
template <class T>
constexpr std::string_view kCType = T::unsupported_type;
template <>
constexpr std::string_view kCType<void> = "void";
template <>
constexpr std::string_view kCType<int> = "int";
template <>
constexpr std::string_view kCType<uint64_t> = "uint64_t";
template <>
constexpr std::string_view kCType<char*> = "char*";
template <>
constexpr std::string_view kCType<const char*> = "char*";
template <>
constexpr std::string_view kCType<QelText*> = "QelText*";
static_assert(std::is_same_v<size_t, uint64_t>, "cffi is given size_t as uint64_t");

// "result(argument,...)" of a function type, built at compile time.
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
  static constexpr size_t kSize = [] {
    size_t n = kCType<R>.size() + 2 + (sizeof...(A) > 0 ? sizeof...(A) - 1 : 0);
    ((n += kCType<A>.size()), ...);
    return n;
  }();
  static constexpr auto kText = [] {
    std::array<char, kSize> text{};
    size_t at = 0;
    auto put = [&](std::string_view s) {
      for (char c : s) text[at++] = c;
    };
    put(kCType<R>);
    put("(");
    size_t i = 0;
    ((put(i++ > 0 ? "," : ""), put(kCType<A>)), ...);
    put(")");
    return text;
  }();
  static constexpr std::string_view text() { return {kText.data(), kText.size()}; }
};

#define QEL_ENTRY(name) \
  EntryPoint { #name, reinterpret_cast<void*>(&qel_##name), Signature<decltype(qel_##name)>::text() }

}  // namespace

std::span<const EntryPoint> entry_point_table() {
  static const EntryPoint table[] = {
      QEL_ENTRY(phonemize),  QEL_ENTRY(free_text),  QEL_ENTRY(pool_start),
      QEL_ENTRY(batch_add),  QEL_ENTRY(batch_ready), QEL_ENTRY(batch_take),
      QEL_ENTRY(batch_cancel),
  };
  return table;
}

std::span<const EntryConstant> entry_constants() {
  static const EntryConstant table[] = {
      {"OK", kEntryOk},
      {"FAULT", kEntryFault},
      {"NO_MEMORY", kEntryNoMemory},
      {"REFUSED", kEntryRefused},
      {"BLOCK_HEADER", static_cast<int64_t>(kBlockHeader)},
      {"SEPARATOR", static_cast<unsigned char>(kTextSeparator)},
      {"TEXT_SIZE", static_cast<int64_t>(sizeof(QelText))},
      {"TEXT_DATA_OFFSET", static_cast<int64_t>(offsetof(QelText, data))},
      {"TEXT_SIZE_OFFSET", static_cast<int64_t>(offsetof(QelText, size))},
  };
  return table;
}

}  // namespace qel::pypy
