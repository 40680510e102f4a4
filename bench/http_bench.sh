#!/usr/bin/env bash
# Load test of the HTTP server: `kelpford serve` answering GET /api/health
# against the bare Beast server of bench/http_ceiling.cpp (the ceiling),
# with identical wrk settings, alternating, best of 3 rounds each. Prints
# the requests/s of both and kelpford's share of the ceiling.
#
#   bench/http_bench.sh [BUILD_DIR]      (default: build)
#
# Needs wrk (not installed by the project's scripts). Only loopback traffic.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
kelpford="$build/cmd/kelpford/kelpford"
ceiling="$build/bench/http_ceiling"
rounds=3
wrk_args=(-t2 -c64 -d10s)

command -v wrk >/dev/null || { echo "http_bench.sh: wrk is not installed" >&2; exit 2; }
[[ -x "$kelpford" && -x "$ceiling" ]] || { echo "http_bench.sh: build kelpford and http_ceiling in $build first" >&2; exit 2; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

kport="$(free_port)"
cport="$(free_port)"
(cd "$tmp" && exec "$kelpford" serve --http "127.0.0.1:$kport" >"$tmp/kelpford.log" 2>&1) &
pids+=($!)
"$ceiling" "$cport" >"$tmp/ceiling.log" 2>&1 &
pids+=($!)
kurl="http://127.0.0.1:$kport/api/health"
curl_c="http://127.0.0.1:$cport/api/health"
wait_up "$kurl"
wait_up "$curl_c"

rate() { wrk "${wrk_args[@]}" "$1" | awk '/^Requests\/sec:/ {print $2}'; }

best_k=0
best_c=0
for round in $(seq 1 "$rounds"); do
  c="$(rate "$curl_c")"
  k="$(rate "$kurl")"
  echo "round $round: ceiling $c req/s, kelpford $k req/s"
  best_c="$(python3 -c "print(max($best_c, $c))")"
  best_k="$(python3 -c "print(max($best_k, $k))")"
done
echo "best of $rounds (wrk ${wrk_args[*]}): ceiling $best_c req/s, kelpford serve $best_k req/s"
python3 -c "print(f'ratio: {100 * $best_k / $best_c:.1f}% of the ceiling')"
