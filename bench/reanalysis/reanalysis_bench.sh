#!/usr/bin/env bash
# A bulk re-analysis run over N archived documents, with an instant fake model:
#   1. N digital-text PDFs are uploaded while the queue is paused and archived by the real pipeline;
#   2. the fake model then changes its answer (another amount), a run over all N documents starts, and
#      while it runs one new document is uploaded: it must be archived before the run finishes its
#      next item (new intake goes first);
#   3. wall time to DONE, items per second, time per item from the server's log, the run's own
#      overhead per item (minus the time the fake spent answering), server RSS and peak.
# Usage: bench/reanalysis/reanalysis_bench.sh <path to ordvena-backend> [documents=500]
# KEEP=1 keeps the temporary folder (server.log, fake.log, data). Exits 1 when new intake did not go
# first.
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
count=${2:-500}
here="$(cd "$(dirname "$0")" && pwd)"
pipeline="$here/../pipeline"
work="$(mktemp -d)"
pid= fake=
cleanup() {
  local rc=$?
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$fake" ] && kill "$fake" 2>/dev/null && wait "$fake" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
cd "$work"

read -r port fake_port < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in ss))')

python3 "$pipeline/fake_ollama.py" "$fake_port" qwen2.5:7b fake.log &
fake=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$fake_port/api/version" && break; sleep 0.05; done
export TZ=UTC SERVER_HOST=127.0.0.1 SERVER_PORT=$port CHROMADB_MODE=embedded LOG_LEVEL=INFO \
  OLLAMA_BASE_URL=http://127.0.0.1:$fake_port OLLAMA_MODEL=qwen2.5:7b
"$exe" >server.log 2>&1 &
pid=$!
api="http://127.0.0.1:$port/api"
for _ in $(seq 1000); do
  curl -s -o /dev/null "$api/health" && break
  kill -0 $pid 2>/dev/null || { echo "server did not start:"; cat server.log; exit 1; }
  sleep 0.01
done

total_of() { curl -s "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])'; }
ms_now() { echo $(( $(date +%s%N) / 1000000 )); }

# --- 1. N archived documents through the pipeline; one more is kept back for the priority check.
python3 "$pipeline/make_documents.py" docs $((count + 1))
extra="$(ls docs | tail -n 1)"
mkdir -p late && mv "docs/$extra" late/
curl -s -X POST "$api/jobs/pause" >/dev/null
files=(docs/*)
for ((i = 0; i < ${#files[@]}; i += 200)); do
  args=()
  for f in "${files[@]:i:200}"; do args+=(-F "files=@$f"); done
  curl -s -o /dev/null "${args[@]}" "$api/documents/upload"
done
curl -s -X POST "$api/jobs/resume" >/dev/null
t=$(ms_now)
# Polled once a second: the server admits 200 requests per minute and client address.
while [ "$(total_of "$api/jobs?status=PENDING,PROCESSING&page_size=1")" != 0 ]; do sleep 1; done
archived=$(total_of "$api/documents?page_size=1")
failed=$(total_of "$api/jobs?status=FAILED,NEEDS_REVIEW&page_size=1")
echo "intake: $archived of $count documents archived in $(( $(ms_now) - t )) ms, jobs failed or in review: $failed"
[ "$archived" = "$count" ] || { echo "FAIL: not every document was archived"; exit 1; }

# --- 2. The run over all of them, and one upload while it runs.
curl -s -X POST -H 'Content-Type: application/json' -d '{"amount": 150.0}' \
  "http://127.0.0.1:$fake_port/bench/answer" >/dev/null
python3 - "$api" >ids.json <<'PY'
import json, sys, urllib.request
api, ids, page = sys.argv[1], [], 1
while True:
    d = json.load(urllib.request.urlopen("%s/documents?page_size=100&page=%d" % (api, page)))
    ids += [x["id"] for x in d["items"]]
    if not d["items"] or len(ids) >= d["total"]:
        break
    page += 1
print(json.dumps({"document_ids": ids}))
PY
echo "preview: $(curl -s -X POST -H 'Content-Type: application/json' --data-binary @ids.json "$api/reanalysis/runs/preview")"
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
echo 5 >/proc/$pid/clear_refs  # resets the peak (VmHWM), so that it is the run's own
load_start=$(cut -d' ' -f1 /proc/loadavg)
cpu_ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }  # user + system time of all server threads
cpu_before=$(cpu_ticks)
t_start=$(ms_now)
run_id=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary @ids.json "$api/reanalysis/runs" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
# One light polling process (no curl per poll): the upload goes in once a quarter of the run is
# done; the runner itself sleeps up to 5 s when idle, so the first items may take a moment. Two
# polls a second at most, and one after the upload (the end comes from the log), to stay below the
# server's 200 requests per minute; a 429 is waited out.
read -r status t_done summary < <(python3 - "$api" "$count" "late/$extra" <<'PY'
import json, os, sys, time, urllib.error, urllib.request
api, count, late = sys.argv[1], int(sys.argv[2]), sys.argv[3]
want, uploaded = max(1, count // 4), False
# The upload is prepared beforehand and sent from here, so that it lands right after the poll.
boundary = "benchboundary0123456789"
body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" % (boundary, os.path.basename(late))).encode()
        + open(late, "rb").read() + ("\r\n--%s--\r\n" % boundary).encode())
upload = urllib.request.Request(api + "/documents/upload", data=body, method="POST",
                                headers={"Content-Type": "multipart/form-data; boundary=" + boundary})

def call(request):
    while True:
        try:
            return urllib.request.urlopen(request).read()
        except urllib.error.HTTPError as e:
            if e.code != 429:
                raise
            print("429 from the server, waiting %s s" % e.headers.get("Retry-After"), file=sys.stderr)
            time.sleep(float(e.headers.get("Retry-After", "1")))

while True:
    d = json.loads(call(api + "/reanalysis/runs/current"))
    if not uploaded and d["done"] >= want:
        uploaded = True
        call(upload)
        # The job row is committed before the upload is answered.
        open("upload_answered.ms", "w").write(str(time.time_ns() // 1000000))
        print("uploaded %s while the run stood at %d of %d" % (late, d["done"], count), file=sys.stderr)
    if d["status"] not in ("RUNNING", "WAITING_AI", "PAUSED"):
        break
    time.sleep(0.5 if not uploaded else 1)
keys = ("total", "done", "proposed", "unchanged", "failed", "skipped", "last_error")
print(d["status"], time.time_ns() // 1000000, json.dumps({k: d[k] for k in keys}, separators=(",", ":")))
PY
)
echo "run $run_id: $status, wall time from the start request until DONE was seen: $(( t_done - t_start )) ms"
echo "run summary: $summary"
cpu_ms=$(( ($(cpu_ticks) - cpu_before) * 1000 / $(getconf CLK_TCK) ))
rss_after=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
load_end=$(cut -d' ' -f1 /proc/loadavg)
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
# The late document should be archived already; wait for it if not.
for _ in $(seq 30); do
  [ "$(total_of "$api/jobs?status=PENDING,PROCESSING&page_size=1")" = 0 ] && break
  sleep 1
done
kill -TERM $pid; wait $pid || true
pid=

# --- 3. Figures from the server's log and the fake's request log.
python3 "$here/run_figures.py" server.log fake.log "$run_id" "$extra" "$t_start" "$t_done" "$count" \
  "$rss_before" "$rss_after" "$peak" "$load_start" "$load_end" "$(cat upload_answered.ms 2>/dev/null || echo 0)" "$cpu_ms"
