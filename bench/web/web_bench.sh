#!/usr/bin/env bash
# The web interface's budgets: the gzip size of the JavaScript and CSS of the first page, and the time
# from navigating to the documents list until its first page of a 10,000-document archive is on the
# screen (headless Chromium, median of several runs).
# Usage: bench/web/web_bench.sh <path to ordvena-backend> [runs, default 7]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exe="$(realpath "${1:?path to ordvena-backend}")"
runs="${2:-7}"
work="$(mktemp -d)"
# Stops the server if it still runs (an empty pid must not become "kill 0", the whole process group).
trap 'if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

bash "$root/scripts/build-web.sh" "$work/dist" >/dev/null
echo "== first page, gzip"
node "$root/web/e2e/bench.mjs" size "$work/dist"

cd "$work"
export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9
export FRONTEND_DIST_DIR="$work/dist"
"$exe" --migrate-only >/dev/null 2>&1
python3 - <<'PY'
import random, sqlite3, uuid, datetime
db = sqlite3.connect("data/ordvena.db")
scope = db.execute("SELECT id FROM filing_scopes LIMIT 1").fetchone()[0]
words = ["Rechnung", "Strom", "Versicherung", "Miete", "Garantie", "Steuer", "Arzt", "Handwerker", "Konto", "Vertrag"]
types = ["RECHNUNG", "QUITTUNG", "KONTOAUSZUG", "ARZTRECHNUNG", "SONSTIGES"]
rows = []
start = datetime.date(2018, 1, 1)
for i in range(10000):
    text = " ".join(random.choice(words) for _ in range(300))
    date = (start + datetime.timedelta(days=random.randrange(3000))).isoformat()
    rows.append((str(uuid.uuid4()), f"d{i}.pdf", f"x_d{i}.pdf", f"/a/d{i}.pdf", "pdf", 1000, f"{i:064x}",
                 f"Dokument {i}", text, scope, random.choice(types), date, f"{random.randrange(100000) / 100:.2f}",
                 f"Aussteller {i % 50}"))
db.executemany("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
               "file_hash, title, ocr_text, filing_scope_id, document_type, document_date, amount, issuer) "
               "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
PY
port=18766
SERVER_PORT=$port "$exe" >server.log 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/api/health"; do sleep 0.05; done
echo "== documents list, 10,000 documents"
node "$root/web/e2e/bench.mjs" list "http://127.0.0.1:$port" "$runs"
kill -TERM $pid; wait $pid || true
pid=
