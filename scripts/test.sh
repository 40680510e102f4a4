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

# Test tools from npm, pinned by their package-lock.json: installed again
# whenever the lock file changes.
for npm_dir in "$root/tests/e2e/mcp" "$root/tests/e2e/files/s3" "$root/tests/e2e/realtime"; do
  if ! command -v npm >/dev/null; then
    echo "test.sh: npm not found; the tests that need $npm_dir/node_modules will fail" >&2
    break
  fi
  if [[ ! -f "$npm_dir/node_modules/.package-lock.json" || "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]]; then
    echo "test.sh: npm ci in ${npm_dir#"$root"/}"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

cd "$root/$dir"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
exec ctest --output-on-failure --no-label-summary "$@"
