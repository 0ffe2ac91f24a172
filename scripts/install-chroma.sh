#!/usr/bin/env bash
# Installs the Chroma server that the tests of the HTTP vector mode start, from the versions pinned in
# scripts/chroma/package-lock.json, into ORDVENA_CHROMA_DIR (default $HOME/.cache/ordvena/chroma).
# Safe to run again: nothing happens when the pinned versions are already there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="${ORDVENA_CHROMA_DIR:-$HOME/.cache/ordvena/chroma}"
mkdir -p "$dest"
if [ -x "$dest/node_modules/.bin/chroma" ] && cmp -s "$here/chroma/package-lock.json" "$dest/package-lock.json"; then
  echo "Chroma-Server ist installiert: $dest"
  exit 0
fi
cp "$here/chroma/package.json" "$here/chroma/package-lock.json" "$dest/"
# "npm install" keeps to the lock file; "npm ci" would insist on the bindings of other platforms too.
(cd "$dest" && npm install --no-audit --no-fund)
echo "Chroma-Server installiert: $dest"
