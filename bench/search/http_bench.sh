#!/usr/bin/env bash
# GET /api/search over HTTP beside the library call it wraps, on one generated archive and the same
# queries: search_bench generates the archive (SEARCH_BENCH_CREATE) into the data folder of a server
# started on it; then, in rounds, search_bench times search_documents on that file (p50 of the
# library call, beside the bare MATCH floor) and curl times the server on one keep-alive connection
# (p50 of the whole request: parsing, hand-off to the worker pool, the same call, JSON text, socket).
# The two sides take turns, so that both see the same load; the server idles while the library runs.
# The server is started afresh for every round: its rate limit (200 requests a minute per client)
# would otherwise answer later requests with 429, so each round stays below it.
#
# Usage: bench/search/http_bench.sh <search_bench> <ordvena-backend> [documents=10000] [rounds=3] [requests=40]
set -euo pipefail
bench="$(realpath "${1:?path to search_bench}")"
exe="$(realpath "${2:?path to ordvena-backend}")"
count="${3:-10000}"
rounds="${4:-3}"
requests="${5:-40}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap '[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9
port=18767
url="http://127.0.0.1:$port"

# label in search_bench | query text sent to the server (the generated vocabulary is fixed by its seed)
queries=("q=Rechnung (broad)|Rechnung" "q=Zudigkozu (selective)|Zudigkozu" "q=xyzzy (no match)|xyzzy")

mkdir -p data
SEARCH_BENCH_CREATE="$work/data/ordvena.db" "$bench" "$count"

. "$here/../server_lib.sh"
# A server at rest: its start-up backup done, a second to settle.
start_quiet_server() {
  start_server
  wait_for_backup
  sleep 1
}
# p50 in ms of $requests requests to one URL, all on one connection (curl reuses it between the URLs
# of one call and reports each transfer's time).
http_p50() {
  local args=()
  for _ in $(seq "$requests"); do args+=(-o /dev/null "$1"); done
  curl -s -w '%{http_code} %{time_total}\n' "${args[@]}" >times.txt
  if awk '$1 != 200 { bad = 1 } END { exit !bad }' times.txt; then echo "non-200 answer" >&2; return 1; fi
  awk '{ printf "%.3f\n", $2 * 1000 }' times.txt | sort -n | awk '{ t[NR] = $1 }
    END { printf "%.2f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

echo "| round | query | hits | library p50 | floor p50 | HTTP p50 | HTTP − library | load before | load after |"
echo "|---:|---|---:|---:|---:|---:|---:|---|---|"
: >results.txt
for round in $(seq 1 "$rounds"); do
  start_quiet_server
  for entry in "${queries[@]}"; do
    label="${entry%%|*}"
    q="${entry#*|}"
    l0=$(load)
    # The row of search_bench: | search <label> | | | after p50 | after p99 | floor p50 | | ratio | hits |
    row=$(SEARCH_BENCH_DB="$work/data/ordvena.db" SEARCH_BENCH_NO_BEFORE=1 SEARCH_BENCH_ONLY="$label" \
          "$bench" "$count" 20 | grep -F "| search $label |")
    lib=$(echo "$row" | awk -F'|' '{gsub(/ /, "", $5); print $5}')
    floor=$(echo "$row" | awk -F'|' '{gsub(/ /, "", $7); print $7}')
    hits=$(curl -s "$url/api/search?q=$q" | python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])')
    for _ in 1 2 3; do curl -s -o /dev/null "$url/api/search?q=$q"; done
    http=$(http_p50 "$url/api/search?q=$q")
    l1=$(load)
    diff=$(awk -v a="$http" -v b="$lib" 'BEGIN { printf "%.2f", a - b }')
    echo "| $round | $q | $hits | $lib | $floor | $http | $diff | $l0 | $l1 |"
    echo "$q $lib $http $diff" >>results.txt
  done
  stop_server
done
echo
python3 - <<'PY'
import statistics
rows = {}
for line in open("results.txt"):
    q, lib, http, diff = line.split()
    rows.setdefault(q, []).append((float(lib), float(http), float(diff)))
for q, r in rows.items():
    med = lambda i: statistics.median(x[i] for x in r)
    print(f"{q}: median over {len(r)} rounds: library {med(0):.2f} ms, HTTP {med(1):.2f} ms, difference {med(2):.2f} ms")
PY
