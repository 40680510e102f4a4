#!/usr/bin/env bash
# Configures (when needed) and builds kelpford with Ninja.
#
#   scripts/build.sh [--sanitize | --release] [-DOPTION=VALUE ...] [TARGET ...]
#
#   (default)    build/          RelWithDebInfo
#   --sanitize   build-asan/     ASan + UBSan (-DKF_SANITIZE=ON)
#   --release    build-release/  Release (for benchmarks)
#
# -D options are passed to CMake (and force a configure step); other words are
# Ninja targets. Prints nothing when the build is already up to date.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir=build
mode_args=(-DKF_SANITIZE=OFF)
extra_args=()
targets=()

for arg in "$@"; do
  case "$arg" in
    --sanitize) dir=build-asan; mode_args=(-DKF_SANITIZE=ON) ;;
    --release) dir=build-release; mode_args=(-DKF_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release) ;;
    -D*) extra_args+=("$arg") ;;
    -*) echo "build.sh: unknown option $arg" >&2; exit 2 ;;
    *) targets+=("$arg") ;;
  esac
done

cmake_args=("${mode_args[@]}" "${extra_args[@]}")
build_dir="$root/$dir"

# Worktrees of this repository share one compiler cache: paths are hashed
# relative to their common parent, so the same source in another checkout hits.
if [[ -z "${CCACHE_BASEDIR:-}" ]]; then
  export CCACHE_BASEDIR="$(dirname "$root")"
fi
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs="$(nproc)"

if [[ ! -f "$build_dir/build.ninja" || ${#extra_args[@]} -gt 0 ]]; then
  echo "build.sh: configuring $dir/ (${cmake_args[*]})"
  mkdir -p "$build_dir"
  log="$build_dir/configure.log"
  if ! cmake -S "$root" -B "$build_dir" -G Ninja "${cmake_args[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "build.sh: configure failed (log: $log)" >&2
    exit 1
  fi
fi

# A dry run costs milliseconds and tells whether there is anything to do.
if ninja -C "$build_dir" -n "${targets[@]}" 2>/dev/null | grep -q '^ninja: no work to do\.$'; then
  exit 0
fi

echo "build.sh: building $dir/${targets[*]:+ (${targets[*]})} with ninja -j$jobs"
ninja -C "$build_dir" -j"$jobs" "${targets[@]}"
