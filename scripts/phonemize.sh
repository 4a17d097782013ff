#!/usr/bin/env bash
# The main job: converts a text (the arguments, or a default sentence) to its
# phoneme string with the sample dictionary that the repository ships.
# Installs what it needs and builds the module first.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
cmake -S "$ROOT" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build qel_g2p_rs sample_dict >/dev/null

TEXT="${*:-Hôm nay tôi gửi email cho team, rồi đi họp <en>online</en>.}"
exec pypy3 - "$ROOT/build" "$ROOT/build/sample.dict" "$TEXT" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import qel_g2p_rs
print(qel_g2p_rs.G2P(sys.argv[2]).phonemize(sys.argv[3]))
PY
