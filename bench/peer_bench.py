"""Times the peer, espeak-ng, turning the same corpus into IPA.

  python3 bench/peer_bench.py --data DIR [--runs N] [--json OUT]

espeak-ng converts about 30 KB/s, so it reads peer_slice.txt (the first
200 KB of corpus.txt, made by make_data.sh) rather than the whole corpus;
throughput is bytes of that slice per second, the median of --runs runs.
"""

import argparse
import json
import os
import subprocess
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--voice", default="vi")
    ap.add_argument("--json")
    args = ap.parse_args()
    path = os.path.join(args.data, "peer_slice.txt")
    size = os.path.getsize(path)
    times = []
    for _ in range(args.runs):
        t0 = time.perf_counter()
        subprocess.run(["espeak-ng", "-q", "--ipa", "-v", args.voice, "-f", path],
                       stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t0)
    times.sort()
    med = times[len(times) // 2] if len(times) % 2 else sum(times[len(times) // 2 - 1:][:2]) / 2
    res = {"bytes": size, "runs": args.runs, "times_s": times, "median_s": med,
           "mb_s": size / med / 1e6, "voice": args.voice}
    print("espeak-ng -q --ipa -v %s: %d bytes in %.2f s (median of %d): %.4f MB/s"
          % (args.voice, size, med, args.runs, res["mb_s"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
