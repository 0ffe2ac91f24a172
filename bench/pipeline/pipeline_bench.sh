#!/usr/bin/env bash
# Documents per minute through the whole queue pipeline (duplicate check, thumbnail, text, analysis,
# filing, full-text index, clean-up) with an instant fake model:
#   1. digital-text PDFs (no OCR): the time per document is the pipeline's own overhead;
#   2. scanned pages (300 dpi PNG) with real OCR.
# Usage: bench/pipeline/pipeline_bench.sh <path to ordvena-backend> [digital count] [scan count]
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
digital=${2:-60}
scans=${3:-6}
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
# Stops what still runs (an empty pid must not become "kill 0", the whole process group).
trap 'for p in "${pid:-}" "${fake:-}"; do if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; fi; done; rm -rf "$work"' EXIT
cd "$work"

port=18790
fake_port=18791
python3 "$here/fake_ollama.py" $fake_port qwen2.5:7b &
fake=$!
export SERVER_HOST=127.0.0.1 SERVER_PORT=$port CHROMADB_MODE=embedded LOG_LEVEL=INFO \
  OLLAMA_BASE_URL=http://127.0.0.1:$fake_port OLLAMA_MODEL=qwen2.5:7b
"$exe" >server.log 2>&1 &
pid=$!
api="http://127.0.0.1:$port/api"
until curl -s -o /dev/null "$api/health"; do sleep 0.01; done

python3 "$here/make_documents.py" digital "$digital"
python3 "$here/make_documents.py" scan-src "$scans"
mkdir -p scans
for f in scan-src/*.pdf; do
  pdftoppm -r 300 -gray -png -singlefile "$f" "scans/$(basename "$f" .pdf)"
done

# Uploads everything of a folder while the queue is paused, then resumes and times until the queue
# is empty again.
run() {
  local label=$1 folder=$2
  curl -s -X POST "$api/jobs/pause" >/dev/null
  local args=()
  for f in "$folder"/*; do args+=(-F "files=@$f"); done
  curl -s -o /dev/null "${args[@]}" "$api/documents/upload"
  local n
  n=$(curl -s "$api/jobs?status=PENDING&page_size=1" | grep -o '"total":[0-9]*' | cut -d: -f2)
  local t0 t1 left
  t0=$(date +%s%N)
  curl -s -X POST "$api/jobs/resume" >/dev/null
  # Light polling (no extra processes but curl), so that the measurement does not steal the CPU.
  while :; do
    left=$(curl -s "$api/jobs?status=PENDING,PROCESSING&page_size=1" | grep -o '"total":[0-9]*' | cut -d: -f2)
    [ "$left" = 0 ] && break
    sleep 0.25
  done
  t1=$(date +%s%N)
  local ms=$(( (t1 - t0) / 1000000 ))
  echo "$label: $n documents, wall time until the queue was seen empty: $ms ms"
  # Exact figures from the server's log: from the first claim to the last finished job, and the time
  # of each job from "Verarbeite Job" to "Job ... abgeschlossen".
  python3 - "$n" <<'PY'
import re, sys, datetime
n = int(sys.argv[1])
start, end, first, last = {}, {}, None, None
for line in open("server.log", encoding="utf-8"):
    m = re.match(r"(\S+ \S+) \[\w+\] ordvena: (Verarbeite Job|Job) (\S+)", line)
    if not m:
        continue
    t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f")
    if m.group(2) == "Verarbeite Job":
        start[m.group(3).rstrip(":")] = t
    elif "abgeschlossen" in line:
        end[m.group(3)] = t
jobs = [j for j in end if j in start]
jobs = sorted(jobs, key=lambda j: start[j])[-n:]
per = sorted((end[j] - start[j]).total_seconds() * 1000 for j in jobs)
span = (max(end[j] for j in jobs) - min(start[j] for j in jobs)).total_seconds() * 1000
print("  from the log: %d jobs in %.0f ms -> %.0f documents/min; per job median %.0f ms, min %.0f ms, max %.0f ms"
      % (len(jobs), span, len(jobs) * 60000 / span, per[len(per) // 2], per[0], per[-1]))
PY
  echo "  server RSS: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status), peak $(awk '/VmHWM/ {print $2 " kB"}' /proc/$pid/status)"
}

run "digital-text PDFs" digital
run "scanned pages (300 dpi, OCR)" scans
failed=$(curl -s "$api/jobs?status=FAILED,NEEDS_REVIEW&page_size=1" | grep -o '"total":[0-9]*' | cut -d: -f2)
echo "jobs failed or in review: $failed"
kill -TERM $pid; wait $pid || true
pid=
