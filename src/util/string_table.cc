// SipHash-1-3 under random keys, and the random keys themselves.
//
// Tested by string_table_test.cc.
#include "util/string_table.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fault.h"

namespace qel::util {
namespace {

// Only shift counts from 1 to 63 are valid here, since a shift by 64 is undefined; the rounds use
// 13, 16, 17, 21 and 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  // One SipHash round. siphash13 runs it once per message word and three times to finish, hence
  // the 1-3.
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Builds the word from p[7] down to p[0], so p[0] lands in the low byte and the result does not
// depend on the host's byte order.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Returns true only when all `size` bytes are filled. getrandom is tried first, and any error
// other than EINTR falls back to /dev/urandom.
bool fill_random(void* buf, size_t size) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  // getrandom is missing on old kernels; /dev/urandom serves the same.
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes is end of file, so the loop stops instead of spinning.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  // The input rounded down to whole words: for size 13, whole is 8 and five bytes are left over.
  const size_t whole = size & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The length mod 256 goes in the top byte and the leftover bytes below it; for size 13, bytes 8
  // to 12 sit at shifts 0 to 32.
  uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
  for (size_t i = 0; i < (size & 7); ++i) {
    last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t random_hash_key() {
  uint64_t k = 0;
  if (!fill_random(&k, sizeof k)) {
    raise_fault("could not draw random hash keys from the operating system");
  }
  return k;
}

SipHasher SipHasher::with_random_keys() {
  struct Keys {
    uint64_t k0, k1;
  };
  // Drawn once per thread on first use. If the draw faults, the initialisation has not completed
  // and is tried again on the next call.
  thread_local Keys keys = [] {
    Keys k{};
    if (!fill_random(&k, sizeof k)) {
      raise_fault("could not draw random hash keys from the operating system");
    }
    return k;
  }();
  SipHasher hasher(keys.k0, keys.k1);
  // Each call bumps k0, so successive hashers from one thread get different keys.
  keys.k0 += 1;
  return hasher;
}

}  // namespace qel::util
