#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything once in a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh --test
jobs="$(nproc)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORDVENA_SANITIZE=ON -DCMAKE_CXX_FLAGS="-O1 -g"
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One OpenMP thread per OCR call, as the server runs it (see src/main.cpp); also keeps parallel
# test processes from oversubscribing the cores.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
cd build/test
ctest --output-on-failure -j "$jobs" "$@"
