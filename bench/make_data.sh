#!/usr/bin/env bash
# Makes the benchmark data from Debian packages into a directory (default
# build-bench/data; never committed):
#   corpus.txt         Vietnamese message translations, one a line
#   corpus_tagged.txt  the same with every 3rd English word in <en>...</en>
#   corpus_known.txt   the lines of corpus.txt whose words are all in real.dict
#   peer_slice.txt     the first 200 KB of corpus.txt that espeak-ng can read
#   real.dict          Vietnamese syllables and English words with espeak-ng IPA
# Idempotent: installs only what is missing and does nothing when the data is
# newer than the scripts that make it (FORCE=1 remakes it).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build-bench/data}"
TOOLS="$ROOT/bench/data_tools.py"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

if [ "${FORCE:-0}" != 1 ] && [ -f "$OUT/.complete" ] \
   && [ "$OUT/.complete" -nt "$TOOLS" ] && [ "$OUT/.complete" -nt "${BASH_SOURCE[0]}" ] \
   && [ "$OUT/.complete" -nt "$ROOT/src/dict/dictwriter.py" ]; then
  echo "data in $OUT is up to date"
  exit 0
fi
rm -f "$OUT/.complete"

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Runs one step and prints how long it took.
step() {
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  printf '  [%-26s %7.2f s]\n' "$name" "$(echo "$t1 - $t0" | bc -l)"
}

make_po() {
  rm -rf "$OUT/po"
  mkdir -p "$OUT/po"
  local n=0
  for mo in /usr/share/locale/vi/LC_MESSAGES/*.mo; do
    [ -e "$mo" ] || continue
    msgunfmt "$mo" -o "$OUT/po/$(basename "$mo" .mo).po" 2>/dev/null && n=$((n + 1))
  done
  echo "catalogs: $n"
}

make_corpus() {
  python3 "$TOOLS" corpus "$OUT/corpus.txt" "$OUT"/po/*.po
}

step "packages" install_missing espeak-ng hunspell-vi wamerican gettext bc python3
step "catalogs (msgunfmt)" make_po
step "corpus" make_corpus
if [ "$(stat -c %s "$OUT/corpus.txt")" -lt 1000000 ]; then
  # Too few Vietnamese catalogs on this machine: add packages that ship some.
  step "more catalogs (packages)" install_missing coreutils tar gettext nano wget findutils grep sed diffutils
  step "catalogs (msgunfmt)" make_po
  step "corpus" make_corpus
fi
step "tagged corpus" python3 "$TOOLS" tag "$OUT/corpus.txt" "$OUT/corpus_tagged.txt" /usr/share/dict/american-english
step "word lists" python3 "$TOOLS" words "$OUT" "$OUT/corpus.txt"
step "IPA vi (espeak-ng)" python3 "$TOOLS" ipa vi "$OUT/vi_words.txt" "$OUT/vi_ipa.tsv"
step "IPA en-us (espeak-ng)" python3 "$TOOLS" ipa en-us "$OUT/en_words.txt" "$OUT/en_ipa.tsv"
step "tables" python3 "$TOOLS" tables "$OUT"
step "peer slice (200 KB)" python3 "$TOOLS" peer-slice "$OUT/corpus.txt" "$OUT/peer_slice.txt" 204800
step "dictionary (dictwriter)" python3 "$ROOT/src/dict/dictwriter.py" \
  --merged "$OUT/merged.tsv" --common "$OUT/common.tsv" -o "$OUT/real.dict"
ls -l "$OUT/corpus.txt" "$OUT/corpus_tagged.txt" "$OUT/real.dict" | awk '{print "  " $5 "\t" $9}'
touch "$OUT/.complete"
