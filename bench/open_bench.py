"""Opening a dictionary under PyPy: hostile and large files, sharing, memory.

  pypy3 bench/open_bench.py --data build-bench/data \
      --build after=build --build before=/tmp/before-dict/build

Writes its dictionaries (with src/dict/dictwriter.py) into DATA/open/ when they
are missing:
  random.dict     100,000 random 8-letter keys
  colliding.dict  100,000 8-letter keys that the index's hash without a key
                  (as it was up to 311948a) puts into the first 4,096 slots
  sparse.dict     4 GiB apparent size holding 21 MB: 150 entries whose
                  readings all name one 20 MB string, then a sparse tail
  large.dict      4,000,000 entries (about 300 MB)
  ceiling.dict    500,000 entries of the same kind, just under the count
                  past which a dictionary keeps the checked path
Then runs every measurement in a fresh process for each build named by
--build, one build after the other within each measurement, and prints one
line per measurement and build. Times are medians; memory is VmRSS after
gc.collect() unless it says peak (VmHWM).
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src", "dict"))
import dictwriter  # noqa: E402

M64 = (1 << 64) - 1
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def _mix(a, b):
    r = a * b
    return (r & M64) ^ (r >> 64)


def unkeyed_hash8(key):
    """The index's hash of an 8-byte key, as it was without a key."""
    h = 0x9E3779B97F4A7C15 ^ ((8 * 0xA0761D6478BD642F) & M64)
    return _mix(h ^ int.from_bytes(key, "little"), 0x8EBC6AF09C88C6E3) ^ h


def colliding_keys(n, slots, first_slots, seed=1):
    rng = random.Random(seed)
    keys = set()
    mask = slots - 1
    while len(keys) < n:
        k = "".join(rng.choice(LETTERS) for _ in range(8)).encode()
        if unkeyed_hash8(k) & mask < first_slots:
            keys.add(k)
    return sorted(keys)


def random_keys(n, seed=2):
    rng = random.Random(seed)
    keys = set()
    while len(keys) < n:
        keys.add("".join(rng.choice(LETTERS) for _ in range(8)).encode())
    return sorted(keys)


def write_large(path, n):
    """n random keys of 6 to 12 letters, readings of 12 to 24 syllables."""
    rng = random.Random(3)
    keys = set()
    while len(keys) < n:
        keys.add("".join(rng.choice(LETTERS) for _ in range(rng.randint(6, 12))))
    syll = ["ba", "ko", "ne", "tri", "ʃa", "ŋo", "ˈe", "ɪə", "ðu", "ŋ"]
    merged = [(k, "".join(rng.choice(syll) for _ in range(rng.randint(12, 24)))) for k in keys]
    dictwriter.write(path, dictwriter.build(merged=merged))


def make_data(data):
    out = os.path.join(data, "open")
    os.makedirs(out, exist_ok=True)
    paths = {name: os.path.join(out, name + ".dict")
             for name in ("random", "colliding", "sparse", "large", "ceiling")}
    if not os.path.exists(paths["random"]):
        dictwriter.write(paths["random"], dictwriter.build(
            merged=[(k, b"r" + k) for k in random_keys(100000)]))
    if not os.path.exists(paths["colliding"]):
        # 100,000 keys make a table of 2^18 slots.
        keys = colliding_keys(100000, 1 << 18, 4096)
        dictwriter.write(paths["colliding"], dictwriter.build(merged=[(k, b"r" + k) for k in keys]))
    if not os.path.exists(paths["sparse"]):
        big = b"a" * (20 * 1000 * 1000)
        body = dictwriter.build(merged=[("k%03d" % i, big) for i in range(150)],
                                append=b"x" * (1000 * 1000))
        dictwriter.write(paths["sparse"], body)
        os.truncate(paths["sparse"], 4 << 30)
    if not os.path.exists(paths["large"]):
        write_large(paths["large"], 4000000)
    if not os.path.exists(paths["ceiling"]):
        write_large(paths["ceiling"], 500000)
    return paths


# --- measurements, each run in a fresh process ------------------------------

def rss_mb(field="VmRSS:"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1000.0
    return 0.0


def settled_rss():
    import gc
    gc.collect()
    gc.collect()
    return rss_mb()


def m_open(mod, path, words):
    """Time of the first G2P(path), then of `words` lookups on it."""
    t0 = time.perf_counter()
    g = mod.G2P(path)
    opened = time.perf_counter() - t0
    ws = words[:20000]
    t0 = time.perf_counter()
    for w in ws:
        g.phonemize(w)
    return {"open_s": opened, "lookups_s": time.perf_counter() - t0, "words": len(ws)}


def m_sparse(mod, path):
    before = settled_rss()
    t0 = time.perf_counter()
    g = mod.G2P(path)
    opened = time.perf_counter() - t0
    g.phonemize("k001 k002")
    return {"open_s": opened, "rss_growth_mb": settled_rss() - before,
            "peak_mb": rss_mb("VmHWM:") - before}


def m_second(mod, path):
    first = []
    second = []
    for _ in range(15):
        t0 = time.perf_counter()
        a = mod.G2P(path)
        t1 = time.perf_counter()
        b = mod.G2P(path)
        t2 = time.perf_counter()
        first.append(t1 - t0)
        second.append(t2 - t1)
        del a, b
        settled_rss()
    first.sort()
    second.sort()
    return {"first_ms": first[7] * 1e3, "second_ms": second[7] * 1e3}


def m_live(mod, path):
    base = settled_rss()
    one = mod.G2P(path)
    one.phonemize("xin chào")
    after_one = settled_rss()
    many = [mod.G2P(path) for _ in range(99)]
    for g in many:
        g.phonemize("xin chào")
    after_100 = settled_rss()
    return {"one_mb": after_one - base, "hundred_minus_one_mb": after_100 - after_one}


def sample_keys(path, n):
    """n keys spread over the merged table of the dictionary at `path`."""
    import mmap
    import struct
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    string_count, merged_count, _, index_at, merged_at, _ = struct.unpack_from("<6I", m, 8)
    keys = []
    for k in range(0, merged_count, max(1, merged_count // n)):
        number = struct.unpack_from("<I", m, merged_at + 8 * k)[0]
        start = 32 + struct.unpack_from("<I", m, index_at + 4 * number)[0]
        keys.append(m[start:m.find(b"\0", start)].decode())
    return keys[:n]


def m_large(mod, path):
    import threading
    ticks = []
    stop = []

    def ticker():
        while not stop:
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    before = settled_rss()
    t0 = time.perf_counter()
    g = mod.G2P(path)
    t1 = time.perf_counter()
    stop.append(1)
    t.join()
    during = [x for x in ticks if t0 <= x <= t1]
    gaps = [b - a for a, b in zip(ticks, ticks[1:]) if b >= t0 and a <= t1]
    one = settled_rss() - before
    g2 = mod.G2P(path)
    two = settled_rss() - before
    words = sample_keys(path, 20000)
    t2 = time.perf_counter()
    for w in words:
        g.phonemize(w)
    t3 = time.perf_counter()
    del g2
    return {"open_s": t1 - t0, "ticks_during_open": len(during),
            "longest_tick_gap_s": max(gaps) if gaps else t1 - t0,
            "rss_one_mb": one, "rss_two_mb": two, "lookups_20000_s": t3 - t2}


def m_rounds(mod, path):
    base = settled_rss()
    for _ in range(3000):
        g = mod.G2P(path)
        g.phonemize("xin chào các bạn")
    return {"rss_growth_mb": rss_mb() - base, "settled_growth_mb": settled_rss() - base}


def child(args):
    sys.path.insert(0, os.path.abspath(args.module_dir))
    import qel_g2p_rs as mod
    words = []
    if args.words:
        with open(args.words) as f:
            words = f.read().split()
    fn = {"open": lambda: m_open(mod, args.path, words),
          "sparse": lambda: m_sparse(mod, args.path),
          "second": lambda: m_second(mod, args.path),
          "live": lambda: m_live(mod, args.path),
          "large": lambda: m_large(mod, args.path),
          "rounds": lambda: m_rounds(mod, args.path)}[args.measure]
    print(json.dumps(fn()))


def run(build, measure, path, words=None, timeout=600):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", measure,
           "--module-dir", build, "--path", path]
    if words:
        cmd += ["--words", words]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"timeout_s": timeout}
    if p.returncode != 0:
        return {"error": p.stderr.strip().splitlines()[-1:] or p.returncode}
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(HERE, "..", "build-bench", "data"))
    ap.add_argument("--build", action="append", default=[],
                    help="NAME=MODULE_DIR, once per build")
    ap.add_argument("--only", default="", help="comma-separated measurements")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--child")
    ap.add_argument("--module-dir")
    ap.add_argument("--path")
    ap.add_argument("--words")
    args = ap.parse_args()
    if args.child:
        args.measure = args.child
        child(args)
        return
    paths = make_data(args.data)
    real = os.path.join(args.data, "real.dict")
    words_file = os.path.join(args.data, "open", "colliding.words")
    if not os.path.exists(words_file):
        with open(words_file, "w") as f:
            f.write("\n".join(k.decode() for k in colliding_keys(20000, 1 << 18, 4096, seed=9)))
    builds = [b.split("=", 1) for b in args.build] or [["after", "build"]]
    plan = [
        ("open", "random", paths["random"], words_file),
        ("open", "colliding", paths["colliding"], words_file),
        ("sparse", "sparse", paths["sparse"], None),
        ("second", "real", real, None),
        ("live", "real", real, None),
        ("large", "large", paths["large"], None),
        ("large", "ceiling", paths["ceiling"], None),
        ("rounds", "real", real, None),
    ]
    only = set(filter(None, args.only.split(",")))
    for measure, name, path, words in plan:
        if only and measure not in only and name not in only:
            continue
        for label, build in builds:
            reps = [run(build, measure, path, words) for _ in range(args.reps)]
            keys = [k for k in reps[0] if isinstance(reps[0][k], (int, float))]
            med = {k: sorted(r.get(k, float("nan")) for r in reps)[len(reps) // 2] for k in keys}
            extra = {k: v for k, v in reps[0].items() if k not in keys}
            print(json.dumps({"measure": measure, "dict": name, "build": label,
                              **{k: round(v, 4) for k, v in med.items()}, **extra}),
                  flush=True)


if __name__ == "__main__":
    main()
