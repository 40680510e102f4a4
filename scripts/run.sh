#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs it in the current
# folder:  scripts/run.sh [ARGS ...]  (no arguments: the default below).
set -euo pipefail

DEFAULT_ARGS=(serve)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" kelpford

if (($# == 0)); then set -- "${DEFAULT_ARGS[@]}"; fi
exec "$root/build/cmd/kelpford/kelpford" "$@"
