#!/usr/bin/env python3
r"""Write phoneme dictionary files: the writer of the format that
phoneme_dict.h reads.

qel_g2p_rs only ever reads dictionaries; this tool makes them: the build's
sample dictionary, the benchmarks' dictionaries, and the tests' fixtures,
sound ones and deliberately damaged ones.  Standard library only; runs
under CPython 3 and PyPy 3.9.

File layout
-----------
Every integer is an unsigned 32-bit little-endian number. format.h, beside
this file, names the same positions for the reader; phoneme_dict_test.cc
fails when this module's constants (MAGIC, HEADER_SIZE, HEADER_FIELDS,
ENTRY_SIZES) disagree with it.
  header, 32 bytes at offset 0:
    magic "QELP", reserved, string_count, merged_count, common_count,
    string_index_offset, merged_offset, common_offset
  string offset table: string_count values; string k starts at 32 + value
    (the value counts from the end of the header)
  strings: UTF-8 bytes, each ended by a zero byte
  merged table: merged_count entries (key_index, reading_index)
  common table: common_count entries (key_index, vi_index, en_index)
Both tables are sorted by the bytes of their keys, compared as unsigned
values (Python's bytes ordering), so "z" (7A) sorts before "à" (C3 A0).
The four areas follow the header in the order given by `order`, each
preceded by `gap` zero bytes.

Command line
------------
  python3 src/dict/dictwriter.py --merged M.tsv --common C.tsv -o out.dict

  M.tsv lines:  word<TAB>reading
  C.tsv lines:  word<TAB>vi reading<TAB>en reading

Either table may be omitted (it is then empty).  Empty lines and lines
whose first character is "#" are skipped; a word that starts with "#" is
written "\x23".  Only the line end ("\n" or "\r\n") is removed: fields
are otherwise taken byte for byte, so readings keep their spaces, may hold
"<en>" and may be empty.  Inside a field a backslash starts an escape:

  \\      a backslash
  \t      TAB (0x09)             \n      LF (0x0A)        \r   CR (0x0D)
  \xHH    the single raw byte 0xHH (two hex digits).  Bytes, not code
          points: "\xC3\xA0" is "à", and "\xC3\x28" stores invalid UTF-8.
  \uHHHH  code point U+HHHH (four hex digits), written as UTF-8 (a lone
          surrogate, \uD800 to \uDFFF, gives its invalid 3-byte form)

Any other backslash sequence is an error.  A key given twice in one table,
a line with the wrong number of fields, a bad escape or a zero byte in a
field ends the run with exit status 2 and a message naming file and line;
the output file is then left as it was.  The output is written to a
temporary file in the same directory and renamed into place.

Library
-------
  build(merged=[(word, reading)], common=[(word, vi, en)], **options) -> bytes
      Words and readings are str (encoded as UTF-8) or bytes (stored raw,
      so invalid UTF-8 can be written; no zero bytes).  Keys are sorted by
      their bytes unless sort=False (then the given order is kept);
      duplicate keys are kept (stable sort).  Equal strings share one
      string number unless dedupe=False.
  encode_tables(merged, common, sort=True, dedupe=True)
      -> (strings, merged_indices, common_indices): the pool and the
      entries that build() writes, for tests that want string numbers.
  build_raw(strings=[...], string_offsets=None, merged=[(k, r)],
            common=[(k, v, e)], **options) -> bytes
      Entries are raw string numbers, written as given (no check against
      the pool).  string_offsets=None computes the offsets of the written
      strings; a list is written as the offset table verbatim (and sets
      string_count to its length), e.g. to point past the end of the file.
  write(path, data)   atomic write (temporary file + rename).

Options shared by build() and build_raw():
  order=("strings", "index", "merged", "common")  any permutation
  gap=0            zero bytes before each area; or a dict {area: n}
  reserved=0       value of the reserved header field
  header_overrides={"string_count": ..., "merged_offset": ..., ...}
                   raw values replacing the computed header fields
  magic=b"QELP"    four bytes
  terminate_last=True   False: the last string of the string area gets no
                   zero byte (it runs to the end of the file only when the
                   string area is the last area and nothing is appended)
  append=b""       raw bytes added at the end
  truncate=None    N: the file is cut to N bytes (applied last, so N is
                   the final length)
"""

import argparse
import os
import struct
import sys

MAGIC = b"QELP"
HEADER_SIZE = 32
AREAS = ("strings", "index", "merged", "common")
# The header's fields after the magic and the reserved value, in file order.
HEADER_FIELDS = ("string_count", "merged_count", "common_count",
                 "string_index_offset", "merged_offset", "common_offset")
# The bytes of one value of the offset table, and of one entry of each table.
ENTRY_SIZES = {"index": 4, "merged": 8, "common": 12}
U32_MAX = 0xFFFFFFFF


class DictWriterError(ValueError):
    """A source line or an argument that cannot be turned into a file."""


def _u32(name, value):
    if not isinstance(value, int) or not 0 <= value <= U32_MAX:
        raise DictWriterError("%s must be an unsigned 32-bit integer, got %r"
                              % (name, value))
    return struct.pack("<I", value)


def _as_bytes(text):
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    raise TypeError("expected str or bytes, got %s" % type(text).__name__)


def _gaps(gap):
    if isinstance(gap, int):
        if gap < 0:
            raise DictWriterError("gap must not be negative")
        return dict((area, gap) for area in AREAS)
    unknown = set(gap) - set(AREAS)
    if unknown:
        raise DictWriterError("unknown area in gap: %s" % ", ".join(sorted(unknown)))
    gaps = dict((area, gap.get(area, 0)) for area in AREAS)
    if any(not isinstance(n, int) or n < 0 for n in gaps.values()):
        raise DictWriterError("gaps must be non-negative integers")
    return gaps


def build_raw(strings=(), string_offsets=None, merged=(), common=(),
              order=AREAS, gap=0, reserved=0, header_overrides=None,
              magic=MAGIC, terminate_last=True, truncate=None, append=b""):
    """Lays out a file from a string pool and raw entries; returns bytes."""
    strings = [_as_bytes(s) for s in strings]
    order = tuple(order)
    if sorted(order) != sorted(AREAS):
        raise DictWriterError("order must be a permutation of %s, got %r"
                              % (AREAS, order))
    magic = bytes(magic)
    if len(magic) != 4:
        raise DictWriterError("magic must be 4 bytes, got %r" % (magic,))
    gaps = _gaps(gap)
    overrides = dict(header_overrides or {})
    unknown = set(overrides) - set(HEADER_FIELDS)
    if unknown:
        raise DictWriterError("unknown header field: %s" % ", ".join(sorted(unknown)))

    pool = bytearray()
    relative_starts = []
    for k, s in enumerate(strings):
        relative_starts.append(len(pool))
        pool += s
        if terminate_last or k != len(strings) - 1:
            pool += b"\0"
    slot_count = len(strings) if string_offsets is None else len(string_offsets)

    sizes = {"strings": len(pool), "index": ENTRY_SIZES["index"] * slot_count,
             "merged": ENTRY_SIZES["merged"] * len(merged),
             "common": ENTRY_SIZES["common"] * len(common)}
    offsets = {}
    position = HEADER_SIZE
    for area in order:
        position += gaps[area]
        offsets[area] = position
        position += sizes[area]

    if string_offsets is None:
        string_offsets = [offsets["strings"] - HEADER_SIZE + r for r in relative_starts]

    bodies = {
        "strings": bytes(pool),
        "index": b"".join(_u32("string offset", v) for v in string_offsets),
        "merged": b"".join(_u32("merged entry", v)
                           for entry in merged for v in _entry(entry, 2)),
        "common": b"".join(_u32("common entry", v)
                           for entry in common for v in _entry(entry, 3)),
    }
    fields = {
        "string_count": slot_count,
        "merged_count": len(merged),
        "common_count": len(common),
        "string_index_offset": offsets["index"],
        "merged_offset": offsets["merged"],
        "common_offset": offsets["common"],
    }
    fields.update(overrides)

    out = bytearray(magic + _u32("reserved", reserved))
    for name in HEADER_FIELDS:
        out += _u32(name, fields[name])
    for area in order:
        out += b"\0" * gaps[area]
        out += bodies[area]
    out += bytes(append)
    if truncate is not None:
        if not 0 <= truncate <= len(out):
            raise DictWriterError("truncate=%r outside the file length %d"
                                  % (truncate, len(out)))
        del out[truncate:]
    return bytes(out)


def _entry(entry, width):
    entry = tuple(entry)
    if len(entry) != width:
        raise DictWriterError("entry %r must have %d string numbers" % (entry, width))
    return entry


def encode_tables(merged=(), common=(), sort=True, dedupe=True):
    """Turns word tables into (strings, merged_indices, common_indices).

    Keys sort by their UTF-8 bytes; the sort is stable, so repeated keys keep
    their given order.  The pool lists strings in order of first use.
    """
    merged = [tuple(_as_bytes(f) for f in _entry(e, 2)) for e in merged]
    common = [tuple(_as_bytes(f) for f in _entry(e, 3)) for e in common]
    for entry in merged + common:
        for field in entry:
            if b"\0" in field:
                raise DictWriterError("zero byte in %r: a string ends at its "
                                      "first zero byte" % (field,))
    if sort:
        merged.sort(key=lambda e: e[0])
        common.sort(key=lambda e: e[0])

    strings = []
    numbers = {}

    def number(s):
        if dedupe and s in numbers:
            return numbers[s]
        strings.append(s)
        numbers.setdefault(s, len(strings) - 1)
        return len(strings) - 1

    merged_indices = [tuple(number(f) for f in e) for e in merged]
    common_indices = [tuple(number(f) for f in e) for e in common]
    return strings, merged_indices, common_indices


def build(merged=(), common=(), sort=True, dedupe=True, **layout):
    """Builds a dictionary from (word, reading) and (word, vi, en) tuples."""
    strings, merged_indices, common_indices = encode_tables(merged, common, sort, dedupe)
    return build_raw(strings=strings, merged=merged_indices,
                     common=common_indices, **layout)


def write(path, data):
    """Writes data to path atomically: readers see the old file or the new."""
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    # A fresh name in the target's directory, so the rename stays on one file
    # system; opened with the default mode so the umask applies as usual.
    temp = os.path.join(directory, ".%s.%s.tmp"
                        % (os.path.basename(path), os.urandom(6).hex()))
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------------------
# Reading the TSV sources.

_SIMPLE_ESCAPES = {ord("\\"): b"\\", ord("t"): b"\t", ord("n"): b"\n", ord("r"): b"\r"}
_HEX_DIGITS = b"0123456789abcdefABCDEF"


def unescape(field):
    """Decodes the backslash escapes of one TSV field (bytes -> bytes)."""
    out = bytearray()
    i = 0
    while i < len(field):
        c = field[i]
        if c != ord("\\"):
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(field):
            raise DictWriterError("backslash at end of field")
        kind = field[i + 1]
        if kind in _SIMPLE_ESCAPES:
            out += _SIMPLE_ESCAPES[kind]
            i += 2
        elif kind in (ord("x"), ord("u")):
            width = 2 if kind == ord("x") else 4
            digits = field[i + 2:i + 2 + width]
            if len(digits) != width or any(d not in _HEX_DIGITS for d in digits):
                raise DictWriterError("\\%s needs %d hex digits: %r"
                                      % (chr(kind), width, field[i:i + 2 + width]))
            value = int(digits, 16)
            if kind == ord("x"):
                out.append(value)
            else:
                out += chr(value).encode("utf-8", "surrogatepass")
            i += 2 + width
        else:
            raise DictWriterError("unknown escape \\%s" % chr(kind))
    return bytes(out)


def _show(key):
    return repr(key.decode("utf-8", "backslashreplace"))


def read_tsv(path, width):
    """Reads one table source; returns tuples of `width` byte strings."""
    with open(path, "rb") as f:
        text = f.read()
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    rows = []
    first_line = {}
    for number, line in enumerate(lines, 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        if line == b"" or line.startswith(b"#"):
            continue
        where = "%s:%d" % (path, number)
        fields = line.split(b"\t")
        if len(fields) != width:
            raise DictWriterError("%s: expected %d tab-separated fields, found %d"
                                  % (where, width, len(fields)))
        try:
            row = tuple(unescape(f) for f in fields)
        except DictWriterError as e:
            raise DictWriterError("%s: %s" % (where, e))
        for field in row:
            if b"\0" in field:
                raise DictWriterError("%s: zero byte in a field" % where)
        key = row[0]
        if key in first_line:
            raise DictWriterError("%s: duplicate key %s (first on line %d)"
                                  % (where, _show(key), first_line[key]))
        first_line[key] = number
        rows.append(row)
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="dictwriter",
        description="Write a phoneme dictionary from TSV sources "
                    "(see the module docstring for formats and escapes).")
    parser.add_argument("--merged", metavar="M.tsv", help="word<TAB>reading")
    parser.add_argument("--common", metavar="C.tsv", help="word<TAB>vi<TAB>en")
    parser.add_argument("-o", "--output", required=True, metavar="OUT.dict")
    args = parser.parse_args(argv)
    try:
        merged = read_tsv(args.merged, 2) if args.merged else []
        common = read_tsv(args.common, 3) if args.common else []
        write(args.output, build(merged, common))
    except (DictWriterError, OSError) as e:
        sys.stderr.write("dictwriter: error: %s\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
