#!/usr/bin/env bash
# Database maintenance at scale: the time of POST /api/system/maintenance/rebuild-index and
# /optimize-db on a database of N documents, and the latency of GET /api/health (wrk --latency)
# while each runs, beside the same load on an idle server.
# Usage: bench/maintenance/maintenance_bench.sh <path to ordvena-backend> [documents ...]
#   (default documents: 10000 100000; a release build gives the representative numbers)
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
shift
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(10000 100000); fi
work="$(mktemp -d)"
# Stops the server if it still runs (an empty pid must not become "kill 0", the whole process group).
trap 'if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
cd "$work"
export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9
port=18766

# wrk on /api/health for $1 seconds in the background of this shell (so that `wait` can reach it:
# the pid is left in $loader); its report goes to $2.
load() { wrk -t1 -c4 -d"$1"s --latency "http://127.0.0.1:$port/api/health" >"$2" 2>&1 & loader=$!; }
summary() { grep -E '^\s+(50|99)%|Requests/sec' "$1" | tr -s ' ' | paste -sd ' '; }
timed_post() { curl -s -o /dev/null -w '%{http_code} %{time_total}s' -X POST "http://127.0.0.1:$port$1"; }

for n in "${sizes[@]}"; do
  rm -rf data
  "$exe" --migrate-only >/dev/null 2>&1
  python3 - "$n" <<'PY'
import random, sqlite3, sys, uuid
n = int(sys.argv[1])
random.seed(n)
# A Zipf-like vocabulary: the first words are far more frequent than the last.
vocab = [f"wort{i}" for i in range(5000)] + ["Rechnung", "Strom", "Versicherung", "Miete", "Garantie", "Steuer"]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
db = sqlite3.connect("data/ordvena.db")
scope = db.execute("SELECT id FROM filing_scopes LIMIT 1").fetchone()[0]
batch = []
for i in range(n):
    text = " ".join(random.choices(vocab, weights, k=300))
    batch.append((str(uuid.uuid4()), f"d{i}.pdf", f"x_d{i}.pdf", f"/a/d{i}.pdf", "pdf", 1000, f"{i:064x}",
                  f"Dokument {i}", text, "Stadtwerke", scope, "DELETED" if i % 20 == 0 else "ACTIVE"))
    if len(batch) == 5000:
        db.executemany("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                       "file_size_bytes, file_hash, title, ocr_text, issuer, filing_scope_id, status) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", batch)
        batch = []
if batch:
    db.executemany("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                   "file_size_bytes, file_hash, title, ocr_text, issuer, filing_scope_id, status) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", batch)
db.commit()
# Gaps in the table, as deletions leave them, so that a compaction has work to do.
db.execute("DELETE FROM documents WHERE rowid % 7 = 0")
db.commit()
PY
  SERVER_PORT=$port "$exe" >server.log 2>&1 &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do sleep 0.05; done
  # Fills the full-text index the first time (not measured).
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/api/system/maintenance/rebuild-index"
  echo "== $n documents, database $(du -h data/ordvena.db | cut -f1)"
  load 5 idle.txt; wait "$loader"
  echo "idle:           /api/health $(summary idle.txt)"
  for op in rebuild-index optimize-db; do
    load 30 "$op.txt"
    sleep 1
    result=$(timed_post "/api/system/maintenance/$op")
    wait "$loader"
    echo "$op: $result; /api/health meanwhile $(summary "$op.txt")"
  done
  kill -TERM $pid; wait $pid || true
  pid=
done
