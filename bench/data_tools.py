#!/usr/bin/env python3
"""Steps of bench/make_data.sh that are easier in Python than in shell.

  corpus  OUT PO...      msgstr texts of the given .po files -> OUT, one a line
  tag     IN OUT WORDS   copy of IN with every 3rd English word in <en>...</en>
  words   DIR CORPUS     DIR/vi_words.txt and DIR/en_words.txt
  ipa     VOICE IN OUT   espeak-ng IPA of each line of IN -> OUT, line for line
  peer-slice IN OUT SIZE the first SIZE bytes of IN that espeak-ng can read
  tables  DIR            DIR/merged.tsv and DIR/common.tsv from the above, and
                         DIR/corpus_known.txt: the lines whose words all are in them

Standard library only; runs under CPython 3.
"""

import concurrent.futures
import os
import re
import subprocess
import sys

# The characters whose presence makes a word Vietnamese, as the engine
# decides it for words it cannot find.
VI_LETTERS = set("àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợ"
                 "ùúủũụưừứửữựỳýỷỹỵđ")

_PO_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\",
               "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _po_unquote(s):
    s = s.strip()
    assert s.startswith('"') and s.endswith('"'), s
    s = s[1:-1]
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            nxt = s[i + 1]
            if nxt in _PO_ESCAPES:
                out.append(_PO_ESCAPES[nxt])
                i += 2
                continue
            if nxt in "01234567":
                j = i + 1
                while j < len(s) and j < i + 4 and s[j] in "01234567":
                    j += 1
                out.append(chr(int(s[i + 1:j], 8)))
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


def _po_entries(path):
    """Yields (msgid, [msgstr...]) of one .po file as msgunfmt writes it."""
    msgid, strs, field = None, [], None

    def flush():
        if msgid is not None:
            return (msgid, [s for s in strs])
        return None

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("msgctxt "):
                entry = flush()
                if entry:
                    yield entry
                msgid, strs, field = None, [], "ctxt"
            elif line.startswith("msgid "):
                if field != "ctxt":
                    entry = flush()
                    if entry:
                        yield entry
                    strs = []
                msgid, field = _po_unquote(line[6:]), "id"
            elif line.startswith("msgid_plural "):
                field = "plural"
            elif line.startswith("msgstr"):
                rest = line[6:]
                if rest.startswith("["):
                    rest = rest[rest.index("]") + 1:]
                strs.append(_po_unquote(rest))
                field = "str"
            elif line.startswith('"'):
                part = _po_unquote(line)
                if field == "id":
                    msgid += part
                elif field == "str":
                    strs[-1] += part
    entry = flush()
    if entry:
        yield entry


def cmd_corpus(out, *po_files):
    n_lines = 0
    with open(out, "w", encoding="utf-8") as f:
        for po in po_files:
            for msgid, strs in _po_entries(po):
                if msgid == "":  # the catalog header
                    continue
                for s in strs:
                    # Every kind of line break becomes a space so that one
                    # translation stays one line.
                    s = re.sub(r"[\r\n\v\f\x85\u2028\u2029]", " ", s).strip()
                    if s:
                        f.write(s + "\n")
                        n_lines += 1
    print("corpus: %d lines, %d bytes" % (n_lines, os.path.getsize(out)))


def _english_words(path):
    with open(path, encoding="utf-8") as f:
        return set(w.strip().lower() for w in f
                   if re.fullmatch(r"[A-Za-z]+", w.strip()))


def cmd_tag(src, out, words_file):
    english = _english_words(words_file)
    count = [0]

    def wrap(m):
        w = m.group(0)
        if len(w) < 2 or w.lower() not in english:
            return w
        count[0] += 1
        return "<en>%s</en>" % w if count[0] % 3 == 0 else w

    with open(src, encoding="utf-8") as f, open(out, "w", encoding="utf-8") as g:
        for line in f:
            # Only whole runs of ASCII letters: a run glued to a Vietnamese
            # letter is part of a Vietnamese word, not an English one, and
            # one after "%" is a format directive.
            g.write(re.sub(r"(?<![\w%])[A-Za-z]+(?!\w)", wrap, line))
    print("tagged: %d English words, %d wrapped" % (count[0], count[0] // 3))


def cmd_words(d, corpus):
    vi = set()
    with open("/usr/share/hunspell/vi_VN.dic", encoding="utf-8") as f:
        next(f)  # the entry count
        for line in f:
            entry = line.split("/")[0].strip().lower()
            for syl in re.split(r"[\s\-]+", entry):
                if syl:
                    vi.add(syl)
    n_dic = len(vi)
    with open(corpus, encoding="utf-8") as f:
        for line in f:
            for w in re.findall(r"\w+", line.lower()):
                if any(c in VI_LETTERS for c in w):
                    vi.add(w)
    en = _english_words("/usr/share/dict/american-english")
    for name, words in (("vi_words.txt", vi), ("en_words.txt", en)):
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            for w in sorted(words):
                f.write(w + "\n")
    print("words: %d Vietnamese (%d from hunspell-vi), %d English, %d both"
          % (len(vi), n_dic, len(en), len(vi & en)))


def _espeak(voice, words):
    """IPA of each word, one espeak-ng process for the whole list.

    A full stop after every word makes espeak-ng end a clause there, and it
    writes one output line per clause. Should the counts still differ, the
    list is halved until they agree.
    """
    text = "".join(w + ".\n" for w in words)
    res = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", voice],
                         input=text.encode("utf-8"), capture_output=True,
                         check=True)
    lines = res.stdout.decode("utf-8", errors="replace").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [l.strip() for l in lines]
    if len(lines) == len(words):
        return lines, 0
    if len(words) == 1:
        return [" ".join(l for l in lines if l)], 1
    half = len(words) // 2
    a, fa = _espeak(voice, words[:half])
    b, fb = _espeak(voice, words[half:])
    return a + b, fa + fb + 1


def cmd_ipa(voice, src, out):
    with open(src, encoding="utf-8") as f:
        words = [l.rstrip("\n") for l in f if l.strip()]
    batch = 2000
    chunks = [words[i:i + batch] for i in range(0, len(words), batch)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as ex:
        results = list(ex.map(lambda c: _espeak(voice, c), chunks))
    readings = [r for rs, _ in results for r in rs]
    splits = sum(s for _, s in results)
    assert len(readings) == len(words)
    with open(out, "w", encoding="utf-8") as f:
        for w, r in zip(words, readings):
            f.write("%s\t%s\n" % (w, r))
    print("ipa %s: %d words, %d espeak-ng runs, %d batches re-split"
          % (voice, len(words), len(chunks), splits))


def _esc(s):
    # The dictionary writer reads backslash escapes in every field.
    return (s.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def _read_ipa(path):
    d = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            w, r = line.rstrip("\n").split("\t", 1)
            d[w] = r
    return d


def cmd_tables(d):
    vi = _read_ipa(os.path.join(d, "vi_ipa.tsv"))
    en = _read_ipa(os.path.join(d, "en_ipa.tsv"))
    n_merged = n_common = 0
    with open(os.path.join(d, "merged.tsv"), "w", encoding="utf-8") as m, \
            open(os.path.join(d, "common.tsv"), "w", encoding="utf-8") as c:
        for w in sorted(set(vi) | set(en)):
            key = "\\x23" + _esc(w[1:]) if w.startswith("#") else _esc(w)
            if w in vi and w in en:
                c.write("%s\t%s\t%s\n" % (key, _esc(vi[w]), _esc(en[w])))
                n_common += 1
            elif w in en:
                m.write("%s\t%s\n" % (key, _esc("<en>" + en[w])))
                n_merged += 1
            else:
                m.write("%s\t%s\n" % (key, _esc(vi[w])))
                n_merged += 1
    print("tables: %d merged, %d common" % (n_merged, n_common))

    # The corpus lines all of whose words the dictionary holds (words as
    # Python's \w sees them, close to the engine's tokens): a corpus with no
    # segmentation or spelling work, to tell that cost apart.
    known = set(vi) | set(en)
    n_lines = n_known = 0
    with open(os.path.join(d, "corpus.txt"), encoding="utf-8") as f, \
            open(os.path.join(d, "corpus_known.txt"), "w", encoding="utf-8") as g:
        for line in f:
            n_lines += 1
            words = re.findall(r"\w+(?:['\u2019]\w+)*", line)
            if all(w.lower() in known for w in words):
                g.write(line)
                n_known += 1
    print("known-words lines: %d of %d" % (n_known, n_lines))


def _espeak_ok(lines):
    res = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "vi"],
                         input="".join(lines).encode("utf-8"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return res.returncode == 0


def _crashing_lines(lines, base):
    """Indexes of the lines on which espeak-ng fails, found by halving."""
    if _espeak_ok(lines):
        return []
    if len(lines) == 1:
        return [base]
    half = len(lines) // 2
    return (_crashing_lines(lines[:half], base)
            + _crashing_lines(lines[half:], base + half))


def cmd_peer_slice(src, out, size):
    """The first SIZE bytes of whole lines of SRC, less the lines that make
    espeak-ng crash (it ends with a segmentation fault on a few texts of the
    corpus, e.g. one holding \u201c-no-expand\u201d)."""
    size = int(size)
    lines, total = [], 0
    with open(src, encoding="utf-8") as f:
        for line in f:
            n = len(line.encode("utf-8"))
            if total + n > size:
                break
            lines.append(line)
            total += n
    chunk = 200
    starts = list(range(0, len(lines), chunk))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as ex:
        bad = sorted(i for found in ex.map(
            lambda s: _crashing_lines(lines[s:s + chunk], s), starts) for i in found)
    bad_set = set(bad)
    with open(out, "w", encoding="utf-8") as g:
        for i, line in enumerate(lines):
            if i not in bad_set:
                g.write(line)
    print("peer slice: %d lines, %d bytes; %d line(s) dropped that crash espeak-ng: %s"
          % (len(lines) - len(bad), os.path.getsize(out), len(bad),
             ", ".join(str(i + 1) for i in bad)))


def main(argv):
    cmds = {"corpus": cmd_corpus, "tag": cmd_tag, "words": cmd_words,
            "ipa": cmd_ipa, "tables": cmd_tables, "peer-slice": cmd_peer_slice}
    if len(argv) < 2 or argv[1] not in cmds:
        sys.exit(__doc__)
    cmds[argv[1]](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
