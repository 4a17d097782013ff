"""The module qel_g2p_rs, class G2P, its constructor and phonemize."""

import gc
import os
import pathlib
import signal
import types
import weakref

import pytest

from conftest import BUILD_DIR

import qel_g2p_rs
from qel_g2p_rs import G2P


def mapped(path):
    """Whether the file at `path` is mapped into this process."""
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        return any(line.rstrip("\n").split(None, 5)[5:] == [real] for line in maps)


def collected(predicate, rounds=10):
    """Runs the garbage collector until predicate() holds (PyPy frees native
    objects only when it collects); returns its final value."""
    for _ in range(rounds):
        if predicate():
            return True
        gc.collect()
    return predicate()


def raise_panic(g2p, text="xin"):
    try:
        g2p.phonemize(text)
    except Exception:
        pytest.fail("PanicException was caught by `except Exception`")
    except BaseException as e:
        return e
    pytest.fail("no exception raised")


# --- the module ------------------------------------------------------------

def test_module_holds_only_the_class_and_all():
    assert qel_g2p_rs.__all__ == ["G2P"]
    assert type(qel_g2p_rs.__all__) is list
    assert {name for name in dir(qel_g2p_rs) if not name.startswith("__")} == {"G2P"}
    assert not hasattr(qel_g2p_rs, "PanicException")


def test_module_doc_names_the_module_and_the_package():
    doc = qel_g2p_rs.__doc__
    assert doc.startswith("qel_g2p_rs: ")
    assert "core" in doc and "qel-g2p" in doc


def test_import_starts_no_thread_and_opens_no_file(run_pypy):
    before, after = run_pypy(
        "import json, os\n"
        "def state():\n"
        "    return [len(os.listdir('/proc/self/task')), sorted(os.listdir('/proc/self/fd'))]\n"
        "before = state()\n"
        "import qel_g2p_rs\n"
        "print(json.dumps([before, state()]))\n")
    assert after == before


def test_second_entry_call_returns_the_same_module_untouched(run_pypy):
    # PyPy calls the entry point once per process; call it again directly.
    # The initialiser must not run again, or "G2P" would be appended twice.
    first, second, all_names = run_pypy(
        "import ctypes, json, qel_g2p_rs\n"
        "init = ctypes.CDLL(qel_g2p_rs.__file__).PyInit_qel_g2p_rs\n"
        "init.restype = ctypes.c_void_p\n"
        "print(json.dumps([init(), init(), qel_g2p_rs.__all__]))\n")
    assert first and first == second
    assert all_names == ["G2P"]


# --- the class -------------------------------------------------------------

def test_class_identity_and_docs():
    assert G2P.__name__ == G2P.__qualname__ == "G2P"
    assert G2P.__module__ == "builtins"
    assert G2P.__bases__ == (object,)
    assert G2P.__text_signature__ == "(dict_path)"
    assert not G2P.__doc__  # the description after the signature is empty
    assert {n for n in vars(G2P) if not n.startswith("__")} == {"phonemize", "phonemize_batch"}


def test_methods_are_plain_functions_of_the_class():
    for name in ("phonemize", "phonemize_batch"):
        method = vars(G2P)[name]
        assert type(method) is types.FunctionType
        assert method.__name__ == name
        assert method.__qualname__ == "G2P." + name


def test_subclass_cannot_be_instantiated(dict_path):
    try:
        class Sub(G2P):
            pass
    except TypeError:
        return  # refused by the interpreter, as CPython does
    # PyPy accepts the class statement; the constructor refuses the subtype.
    with pytest.raises(TypeError, match="^type 'G2P' is not an acceptable base type$"):
        Sub(dict_path)


def test_new_refuses_a_foreign_type(dict_path):
    with pytest.raises(TypeError, match="int is not a subtype of G2P"):
        G2P.__new__(int, dict_path)


@pytest.mark.parametrize("method", ["phonemize", "phonemize_batch"])
def test_instance_made_without_constructor_is_refused(method):
    # PyPy lets object.__new__ make an instance without running tp_new.
    try:
        hollow = object.__new__(G2P)
    except TypeError:
        return
    # Refused before its argument is read, whatever the argument.
    args = ["xin", 1, "\udc80"] if method == "phonemize" else [["xin"], 1, ["\udc80"]]
    for arg in args:
        with pytest.raises(TypeError, match="uninitialised G2P object"):
            getattr(hollow, method)(arg)
    del hollow
    gc.collect()


@pytest.mark.parametrize("statement, message", [
    ("g.extra = 1", "'G2P' object has no attribute 'extra'"),
    ("del g.extra", "'G2P' object has no attribute 'extra'"),
    ("g.phonemize = None", "'G2P' object attribute 'phonemize' is read-only"),
])
def test_attributes_cannot_be_set(g2p, statement, message):
    with pytest.raises(AttributeError) as info:
        exec(statement, {"g": g2p})
    assert str(info.value) == message
    assert g2p.phonemize("xin") == "sin"


def test_weak_reference_does_not_keep_or_break_the_object(dict_path):
    g = G2P(dict_path)
    try:
        ref = weakref.ref(g)
    except TypeError:
        return  # refused, as CPython does
    # PyPy makes weak references to any object; they must behave.
    assert ref() is g
    del g
    assert collected(lambda: ref() is None)
    assert collected(lambda: not mapped(dict_path))


@pytest.mark.parametrize("call", [
    lambda g: G2P.phonemize(1, "xin"),
    lambda g: G2P.phonemize_batch("not a G2P", ["xin"]),
], ids=["phonemize", "phonemize_batch"])
def test_method_on_foreign_self_raises_type_error(g2p, call):
    # PyPy's method descriptor refuses before the module's own self check.
    with pytest.raises(TypeError):
        call(g2p)


# The texts that PyPy's method descriptor gave when the methods were native,
# checked before the arguments are bound.
@pytest.mark.parametrize("call, message", [
    (lambda: G2P.phonemize(), "descriptor 'phonemize' of 'G2P' object needs an argument"),
    (lambda: G2P.phonemize_batch(), "descriptor 'phonemize_batch' of 'G2P' object needs an argument"),
    (lambda: G2P.phonemize(1, "xin"),
     "descriptor 'phonemize' requires a 'G2P' object but received a 'int'"),
    (lambda: G2P.phonemize(None),
     "descriptor 'phonemize' requires a 'G2P' object but received a 'NoneType'"),
    (lambda: G2P.phonemize_batch("not a G2P", texts=[], extra=1),
     "descriptor 'phonemize_batch' requires a 'G2P' object but received a 'str'"),
], ids=["no-self", "batch-no-self", "int", "before-binding", "batch-before-binding"])
def test_foreign_self_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.args == (message,)


# --- argument binding ------------------------------------------------------

BINDING_ERRORS = [
    ("new-missing", lambda g, p: G2P(),
     "G2P.__new__() missing 1 required positional argument: 'dict_path'"),
    ("new-two", lambda g, p: G2P(p, p),
     "G2P.__new__() takes 1 positional arguments but 2 were given"),
    ("new-three", lambda g, p: G2P(p, p, p),
     "G2P.__new__() takes 1 positional arguments but 3 were given"),
    ("new-unexpected", lambda g, p: G2P(path=p),
     "G2P.__new__() got an unexpected keyword argument 'path'"),
    ("new-unexpected-after-match", lambda g, p: G2P(dict_path=p, x=1),
     "G2P.__new__() got an unexpected keyword argument 'x'"),
    ("new-multiple", lambda g, p: G2P(p, dict_path=p),
     "G2P.__new__() got multiple values for argument 'dict_path'"),
    ("phonemize-missing", lambda g, p: g.phonemize(),
     "G2P.phonemize() missing 1 required positional argument: 'text'"),
    ("phonemize-two", lambda g, p: g.phonemize("a", "b"),
     "G2P.phonemize() takes 1 positional arguments but 2 were given"),
    ("positional-count-first", lambda g, p: g.phonemize("a", "b", bogus=1),
     "G2P.phonemize() takes 1 positional arguments but 2 were given"),
    ("phonemize-unexpected", lambda g, p: g.phonemize(txt="a"),
     "G2P.phonemize() got an unexpected keyword argument 'txt'"),
    ("first-keyword-error-wins", lambda g, p: g.phonemize(text="a", bogus=1, other=2),
     "G2P.phonemize() got an unexpected keyword argument 'bogus'"),
    ("keyword-not-identifier", lambda g, p: g.phonemize(**{"a b": 1}),
     "G2P.phonemize() got an unexpected keyword argument 'a b'"),
    ("keyword-lone-surrogate", lambda g, p: g.phonemize(**{"\udc80": 1}),
     "G2P.phonemize() got an unexpected keyword argument '\udc80'"),
    ("phonemize-multiple", lambda g, p: g.phonemize("a", text="b"),
     "G2P.phonemize() got multiple values for argument 'text'"),
    ("batch-missing", lambda g, p: g.phonemize_batch(),
     "G2P.phonemize_batch() missing 1 required positional argument: 'texts'"),
    ("batch-two", lambda g, p: g.phonemize_batch([], []),
     "G2P.phonemize_batch() takes 1 positional arguments but 2 were given"),
    ("batch-unexpected", lambda g, p: g.phonemize_batch(text=[]),
     "G2P.phonemize_batch() got an unexpected keyword argument 'text'"),
    ("batch-multiple", lambda g, p: g.phonemize_batch([], texts=[]),
     "G2P.phonemize_batch() got multiple values for argument 'texts'"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BINDING_ERRORS],
                         ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(g2p, dict_path, call, message):
    with pytest.raises(TypeError) as info:
        call(g2p, dict_path)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


def test_arguments_by_keyword(g2p, dict_path):
    assert G2P(dict_path=dict_path).phonemize(text="xin") == "sin"
    assert g2p.phonemize_batch(texts=["xin"]) == ["sin"]


class Outer:
    class Inner:
        pass


class BadQualnameMeta(type):
    # A property cannot stand in a class body under this name, so intercept
    # the lookup instead.
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class BadQualname(metaclass=BadQualnameMeta):
    pass


class RaisingQualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class RaisingQualname(metaclass=RaisingQualnameMeta):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda g, p: G2P(p.encode()),
     "argument 'dict_path': 'bytes' object cannot be converted to 'PyString'"),
    (lambda g, p: G2P(pathlib.Path(p)),
     "argument 'dict_path': 'PosixPath' object cannot be converted to 'PyString'"),
    (lambda g, p: G2P(3),
     "argument 'dict_path': 'int' object cannot be converted to 'PyString'"),
    (lambda g, p: G2P(dict_path=None),
     "argument 'dict_path': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda g, p: g.phonemize(1),
     "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda g, p: g.phonemize(text=b"xin"),
     "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    (lambda g, p: g.phonemize(Outer.Inner()),
     "argument 'text': 'Outer.Inner' object cannot be converted to 'PyString'"),
    (lambda g, p: g.phonemize(BadQualname()),
     "argument 'text': '<failed to extract type name>' object cannot be converted to 'PyString'"),
    (lambda g, p: g.phonemize(RaisingQualname()),
     "argument 'text': '<failed to extract type name>' object cannot be converted to 'PyString'"),
], ids=["bytes", "path", "int", "none", "text-int", "text-bytes", "qualname",
        "qualname-not-str", "qualname-raises"])
def test_non_str_arguments_are_refused_with_the_parameter_prefix(g2p, dict_path, call, message):
    with pytest.raises(TypeError) as info:
        call(g2p, dict_path)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("call", [
    lambda g, p: G2P("\udc80" + p),
    lambda g, p: g.phonemize("xin \ud800"),
    lambda g, p: g.phonemize(text="\udfff"),
], ids=["dict_path", "text", "text-keyword"])
def test_unencodable_str_raises_the_interpreters_error_unchanged(g2p, dict_path, call):
    with pytest.raises(UnicodeEncodeError):
        call(g2p, dict_path)


class StrSubclass(str):
    def __str__(self):
        return "hello"  # the content counts, never str()


def test_str_subclasses_are_read_by_content(dict_path):
    g = G2P(StrSubclass(dict_path))
    assert g.phonemize(StrSubclass("xin")) == "sin"


def lying_length(length):
    class LyingLength(str):
        def __len__(self):
            return length
    return LyingLength


class OwnEncode(str):
    def encode(self, *args, **kwargs):
        return b"chao"


# A str subclass cannot make native code read anything but its content: not
# with a __len__ that reports more (PyPy's C API trusted it and read past the
# text, or died), nor with an encode of its own.
@pytest.mark.parametrize("cls", [lying_length(32), lying_length(10 ** 8), lying_length(0),
                                 OwnEncode],
                         ids=["len-32", "len-1e8", "len-0", "own-encode"])
def test_str_subclasses_cannot_change_what_is_read(dict_path, cls):
    g = G2P(cls(dict_path))
    assert g.phonemize(cls("xin hello")) == "sin həloʊ"
    assert g.phonemize_batch([cls("xin"), cls("hello")]) == ["sin", "həloʊ"]
    assert g.phonemize(**{cls("text"): "xin"}) == "sin"


# --- opening the dictionary ------------------------------------------------

def assert_plain_os_error(error, text):
    assert type(error) is OSError
    assert error.args == (text,)
    assert error.errno is None and error.strerror is None and error.filename is None


def test_missing_file(tmp_path):
    with pytest.raises(OSError) as info:
        G2P(str(tmp_path / "absent.dict"))
    assert_plain_os_error(info.value, os.strerror(2) + " (os error 2)")


@pytest.mark.parametrize("content", [
    b"",
    b"QELP" + b"\0" * 27,
    b"QELX" + b"\0" * 28,
    b"qelp" + b"\0" * 60,
], ids=["empty", "31-bytes", "bad-magic", "lowercase-magic"])
def test_invalid_dictionary_format(tmp_path, content):
    path = tmp_path / "bad.dict"
    path.write_bytes(content)
    with pytest.raises(OSError) as info:
        G2P(str(path))
    assert_plain_os_error(info.value, "Invalid dictionary format")
    assert not mapped(str(path))  # a failed constructor leaves no mapping


def test_truncated_valid_dictionary_is_invalid(make_dict):
    path = make_dict([("xin", "sin")], truncate=31)
    with pytest.raises(OSError, match="^Invalid dictionary format$"):
        G2P(path)


def test_nul_in_path(dict_path):
    with pytest.raises(OSError) as info:
        G2P(dict_path + "\0.dict")
    assert_plain_os_error(info.value, "file name contained an unexpected NUL byte")


OPEN_FIFO = r"""
import json, os, sys
from qel_g2p_rs import G2P
path, writer = sys.argv[1], sys.argv[2] == "writer"
os.mkfifo(path)
if writer:
    held = os.open(path, os.O_RDWR)  # a FIFO with a writer opens without waiting
try:
    G2P(path)
    print(json.dumps(None))
except OSError as e:
    print(json.dumps([type(e).__name__, e.args]))
"""


@pytest.mark.parametrize("writer", ["writer", "no-writer"])
def test_fifo_fails_without_waiting_for_a_writer(run_pypy, tmp_path, writer):
    # Opening never waits for another process: a FIFO fails where it cannot
    # be mapped, with a writer or without.
    error = run_pypy(OPEN_FIFO, args=[str(tmp_path / "fifo"), writer], timeout=60)
    assert error == ["OSError", [os.strerror(19) + " (os error 19)"]]


INTERRUPTED_OPEN = r"""
import json, signal, sys
from qel_g2p_rs import G2P
path, handler = sys.argv[1], sys.argv[2]
calls = []
def record(signum, frame):
    calls.append(signum)
def stop(signum, frame):
    raise LookupError("stopped by the handler")
if handler != "default":
    signal.signal(signal.SIGUSR1, record if handler == "returns" else stop)
try:
    result = ["opened", G2P(path).phonemize("xin")]
except BaseException as e:
    result = [type(e).__name__, str(e)]
print(json.dumps([result, len(calls)]))
"""


@pytest.mark.parametrize("signal_name, times, handler, expected", [
    # Ctrl-C while the open waits ends it.
    ("SIGINT", 10**9, "default", [["KeyboardInterrupt", ""], 0]),
    # A handler that raises ends it with its exception.
    ("SIGUSR1", 10**9, "raises", [["LookupError", "stopped by the handler"], 0]),
    # A handler that returns lets the open go on: it runs at each
    # interruption, and the open succeeds once no signal comes.
    ("SIGUSR1", 3, "returns", [["opened", "sin"], 3]),
])
def test_signal_during_the_open(run_pypy, dict_path, signal_name, times, handler, expected):
    preload = os.path.join(BUILD_DIR, "libinterrupted_open.so")
    if not os.path.exists(preload):
        pytest.skip("the build made no libinterrupted_open.so (C++ tests off)")
    env = {"LD_PRELOAD": preload, "QEL_TEST_INTERRUPTED_PATH": dict_path,
           "QEL_TEST_INTERRUPTED_TIMES": str(times),
           "QEL_TEST_INTERRUPTED_SIGNAL": str(int(getattr(signal, signal_name)))}
    assert run_pypy(INTERRUPTED_OPEN, env=env, args=[dict_path, handler], timeout=60) == expected


DROPPED_DURING_A_CALL = r"""
import gc, json, sys, threading, time
from qel_g2p_rs import G2P
path = sys.argv[1]
short = ["xin chào %d" % i for i in range(50)]
long_text = "xin chào, hello world ok unknownword đẹp helloworld. " * 20000
keep = G2P(path)
expected_long = keep.phonemize(long_text)
calls = []
for mode in ("phonemize", "phonemize_batch"):
    go, done = threading.Event(), threading.Event()
    collections = [0]
    def collect():
        go.wait()
        while not done.is_set():
            gc.collect()
            collections[0] += 1
    collector = threading.Thread(target=collect)
    collector.start()
    # The loop runs long enough for PyPy's JIT to compile it, the method's
    # body included; its last rounds convert long texts, each on an object
    # that nothing else holds, while another thread collects.
    holders = [G2P(path) for _ in range(3)]
    results = []
    for i in range(3000):
        if i < 2997:
            source, text = [keep], short[i % 50]
        else:
            go.set()
            source, text = holders, long_text
        if mode == "phonemize":
            results.append(source.pop().phonemize(text))
        else:
            results.append(source.pop().phonemize_batch([text, text])[0])
    done.set()
    collector.join()
    calls.append([results[-3:] == [expected_long] * 3, collections[0] > 3])
print(json.dumps(calls))
"""


def test_object_dropped_during_a_long_call_is_not_freed_under_it(run_pypy, dict_path):
    # The call holds the object's engine for as long as it runs, though the
    # interpreter lock is released and the calling frame keeps no other use
    # of the object.
    assert run_pypy(DROPPED_DURING_A_CALL, args=[dict_path], timeout=300) == [[True, True]] * 2


def test_deallocation_removes_the_mapping(dict_path):
    g = G2P(dict_path)
    assert mapped(dict_path)
    del g
    assert collected(lambda: not mapped(dict_path))


def test_dropped_objects_are_collected_before_they_pile_up(run_pypy, dict_path):
    # PyPy frees a dropped G2P only when it collects. Told nothing of what
    # each object holds natively, its collector let some 1,700 dropped
    # objects keep their mappings at once (with a 16 MB nursery; more with a
    # larger one) and their cache room, 365 MB resident that a collection
    # did not give back. Each object now tells the collector (some 360 at
    # most), and makes its cache room only when it first converts (4 MB).
    most, growth_mb = run_pypy(r"""
import gc, json, os, sys
from qel_g2p_rs import G2P
path = os.path.realpath(sys.argv[1])
def mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for line in f if line.rstrip("\n").endswith(" " + path))
def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
G2P(path).phonemize("xin")
gc.collect()
before = rss_mb()
most = 0
for i in range(20000):
    G2P(path)
    if i % 100 == 0:
        most = max(most, mappings())
gc.collect()
gc.collect()
print(json.dumps([most, rss_mb() - before]))
""", env={"PYPY_GC_NURSERY": "16MB"}, args=[dict_path])
    assert most < 1000
    assert growth_mb < 100


def test_renaming_a_new_dictionary_over_the_old_leaves_live_objects_as_they_were(make_dict, tmp_path):
    # The way to replace a dictionary under running processes: write the new
    # file beside the old one, then rename it over it. A live object keeps
    # the old file's mapping and converts as before; a new one reads the new
    # file. (Rewriting or truncating the mapped file in place instead ends
    # the process with SIGBUS.)
    live = str(tmp_path / "live.dict")
    os.rename(make_dict([("xin", "sin"), ("chào", "ʨaːw")]), live)
    g = G2P(live)
    assert g.phonemize("xin") == "sin"
    os.rename(make_dict([("xin", "zin")] + [("w%04d" % i, "r" * 50) for i in range(3000)]), live)
    texts = ["xin chào", "chào xin", "w0001"]
    assert g.phonemize_batch(texts * 10) == ["sin ʨaːw", "ʨaːw sin", "w0001"] * 10
    assert G2P(live).phonemize("xin chào w0001") == "zin chào " + "r" * 50
    os.remove(live)  # an object keeps working when the name goes altogether
    assert g.phonemize("chào xin") == "ʨaːw sin"


def test_instances_are_independent(make_dict):
    first = G2P(make_dict([("xin", "sin")]))
    second = G2P(make_dict([("xin", "zin")]))
    assert (first.phonemize("xin"), second.phonemize("xin")) == ("sin", "zin")


# --- phonemize -------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("xin", "sin"),
    ("Xin chào", "sin ʨaːw"),
    ("xin , chào !", "sin, ʨaːw!"),
    ("hello world", "həloʊ wɜːld"),
])
def test_phonemize_follows_the_dictionary(g2p, text, expected):
    result = g2p.phonemize(text)
    assert type(result) is str
    assert result == expected


# --- internal faults -------------------------------------------------------

def test_internal_fault_raises_panic_exception(corrupt_dict, capfd):
    g = G2P(corrupt_dict)
    error = raise_panic(g)
    panic = type(error)
    assert panic.__name__ == panic.__qualname__ == "PanicException"
    assert panic.__module__ == "pyo3_runtime"
    assert panic.__mro__[1:] == (BaseException, object)
    assert panic.__doc__
    assert len(error.args) == 1 and isinstance(error.args[0], str) and error.args[0]
    report = capfd.readouterr().err
    assert "thread '<unnamed>' (" in report and ") panicked at " in report
    assert error.args[0] in report

    # The type is created once and reused; the object stays usable.
    assert type(raise_panic(g, "chào")) is panic
    assert g.phonemize("") == ""
    assert g.phonemize(",") == ","
    assert not hasattr(qel_g2p_rs, "PanicException")


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_prefixed_argument_errors_do_not_leak(g2p):
    # Each refused call builds a replacement TypeError; a leak of a few dozen
    # bytes per call shows as megabytes here.
    def refuse(rounds):
        for _ in range(rounds):
            try:
                g2p.phonemize(1)
            except TypeError:
                pass
        gc.collect()

    refuse(300000)  # until the JIT and the heap have settled
    growth = []
    for _ in range(3):
        before = resident_kb()
        refuse(300000)
        growth.append(resident_kb() - before)
    # A leak grows every window; the heap's own noise leaves one flat.
    assert min(growth) < 3 * 1024, growth


def test_conversions_keep_no_memory(run_pypy, dict_path):
    # Under PyPy, a str holding a character above U+00FF that enters native
    # code, or is made there, used to keep a C-level buffer of two bytes a
    # character for good: about 3 KB for each text below, so some 360 MB
    # over the three measured rounds. Resident memory after gc.collect()
    # must stay flat once the first round has warmed the heap up.
    growth_mb = run_pypy(
        "import gc, json, sys, qel_g2p_rs\n"
        "def rss_mb():\n"
        "    with open('/proc/self/status') as f:\n"
        "        for line in f:\n"
        "            if line.startswith('VmRSS:'):\n"
        "                return int(line.split()[1]) / 1024.0\n"
        "g = qel_g2p_rs.G2P(sys.argv[1])\n"
        "base = 'Tiếng Việt có dấu: ưu, ơn, học, đi, chào thế giới. ' * 12\n"
        "def fresh(start, n):\n"
        "    return [base + str(i) for i in range(start, start + n)]\n"
        "sizes = []\n"
        "for k in range(4):\n"
        "    for text in fresh(k * 10**6, 20000):\n"
        "        g.phonemize(text)\n"
        "    for b in range(4):\n"
        "        g.phonemize_batch(fresh(k * 10**6 + 500000 + b * 5000, 5000))\n"
        "    gc.collect()\n"
        "    gc.collect()\n"
        "    sizes.append(rss_mb())\n"
        "print(json.dumps(sizes[-1] - sizes[0]))\n",
        args=[dict_path])
    assert growth_mb < 60, growth_mb
