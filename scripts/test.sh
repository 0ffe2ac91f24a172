#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything once in a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest. Prints the time of each phase.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
t0=$SECONDS
bash scripts/install-deps.sh --test
t1=$SECONDS
jobs="$(nproc)"
# The sanitizer objects are large; keep enough of them for a clone to reuse a development build.
ccache --max-size=20G >/dev/null 2>&1 || true
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORDVENA_SANITIZE=ON -DCMAKE_CXX_FLAGS="-Og -g1" -DCMAKE_CXX_FLAGS_DEBUG="" -DCMAKE_C_FLAGS_DEBUG=""
t2=$SECONDS
cmake --build build/test -j "$jobs"
t3=$SECONDS
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One OpenMP thread per OCR call, as the server runs it (see src/main.cpp); also keeps parallel
# test processes from oversubscribing the cores.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
status=0
(cd build/test && ctest --output-on-failure -j "$jobs" "$@") || status=$?
t4=$SECONDS
echo "Zeiten: Pakete $((t1 - t0)) s, Konfiguration $((t2 - t1)) s, Bau $((t3 - t2)) s, Tests $((t4 - t3)) s, gesamt $((t4 - t0)) s"
exit "$status"
