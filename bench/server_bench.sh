#!/usr/bin/env bash
# Server-level measurements: start to listening on a database of N documents (default 10,000), idle
# RSS, requests per second on GET /api/health (wrk), and --migrate-only on a fresh and an up-to-date
# database. Usage: bench/server_bench.sh <path to ordvena-backend> [documents=10000] (a release build).
#
# The database is brought to the state of a normal installation before the measured start: one start
# on the empty database creates the search tables and their triggers, the documents are inserted (the
# triggers fill documents_meta), and the server's own full-text rebuild fills the full-text rows, so
# that the measured start finds everything current and does no one-time migration.
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
count="${2:-10000}"
here="$(cd "$(dirname "$0")" && pwd)"
port=18765
. "$here/server_lib.sh"
enter_work_dir

ms() { echo $(( ($2 - $1) / 1000000 )); }
# Resident memory, and its parts: anonymous (heap, stacks, caches) and file-backed (the mapped binary
# and its shared libraries).
rss() {
  awk '/^(VmRSS|RssAnon|RssFile):/ { v[$1] = $2 / 1024 }
       END { printf "%.1f MB (anonymous %.1f MB, files %.1f MB)", v["VmRSS:"], v["RssAnon:"], v["RssFile:"] }' \
    "/proc/$pid/status"
}

echo "== --migrate-only"
for run in fresh current; do
  [ "$run" = fresh ] && rm -rf data
  t0=$(date +%s%N); "$exe" --migrate-only >/dev/null 2>&1; t1=$(date +%s%N)
  echo "migrate-only ($run database): $(ms "$t0" "$t1") ms"
done

# What starting the process costs before any server code runs (loading the shared libraries).
t0=$(date +%s%N); "$exe" --version >/dev/null; t1=$(date +%s%N)
echo "--version (process start only): $(ms "$t0" "$t1") ms"

# The first start creates the full-text table and documents_meta with its triggers (empty database);
# the server answers before its start-up steps have run, so wait for the last trigger.
start_server
until python3 -c 'import sqlite3, sys; sys.exit(0 if sqlite3.connect("data/ordvena.db").execute(
    "SELECT 1 FROM sqlite_master WHERE name = ?", ("documents_meta_delete",)).fetchone() else 1)'; do sleep 0.1; done
wait_for_backup
stop_server

python3 - "$count" <<'PY'
import random, sqlite3, sys, uuid
n = int(sys.argv[1])
db = sqlite3.connect("data/ordvena.db")
scope = db.execute("SELECT id FROM filing_scopes LIMIT 1").fetchone()[0]
words = ["Rechnung", "Strom", "Versicherung", "Miete", "Garantie", "Steuer", "Arzt", "Handwerker", "Konto", "Vertrag"]
sql = ("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
       "file_hash, title, ocr_text, filing_scope_id) VALUES (?,?,?,?,?,?,?,?,?,?)")
rows = []
for i in range(n):
    text = " ".join(random.choice(words) for _ in range(300))
    rows.append((str(uuid.uuid4()), f"d{i}.pdf", f"x_d{i}.pdf", f"/a/d{i}.pdf", "pdf", 1000, f"{i:064x}", f"Dokument {i}", text, scope))
    if len(rows) == 5000:
        db.executemany(sql, rows)
        rows = []
db.executemany(sql, rows)
db.commit()
PY

# Full-text rows for every document, written by the server as a rebuild writes them (not measured).
start_server
wait_for_backup
t0=$(date +%s%N)
curl -s -o /dev/null -X POST "$url/api/system/maintenance/rebuild-index"
t1=$(date +%s%N)
stop_server
fts_rows=$(python3 -c 'import sqlite3; print(sqlite3.connect("data/ordvena.db").execute("SELECT count(*) FROM documents_fts").fetchone()[0])')
echo "== $count documents ($fts_rows full-text rows, filled in $(ms "$t0" "$t1") ms; database $(du -m data/ordvena.db | cut -f1) MB)"

start=$(date +%s%N)
start_server
ready=$(date +%s%N)
echo "start to first answer: $(ms "$start" "$ready") ms (load average $(load))"
sleep 2
# A backup of the day exists already (made at the previous start), so none runs now.
[ -z "$(ls data/backups/.partial_* 2>/dev/null)" ] || echo "warning: a backup is running" >&2
echo "idle RSS: $(rss)"
# The first list and search answers after the start (the page cache of each connection still cold).
for path in "/api/documents" "/api/documents?sort_by=title&sort_order=asc&page=100" "/api/search?q=Garantie" "/api/stats"; do
  echo "first GET $path: $(curl -s -o /dev/null -w '%{time_total}' "$url$path" | awk '{printf "%.1f ms", $1 * 1000}')"
done
if command -v wrk >/dev/null; then
  wrk -t1 -c8 -d5s "$url/api/health" | grep -E 'Requests/sec|Latency'
fi
echo "RSS after load: $(rss)"
stop_server
