"""G2P.phonemize_batch: argument refusals, sequences, parallel conversion."""

import _thread
import collections
import gc
import itertools
import json
import random
import sys
import threading

import pytest

import dictwriter
from conftest import COMMON, MERGED
from qel_g2p_rs import G2P

PIECES = ["xin", "Xin", "chào", "CHÀO", "hello", "World", "ok", "OK", "<en>ok</en>",
          "<en>xin chào</en>", "<EN>hello ok</en>", "<en></en>", "unknownword", "đẹp",
          "xinchào", "helloworld", "hello's", "1234", "naïve", "Σίσυφος", "ẞ",
          ",", ".", "!", "?", ";", ":", "(", ")", "-", "…", "", " ", "\t", "\n"]


def mixed_texts(count, seed=7):
    rng = random.Random(seed)
    return [rng.choice(["", " "]).join(rng.choice(PIECES) for _ in range(rng.randrange(13)))
            for _ in range(count)]


class Seq:
    """A sequence by __getitem__ alone, with whatever __len__ it is given."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        return self.items[index]


class GetitemOnly:
    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, index):
        return self.items[index]


class FailingSeq(Seq):
    """Raises `error` when item `at` is asked for."""

    def __init__(self, items, at, error):
        super().__init__(items)
        self.at, self.error = at, error

    def __getitem__(self, index):
        if index == self.at:
            raise self.error
        return super().__getitem__(index)


class StrSubclass(str):
    pass


# --- refusals --------------------------------------------------------------

@pytest.mark.parametrize("texts, message", [
    ("xin chào", "Can't extract `str` to `Vec`"),
    ("", "Can't extract `str` to `Vec`"),
    (StrSubclass("xin"), "Can't extract `str` to `Vec`"),
    ({"xin": "chào"}, "'dict' object cannot be converted to 'Sequence'"),
    ({"xin"}, "'set' object cannot be converted to 'Sequence'"),
    ((t for t in ["xin"]), "'generator' object cannot be converted to 'Sequence'"),
    (5, "'int' object cannot be converted to 'Sequence'"),
    (None, "'NoneType' object cannot be converted to 'Sequence'"),
    (["xin", 1], "'int' object cannot be converted to 'PyString'"),
    (("xin", "chào", None), "'NoneType' object cannot be converted to 'PyString'"),
    ([b"xin"], "'bytes' object cannot be converted to 'PyString'"),
    (b"xin", "'int' object cannot be converted to 'PyString'"),
    ([["xin"]], "'list' object cannot be converted to 'PyString'"),
], ids=["str", "empty-str", "str-subclass", "dict", "set", "generator", "int", "none",
        "int-item", "none-item", "bytes-item", "bytes", "nested-list"])
def test_refused_texts(g2p, texts, message):
    with pytest.raises(TypeError) as info:
        g2p.phonemize_batch(texts)
    assert type(info.value) is TypeError
    assert info.value.args == ("argument 'texts': " + message,)


def test_lone_surrogate_item_raises_the_interpreters_error(g2p):
    with pytest.raises(UnicodeEncodeError):
        g2p.phonemize_batch(["xin", "chào \udc80"])


class TypeErrorSubclass(TypeError):
    pass


def chained_type_error():
    try:
        raise KeyError("inner")
    except KeyError as inner:
        try:
            raise TypeError("boom") from inner
        except TypeError as e:
            return e


@pytest.mark.parametrize("error, prefixed", [
    (TypeError("boom"), True),
    (chained_type_error(), True),
    (TypeErrorSubclass("boom"), False),
    (ValueError("boom"), False),
    (KeyError("boom"), False),
], ids=["TypeError", "TypeError-with-cause", "TypeError-subclass", "ValueError", "KeyError"])
def test_iteration_errors_pass_through_the_prefix_rule(g2p, error, prefixed):
    with pytest.raises(BaseException) as info:
        g2p.phonemize_batch(FailingSeq(["xin", "chào", "ok"], at=1, error=error))
    if prefixed:
        assert type(info.value) is TypeError and info.value is not error
        assert info.value.args == ("argument 'texts': boom",)
        assert info.value.__cause__ is error.__cause__
    else:
        assert info.value is error


def test_iterator_that_cannot_be_made_is_prefixed(g2p):
    class BadIter(Seq):
        def __iter__(self):
            return 5

    with pytest.raises(TypeError) as info:
        g2p.phonemize_batch(BadIter(["xin"]))
    assert type(info.value) is TypeError
    assert info.value.args[0].startswith("argument 'texts': ")


def test_refusal_leaves_the_object_usable(g2p):
    with pytest.raises(TypeError):
        g2p.phonemize_batch(["xin", 1])
    assert g2p.phonemize_batch(["xin"]) == ["sin"]


# --- accepted sequences ----------------------------------------------------

class ListSubclass(list):
    pass


@pytest.mark.parametrize("make", [
    list, tuple, ListSubclass, collections.UserList, collections.deque, Seq, GetitemOnly,
    lambda items: [StrSubclass(t) for t in items],
], ids=["list", "tuple", "list-subclass", "UserList", "deque", "custom", "getitem-only",
        "str-subclass-items"])
def test_sequences_are_accepted(g2p, make):
    assert g2p.phonemize_batch(make(["xin", "chào", "xin, chào"])) == ["sin", "ʨaːw", "sin, ʨaːw"]


@pytest.mark.parametrize("length", [
    2 ** 62, sys.maxsize, 0, 1, OverflowError("huge"), RuntimeError("no length"),
], ids=["huge", "maxsize", "zero", "one", "overflow", "raises"])
def test_size_is_only_a_hint(g2p, length):
    texts = mixed_texts(500)
    expected = [g2p.phonemize(t) for t in texts]
    assert g2p.phonemize_batch(Seq(texts, length)) == expected


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_size_that_raises_more_than_an_exception_propagates(g2p, error):
    # Only an ordinary Exception may be dropped with the hint.
    with pytest.raises(error):
        g2p.phonemize_batch(Seq(["xin"], error()))


def test_length_beyond_ssize_t_is_ignored(g2p):
    # __len__ returning more than sys.maxsize makes the size unreadable.
    assert g2p.phonemize_batch(Seq(["xin", "chào"], 2 ** 70)) == ["sin", "ʨaːw"]


# --- results ---------------------------------------------------------------

@pytest.mark.parametrize("texts", [[], ["xin chào"], ["", ""], ["xin", "chào", "hello"]],
                         ids=["empty", "one", "two-empty", "three"])
def test_small_batches(g2p, texts):
    result = g2p.phonemize_batch(texts)
    assert type(result) is list
    assert result == [g2p.phonemize(t) for t in texts]


def test_each_item_equals_phonemize_of_that_item(g2p, dict_path):
    texts = mixed_texts(4000)
    result = g2p.phonemize_batch(texts)
    assert len(result) == len(texts)
    assert all(type(r) is str for r in result)
    fresh = G2P(dict_path)  # its caches start empty
    assert result == [fresh.phonemize(t) for t in texts]
    assert g2p.phonemize_batch(texts) == result  # warm caches change nothing


BATCH_IN_SUBPROCESS = """
import json, sys, qel_g2p_rs
with open(sys.argv[2]) as f:
    texts = json.load(f)
print(json.dumps(qel_g2p_rs.G2P(sys.argv[1]).phonemize_batch(texts)))
"""


@pytest.mark.parametrize("env", [{"RAYON_NUM_THREADS": "1"}, {"RAYON_NUM_THREADS": "3"}, {}],
                         ids=["1-thread", "3-threads", "unset"])
def test_same_results_for_any_pool_size(g2p, dict_path, tmp_path, run_pypy, env):
    texts = mixed_texts(3000, seed=11)
    texts_file = tmp_path / "texts.json"
    texts_file.write_text(json.dumps(texts))
    result = run_pypy(BATCH_IN_SUBPROCESS, env=env, args=[dict_path, str(texts_file)])
    assert result == [g2p.phonemize(t) for t in texts]


POOL_THREADS = """
import json, os, sys, qel_g2p_rs
g = qel_g2p_rs.G2P(sys.argv[1])
before = len(os.listdir("/proc/self/task"))
g.phonemize_batch([])
after_first = len(os.listdir("/proc/self/task"))
g.phonemize_batch(["a", "b", "c"] * 100)
print(json.dumps([before, after_first, len(os.listdir("/proc/self/task"))]))
"""


@pytest.mark.parametrize("workers", ["1", "5"])
def test_first_batch_even_empty_starts_the_whole_pool(dict_path, run_pypy, workers):
    before, after_first, after_second = run_pypy(
        POOL_THREADS, env={"RAYON_NUM_THREADS": workers}, args=[dict_path])
    assert after_first == before + int(workers)
    assert after_second == after_first  # created once, never grown


# --- threads ---------------------------------------------------------------

def test_other_python_threads_run_while_a_batch_converts(g2p):
    # The helper thread is let go when the last text has been copied, and
    # notes whether the batch has returned yet. The gate is opened by native
    # code (chain, callable_iterator, lock.release), so from then until the
    # return this thread runs no Python code and cannot hand over the
    # interpreter lock, unless the batch releases it. Batches stay moderate:
    # building a huge result list can trigger a collection that hands the
    # lock over right at the return. A bigger batch is tried only if the
    # helper was too slow to wake.
    for size in (20000, 40000, 80000):
        gate = _thread.allocate_lock()
        gate.acquire()
        returned = [False]
        seen = []

        class Gated(Seq):
            def __iter__(self):
                return itertools.chain(self.items, iter(gate.release, None))

        def helper():
            gate.acquire()
            seen.append(returned[0])

        thread = threading.Thread(target=helper)
        thread.start()
        g2p.phonemize_batch(Gated(mixed_texts(1000) * (size // 1000)))
        returned[0] = True
        thread.join()
        if seen == [False]:
            return
    pytest.fail("no other thread ran while a batch converted")


def test_concurrent_calls_on_one_object(g2p):
    texts = mixed_texts(2000, seed=3)
    expected = [g2p.phonemize(t) for t in texts]
    results, errors = [], []

    def work(offset):
        try:
            mine = texts[offset:] + texts[:offset]
            for _ in range(3):
                assert g2p.phonemize_batch(mine) == expected[offset:] + expected[:offset]
                assert [g2p.phonemize(t) for t in mine[:50]] == (expected[offset:] + expected[:offset])[:50]
            results.append(offset)
        except BaseException as e:  # reported below, on the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k * 300,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(results) == [0, 300, 600, 900]


def test_object_dropped_during_a_batch_is_not_freed_under_it(dict_path):
    texts = mixed_texts(1000) * 200
    expected = [G2P(dict_path).phonemize(t) for t in texts[:1000]] * 200
    copied = threading.Event()
    result = []

    class Signalling(Seq):
        def __iter__(self):
            yield from self.items
            copied.set()

    holder = [G2P(dict_path)]
    thread = threading.Thread(
        target=lambda: result.append(holder.pop().phonemize_batch(Signalling(texts))))
    thread.start()
    copied.wait()
    gc.collect()  # the batch's own reference is all that keeps the object
    thread.join()
    assert result[0] == expected


# --- internal faults -------------------------------------------------------

@pytest.fixture
def one_bad_word_dict(tmp_path):
    """The reading of "bad" starts far outside the file; all else is sound."""
    strings, merged, common = dictwriter.encode_tables(MERGED + [("bad", "bɑd")], COMMON)
    offsets, position = [], 0
    for s in strings:
        offsets.append(position)
        position += len(s) + 1
    offsets[strings.index("bɑd".encode())] = 1 << 30
    path = tmp_path / "one_bad_word.dict"
    dictwriter.write(str(path), dictwriter.build_raw(
        strings=strings, string_offsets=offsets, merged=merged, common=common))
    return str(path)


def test_fault_on_one_text_raises_panic_and_the_object_stays_usable(one_bad_word_dict):
    g = G2P(one_bad_word_dict)
    texts = ["xin chào, hello world"] * 3000
    texts[1777] = "xin bad"
    with pytest.raises(BaseException) as info:
        g.phonemize_batch(texts)
    assert type(info.value).__qualname__ == "PanicException"
    assert not isinstance(info.value, Exception)
    del texts[1777]
    assert g.phonemize_batch(texts) == ["sin ʨaːw, həloʊ wɜːld"] * 2999


def test_fault_in_every_text_of_a_batch(corrupt_dict):
    g = G2P(corrupt_dict)
    for texts in (["xin"], ["xin"] * 100):
        with pytest.raises(BaseException) as info:
            g.phonemize_batch(texts)
        assert type(info.value).__module__ == "pyo3_runtime"
    assert g.phonemize_batch(["", ",", ""]) == ["", ",", ""]


# --- chunks ----------------------------------------------------------------

def methods_namespace():
    return G2P.phonemize.__globals__


def chunk_limits():
    ns = methods_namespace()
    return ns["_CHUNK_BYTES"], ns["_CHUNK_TEXTS"]


def long_texts(count, length, seed=5):
    rng = random.Random(seed)
    return [" ".join(rng.choice(PIECES[:20]) for _ in range(length // 6)) for _ in range(count)]


@pytest.mark.parametrize("shape", ["many-short", "around-the-byte-limit", "one-huge-then-short",
                                   "short-then-one-huge", "empty-texts"])
def test_batches_across_chunk_boundaries_equal_phonemize(g2p, shape):
    # The texts go to the pool in chunks cut by bytes and by count; no text
    # may be lost, doubled or moved where a chunk ends.
    limit_bytes, limit_texts = chunk_limits()
    texts = {
        "many-short": lambda: mixed_texts(limit_texts * 5 + 3),
        "around-the-byte-limit": lambda: long_texts(40, limit_bytes // 3 + 1),
        "one-huge-then-short": lambda: long_texts(1, limit_bytes * 3) + mixed_texts(700),
        "short-then-one-huge": lambda: mixed_texts(700) + long_texts(1, limit_bytes * 3),
        "empty-texts": lambda: [""] * (limit_texts * 3 + 1),
    }[shape]()
    assert g2p.phonemize_batch(texts) == [g2p.phonemize(t) for t in texts]


@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_fault_in_any_chunk_raises_panic_after_every_worker_stopped(one_bad_word_dict, where):
    g = G2P(one_bad_word_dict)
    limit_bytes, limit_texts = chunk_limits()
    texts = ["xin chào, hello world"] * (limit_texts * 6)
    at = {"first": 0, "middle": len(texts) // 2, "last": len(texts) - 1}[where]
    texts[at] = "xin bad"
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            g.phonemize_batch(texts)
        assert type(info.value).__qualname__ == "PanicException"
    del texts[at]
    assert g.phonemize_batch(texts) == ["sin ʨaːw, həloʊ wɜːld"] * len(texts)


def test_reading_error_after_a_fault_wins_as_when_all_texts_were_read_first(one_bad_word_dict):
    g = G2P(one_bad_word_dict)
    limit_bytes, limit_texts = chunk_limits()
    texts = ["xin bad"] + ["xin chào"] * (limit_texts * 4) + [7]
    with pytest.raises(TypeError) as info:
        g.phonemize_batch(texts)
    assert info.value.args == ("argument 'texts': 'int' object cannot be converted to 'PyString'",)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), MemoryError(), ValueError("late")],
                         ids=["KeyboardInterrupt", "MemoryError", "ValueError"])
def test_exception_while_chunks_convert_stops_the_batch_cleanly(g2p, error):
    # Raised in the caller while the pool converts the chunks handed over
    # before it: it propagates as it is, every worker stops before the
    # chunks are freed, and the object goes on converting.
    limit_bytes, limit_texts = chunk_limits()
    texts = mixed_texts(limit_texts * 20)
    for at in (limit_texts * 2 + 1, len(texts) - 1):
        with pytest.raises(type(error)) as info:
            g2p.phonemize_batch(FailingSeq(texts, at=at, error=error))
        assert info.value is error
    assert g2p.phonemize_batch(texts) == [g2p.phonemize(t) for t in texts]


SIGINT_DURING_A_BATCH = r"""
import json, os, signal, sys, threading, time
from qel_g2p_rs import G2P
g = G2P(sys.argv[1])
line = "xin chào, hello world ok unknownword đẹp helloworld. "
texts = [(line * 200)[:10000] + str(i) for i in range(64)]
t0 = time.monotonic()
g.phonemize_batch(texts)
per_text = (time.monotonic() - t0) / len(texts)
# A batch that would take some 20 s, interrupted after 1 s.
count = max(64, int(20.0 / per_text))
batch = texts * (count // len(texts))
timer = threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT))
timer.start()
t0 = time.monotonic()
try:
    g.phonemize_batch(batch)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
elapsed = time.monotonic() - t0
usable = g.phonemize_batch(texts[:3]) == [g.phonemize(t) for t in texts[:3]]
print(json.dumps([outcome, elapsed, per_text * len(batch), usable]))
"""


def test_sigint_during_a_long_batch_raises_keyboard_interrupt_soon(dict_path, run_pypy):
    outcome, elapsed, expected, usable = run_pypy(
        SIGINT_DURING_A_BATCH, env={"RAYON_NUM_THREADS": "2"}, args=[dict_path])
    assert outcome == "interrupted"
    # Within a chunk's time of the signal, far from the batch's end (before,
    # the interrupt came only once every text had been converted).
    assert elapsed < min(expected / 2, 10.0), (elapsed, expected)
    assert usable


# --- the native entry points -------------------------------------------------

def test_entry_points_are_reached_only_through_the_methods(g2p):
    # The engine's address is read through a descriptor that only the
    # methods' namespace holds: no attribute that Python code can write
    # decides which memory native code uses.
    assert not any("engine" in name for name in dir(G2P))
    assert not any("engine" in name for name in dir(g2p))
    for write in (lambda: setattr(G2P, "_engine_address", property(lambda self: 1)),
                  lambda: object.__setattr__(g2p, "_engine_address", 1)):
        try:
            write()
        except (AttributeError, TypeError):
            pass
    try:
        assert g2p.phonemize("xin") == "sin"
        assert g2p.phonemize_batch(["xin", "chào"] * 600) == ["sin", "ʨaːw"] * 600
    finally:
        if "_engine_address" in vars(G2P):
            delattr(G2P, "_engine_address")


@pytest.mark.parametrize("joined, count", [
    (b"xin\xffchao", 3), (b"xin\xffchao", 1), (b"xin", 0), (b"", 2),
], ids=["fewer-texts", "more-texts", "none", "empty-data"])
def test_batch_entry_point_refuses_framing_that_does_not_hold_the_count(g2p, joined, count):
    # Only the methods call it, but a count that the data does not hold
    # must be refused rather than read past the data.
    ns = methods_namespace()
    statuses = []

    def body(native):
        out = ns["_new"](ns["_QelText_p"])
        statuses.append(ns["_batch_add"](native, joined, len(joined), count, out))

    ns["_run_batch"](g2p, body)
    assert statuses == [ns["_REFUSED"]]
    assert g2p.phonemize_batch(["xin", "chào"]) == ["sin", "ʨaːw"]
