"""Prints the results table (Markdown) from the JSON files of bench/run_all.sh.

  python3 bench/report.py RESULTS_DIR

RESULTS_DIR holds engine.json (Google Benchmark, with repetitions),
pypy.json (bench/pypy_bench.py), peer.json (bench/peer_bench.py) and
machine.txt. Every engine figure is the median over the repetitions.
"""

import json
import os
import sys

EB = "build-bench/bench/engine_bench --benchmark_repetitions=5 --benchmark_filter="
PB = ("pypy3 bench/pypy_bench.py --module-dir build-bench --data build-bench/data "
      "--sample-dict build-bench/sample.dict")
PB1 = "pypy3 bench/pypy_bench.py --module-dir build-bench --data build-bench/data"
PEER = "python3 bench/peer_bench.py --data build-bench/data"


def load(d, name):
    path = os.path.join(d, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def engine_medians(data):
    """run_name -> the median aggregate of that benchmark."""
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
        elif b.get("run_type") == "aggregate" and b["name"].endswith("_BigO"):
            out[b["name"]] = b
        elif b.get("run_type") == "aggregate" and b["name"].endswith("_RMS"):
            out[b["name"]] = b
    return out


def find(med, prefix):
    if prefix in med:
        return med[prefix]
    for k, v in med.items():
        if k.startswith(prefix):
            return v
    return None


def mbs(b):
    return b["bytes_per_second"] / 1e6


def ms(b):
    t = b["real_time"]
    unit = b.get("time_unit", "ns")
    return t * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def verdict(ok, text):
    return ("met: " if ok else "**missed**: ") + text


def main():
    d = sys.argv[1]
    eng = load(d, "engine.json")
    py = load(d, "pypy.json")
    peer = load(d, "peer.json")
    rows = []  # (what, figure, target, command)

    def row(what, figure, target, cmd):
        rows.append((what, figure, target, cmd))

    single = None
    if eng:
        med = engine_medians(eng)
        # The floor of the same run, per corpus: every corpus row is also
        # given as a ratio to it.
        floors = {}
        for corpus, label in (("plain", "corpus"), ("known_words_only", "known-words lines")):
            b = find(med, "BM_Floor/%s/" % corpus)
            if b:
                floors[corpus] = mbs(b)
                row("floor (split, ASCII lowercase, one hash probe), %s" % label,
                    "%.1f MB/s" % mbs(b), "", EB + "'BM_Floor/%s/'" % corpus)

        def to_floor(name, b):
            corpus = "known_words_only" if "known_words_only" in name else "plain"
            return (", %.2fx the floor" % (mbs(b) / floors[corpus])) if corpus in floors else ""

        for name, label in (("BM_CorpusCold/plain", "corpus, cold caches"),
                            ("BM_CorpusWarm/plain", "corpus, warm caches"),
                            ("BM_CorpusCold/tagged", "tagged corpus, cold caches"),
                            ("BM_CorpusWarm/tagged", "tagged corpus, warm caches"),
                            ("BM_CorpusWarm/known_words_only", "known-words lines, warm caches")):
            b = find(med, name + "/")
            if not b:
                continue
            fig = "%.1f MB/s, %.0f ns/token%s" % (mbs(b), b["time_per_token"] * 1e9, to_floor(name, b))
            target = ""
            if name == "BM_CorpusWarm/plain":
                single = mbs(b)
                target = verdict(mbs(b) >= 20, ">= 20 MB/s (%.0f%% of it)" % (mbs(b) / 20 * 100))
                if "plain" in floors:
                    target += "; " + verdict(mbs(b) >= 0.55 * floors["plain"], ">= 0.55x the floor")
            if name == "BM_CorpusCold/plain" and "plain" in floors:
                target = verdict(mbs(b) >= 0.35 * floors["plain"], ">= 0.35x the floor")
            row("engine, 1 thread, " + label, fig, target, EB + "'%s/'" % name)
        for corpus in ("plain", "known_words_only"):
            base = find(med, "BM_CorpusWarmThreads/%s/min_time:1.000/real_time/threads:1" % corpus)
            for t in (1, 2, 4, 8):
                b = find(med, "BM_CorpusWarmThreads/%s/min_time:1.000/real_time/threads:%d" % (corpus, t))
                if not (b and base):
                    continue
                target = ""
                if t == 8 and corpus == "plain":
                    target = verdict(mbs(b) >= 7 * mbs(base), ">= 7x 1 thread")
                row("engine, %d thread(s), warm, %s (no interpreter)"
                    % (t, "corpus" if corpus == "plain" else "known-words lines"),
                    "%.1f MB/s, %.2fx%s" % (mbs(b), mbs(b) / mbs(base),
                                            to_floor(corpus, b) if t == 1 else ""), target,
                    EB + "'BM_CorpusWarmThreads/%s/.*threads:%d$'" % (corpus, t))
        for series, label in (("corpus", "corpus"), ("known_words_only", "known-words lines")):
            growth = [(n, find(med, "BM_Growth/%s/%d" % (series, n)))
                      for n in (1 << 10, 10 << 10, 100 << 10, 1 << 20)]
            if not all(b for _, b in growth):
                continue
            fig = ", ".join("%s %.1f MB/s" % (size, mbs(b)) for (n, b), size in
                            zip(growth, ("1 KB", "10 KB", "100 KB", "1 MB")))
            # Per-byte time at 1 MB against 10 KB (1 KB fits in the first-level
            # caches and is faster still): 100 times the text, so a quadratic
            # cost would show as ~100x, n log n as ~1.5x.
            ratio = mbs(growth[1][1]) / mbs(growth[3][1])
            fig += "; time per byte at 1 MB = %.2fx that at 10 KB" % ratio
            rms = find(med, "BM_Growth/%s_RMS" % series)
            if rms:
                fig += " (O(N) fit RMS %.0f%%)" % (rms.get("rms", 0) * 100)
            target = verdict(ratio < 1.5, "linear (per-byte time at 1 MB < 1.5x that at 10 KB)")
            row("growth: one text of 1 KB .. 1 MB (lines at a stride from the %s), warm" % label,
                fig, target, EB + "'BM_Growth/%s'" % series)
        for name, label in (("BM_Openers", "100,000 \"<en>\" openers, no closer"),
                            ("BM_LongUnknownWord/200", "unknown word of 200 letters, fresh engine"),
                            ("BM_LongUnknownWord/1000", "unknown word of 1,000 letters, fresh engine"),
                            ("BM_LongUnknownWord/2000", "unknown word of 2,000 letters, fresh engine"),
                            ("BM_CommonRun", "10,000 common words and commas")):
            b = find(med, name)
            if not b:
                continue
            row(label, "%.2f ms" % ms(b), verdict(ms(b) < 1000, "< 1 s"),
                EB + "'%s$'" % name)
        ba = {n: find(med, "BM_RepeatedSyllable/%d/" % n) for n in (250, 500, 1000, 2000, 4000)}
        for n, b in ba.items():
            if not b:
                continue
            target = ""
            if n == 2000 and ba.get(1000):
                growth = ms(b) / ms(ba[1000])
                target = verdict(ms(b) < 10 and growth < 2.5,
                                 "< 10 ms and < 2.5x 1,000 letters (%.2fx)" % growth)
            row("\"ba\" repeated to %s letters, fresh engine" % format(n, ","), "%.3f ms" % ms(b),
                target, EB + "'BM_RepeatedSyllable/%d/'" % n)
        b = find(med, "BM_LongUnknownWord/2000")
        if b:
            row("2,000 random letters, fresh engine (target)", "%.3f ms" % ms(b),
                verdict(ms(b) < 2, "< 2 ms"), EB + "'BM_LongUnknownWord/2000'")
        b = find(med, "BM_Open/")
        if b:
            row("opening the engine on real.dict (map, proof, index)",
                "%.1f ms, index %.2f MB" % (ms(b), b.get("index_bytes", 0) / 1e6),
                verdict(ms(b) < 30, "< 30 ms"), EB + "'BM_Open/'")
    if py:
        pc = py["per_call"]
        row("PyPy, phonemize per line, corpus", "%.1f MB/s, %.2f us/line" % (pc["mb_s"], pc["us_per_line"]),
            "", PB)
        row("PyPy, floor: cext_floor.str_roundtrip per corpus line / per result text",
            "%.2f us / %.2f us" % (pc["roundtrip_lines_us"], pc["roundtrip_results_us"]), "", PB)
        pc = py["per_call_tagged"]
        row("PyPy, phonemize per line, tagged corpus",
            "%.1f MB/s, %.2f us/line" % (pc["mb_s"], pc["us_per_line"]), "", PB)
        for key, label in (("batch", "corpus"), ("batch_known", "known-words lines")):
            for w, r in py[key].items():
                target = ""
                if key == "batch" and w == "8":
                    target = verdict(r["speedup"] >= 6, ">= 6x 1 worker")
                row("PyPy, phonemize_batch, %s, %s worker(s)" % (label, w),
                    "%.1f MB/s, %.2fx" % (r["mb_s"], r["speedup"]), target,
                    "RAYON_NUM_THREADS=%s %s --batch-only --corpus %s"
                    % (w, PB1, "corpus.txt" if key == "batch" else "corpus_known.txt"))
        bf = py.get("batch_floor")
        if bf:
            row("PyPy, the C-API floor of a corpus batch's interpreter side (copy the texts in, make"
                " the list of results, as the module did before it called through cffi)",
                "%.1f ms + %.1f ms = %.1f ms"
                % (bf["copy_in_ms"], bf["make_list_ms"], bf["serial_ms"]), "",
                PB1 + " --floor-dir build-bench")
        r1 = py["batch_empty"]["1"]
        r8 = py["batch_empty"]["8"]
        row("PyPy, phonemize_batch of %d empty texts" % py["per_call"]["lines"],
            "%.1f ms (1 worker), %.1f ms (8)" % (r1["median_s"] * 1e3, r8["median_s"] * 1e3), "",
            "RAYON_NUM_THREADS=1 %s --batch-only --corpus :empty:" % PB1)
        row("PyPy, one phonemize(\"\") call", "%.0f ns" % py["phonemize_empty_ns"], "", PB)
        row("PyPy, cext_floor.noop() (METH_NOARGS)", "%.0f ns" % py["cext_noop_ns"], "", PB)
        row("PyPy, cext_floor.str_roundtrip(\"\") (METH_O, str in, str out)",
            "%.0f ns" % py["cext_str_roundtrip_ns"], "", PB)
        if "ctor_real_first_us" in py:
            row("PyPy, G2P(real.dict), the first object of the file (map, proof, index)",
                "%.1f ms" % (py["ctor_real_first_us"] / 1e3), "", PB)
        row("PyPy, G2P(real.dict) while another object of it lives (shared)",
            "%.1f us" % py["ctor_real_us"], "", PB)
        if "ctor_sample_us" in py:
            row("PyPy, G2P(sample.dict), 2,000 made in a loop (sharing the file)", "%.1f us" % py["ctor_sample_us"], "", PB)
        row("PyPy, peak RSS, phonemize per line (baseline: str_roundtrip per line)",
            "%.0f MB (%.0f MB)" % (py["rss_per_call"]["peak_rss_mb"],
                                   py["rss_per_call_baseline"]["peak_rss_mb"]), "",
            PB1 + " --floor-dir build-bench --rss-only phonemize")
        row("PyPy, peak RSS, phonemize_batch with 1 / 8 workers",
            "%.0f MB / %.0f MB" % (py["batch"]["1"]["peak_rss_mb"], py["batch"]["8"]["peak_rss_mb"]),
            "", "RAYON_NUM_THREADS=8 %s --batch-only" % PB1)
    if peer:
        row("peer: espeak-ng -q --ipa -v vi, first 200 KB, 1 process",
            "%.4f MB/s" % peer["mb_s"], "", PEER)
        ratios = []
        if single:
            ratios.append(("engine 1 thread warm", single))
        if py:
            ratios.append(("PyPy phonemize per line", py["per_call"]["mb_s"]))
            ratios.append(("PyPy batch 8 workers", py["batch"]["8"]["mb_s"]))
        for label, rate in ratios:
            x = rate / peer["mb_s"]
            row("ratio: %s / peer" % label, "%.0fx" % x,
                verdict(x >= 500, ">= 500x") if label != "PyPy batch 8 workers" else "",
                "from the rows above")

    machine = ""
    mpath = os.path.join(d, "machine.txt")
    if os.path.exists(mpath):
        with open(mpath) as f:
            machine = f.read().strip()
    if machine:
        print(machine)
        print()
    print("| measurement | median | target | command |")
    print("|---|---|---|---|")
    for what, fig, target, cmd in rows:
        print("| %s | %s | %s | `%s` |" % (what, fig, target, cmd))


if __name__ == "__main__":
    main()
