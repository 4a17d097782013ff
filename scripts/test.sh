#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests and the PyPy tests in
# a Release build, the C++ tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the threaded C++ tests under
# ThreadSanitizer. Installs the Debian packages it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/install-deps.sh

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

echo "== Release build"
configure build
ninja -C build -j "$JOBS"

echo "== C++ tests (Release)"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== PyPy tests (Release)"
QEL_BUILD_DIR="$ROOT/build" PYTHONPATH=/usr/lib/python3/dist-packages \
  pypy3 -m pytest -q -p no:cacheprovider tests/pypy

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DQEL_SANITIZE=ON -DQEL_BUILD_MODULE=OFF
ninja -C build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== Threaded C++ tests under ThreadSanitizer"
configure build-tsan -DQEL_TSAN=ON -DQEL_BUILD_MODULE=OFF
ninja -C build-tsan -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -R 'Concurren|Thread|WorkerPool|EntryPoints'
