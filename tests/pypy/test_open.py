"""Opening a dictionary: the objects of one file share one mapping (and the
index of a sound file); a file replaced by rename is opened afresh; a forked
child keeps converting and opening; dropping objects keeps memory flat."""

import os

from qel_g2p_rs import G2P


def mappings_of(path):
    """The lines of /proc/self/maps for `path`: (live, deleted) counts."""
    real = os.path.realpath(path)
    live = deleted = 0
    with open("/proc/self/maps") as maps:
        for line in maps:
            name = line.rstrip("\n").split(None, 5)[5:]
            live += name == [real]
            deleted += name == [real + " (deleted)"]
    return live, deleted


def test_objects_of_one_file_share_one_mapping(make_dict):
    # Each object once mapped, proved and indexed the file afresh: 4.3 MB
    # and 16-23 ms each for an 80,000-word dictionary.
    path = make_dict([("xin", "sin"), ("chào", "ʨaːw")])
    objects = [G2P(path) for _ in range(5)]
    assert mappings_of(path) == (1, 0)
    assert [g.phonemize("xin chào") for g in objects] == ["sin ʨaːw"] * 5


def test_a_file_renamed_over_is_opened_afresh_by_later_objects(make_dict, tmp_path):
    live = str(tmp_path / "live.dict")
    os.rename(make_dict([("xin", "sin")]), live)
    old = G2P(live)
    os.rename(make_dict([("xin", "zin")]), live)
    new = G2P(live)
    assert mappings_of(live) == (1, 1)
    assert (old.phonemize("xin"), new.phonemize("xin")) == ("sin", "zin")
    assert G2P(live).phonemize("xin") == "zin"
    assert mappings_of(live) == (1, 1)


def test_a_forked_child_converts_and_opens_the_shared_file(run_pypy, make_dict):
    path = make_dict([("xin", "sin"), ("chào", "ʨaːw")])
    assert run_pypy(r"""
import os, sys
from qel_g2p_rs import G2P
path = sys.argv[1]
g = G2P(path)
expected = g.phonemize("xin chào")
pid = os.fork()
if pid == 0:
    ok = g.phonemize("xin chào") == expected and G2P(path).phonemize("chào xin") == "ʨaːw sin"
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(status)
""", args=[path], timeout=60) == 0


def test_create_and_drop_rounds_keep_memory_flat(run_pypy, make_dict):
    # With PyPy's default nursery, 3,000 rounds of G2P() and one conversion
    # once grew resident memory by 2.3 GB: every object held an index of its
    # own, and told the collector only of its mapping. What growth remains is
    # the interpreter's nursery being touched for the first time.
    first, second = run_pypy(r"""
import gc, json, sys
from qel_g2p_rs import G2P
path = sys.argv[1]
def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
def rounds(n):
    for _ in range(n):
        G2P(path).phonemize("xin chào")
    gc.collect()
    gc.collect()
    return rss_mb()
start = rounds(1)
after_first = rounds(3000)
print(json.dumps([after_first - start, rounds(3000) - after_first]))
""", args=[make_dict([("w%05d" % i, "r%d" % i) for i in range(20000)])], timeout=300)
    assert first < 300
    assert second < 30
