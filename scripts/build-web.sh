#!/usr/bin/env bash
# Builds the web interface: npm packages from web/package-lock.json, a type check, then Vite.
# Usage: scripts/build-web.sh [output folder]   (default web/dist, which the server serves when
# FRONTEND_DIST_DIR is not set). Safe to run again; npm does nothing when the packages are current.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/web/dist}"
cd "$root/web"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm fehlt: bitte zuerst scripts/install-deps.sh ausführen (Paket nodejs)." >&2
  exit 1
fi
# "npm install" keeps to the lock file and, unlike "npm ci", leaves a current node_modules alone.
if ! cmp -s package-lock.json node_modules/.ordvena-installed-lock 2>/dev/null; then
  npm install --no-audit --no-fund
  cp package-lock.json node_modules/.ordvena-installed-lock
fi
npx --no-install tsc --noEmit
npx --no-install vite build --outDir "$out" --emptyOutDir --logLevel warn
echo "Weboberfläche gebaut: $out"
