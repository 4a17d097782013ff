"""Construction time and resident memory of one G2P object under PyPy.

  pypy3 bench/pypy_memory.py --module-dir build --data build-bench/data

Prints the median time of G2P(real.dict) and the process's resident memory
(VmRSS, after gc.collect()) before the object, after it, after one and two
passes over the corpus (phonemize per line), and after each hostile text:
one word of "a" and 60,000 random consonants, a word of 10 million random
letters, 10 MB of ".", "ba" repeated to 2,000 letters.
"""

import argparse
import gc
import os
import random
import sys
import time


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1000.0
    return 0.0


def settled_rss():
    gc.collect()
    return rss_mb()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("--data", required=True)
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.module_dir))
    import qel_g2p_rs

    real = os.path.join(args.data, "real.dict")
    times = []
    for _ in range(31):
        t0 = time.perf_counter()
        g = qel_g2p_rs.G2P(real)
        times.append(time.perf_counter() - t0)
        del g
    times.sort()
    print("G2P(real.dict): median %.2f ms (min %.2f, max %.2f)"
          % (times[15] * 1e3, times[0] * 1e3, times[-1] * 1e3))

    with open(os.path.join(args.data, "corpus.txt"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    rng = random.Random(7)
    hostile = [
        ("a + 60,000 consonants", "a" + "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(60000))),
        ("10 million random letters", "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(10000000))),
        ("10 MB of '.'", "." * 10000000),
        ("'ba' x 1,000", "ba" * 1000),
    ]
    base = settled_rss()
    g = qel_g2p_rs.G2P(real)
    print("after G2P(): %+.1f MB" % (settled_rss() - base))
    for n in (1, 2):
        for line in lines:
            g.phonemize(line)
        print("after corpus pass %d: %+.1f MB" % (n, settled_rss() - base))
    for name, text in hostile:
        before = settled_rss()
        t0 = time.perf_counter()
        g.phonemize(text)
        took = time.perf_counter() - t0
        print("%s: %.1f ms, left %+.1f MB" % (name, took * 1e3, settled_rss() - before))
    print("end: %+.1f MB" % (settled_rss() - base))


if __name__ == "__main__":
    main()
