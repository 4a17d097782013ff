#!/usr/bin/env bash
# Builds the benchmarks (Release, -DQEL_BUILD_BENCH=ON, in build-bench), makes
# the data, runs the engine, PyPy and peer benchmarks and prints the results
# table. Results (JSON and the table) go to build-bench/results/.
#
#   bash bench/run_all.sh            # everything, 5 repetitions / runs
#   REPS=3 bash bench/run_all.sh     # fewer repetitions
#
# The module is built here too; if that fails, the one in $QEL_BUILD_DIR
# (default build/) is used.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-bench"
DATA="$BUILD/data"
RESULTS="$BUILD/results"
REPS="${REPS:-5}"
cd "$ROOT"

bash scripts/install-deps.sh espeak-ng hunspell-vi wamerican gettext bc

echo "== build"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQEL_BUILD_BENCH=ON -DQEL_BUILD_TESTS=OFF >"$BUILD/cmake.log" 2>&1 \
  || { cat "$BUILD/cmake.log"; exit 1; }
ninja -C "$BUILD" engine_bench sample_dict
ninja -C "$BUILD" patterns_bench cext_floor 2>/dev/null || true
MODULE_DIR="$BUILD"
if ! ninja -C "$BUILD" qel_g2p_rs; then
  MODULE_DIR="${QEL_BUILD_DIR:-$ROOT/build}"
  echo "module did not build here; using $MODULE_DIR"
fi

echo "== data"
bash bench/make_data.sh "$DATA"

mkdir -p "$RESULTS"
{
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)."
  # Read-only git queries: which code the figures belong to.
  if rev=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null); then
    dirty=$(git -C "$ROOT" --no-optional-locks status --porcelain --untracked-files=no -- src | awk '{print $2}' | tr '\n' ' ')
    echo "Code: commit $rev${dirty:+, with uncommitted changes in $dirty}."
  fi
} >"$RESULTS/machine.txt"

echo "== engine (C++), $REPS repetitions"
QEL_BENCH_DATA="$DATA" "$BUILD/bench/engine_bench" \
  --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_out="$RESULTS/engine.json" --benchmark_out_format=json

if [ -x "$BUILD/bench/patterns_bench" ]; then
  echo "== pattern scanners (C++)"
  "$BUILD/bench/patterns_bench" --benchmark_repetitions="$REPS" \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/patterns.json" --benchmark_out_format=json
fi

echo "== PyPy module, median of $REPS runs"
pypy3 bench/pypy_bench.py --module-dir "$MODULE_DIR" --floor-dir "$BUILD" \
  --data "$DATA" --sample-dict "$BUILD/sample.dict" --runs "$REPS" --json "$RESULTS/pypy.json"

echo "== peer: espeak-ng"
python3 bench/peer_bench.py --data "$DATA" --runs 3 --json "$RESULTS/peer.json"

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)." >>"$RESULTS/machine.txt"
echo "== results"
python3 bench/report.py "$RESULTS" | tee "$RESULTS/table.md"
