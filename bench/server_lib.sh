# Shared by the benchmark scripts that start the release server: source it after setting `exe` and
# `port`, then call enter_work_dir; the server's pid is kept in `pid` (empty when none runs).

# A temporary working folder for the run, removed on exit together with a server still running (an
# empty pid must not become "kill 0", the whole process group), and the server's environment:
# loopback, the embedded vector store, no model server, warnings only. Sets `work` and `url`.
enter_work_dir() {
  work="$(mktemp -d)"
  trap '[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
  cd "$work"
  export SERVER_HOST=127.0.0.1 CHROMADB_MODE=embedded LOG_LEVEL=WARNING OLLAMA_BASE_URL=http://127.0.0.1:9
  url="http://127.0.0.1:$port"
}

# Starts the server in the background and waits for its first answer of /api/health.
start_server() {
  SERVER_PORT=$port "$exe" >>server.log 2>&1 &
  pid=$!
  until curl -s -o /dev/null "$url/api/health"; do sleep 0.005; done
}
stop_server() { kill -TERM "$pid"; wait "$pid" || true; pid=; }
# The server makes its daily backup (a zip of the database) right after a start when none exists for
# the day: wait for it, so that it does not run beside the measurements.
wait_for_backup() {
  until ls data/backups/backup_db_*.zip >/dev/null 2>&1 && ! ls data/backups/.partial_* >/dev/null 2>&1; do
    sleep 0.2
  done
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
