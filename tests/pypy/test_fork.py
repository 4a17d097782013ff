"""fork(): a child starts with an object it can use.

Preforking servers (gunicorn with preload, Celery prefork, multiprocessing's
default start on Linux) fork a process that has already converted text. Each
case runs in a process of its own, whose children are given a generous bound
to finish: a child that waits for the parent's worker threads, or for a cache
lock that a parent thread held at the fork, would never finish.
"""

import pytest

# Runs in a fresh interpreter: forks `rounds` children, each of which converts
# with `g` and reports whether its results match the parent's. Prints the
# count of children that finished right, failed, or had to be killed.
FORK_SCRIPT = r'''
import json, os, sys, threading, time
from qel_g2p_rs import G2P

path, rounds, busy_batches = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "busy"
g = G2P(path)
texts = ["xin chào", "hello ok", "Xin CHÀO world", "<en>xin</en> zzz", "", "ok."]
expected = [g.phonemize(t) for t in texts]
assert g.phonemize_batch(texts) == expected  # the parent's pool exists now

stop = False
wrong_in_parent = []
def convert_fresh_words():
    # Words never seen before, so that the workers keep writing to the
    # caches while the main thread forks.
    n = 0
    while not stop:
        batch = ["w%d xin%d hello chào%d" % (n, n + k, k) for k in range(64)]
        n += 64
        if g.phonemize_batch(batch) != [g.phonemize(t) for t in batch]:
            wrong_in_parent.append(n)

busy = threading.Thread(target=convert_fresh_words) if busy_batches else None
if busy:
    busy.start()
finished = failed = killed = 0
for _ in range(rounds):
    time.sleep(0.005)
    pid = os.fork()
    if pid == 0:
        ok = [g.phonemize(t) for t in texts] == expected
        ok = ok and g.phonemize_batch(texts) == expected
        ok = ok and g.phonemize_batch(texts * 50) == expected * 50
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
                finished += 1
            else:
                failed += 1
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            killed += 1
            break
        time.sleep(0.01)
stop = True
if busy:
    busy.join()
unchanged = g.phonemize_batch(texts) == expected and not wrong_in_parent
print(json.dumps([finished, failed, killed, unchanged]))
'''


@pytest.mark.parametrize("shape, rounds", [
    # After a batch created the pool, the child's first batch of two or more
    # texts needs workers of its own.
    ("idle", 5),
    # Another thread's batch is converting at the fork: its workers may hold
    # a cache lock that nobody in the child will ever release.
    ("busy", 60),
])
def test_forked_child_converts_and_parent_is_unchanged(run_pypy, dict_path, shape, rounds):
    finished, failed, killed, unchanged = run_pypy(FORK_SCRIPT, args=[dict_path, str(rounds), shape])
    assert (finished, failed, killed) == (rounds, 0, 0)
    assert unchanged


def test_child_pool_follows_the_sizing_rule(run_pypy, dict_path):
    # The child makes its pool when its first batch comes, from the
    # environment it has then, as any process does.
    code = r"""
import json, os, sys
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
g.phonemize_batch(["xin", "chào"])
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.environ["RAYON_NUM_THREADS"] = "3"
    before = len(os.listdir("/proc/self/task"))
    g.phonemize_batch(["xin"] * 2000)
    os.write(w, b"%d" % (len(os.listdir("/proc/self/task")) - before))
    os._exit(0)
os.close(w)
os.waitpid(pid, 0)
print(json.dumps(int(os.read(r, 100))))
"""
    child_workers = run_pypy(code, env={"RAYON_NUM_THREADS": "2"}, args=[dict_path])
    assert child_workers == 3
