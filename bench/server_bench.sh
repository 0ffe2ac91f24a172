#!/usr/bin/env bash
# Server-level measurements: start to listening on a 10,000-document database, idle RSS,
# requests per second on GET /api/health (wrk), and --migrate-only on a fresh and an up-to-date
# database. Usage: bench/server_bench.sh <path to ordvena-backend> (a release build).
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
work="$(mktemp -d)"
# Stops the server if it still runs (an empty pid must not become "kill 0", the whole process group).
trap 'if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
cd "$work"
export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9

ms() { date +%s%N | awk '{printf "%d", $1/1000000}'; }

echo "== --migrate-only"
for run in fresh current; do
  [ "$run" = fresh ] && rm -rf data
  t0=$(date +%s%N); "$exe" --migrate-only >/dev/null 2>&1; t1=$(date +%s%N)
  echo "migrate-only ($run database): $(( (t1 - t0) / 1000000 )) ms"
done

echo "== 10,000 documents"
python3 - <<'PY'
import random, sqlite3, uuid
db = sqlite3.connect("data/ordvena.db")
scope = db.execute("SELECT id FROM filing_scopes LIMIT 1").fetchone()[0]
words = ["Rechnung", "Strom", "Versicherung", "Miete", "Garantie", "Steuer", "Arzt", "Handwerker", "Konto", "Vertrag"]
rows = []
for i in range(10000):
    text = " ".join(random.choice(words) for _ in range(300))
    rows.append((str(uuid.uuid4()), f"d{i}.pdf", f"x_d{i}.pdf", f"/a/d{i}.pdf", "pdf", 1000, f"{i:064x}", f"Dokument {i}", text, scope))
db.executemany("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, file_hash, title, ocr_text, filing_scope_id) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
PY

port=18765
start=$(date +%s%N)
SERVER_PORT=$port "$exe" >server.log 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do sleep 0.005; done
ready=$(date +%s%N)
echo "start to first answer: $(( (ready - start) / 1000000 )) ms"
sleep 2
echo "idle RSS: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status)"
if command -v wrk >/dev/null; then
  wrk -t1 -c8 -d5s "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|Latency'
fi
echo "RSS after load: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status)"
kill -TERM $pid; wait $pid || true
pid=
