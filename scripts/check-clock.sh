#!/usr/bin/env bash
# Fails when code under src/ reads the system or steady clock directly instead of through the injected
# Clock (src/core/clock.*, the one place allowed to). Comments are not exempt: a line that names one of
# these calls is rewritten rather than excused.
#   scripts/check-clock.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
pattern='system_clock::now|steady_clock::now|high_resolution_clock::now|UtcTime::now\(\)|(^|[^A-Za-z0-9_.>])time\('
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' "$pattern" src \
         | grep -vE '^src/core/clock\.(cpp|hpp):' || true)
if [[ -n "$hits" ]]; then
  echo "Zeit wird direkt gelesen statt über die injizierte Clock (src/core/clock.hpp):" >&2
  echo "$hits" >&2
  exit 1
fi
echo "Zeit nur über Clock: ok"
