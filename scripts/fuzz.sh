#!/usr/bin/env bash
# Builds a fuzz target in build-fuzz/ (ASan + UBSan, g++ edge coverage fed to
# libFuzzer) and runs it for SECONDS with its corpus in build-fuzz/corpus/.
#
#   scripts/fuzz.sh TARGET SECONDS [LIBFUZZER OPTIONS ...]   e.g. scripts/fuzz.sh filter_fuzz 600
#
# Seeds come from fuzz/seeds/TARGET, a dictionary from fuzz/TARGET.dict when
# present. Crashing inputs are written to build-fuzz/artifacts/.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [LIBFUZZER OPTIONS ...]" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build-fuzz"
if [[ ! -f "$dir/build.ninja" ]]; then
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DKF_FUZZ=ON -DKF_BUILD_TESTS=OFF -DKF_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2
    exit 1
  }
fi
ninja -C "$dir" -j"$(nproc)" "$target"

corpus="$dir/corpus/$target"
mkdir -p "$corpus" "$dir/artifacts"
if [[ -d "$root/fuzz/seeds/$target" ]]; then
  cp -n "$root/fuzz/seeds/$target"/* "$corpus"/ 2>/dev/null || true
fi
args=(-max_total_time="$seconds" -artifact_prefix="$dir/artifacts/" -print_final_stats=1)
if [[ -f "$root/fuzz/$target.dict" ]]; then
  args+=(-dict="$root/fuzz/$target.dict")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$dir/fuzz/$target" "${args[@]}" "$@" "$corpus"
