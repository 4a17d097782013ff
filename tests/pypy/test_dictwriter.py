"""Checks the dictionary writer src/dict/dictwriter.py against a reader of its own.

The reader below is deliberately independent of the writer: it parses the
header with struct, finds strings through the offset table and binary
searches the tables the way the engine does, so a layout bug in the writer
shows up as a lookup that fails here.
"""

import itertools
import os
import struct
import subprocess
import sys

import pytest

WRITER_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "src", "dict")
sys.path.insert(0, WRITER_DIR)
import dictwriter  # noqa: E402

DICTWRITER = os.path.join(WRITER_DIR, "dictwriter.py")


class Reader:
    """Minimal dictionary reader; raises IndexError for reads outside the file."""

    FIELDS = ("magic", "reserved", "string_count", "merged_count", "common_count",
              "string_index_offset", "merged_offset", "common_offset")

    def __init__(self, data):
        self.data = data
        self.header = dict(zip(self.FIELDS, struct.unpack_from("<4s7I", data)))

    def u32(self, pos):
        if pos + 4 > len(self.data):
            raise IndexError("u32 at %d outside %d bytes" % (pos, len(self.data)))
        return struct.unpack_from("<I", self.data, pos)[0]

    def get_string(self, i):
        if i >= self.header["string_count"]:
            return b""
        start = 32 + self.u32(self.header["string_index_offset"] + 4 * i)
        if start > len(self.data):
            raise IndexError("string start %d past the end" % start)
        end = self.data.find(b"\0", start)
        return self.data[start:end if end >= 0 else len(self.data)]

    def entry(self, table, k):
        base = self.header[table + "_offset"]
        width = 2 if table == "merged" else 3
        return tuple(self.u32(base + 4 * (width * k + f)) for f in range(width))

    def keys(self, table):
        return [self.get_string(self.entry(table, k)[0])
                for k in range(self.header[table + "_count"])]

    def lookup(self, table, word):
        lo, hi = 0, self.header[table + "_count"] - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            entry = self.entry(table, mid)
            key = self.get_string(entry[0])
            if key == word:
                return tuple(self.get_string(i) for i in entry[1:])
            if key < word:
                lo = mid + 1
            else:
                hi = mid - 1
        return None


def b(text):
    return text.encode("utf-8")


MERGED = [("xin", "s i n"), ("chào", "c a w2"), ("à", "a2"), ("z", "z e t <en>"),
          ("a", "a1"), ("ab", " a b "), ("b", ""), ("hello", "h @ l oU <en>"),
          ("", "empty key"), ("ạ", "a6"), ("shared", "a1")]
COMMON = [("an", "a n", "{ n"), ("à", "a2", ""), ("z", "z", "z i:"),
          ("yêu", "i e w", "j u:")]
ABSENT = ["aa", "zz", "chao", "X", "\uffff", "ả"]

PERMUTED = [{"order": p, "gap": {"strings": 1, "index": 3, "merged": 5, "common": 7}}
            for p in itertools.permutations(dictwriter.AREAS)]
LAYOUTS = [{}, {"gap": 1}, {"dedupe": False}, {"reserved": 0xDEADBEEF},
           {"order": ("index", "merged", "common", "strings"), "terminate_last": False}]


@pytest.mark.parametrize("layout", LAYOUTS + PERMUTED,
                         ids=lambda l: ",".join("%s=%s" % kv for kv in sorted(l.items()))
                         or "default")
def test_round_trip_in_every_layout(layout):
    data = dictwriter.build(MERGED, COMMON, **layout)
    r = Reader(data)
    assert r.header["magic"] == b"QELP"
    assert r.header["reserved"] == layout.get("reserved", 0)
    assert (r.header["merged_count"], r.header["common_count"]) == (len(MERGED), len(COMMON))
    for word, reading in MERGED:
        assert r.lookup("merged", b(word)) == (b(reading),), word
    for word, vi, en in COMMON:
        assert r.lookup("common", b(word)) == (b(vi), b(en)), word
    for word in ABSENT:
        assert r.lookup("merged", b(word)) is None
        assert r.lookup("common", b(word)) is None
    for table in ("merged", "common"):
        keys = r.keys(table)
        assert keys == sorted(keys) and len(set(keys)) == len(keys)

    # Areas sit where the layout says: in order, each after its gap.
    order = layout.get("order", dictwriter.AREAS)
    gaps = layout.get("gap", 0)
    starts = {"index": r.header["string_index_offset"],
              "merged": r.header["merged_offset"], "common": r.header["common_offset"]}
    listed = [starts[a] for a in order if a != "strings"]
    assert listed == sorted(listed)
    if isinstance(gaps, dict):
        first = order[0]
        if first != "strings":
            assert starts[first] == 32 + gaps[first]
    if not layout.get("terminate_last", True):
        last = r.get_string(r.header["string_count"] - 1)
        assert last and data.endswith(last) and data[-1] != 0


def test_key_order_is_unsigned_bytes():
    words = ["à", "z", "ab", "\x7f", "a", "b", "", "ạ"]
    data = dictwriter.build([(w, "r") for w in words] + [(b"\xff", "r")])
    assert Reader(data).keys("merged") == [
        b"", b"a", b"ab", b"b", b"z", b"\x7f", b("à"), b("ạ"), b"\xff"]


def test_sort_false_keeps_given_order_and_duplicates():
    data = dictwriter.build([("b", "1"), ("a", "2"), ("b", "3")], sort=False)
    r = Reader(data)
    assert [r.get_string(r.entry("merged", k)[1]) for k in range(3)] == [b"1", b"2", b"3"]
    # Sorting is stable: duplicate keys keep their given order.
    r = Reader(dictwriter.build([("b", "1"), ("a", "2"), ("b", "3")]))
    assert [r.entry("merged", k) for k in range(3)] == [(0, 1), (2, 3), (2, 4)]


@pytest.mark.parametrize("dedupe, string_count", [(True, 3), (False, 9)])
def test_dedupe_shares_string_numbers(dedupe, string_count):
    merged = [("a", "x"), ("b", "x"), ("x", "a")]
    common = [("a", "x", "x")]
    r = Reader(dictwriter.build(merged, common, dedupe=dedupe))
    assert r.header["string_count"] == string_count
    entries = [r.entry("merged", k) for k in range(3)]
    shared = entries[0][1] == entries[1][1] == r.entry("common", 0)[1]
    assert shared == dedupe
    assert r.lookup("merged", b"x") == (b"a",)
    assert r.lookup("common", b"a") == (b"x", b"x")


def test_bytes_are_stored_raw():
    r = Reader(dictwriter.build([(b"k\xc3\x28", b"\xc3\x28")], [("k", b"\xff", "\xe0")]))
    assert r.lookup("merged", b"k\xc3\x28") == (b"\xc3\x28",)
    assert r.lookup("common", b"k") == (b"\xff", b"\xc3\xa0")


RAW_CASES = [
    # (build_raw arguments, expected header values, (offset, bytes) checks)
    ({"strings": [b"k", b"r"], "merged": [(0, 7)]},
     {"string_count": 2, "merged_count": 1, "string_index_offset": 36, "merged_offset": 44},
     [(32, b"k\0r\0" + struct.pack("<II", 0, 2)), (44, struct.pack("<II", 0, 7))]),
    ({"strings": [b"k"], "string_offsets": [1000, 0]},
     {"string_count": 2, "string_index_offset": 34},
     [(32, b"k\0" + struct.pack("<II", 1000, 0))]),
    ({"strings": [b"k"], "common": [(0, 5, 0xFFFFFFFF)], "magic": b"XELP", "reserved": 9,
      "header_overrides": {"common_count": 5, "merged_offset": 33}},
     {"magic": b"XELP", "reserved": 9, "common_count": 5, "merged_offset": 33,
      "string_count": 1, "common_offset": 38},
     [(38, struct.pack("<III", 0, 5, 0xFFFFFFFF))]),
    ({"strings": [b"k", b"end"], "order": ("index", "merged", "common", "strings"),
      "terminate_last": False},
     {"string_count": 2},
     [(40, b"k\0end")]),
    ({"strings": [b"k"], "append": b"\xaa\xbb", "gap": {"strings": 2}},
     {"string_count": 1, "string_index_offset": 36},
     [(32, b"\0\0k\0" + struct.pack("<I", 2) + b"\xaa\xbb")]),
]


@pytest.mark.parametrize("kwargs, header, chunks", RAW_CASES)
def test_build_raw_writes_values_verbatim(kwargs, header, chunks):
    data = dictwriter.build_raw(**kwargs)
    r = Reader(data)
    for field, value in header.items():
        assert r.header[field] == value, field
    for offset, chunk in chunks:
        assert data[offset:offset + len(chunk)] == chunk
    assert len(data) == max(offset + len(chunk) for offset, chunk in chunks)


def test_truncate_is_the_final_length():
    full = dictwriter.build([("a", "b")], append=b"tail")
    assert dictwriter.build([("a", "b")], append=b"tail", truncate=33) == full[:33]
    assert len(dictwriter.build([], truncate=32)) == 32


@pytest.mark.parametrize("call, error", [
    (lambda: dictwriter.build_raw(order=("strings", "index", "merged")), ValueError),
    (lambda: dictwriter.build_raw(header_overrides={"strings_count": 1}), ValueError),
    (lambda: dictwriter.build_raw(header_overrides={"merged_count": 1 << 32}), ValueError),
    (lambda: dictwriter.build_raw(magic=b"QEL"), ValueError),
    (lambda: dictwriter.build_raw(merged=[(0,)]), ValueError),
    (lambda: dictwriter.build_raw(merged=[(0, -1)]), ValueError),
    (lambda: dictwriter.build_raw(gap={"header": 1}), ValueError),
    (lambda: dictwriter.build_raw(truncate=33), ValueError),
    (lambda: dictwriter.build([("a\0b", "x")]), ValueError),
    (lambda: dictwriter.build([("a", 1)]), TypeError),
])
def test_bad_arguments_are_rejected(call, error):
    with pytest.raises(error):
        call()


def run_cli(tmp_path, merged=None, common=None):
    args = [sys.executable, DICTWRITER, "-o", str(tmp_path / "out.dict")]
    for option, content in (("--merged", merged), ("--common", common)):
        if content is not None:
            path = tmp_path / (option[2:] + ".tsv")
            path.write_bytes(content)
            args += [option, str(path)]
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_cli_round_trip_with_escapes(tmp_path):
    merged = (b"# comment\r\n"
              b"\r\n"
              b"xin\ts i n\r\n"
              b"hello\th @ l oU <en>\n"
              b"tab\\tword\ta\\tb\\\\c\\x1f\n"
              b"\\x23hash\t  spaced  \n"
              b"empty\t\n"
              b"bad\\xC3\\x28\t\\u1ea1\n"
              b"\\u00e0\tnl\\nr\\r\n"
              b"last\tno newline")
    common = b"an\ta n\t{ n\n\xc3\xa0\ta2\t\n"
    result = run_cli(tmp_path, merged, common)
    assert result.returncode == 0, result.stderr
    r = Reader((tmp_path / "out.dict").read_bytes())
    expected = {b"xin": b"s i n", b"hello": b"h @ l oU <en>", b"tab\tword": b"a\tb\\c\x1f",
                b"#hash": b"  spaced  ", b"empty": b"", b"bad\xc3\x28": b("ạ"),
                b("à"): b"nl\nr\r", b"last": b"no newline"}
    assert r.header["merged_count"] == len(expected)
    for word, reading in expected.items():
        assert r.lookup("merged", word) == (reading,), word
    assert r.lookup("common", b"an") == (b"a n", b"{ n")
    assert r.lookup("common", b("à")) == (b"a2", b"")
    assert sorted(os.listdir(tmp_path)) == ["common.tsv", "merged.tsv", "out.dict"]


def test_cli_without_tables_writes_an_empty_dictionary(tmp_path):
    assert run_cli(tmp_path).returncode == 0
    data = (tmp_path / "out.dict").read_bytes()
    assert data == b"QELP" + bytes(4) + bytes(12) + struct.pack("<III", 32, 32, 32)


@pytest.mark.parametrize("merged, common, message", [
    (b"a\tx\n# c\na\ty\n", None, "merged.tsv:3: duplicate key 'a' (first on line 1)"),
    (None, b"\xc3\xa0\t1\t2\nb\t\t\n\\xC3\\xA0\t3\t4\n", "common.tsv:3: duplicate key '\xe0'"),
    (b"a\tb\tc\n", None, "merged.tsv:1: expected 2 tab-separated fields, found 3"),
    (None, b"ok\t1\t2\r\nno tab\n", "common.tsv:2: expected 3"),
    (b"a\\q\tx\n", None, "merged.tsv:1: unknown escape \\q"),
    (b"a\tx\\x4\n", None, "merged.tsv:1: \\x needs 2 hex digits"),
    (b"a\tx\\\n", None, "merged.tsv:1: backslash at end"),
    (b"a\tx\\u00\n", None, "merged.tsv:1: \\u needs 4 hex digits"),
    (b"a\\x00\tx\n", None, "merged.tsv:1: zero byte"),
])
def test_cli_rejects_bad_sources_and_keeps_the_old_output(tmp_path, merged, common, message):
    (tmp_path / "out.dict").write_bytes(b"old")
    result = run_cli(tmp_path, merged, common)
    assert result.returncode == 2
    assert message in result.stderr.decode("utf-8")
    assert (tmp_path / "out.dict").read_bytes() == b"old"
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
