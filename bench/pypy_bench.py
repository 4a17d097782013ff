"""Benchmarks of the qel_g2p_rs module under PyPy.

  pypy3 bench/pypy_bench.py --module-dir DIR --data DIR [--sample-dict F]
                            [--runs N] [--json OUT]
  RAYON_NUM_THREADS=8 pypy3 bench/pypy_bench.py --batch-only --module-dir DIR
                            --data DIR [--corpus corpus.txt] [--warmup N]
  pypy3 bench/pypy_bench.py --batch-scaling --module-dir DIR --data DIR
                            [--runs N] [--warmup N] [--json OUT]
  pypy3 bench/pypy_bench.py --before OLD_DIR --module-dir DIR --data DIR
                            [--floor-dir DIR] [--runs N] [--json OUT]

--before compares the module in DIR with an older build of it in OLD_DIR, in
the same run: one phonemize("") call (and, as the floor, a no-op method of a
C-API type: cext_floor.Floor().noop, from DIR), per-line phonemize,
phonemize_batch with 1 and 8 workers, the interpreter and native sides of a
batch on 8 workers, per-line calls on large texts from 4 threads against 1,
and the memory that a million calls keep. Each measurement runs in a process of
its own, the two builds alternating, so that neither inherits the other's
heap.

DIR (module) holds qel_g2p_rs*.so and, unless --floor-dir says where, the
cext_floor*.so that the benchmark build makes;
--data is the directory made by bench/make_data.sh. Every figure is the
median of --runs timed runs after one untimed warm-up run (--warmup of them
where it applies). Each batch worker
count runs in a process of its own, since RAYON_NUM_THREADS is read once, at
the first batch of a process.
"""

import argparse
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import time


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2.0


def load_lines(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines, os.path.getsize(path)


def peak_rss_mb():
    """Peak resident set of this process, in MB.

    getrusage's ru_maxrss survives exec, so a child started by a big parent
    would report the parent's peak; VmHWM belongs to the current image only.
    Mapped dictionary pages count as resident too (shared page cache).
    """
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed_runs(fn, runs, warmup=1):
    for _ in range(warmup):
        fn()  # warm-up: fills the caches (and creates the pool for a batch)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return median(times), times


def child_batch(args):
    """One worker count: RAYON_NUM_THREADS is already set in our environment."""
    sys.path.insert(0, args.module_dir)
    import qel_g2p_rs
    rss0 = peak_rss_mb()
    g = qel_g2p_rs.G2P(os.path.join(args.data, "real.dict"))
    if args.corpus == EMPTY:
        # As many empty texts as the corpus has lines: what a batch costs
        # besides the conversions (copying in, the pool, building the list).
        lines, _ = load_lines(os.path.join(args.data, "corpus.txt"))
        lines, size = [""] * len(lines), 0
    else:
        lines, size = load_lines(os.path.join(args.data, args.corpus))
    med, times = timed_runs(lambda: g.phonemize_batch(lines), args.runs, args.warmup)
    print(json.dumps({"median_s": med, "times_s": times, "bytes": size,
                      "rss_start_mb": rss0, "peak_rss_mb": peak_rss_mb()}))


EMPTY = ":empty:"


def fresh_lines(raw):
    """The corpus lines as new str objects. A text that a program reads is
    always a new object; reusing one list of lines would hide what crossing
    a str costs the first time (PyPy caches its C-level copy for as long as
    the object lives)."""
    lines = raw.decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def child_compare(args):
    """One measurement of --before, in this process, on the module in
    --module-dir; prints JSON. RAYON_NUM_THREADS is already set for batches."""
    sys.path.insert(0, args.module_dir)
    add_floor_dir(args)
    import qel_g2p_rs
    g = qel_g2p_rs.G2P(os.path.join(args.data, "real.dict"))
    with open(os.path.join(args.data, "corpus.txt"), "rb") as f:
        raw = f.read()
    what = args.compare_only

    if what == "memory":
        # Resident memory after gc.collect() once a first pass has warmed the
        # heap up, then after passes of a million calls in all: what the
        # calls kept.
        calls = 0

        def one_pass():
            p = g.phonemize
            for line in fresh_lines(raw):
                p(line)
            texts = fresh_lines(raw)
            g.phonemize_batch(texts)
            return 2 * len(texts)

        one_pass()
        gc.collect()
        gc.collect()
        start = rss_mb()
        while calls < 1000000:
            calls += one_pass()
            gc.collect()
            gc.collect()
        grown = rss_mb() - start
        print(json.dumps({"calls": calls, "grown_mb": grown,
                          "mb_per_million_calls": grown / calls * 1e6}))
        return

    if what in ("empty", "method-floor"):
        # One phonemize("") call: the crossing alone; or, as its floor, one
        # call of a no-op method of a C-API type.
        if what == "empty":
            f = g.phonemize
        else:
            import cext_floor
            f = cext_floor.Floor().noop
        n = 1000000

        def loop():
            for _ in range(n):
                f("")
        med, times = timed_runs(loop, args.runs)
        print(json.dumps({"median_s": med, "times_s": times, "ns_per_call": med / n * 1e9}))
        return

    if what == "threads":
        # Per-line calls on large texts (the corpus in texts of 200 lines),
        # from 1 thread and from 4: what releasing the interpreter lock in
        # phonemize gives.
        import threading
        lines = fresh_lines(raw)
        texts = [" ".join(lines[i:i + 200]) for i in range(0, len(lines) - 200, 200)]

        def work(part):
            p = g.phonemize
            for t in part:
                p(t)

        def run(k):
            threads = [threading.Thread(target=work, args=(texts[i::k],)) for i in range(k)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        one, times_one = timed_runs(lambda: run(1), args.runs)
        four, times_four = timed_runs(lambda: run(4), args.runs)
        print(json.dumps({"one_s": one, "four_s": four, "speedup": one / four,
                          "times_one_s": times_one, "times_four_s": times_four,
                          "texts": len(texts)}))
        return

    if what == "sides":
        print(json.dumps(batch_sides(g, raw, args.runs, args.warmup)))
        return

    if what == "line-fresh":
        def run(lines):
            p = g.phonemize
            for line in lines:
                p(line)
        make = lambda: fresh_lines(raw)  # noqa: E731
    elif what == "line-reused":
        reused = fresh_lines(raw)

        def run(lines):
            p = g.phonemize
            for line in lines:
                p(line)
        make = lambda: reused  # noqa: E731
    else:  # "batch"
        def run(lines):
            g.phonemize_batch(lines)
        make = lambda: fresh_lines(raw)  # noqa: E731
    run(make())  # warm-up: caches, JIT, and the pool for a batch
    times = []
    for _ in range(args.runs):
        lines = make()
        t0 = time.perf_counter()
        run(lines)
        times.append(time.perf_counter() - t0)
    print(json.dumps({"median_s": median(times), "times_s": times, "bytes": len(raw),
                      "lines": len(make())}))


def batch_sides(g, raw, runs, warmup=1):
    """The two sides of a batch of the corpus, each timed alone: the
    interpreter side (encoding and joining the texts, splitting and decoding
    the results, as the methods do) and the native side (the native entry
    points given the joined texts: copying, converting on the pool, joining
    the results). A batch takes at least the longer of the two, and at most
    their sum. The first `warmup` runs are not timed."""
    ns = type(g).phonemize.__globals__
    sep = b"\xff"
    if "_batch_open" in ns or "_run_batch" in ns:  # chunks through cffi
        chunk_bytes, chunk_texts = ns["_CHUNK_BYTES"], ns["_CHUNK_TEXTS"]

        def chunked(encoded):
            chunks, chunk, size = [], [], 0
            for data in encoded:
                chunk.append(data)
                size += len(data)
                if (size >= chunk_bytes or len(chunk) >= chunk_texts) and len(chunk) >= 2:
                    chunks.append(chunk)
                    chunk, size = [], 0
            if chunk:
                chunks.append(chunk)
            return chunks

        def convert(native_batch, out, joined):
            t0 = time.perf_counter()
            for data, count in joined:
                ns["_batch_add"](native_batch, data, len(data), count, out)
            results = []
            for _ in joined:
                ns["_batch_take"](native_batch, out)
                results.append(ns["_unpack"](out.data, out.size))
            return time.perf_counter() - t0, results

        if "_run_batch" in ns:  # the batch opened and closed by native code
            def native(encoded):
                joined = [(sep.join(c), len(c)) for c in chunked(encoded)]
                done = []
                ns["_run_batch"](g, lambda native_batch: done.append(
                    convert(native_batch, ns["_new"](ns["_QelText_p"]), joined)))
                return done[0]
        else:
            def native(encoded):
                joined = [(sep.join(c), len(c)) for c in chunked(encoded)]
                batch = ns["_Batch"](g, ns["_engine"](g))
                try:
                    batch.open()
                    return convert(batch.native[0], batch.out, joined)
                finally:
                    batch.close()

        def interpreter(texts, results):
            t0 = time.perf_counter()
            for chunk in chunked([t.encode() for t in texts]):
                sep.join(chunk)
            out = []
            for joined in results:
                out += [r.decode() for r in joined.split(sep)]
            return time.perf_counter() - t0
    else:  # one C-API call with all texts joined
        def native(encoded):
            joined = sep.join(encoded)
            t0 = time.perf_counter()
            result = ns["_phonemize_batch"](g, joined, len(encoded))
            return time.perf_counter() - t0, [result]

        def interpreter(texts, results):
            t0 = time.perf_counter()
            sep.join([t.encode() for t in texts])
            [r.decode() for r in results[0].split(sep)]
            return time.perf_counter() - t0

    native_times, interpreter_times = [], []
    for run in range(runs + warmup):
        texts = fresh_lines(raw)
        elapsed, results = native([t.encode() for t in texts])
        spent = interpreter(fresh_lines(raw), results)
        if run >= warmup:
            native_times.append(elapsed)
            interpreter_times.append(spent)
    return {"native_s": median(native_times), "interpreter_s": median(interpreter_times),
            "native_times_s": native_times, "interpreter_times_s": interpreter_times}


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


COMPARED = (("empty", None), ("line-fresh", None), ("line-reused", None), ("batch", "1"),
            ("batch", "8"), ("sides", "8"), ("threads", None), ("memory", None))


def add_floor_dir(args):
    """Puts --floor-dir, where cext_floor*.so is, on sys.path after the module's
    directory (which is searched for it when --floor-dir is not given)."""
    if args.floor_dir:
        sys.path.insert(1, os.path.abspath(args.floor_dir))


def run_compare_child(args, what, module_dir, env):
    """One measurement of --before in a process of its own; returns its JSON."""
    cmd = [sys.executable, __file__, "--compare-only", what, "--module-dir", module_dir,
           "--data", args.data, "--runs", str(args.runs), "--warmup", str(args.warmup)]
    if args.floor_dir:
        cmd += ["--floor-dir", args.floor_dir]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def compare(args):
    results = {"nproc": os.cpu_count(), "runs": args.runs,
               "before": os.path.abspath(args.before), "after": args.module_dir}
    for what, workers in COMPARED:
        key = what + ("-%s" % workers if workers else "")
        row = {}
        for side, module_dir in (("before", os.path.abspath(args.before)),
                                 ("after", args.module_dir)):
            env = dict(os.environ)
            if workers:
                env["RAYON_NUM_THREADS"] = workers
            row[side] = run_compare_child(args, what, module_dir, env)
        results[key] = row
    results["method-floor"] = run_compare_child(args, "method-floor", args.module_dir, None)

    print("PyPy %s, %d cores, %d runs; before: %s, after: %s"
          % (sys.version.split()[0], os.cpu_count(), args.runs, args.before, args.module_dir))
    floor = results["method-floor"]["ns_per_call"]
    b, a = results["empty"]["before"]["ns_per_call"], results["empty"]["after"]["ns_per_call"]
    print("  %-58s before %7.0f ns (%4.1fx)      after %7.0f ns (%4.1fx)      %.2fx"
          % ("phonemize(\"\") (x: of a no-op C-API method, %.0f ns)" % floor, b, b / floor,
             a, a / floor, b / a))
    for key, title in (("line-fresh", "phonemize per line, corpus, fresh str each run"),
                       ("line-reused", "phonemize per line, corpus, the same str objects each run"),
                       ("batch-1", "phonemize_batch, corpus, 1 worker"),
                       ("batch-8", "phonemize_batch, corpus, 8 workers")):
        b, a = results[key]["before"], results[key]["after"]
        print("  %-58s before %7.1f ms (%5.2f MB/s)  after %7.1f ms (%5.2f MB/s)  %.2fx"
              % (title, b["median_s"] * 1e3, b["bytes"] / b["median_s"] / 1e6,
                 a["median_s"] * 1e3, a["bytes"] / a["median_s"] / 1e6,
                 b["median_s"] / a["median_s"]))
    b, a = results["sides-8"]["before"], results["sides-8"]["after"]
    for key, title in (("interpreter_s", "batch of the corpus, interpreter side alone"),
                       ("native_s", "batch of the corpus, native side alone, 8 workers")):
        print("  %-58s before %7.1f ms              after %7.1f ms              %.2fx"
              % (title, b[key] * 1e3, a[key] * 1e3, b[key] / a[key]))
    b, a = results["threads"]["before"], results["threads"]["after"]
    print("  %-58s before %5.2fx (%.0f ms)         after %5.2fx (%.0f ms)"
          % ("phonemize per line on large texts, 4 threads over 1", b["speedup"],
             b["one_s"] * 1e3, a["speedup"], a["one_s"] * 1e3))
    b, a = results["memory"]["before"], results["memory"]["after"]
    print("  %-58s before %7.1f MB  after %7.1f MB  (%d calls: phonemize per line and"
          " phonemize_batch texts)" % ("memory kept per million calls, fresh corpus lines",
                                       b["mb_per_million_calls"], a["mb_per_million_calls"],
                                       a["calls"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def child_rss(args):
    """Peak RSS of a process that converts the corpus line by line, runs+1
    times, with phonemize or, as the baseline, with a C function that only
    crosses the same texts in and out (cext_floor.str_roundtrip)."""
    sys.path.insert(0, args.module_dir)
    add_floor_dir(args)
    import qel_g2p_rs
    import cext_floor
    lines, _ = load_lines(os.path.join(args.data, "corpus.txt"))
    g = qel_g2p_rs.G2P(os.path.join(args.data, "real.dict"))
    start = peak_rss_mb()
    f = g.phonemize if args.rss_only == "phonemize" else cext_floor.str_roundtrip
    for _ in range(args.runs + 1):
        for line in lines:
            f(line)
    print(json.dumps({"start_mb": start, "peak_rss_mb": peak_rss_mb()}))


def bench_rss(args, mode):
    cmd = [sys.executable, __file__, "--rss-only", mode, "--module-dir", args.module_dir,
           "--data", args.data, "--runs", str(args.runs)]
    if args.floor_dir:
        cmd += ["--floor-dir", args.floor_dir]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_batch(args, workers, corpus):
    env = dict(os.environ, RAYON_NUM_THREADS=str(workers))
    out = subprocess.run(
        [sys.executable, __file__, "--batch-only", "--module-dir", args.module_dir,
         "--data", args.data, "--runs", str(args.runs), "--corpus", corpus,
         "--warmup", str(args.warmup)],
        env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def batch_scaling(args):
    """Warm batches with 1 and 8 workers, each count in a process of its own;
    one process of 1 worker per core, side by side; and the two sides of a
    warm batch on 8 workers timed alone: how far more workers take one
    process, what bounds it, and what more processes give."""
    print("PyPy %s, %d cores, median of %d batches after %d untimed ones in each process"
          % (sys.version.split()[0], os.cpu_count(), args.runs, args.warmup))
    results = {"runs": args.runs, "warmup": args.warmup}
    for corpus in ("corpus.txt", "corpus_known.txt"):
        rows = {w: bench_batch(args, w, corpus) for w in (1, 8)}
        one, eight = rows[1], rows[8]
        print("  phonemize_batch, %-17s 1 worker %6.1f ms (%5.1f MB/s), 8 workers %6.1f ms"
              " (%5.1f MB/s): %.2fx"
              % (corpus, one["median_s"] * 1e3, one["bytes"] / one["median_s"] / 1e6,
                 eight["median_s"] * 1e3, eight["bytes"] / eight["median_s"] / 1e6,
                 one["median_s"] / eight["median_s"]))
        results[corpus] = {"1": one, "8": eight}
    # As many processes as cores, one worker each, side by side: what a
    # service gets when one process is not enough.
    cmd = [sys.executable, __file__, "--batch-only", "--module-dir", args.module_dir,
           "--data", args.data, "--runs", str(args.runs), "--corpus", "corpus.txt",
           "--warmup", str(args.warmup)]
    env = dict(os.environ, RAYON_NUM_THREADS="1")
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(os.cpu_count())]
    each = [json.loads(p.communicate()[0].strip().splitlines()[-1]) for p in procs]
    total = sum(r["bytes"] / r["median_s"] for r in each)
    print("  phonemize_batch, corpus.txt, %d processes of 1 worker side by side: %.1f MB/s in all"
          " (%.2fx one process of 8 workers)"
          % (len(each), total / 1e6, total * results["corpus.txt"]["8"]["median_s"]
             / results["corpus.txt"]["8"]["bytes"]))
    results["processes"] = each
    sides = run_compare_child(args, "sides", args.module_dir,
                              dict(os.environ, RAYON_NUM_THREADS="8"))
    print("  a batch of corpus.txt on 8 workers, each side alone: interpreter (encoding the"
          " texts, splitting and decoding the results) %.1f ms, native %.1f ms"
          % (sides["interpreter_s"] * 1e3, sides["native_s"] * 1e3))
    results["sides-8"] = sides
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def bench_call_floor(g, floor, runs, n=1000000):
    def loop_phonemize():
        p = g.phonemize
        for _ in range(n):
            p("")

    def loop_noop():
        f = floor.noop
        for _ in range(n):
            f()

    def loop_roundtrip():
        f = floor.str_roundtrip
        for _ in range(n):
            f("")

    def loop_empty():
        for _ in range(n):
            pass

    res = {}
    for name, fn in (("phonemize_empty", loop_phonemize), ("cext_noop", loop_noop),
                     ("cext_str_roundtrip", loop_roundtrip), ("empty_loop", loop_empty)):
        med, _ = timed_runs(fn, runs)
        res[name + "_ns"] = med / n * 1e9
    return res


def bench_first_open(cls, path, n=20):
    """Median time of G2P(path) when no object of the file lives: each
    object is collected before the next is made, so every one maps, proves
    and indexes the file."""
    times = []
    for _ in range(n):
        gc.collect()
        t0 = time.perf_counter()
        g = cls(path)
        times.append(time.perf_counter() - t0)
        del g
    gc.collect()
    return statistics.median(times) * 1e6


def bench_constructor(cls, path, runs, n=2000):
    def make():
        for _ in range(n):
            cls(path)
        gc.collect()  # unmaps the dictionaries of the objects made above

    # Collection is part of make(); time it alone to take it out again.
    def collect_only():
        gc.collect()

    med, _ = timed_runs(make, runs)
    med_gc, _ = timed_runs(collect_only, runs)
    return max(med - med_gc, 0.0) / n * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("--floor-dir", help="where cext_floor*.so is (default: --module-dir)")
    ap.add_argument("--data", required=True)
    ap.add_argument("--sample-dict")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--corpus", default="corpus.txt",
                    help="for --batch-only: a file of --data, or %s" % EMPTY)
    ap.add_argument("--warmup", type=int, default=1,
                    help="for --batch-only, --batch-scaling and the sides of a batch: untimed"
                    " batches before the timed ones (PyPy's JIT compiles a batch's chunk loop"
                    " within about ten)")
    ap.add_argument("--batch-scaling", action="store_true",
                    help="warm batches on 1 and 8 workers, one process per core, and the sides"
                    " of a batch timed alone")
    ap.add_argument("--json")
    ap.add_argument("--batch-only", action="store_true",
                    help="time phonemize_batch over --corpus in this process only, with the"
                    " RAYON_NUM_THREADS of the environment; prints JSON")
    ap.add_argument("--rss-only", choices=("phonemize", "roundtrip"),
                    help="peak RSS of converting the corpus line by line in this process; prints JSON")
    ap.add_argument("--before", metavar="OLD_DIR",
                    help="compare with the module built in OLD_DIR (see the top of this file)")
    ap.add_argument("--compare-only", choices=("empty", "method-floor", "line-fresh", "line-reused",
                                               "batch", "sides", "threads", "memory"),
                    help="one measurement of --before in this process; prints JSON")
    args = ap.parse_args()
    args.module_dir = os.path.abspath(args.module_dir)
    if args.compare_only:
        child_compare(args)
        return
    if args.before:
        compare(args)
        return
    if args.batch_only:
        child_batch(args)
        return
    if args.batch_scaling:
        batch_scaling(args)
        return
    if args.rss_only:
        child_rss(args)
        return

    sys.path.insert(0, args.module_dir)
    add_floor_dir(args)
    import qel_g2p_rs
    import cext_floor

    results = {"nproc": os.cpu_count(), "runs": args.runs}
    real = os.path.join(args.data, "real.dict")

    g = qel_g2p_rs.G2P(real)
    results.update(bench_call_floor(g, cext_floor, args.runs))

    for corpus in ("corpus.txt", "corpus_tagged.txt"):
        lines, size = load_lines(os.path.join(args.data, corpus))
        g = qel_g2p_rs.G2P(real)

        def per_call():
            p = g.phonemize
            for line in lines:
                p(line)

        med, _ = timed_runs(per_call, args.runs)
        key = "per_call" if corpus == "corpus.txt" else "per_call_tagged"
        results[key] = {"median_s": med, "bytes": size, "lines": len(lines),
                        "mb_s": size / med / 1e6, "us_per_line": med / len(lines) * 1e6}
        if corpus != "corpus.txt":
            continue
        # The floor of the same calls: each line, and each result, crossed
        # into C and back without any conversion work.
        outputs = [g.phonemize(line) for line in lines]
        for fkey, texts in (("roundtrip_lines_us", lines), ("roundtrip_results_us", outputs)):
            def roundtrip():
                f = cext_floor.str_roundtrip
                for t in texts:
                    f(t)
            med, _ = timed_runs(roundtrip, args.runs)
            results[key][fkey] = med / len(texts) * 1e6
        # The interpreter-side part of a batch of these lines, timed without
        # the engine: copying the lines out, and making the list of results
        # (texts_to_list of the results less its own copying). It runs on the
        # calling thread whatever the number of workers.
        copy_in, _ = timed_runs(lambda: cext_floor.copy_texts(lines), args.runs)
        copy_out, _ = timed_runs(lambda: cext_floor.copy_texts(outputs), args.runs)
        to_list, _ = timed_runs(lambda: cext_floor.texts_to_list(outputs), args.runs)
        results["batch_floor"] = {"copy_in_ms": copy_in * 1e3,
                                  "make_list_ms": (to_list - copy_out) * 1e3,
                                  "serial_ms": (copy_in + to_list - copy_out) * 1e3,
                                  "result_bytes": sum(len(o.encode("utf-8")) for o in outputs)}
    results["rss_per_call"] = bench_rss(args, "phonemize")
    results["rss_per_call_baseline"] = bench_rss(args, "roundtrip")

    # Constructors last: the thousands of objects they make (each mapping the
    # dictionary) would otherwise count in the peak above.
    results["ctor_real_us"] = bench_constructor(qel_g2p_rs.G2P, real, args.runs)
    del g
    results["ctor_real_first_us"] = bench_first_open(qel_g2p_rs.G2P, real)
    if args.sample_dict:
        results["ctor_sample_us"] = bench_constructor(qel_g2p_rs.G2P, args.sample_dict, args.runs)

    for key, corpus in (("batch", "corpus.txt"), ("batch_known", "corpus_known.txt"),
                        ("batch_empty", EMPTY)):
        batch = {}
        for w in (1, 2, 4, 8):
            r = bench_batch(args, w, corpus)
            r["mb_s"] = r["bytes"] / r["median_s"] / 1e6
            batch[str(w)] = r
        for r in batch.values():
            r["speedup"] = batch["1"]["median_s"] / r["median_s"]
        results[key] = batch

    print("PyPy %s, %d cores, median of %d runs" % (sys.version.split()[0], os.cpu_count(), args.runs))
    pc = results["per_call"]
    print("  phonemize per line, corpus        %8.2f MB/s  %7.2f us/line"
          % (pc["mb_s"], pc["us_per_line"]))
    print("    floor: cext_floor.str_roundtrip %.2f us per line, %.2f us per result"
          % (pc["roundtrip_lines_us"], pc["roundtrip_results_us"]))
    pc = results["per_call_tagged"]
    print("  phonemize per line, tagged corpus %8.2f MB/s  %7.2f us/line"
          % (pc["mb_s"], pc["us_per_line"]))
    for w, r in results["batch"].items():
        print("  phonemize_batch, %s worker(s)      %8.2f MB/s  speed-up %5.2fx  peak RSS %6.1f MB"
              % (w, r["mb_s"], r["speedup"], r["peak_rss_mb"]))
    bf = results["batch_floor"]
    print("  interpreter side of a batch of the corpus (no engine): copy in %.1f ms, list of"
          " results %.1f ms: %.1f ms, so at most %.1fx over 1 worker"
          % (bf["copy_in_ms"], bf["make_list_ms"], bf["serial_ms"],
             results["batch"]["1"]["median_s"] * 1e3 / bf["serial_ms"]))
    for w, r in results["batch_known"].items():
        print("  phonemize_batch, known-words lines, %s worker(s) %8.2f MB/s  speed-up %5.2fx"
              % (w, r["mb_s"], r["speedup"]))
    for w, r in results["batch_empty"].items():
        print("  phonemize_batch of %d empty texts, %s worker(s) %7.2f ms"
              % (results["per_call"]["lines"], w, r["median_s"] * 1e3))
    print("  phonemize(\"\") %.0f ns, cext_floor.noop() %.0f ns, cext_floor.str_roundtrip(\"\") %.0f ns,"
          " empty loop %.1f ns per call"
          % (results["phonemize_empty_ns"], results["cext_noop_ns"],
             results["cext_str_roundtrip_ns"], results["empty_loop_ns"]))
    print("  G2P(real.dict): first object %.1f ms, another while one lives %.1f us"
          % (results["ctor_real_first_us"] / 1e3, results["ctor_real_us"]), end="")
    if "ctor_sample_us" in results:
        print(", G2P(sample.dict) %.1f us" % results["ctor_sample_us"], end="")
    print("\n  peak RSS converting line by line: %.1f MB with phonemize, %.1f MB with"
          " cext_floor.str_roundtrip (%.1f MB after loading)"
          % (results["rss_per_call"]["peak_rss_mb"], results["rss_per_call_baseline"]["peak_rss_mb"],
             results["rss_per_call"]["start_mb"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
