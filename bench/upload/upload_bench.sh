#!/usr/bin/env bash
# Upload of a 50 MiB PDF through POST /api/documents/upload: throughput beside the disk speed of
# the same file system (dd, cp), and the server's resident memory before and during the upload
# (VmRSS sampled every ~20 ms, VmHWM reset before each upload through /proc/PID/clear_refs), and
# the server's CPU time per upload. Each run uploads twice: as a browser does (no Expect header)
# and with curl's default "Expect: 100-continue". All rates in MiB/s (1,048,576 bytes).
# Usage: bench/upload/upload_bench.sh <path to ordvena-backend> [runs=5]   (a release build)
set -euo pipefail
exe="$(realpath "${1:?path to ordvena-backend}")"
runs="${2:-5}"
work="$(mktemp -d)"
pid=
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9
export MAX_UPLOAD_SIZE_MB="${MAX_UPLOAD_SIZE_MB:-50}"

size=$((50 * 1048576))  # 52,428,800 bytes: exactly the default limit, which is accepted

echo "== machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== file system of the data folder: $(df -h . | awk 'NR==2 {print $1, $2}')"

# A valid PDF: one empty page whose content stream carries 50 MiB of random bytes (incompressible).
python3 - "$size" <<'PY'
import os, sys
size = int(sys.argv[1])
head = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>"]
def build(pad):
    out = bytearray(head); offs = []
    for i, o in enumerate(objs, 1):
        offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    offs.append(len(out))
    out += b"4 0 obj\n<< /Length %d >>\nstream\n" % pad
    return out, offs
def tail(offs, at):
    x = b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
    return x + b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % at
pad = size - 1000
for _ in range(3):  # settle the stream length so that the file is exactly `size` bytes
    out, offs = build(pad)
    end = b"\nendstream\nendobj\n"
    t = tail(offs, len(out) + pad + len(end))
    pad += size - (len(out) + pad + len(end) + len(t))
out, offs = build(pad)
end = b"\nendstream\nendobj\n"
with open("big.pdf", "wb") as f:
    f.write(out); f.write(os.urandom(pad)); f.write(end); f.write(tail(offs, len(out) + pad + len(end)))
PY
[ "$(stat -c %s big.pdf)" -eq "$size" ] || { echo "generated PDF has the wrong size" >&2; exit 1; }
sync

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SERVER_PORT=$port "$exe" >server.log 2>&1 &
pid=$!
for _ in $(seq 1 1000); do curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.01; done
curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" || { echo "server did not start" >&2; cat server.log >&2; exit 1; }
# Keep the queue from picking up the uploads while we measure (404 while there is no such route).
echo "POST /api/jobs/pause: HTTP $(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/api/jobs/pause")"
sleep 1

kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
echo "idle RSS: $(kb VmRSS) kB (VmHWM since start: $(kb VmHWM) kB)"

sample() {  # highest VmRSS of the server while the upload runs, written to $1
  local max=0 k v rest
  while [ ! -e stop ]; do
    while read -r k v rest; do
      if [ "$k" = VmRSS: ]; then [ "$v" -gt "$max" ] && max=$v; break; fi
    done <"/proc/$pid/status"
    echo "$max" >"$1"
    sleep 0.02
  done
}

# Two client forms, interleaved: "browser" (no Expect header, as browsers send) and "curl" (curl's
# default "Expect: 100-continue" on large bodies, where curl waits up to 1 s for an interim answer).
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # user + system time of the server, in ticks
tck=$(getconf CLK_TCK)
printf '\n%-4s %-8s %8s %8s %9s %11s %10s %10s %10s\n' run client time_s MiB/s server_s rss_before rss_peak hwm_peak growth_kB
n=0
for run in $(seq 1 "$runs"); do
  for client in browser curl; do
    n=$((n + 1))
    if [ "$client" = browser ]; then hdr=(-H 'Expect:'); else hdr=(); fi
    sync
    echo 5 >"/proc/$pid/clear_refs"  # reset VmHWM to the current RSS
    before=$(kb VmRSS); c0=$(cpu)
    rm -f stop; sample "peak$n" & sampler=$!
    out=$(curl -s -o "resp$n.json" "${hdr[@]}" -w '%{time_total} %{speed_upload}' \
          -F "files=@big.pdf;type=application/pdf" "http://127.0.0.1:$port/api/documents/upload")
    touch stop; wait "$sampler"; sampler=
    c1=$(cpu)
    grep -q '"status":"PENDING"' "resp$n.json" || { echo "upload rejected:" >&2; cat "resp$n.json" >&2; exit 1; }
    read -r t speed <<<"$out"
    peak=$(cat "peak$n"); hwm=$(kb VmHWM)
    [ "$hwm" -gt "$peak" ] && top=$hwm || top=$peak
    printf '%-4s %-8s %8.3f %8.1f %9.2f %11s %10s %10s %10s\n' "$run" "$client" "$t" "$(echo "$speed / 1048576" | bc -l)" \
           "$(echo "($c1 - $c0) / $tck" | bc -l)" "$before" "$peak" "$hwm" "$((top - before))"
  done
done
echo "RSS after $n uploads: $(kb VmRSS) kB"
echo "stored files: $(ls data/uploads | wc -l), sizes: $(stat -c %s data/uploads/* | sort -u | tr '\n' ' ')"
cmp -s big.pdf "$(ls data/uploads/* | head -1)" && echo "stored copy identical to the upload"

echo
echo "== disk speed on the same file system (50 MiB)"
for run in 1 2 3; do
  rm -f dd.bin cp.pdf; sync
  d1=$(dd if=/dev/zero of=dd.bin bs=1M count=50 2>&1 | awk '/copied/ {for (i = 1; i <= NF; i++) if ($i == "s,") printf "%.0f MiB/s", 50 / $(i-1)}')
  rm -f dd.bin; sync
  d2=$(dd if=/dev/zero of=dd.bin bs=1M count=50 conv=fdatasync 2>&1 | awk '/copied/ {for (i = 1; i <= NF; i++) if ($i == "s,") printf "%.0f MiB/s", 50 / $(i-1)}')
  sync
  t0=$(date +%s%N); cp big.pdf cp.pdf; t1=$(date +%s%N)
  c1=$(echo "52428800 / 1048576 / (($t1 - $t0) / 1000000000)" | bc -l)
  rm -f cp.pdf; sync
  t0=$(date +%s%N); cp big.pdf cp.pdf; sync cp.pdf; t1=$(date +%s%N)
  c2=$(echo "52428800 / 1048576 / (($t1 - $t0) / 1000000000)" | bc -l)
  printf 'run %s: dd (page cache) %s | dd conv=fdatasync %s | cp %.0f MiB/s | cp + sync %.0f MiB/s\n' \
         "$run" "$d1" "$d2" "$c1" "$c2"
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
