#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is present; runs apt-get update only
# when something is missing. Extra package names may be passed as arguments.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  pypy3 pypy3-dev
  libicu-dev libre2-dev libgtest-dev libbenchmark-dev
  python3 python3-pytest python3-exceptiongroup python3-tomli
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
