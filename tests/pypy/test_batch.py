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


class LyingBytes(bytes):
    def __len__(self):
        return 10 ** 8


@pytest.mark.parametrize("name, args, error", [
    ("_phonemize", lambda g: (g,), TypeError),
    ("_phonemize", lambda g: (g, "xin"), TypeError),
    ("_phonemize", lambda g: (g, LyingBytes(b"xin")), TypeError),
    ("_phonemize", lambda g: (1, b"xin"), TypeError),
    ("_phonemize_batch", lambda g: (g, b"xin\xffchao", 3), ValueError),
    ("_phonemize_batch", lambda g: (g, b"xin\xffchao", 1), ValueError),
    ("_phonemize_batch", lambda g: (g, b"xin", 0), ValueError),
    ("_phonemize_batch", lambda g: (g, b"xin", -1), ValueError),
    ("_phonemize_batch", lambda g: (g, b"xin", 2 ** 80), OverflowError),
    ("_phonemize_batch", lambda g: (g, bytearray(b"xin"), 1), TypeError),
], ids=["too-few", "str", "bytes-subclass", "foreign-self", "fewer-texts", "more-texts",
        "none-expected", "negative", "huge", "bytearray"])
def test_native_entry_points_refuse_what_they_were_not_made_for(g2p, name, args, error):
    # Only the methods call them, but nothing that reaches them may make
    # native code read outside its arguments.
    entry = type(g2p).phonemize.__globals__[name]
    with pytest.raises(error):
        entry(*args(g2p))
    assert g2p.phonemize_batch(["xin", "chào"]) == ["sin", "ʨaːw"]
