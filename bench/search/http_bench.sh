#!/usr/bin/env bash
# GET /api/search over HTTP beside the library call it wraps, on one generated archive and the same
# queries: search_bench generates the archive (SEARCH_BENCH_CREATE) into the data folder of a server
# started on it; then, in rounds, search_bench (SEARCH_BENCH_HTTP) times both sides in turns within
# every repetition: the library call search_documents on its own connection to the file, then the
# same query as a request to the server on one keep-alive connection (parsing, hand-off to the worker
# pool, the same call, JSON text, socket). Both sides of a pair see the same machine, so the median of
# the per-pair differences is the overhead even while the machine's speed drifts between rounds.
# The server is started afresh for every round: its rate limit (200 requests a minute per client)
# would otherwise answer later requests with 429, so each round stays below it.
#
# HTTP_BENCH_CPU=<n> runs the server and search_bench on that one CPU: on a small virtual machine the
# same call runs at different speeds depending on where the scheduler puts it, which the per-pair
# difference would otherwise count as overhead.
#
# Usage: bench/search/http_bench.sh <search_bench> <ordvena-backend> [documents=10000] [rounds=3] [repetitions=20]
set -euo pipefail
bench="$(realpath "${1:?path to search_bench}")"
exe="$(realpath "${2:?path to ordvena-backend}")"
count="${3:-10000}"
rounds="${4:-3}"
reps="${5:-20}"
here="$(cd "$(dirname "$0")" && pwd)"
port=18767
. "$here/../server_lib.sh"
enter_work_dir

mkdir -p data
SEARCH_BENCH_CREATE="$work/data/ordvena.db" "$bench" "$count"
pin=()
if [ -n "${HTTP_BENCH_CPU:-}" ]; then
  pin=(taskset -c "$HTTP_BENCH_CPU")
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$HTTP_BENCH_CPU" "$exe" >pinned-backend
  chmod +x pinned-backend
  exe="$work/pinned-backend"
fi


echo "| round | query | library p50 | HTTP p50 | HTTP p99 | median(HTTP − library) | median(HTTP − server's search) | answer | load before | load after |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---|---|"
: >results.txt
for round in $(seq 1 "$rounds"); do
  # A server at rest: its start-up backup done, a second to settle.
  start_server
  wait_for_backup
  sleep 1
  l0=$(load)
  # Rows: | http <label> | library p50 X | HTTP p50 Y | HTTP p99 Z | median(HTTP - library) D | answer N bytes |
  #       median(HTTP - server's search) A |
  SEARCH_BENCH_HTTP=$port SEARCH_BENCH_DB="$work/data/ordvena.db" SEARCH_BENCH_NO_BEFORE=1 SEARCH_BENCH_ONLY="q=" \
    "${pin[@]}" "$bench" "$count" "$reps" | grep -F "| http " >rows.txt
  l1=$(load)
  while IFS='|' read -r _ label lib http p99 diff answer around _; do
    num() { echo "$1" | awk '{print $NF}'; }
    q="${label# http q=}"
    echo "| $round | ${q% } | $(num "$lib") | $(num "$http") | $(num "$p99") | $(num "$diff") | $(num "$around") | $(echo "$answer" | awk '{print $2}') B | $l0 | $l1 |"
    echo "${q% }|$(num "$lib")|$(num "$http")|$(num "$diff")|$(num "$around")" >>results.txt
  done <rows.txt
  stop_server
done
echo
python3 - <<'PY'
import statistics
rows = {}
for line in open("results.txt"):
    q, lib, http, diff, around = line.rstrip("\n").split("|")
    rows.setdefault(q, []).append((float(lib), float(http), float(diff), float(around)))
for q, r in rows.items():
    med = lambda i: statistics.median(x[i] for x in r)
    print(f"{q}: median over {len(r)} rounds: library {med(0):.2f} ms, HTTP {med(1):.2f} ms, "
          f"median per-pair difference {med(2):.2f} ms (rounds: {', '.join(f'{x[2]:+.2f}' for x in r)}), "
          f"around the server's own search {med(3):.2f} ms (rounds: {', '.join(f'{x[3]:+.2f}' for x in r)})")
PY
