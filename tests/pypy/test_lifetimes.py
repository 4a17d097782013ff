"""What interpreter code may do around a call without crashing it.

Between any two lines of the methods' interpreter-level code a signal
handler may raise, a collection may run, another thread may drop the last
reference, or the process may fork; Python code can also write odd objects
and values where the methods look. Each case that could crash or hang runs
in a child process with a time limit, so that a failure is reported rather
than taking the test run with it.
"""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, TESTS_DIR


def run_child(code, args=(), env=None, timeout=120):
    """(exit status, last line of output, stderr) of `code` in a fresh pypy3;
    -9 when it outlasted `timeout` seconds."""
    full_env = dict(os.environ)
    full_env.pop("RAYON_NUM_THREADS", None)
    full_env["PYTHONPATH"] = os.pathsep.join([BUILD_DIR, TESTS_DIR])
    full_env.update(env or {})
    try:
        done = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args],
                              env=full_env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return -9, "", str(e.stderr)
    lines = done.stdout.strip().splitlines()
    return done.returncode, lines[-1] if lines else "", done.stderr


# A service that bounds each job with a timer whose handler raises, one G2P
# per job, dropped and collected after it: the exception lands anywhere in
# the batch, its reading, its chunks' hand-over or its closing. No chunk may
# outlive its call (it would read a freed engine).
TIMER_AND_COLLECT = r"""
import gc, json, random, signal, sys, time
from qel_g2p_rs import G2P
path, seconds, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
class Timeout(Exception):
    pass
def on_timer(signum, frame):
    raise Timeout()
signal.signal(signal.SIGALRM, on_timer)
line = "xin chào, hello world ok unknownword đẹp helloworld. "
texts = [(line * 140)[:7000] + str(i) for i in range(300)] + ["\ud800"]
rng = random.Random(seed)
jobs = outcomes = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    g = G2P(path)
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0, 0.02))
        try:
            g.phonemize_batch(texts)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except (Timeout, UnicodeEncodeError):
        outcomes += 1
    del g
    gc.collect()
    jobs += 1
print(json.dumps([jobs, outcomes]))
"""


def test_timer_exceptions_and_collections_around_batches(dict_path):
    # Three services side by side for some seconds: the build before this
    # test crashed within seconds in most runs of one.
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(
            lambda seed: run_child(TIMER_AND_COLLECT, [dict_path, 8, seed],
                                   env={"RAYON_NUM_THREADS": "4"}),
            range(3)))
    for status, line, err in runs:
        assert status == 0, (status, err[-2000:])
        jobs, outcomes = json.loads(line)
        assert jobs > 20 and outcomes == jobs


# Counts the CPU time of the process's threads other than the caller's.
WORKERS_AFTER_A_RAISE = r"""
import json, os, sys, time
from qel_g2p_rs import G2P
def others_cpu():
    me = str(os.getpid())
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if tid != me:
            with open("/proc/self/task/%s/stat" % tid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime, in ticks
    return total
g = G2P(sys.argv[1])
line = "xin chào, hello world ok unknownword đẹp helloworld. "
texts = [(line * 400)[:20000] + str(i) for i in range(4000)]
class Stop(Exception):
    pass
class Raising(list):
    def __iter__(self):
        for i, t in enumerate(list.__iter__(self)):
            if i == 3000:
                raise Stop()
            yield t
spent = []
for _ in range(3):
    try:
        g.phonemize_batch(Raising(texts))
    except Stop:
        pass
    time.sleep(0.05)  # idle workers look for work some microseconds before they sleep
    before = others_cpu()
    time.sleep(0.5)
    spent.append(others_cpu() - before)
print(json.dumps(spent))
"""


def test_no_worker_runs_for_a_batch_once_its_call_has_raised(dict_path):
    # Three thousand texts of 20 KB are handed to the pool before the
    # iteration raises; the workers would need seconds to convert them (some
    # 50 ticks of CPU time each in the half second measured).
    status, line, err = run_child(WORKERS_AFTER_A_RAISE, [dict_path],
                                  env={"RAYON_NUM_THREADS": "4"})
    assert status == 0, err[-2000:]
    assert all(ticks <= 1 for ticks in json.loads(line)), line


RECLASSED = r"""
import json, sys
from qel_g2p_rs import G2P
class Y:
    pass
outcomes = []
for _ in range(300):
    y = Y()
    try:
        G2P(y)  # gives it a native record, the size of a plain object's
    except TypeError:
        pass
    y.__class__ = G2P
    for call in (lambda: y.phonemize("a"), lambda: y.phonemize_batch(["a", "b"])):
        try:
            call()
            outcomes.append("converted")
        except TypeError as e:
            outcomes.append(str(e))
print(json.dumps(sorted(set(outcomes))))
"""


def test_object_given_g2p_as_its_class_is_refused(dict_path):
    status, line, err = run_child(RECLASSED)
    assert status == 0, (status, err[-2000:])
    assert json.loads(line) == ["'Y' object cannot be converted to 'G2P'"]


# fork() on the thread that is inside phonemize_batch: from the iterator of
# a list subclass, and from a signal handler between chunks. The child
# finishes its batch with the same results; the parent too.
FORK_INSIDE_A_BATCH = r"""
import json, os, signal, sys, time
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
how = sys.argv[2]
line = "xin chào, hello world ok unknownword đẹp helloworld. "
texts = [(line * 40)[:2000] + str(i) for i in range(3000)]
expected = [g.phonemize(t) for t in texts]
children = []
def fork_here():
    pid = os.fork()
    if pid:
        children.append(pid)
    return pid
class Forking(list):
    def __iter__(self):
        for i, t in enumerate(list.__iter__(self)):
            if i == 1500:
                fork_here()
            yield t
if how == "signal":
    signal.signal(signal.SIGALRM, lambda *a: fork_here())
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    batch = texts * 4
else:
    batch = Forking(texts)
result = g.phonemize_batch(batch)
ok = result == expected * (len(result) // len(expected)) and len(result) == len(batch)
if how == "signal":
    signal.setitimer(signal.ITIMER_REAL, 0)
if not children and os.getpid() != int(sys.argv[3]):
    os._exit(0 if ok else 3)
statuses = []
for pid in children:
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(status)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            statuses.append("hung")
            break
        time.sleep(0.01)
print(json.dumps([ok, statuses]))
"""


@pytest.mark.parametrize("how", ["iterator", "signal"])
def test_child_forked_inside_a_batch_finishes_it(dict_path, how):
    code = "import os, sys; sys.argv.append(str(os.getpid()))\n" + FORK_INSIDE_A_BATCH
    status, line, err = run_child(code, [dict_path, how], env={"RAYON_NUM_THREADS": "4"})
    assert status == 0, (status, err[-2000:])
    ok, statuses = json.loads(line)
    assert ok
    assert statuses and all(s == 0 for s in statuses), statuses


# What Python code can write where the methods look: their namespace. Values
# that name nothing live are refused; nothing reads memory it did not make.
NAMESPACE_WRITES = r"""
import json, sys
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
ns = G2P.phonemize.__globals__
outcomes = {}
block = ns["_phonemize_text"](0x1000, b"abc", 3)
outcomes["direct call"] = int(ns["_cast"](ns["_int64_p"], block)[0])
ns["_free_text"](block)
original = ns["_engine_of"]
for name, forged in [("address", lambda obj: 0x1000), ("garbage", lambda obj: 0x7fffdeadbeef),
                     ("stale", lambda obj, h=[]: h[0] if h else 2**32 + 12345)]:
    ns["_engine_of"] = forged
    for method in ("phonemize", "phonemize_batch"):
        try:
            getattr(g, method)("xin" if method == "phonemize" else ["xin", "chào", "xin"])
            outcomes[name + " " + method] = "converted"
        except SystemError as e:
            outcomes[name + " " + method] = "SystemError"
ns["_engine_of"] = original
outcomes["after"] = g.phonemize("xin")
print(json.dumps(outcomes))
"""


def test_values_written_into_the_methods_namespace_are_refused(dict_path):
    status, line, err = run_child(NAMESPACE_WRITES, [dict_path])
    assert status == 0, (status, err[-2000:])
    outcomes = json.loads(line)
    assert outcomes.pop("direct call") == 3  # refused
    assert outcomes.pop("after") == "sin"
    # phonemize is refused; a batch finds its engine natively, from the
    # object's record, and converts.
    for name, outcome in outcomes.items():
        assert outcome == ("SystemError" if name.endswith(" phonemize") else "converted"), name


# Daemon threads converting while the interpreter exits: the exit neither
# crashes nor waits for them.
DAEMONS_AT_EXIT = r"""
import sys, threading, time
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
line = "xin chào, hello world ok unknownword đẹp helloworld. "
def per_line():
    while True:
        g.phonemize(line * 50)
def batches():
    while True:
        g.phonemize_batch([line * 20] * 64)
for target in (per_line, per_line, batches, batches):
    threading.Thread(target=target, daemon=True).start()
time.sleep(float(sys.argv[2]))
print("exiting")
"""


def test_daemon_threads_converting_while_the_interpreter_exits(dict_path):
    for delay in (0.05, 0.2, 0.3, 0.5):
        status, line, err = run_child(DAEMONS_AT_EXIT, [dict_path, delay], timeout=60)
        assert (status, line) == (0, "exiting"), (delay, status, err[-2000:])


# A batch under a memory limit: running out of memory on a worker or on the
# calling thread is MemoryError, whatever the limit (it used to end the
# process at some limits, when a worker's first exception needed a
# per-thread record that could not be allocated).
MEMORY_LIMIT = r"""
import json, resource, sys
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
line = "xin chào, hello world ok unknownword đẹp helloworld. "
texts = [line * 400] * 2000
with open("/proc/self/status") as f:
    vm = [int(l.split()[1]) for l in f if l.startswith("VmSize")][0] * 1024
limit = vm + int(sys.argv[2]) * (1 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    outcome = "converted" if len(g.phonemize_batch(texts)) == len(texts) else "wrong"
except MemoryError:
    outcome = "MemoryError"
except BaseException as e:
    outcome = type(e).__name__
print(json.dumps(outcome))
"""


def test_running_out_of_memory_in_a_batch_raises_at_every_limit(dict_path):
    # 2,000 texts of 22 KB on eight workers, with 60 to 150 MB of room above
    # what the process has mapped: the build before this test ended the
    # process at several of these limits.
    seen = set()
    for headroom in range(60, 152, 4):
        status, line, err = run_child(MEMORY_LIMIT, [dict_path, headroom],
                                      env={"RAYON_NUM_THREADS": "8"}, timeout=120)
        assert status == 0, (headroom, status, err[-2000:])
        outcome = json.loads(line)
        # The pool itself may not fit: then every batch raises PanicException.
        assert outcome in ("converted", "MemoryError", "PanicException"), (headroom, outcome)
        seen.add(outcome)
    assert "MemoryError" in seen or "PanicException" in seen
