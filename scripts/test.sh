#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test with CTest.
#
#   scripts/test.sh [--sanitize] [CTEST ARGS ...]     e.g.  scripts/test.sh -L unit
#
# --sanitize builds and tests in build-asan/ instead of build/. Other arguments
# go to ctest unchanged. Tests run in parallel, one per core, unless
# CTEST_PARALLEL_LEVEL or -j says otherwise.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir=build
build_args=()
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-asan
  build_args=(--sanitize)
  shift
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "${build_args[@]}"

cd "$root/$dir"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
exec ctest --output-on-failure --no-label-summary "$@"
