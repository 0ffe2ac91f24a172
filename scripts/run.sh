#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the server in release mode and starts it on its embedded
# defaults: data below ./data, the embedded vector store, listening on 127.0.0.1:8080, with the web
# interface at http://127.0.0.1:8080/.
# Stop it with Ctrl+C (or SIGTERM).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORDVENA_BUILD_TESTS=OFF -DORDVENA_BUILD_BENCH=OFF
cmake --build build/release --target ordvena-backend
# The web interface in web/dist, which the server serves from the source tree.
bash scripts/build-web.sh
export SERVER_HOST="${SERVER_HOST:-127.0.0.1}"
export SERVER_PORT="${SERVER_PORT:-8080}"
export CHROMADB_MODE="${CHROMADB_MODE:-embedded}"
exec build/release/ordvena-backend "$@"
