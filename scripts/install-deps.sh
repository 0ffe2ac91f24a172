#!/usr/bin/env bash
# Installs every Debian package the project needs (build, run, test). Safe to run again:
# it only calls apt when something is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
if [ "${1:-}" = "--test" ]; then
  mapfile -t extra < <(grep -vE '^\s*(#|$)' "$here/packages-test.txt")
  wanted+=("${extra[@]}")
fi
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "Alle Pakete sind installiert."
else
  echo "Installiere: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The Chroma server for the tests of the HTTP vector mode (npm, pinned by its lock file).
if [ "${1:-}" = "--test" ]; then
  bash "$here/install-chroma.sh"
fi
