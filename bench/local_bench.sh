#!/usr/bin/env bash
# Server figures of the local share.
#
# (a) Idle keep-alive connections: N connections to `kelpford serve`, each
#     used for one GET /api/health and then left idle. The server's resident
#     memory (VmRSS of /proc/PID/status) and thread count (/proc/PID/task)
#     before and after; the difference per connection.
# (b) Waiting handlers: p99 latency of GET /fast (wrk, 1 thread, 16
#     connections, 10 s) on bench/slow_server alone (the baseline) and while
#     200 GET /slow requests, each waiting 2 s in its handler, are in flight.
#     Rounds alternate; prints each round's ratio and the median.
#
#   bench/local_bench.sh [BUILD_DIR] [N]     (defaults: build, 10000)
#
# Needs wrk (not installed by the project's scripts). Only loopback traffic.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
n="${2:-10000}"
kelpford="$build/cmd/kelpford/kelpford"
idle_client="$build/bench/idle_client"
slow_server="$build/bench/slow_server"
rounds=3

command -v wrk >/dev/null || { echo "local_bench.sh: wrk is not installed" >&2; exit 2; }
for f in "$kelpford" "$idle_client" "$slow_server"; do
  [[ -x "$f" ]] || { echo "local_bench.sh: build $(basename "$f") in $build first" >&2; exit 2; }
done
# Room for N sockets on each side (both processes inherit this limit).
ulimit -n "$(( n + 1024 ))" || { echo "local_bench.sh: cannot raise the open-file limit to $(( n + 1024 ))" >&2; exit 2; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }

before_cleanup() { exec 3>&- 2>/dev/null || true; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# (a) idle keep-alive connections
port="$(free_port)"
(cd "$tmp" && exec "$kelpford" serve --http "127.0.0.1:$port" >"$tmp/kelpford.log" 2>&1) &
kpid=$!
pids+=("$kpid")
wait_up "http://127.0.0.1:$port/api/health"
# Warm-up: the same path on 200 short-lived connections.
"$idle_client" "$port" 200 </dev/null >/dev/null
sleep 1
rss0="$(rss_kb "$kpid")"
thr0="$(threads "$kpid")"

mkfifo "$tmp/hold"
"$idle_client" "$port" "$n" <"$tmp/hold" >"$tmp/idle.out" &
cpid=$!
pids+=("$cpid")
exec 3>"$tmp/hold"
until grep -q '^ready' "$tmp/idle.out" 2>/dev/null; do
  kill -0 "$cpid" 2>/dev/null || { echo "local_bench.sh: idle_client failed" >&2; exit 1; }
  sleep 0.2
done
sleep 1
rss1="$(rss_kb "$kpid")"
thr1="$(threads "$kpid")"
exec 3>&-
wait "$cpid" || true
per_conn="$(python3 -c "print(round(($rss1 - $rss0) * 1024 / $n))")"
echo "(a) $n idle keep-alive connections: RSS ${rss0} kB -> ${rss1} kB, $per_conn bytes per connection;" \
     "threads $thr0 -> $thr1; $(grep '^closed' "$tmp/idle.out")"
kill -TERM "$kpid"
wait "$kpid" 2>/dev/null || true

# (b) fast requests beside waiting handlers
sport="$(free_port)"
"$slow_server" "$sport" >"$tmp/slow.log" 2>&1 &
pids+=($!)
wait_up "http://127.0.0.1:$sport/fast"

# wrk's 99th percentile in microseconds.
p99_us() {
  wrk -t1 -c16 -d10s --latency "http://127.0.0.1:$sport/fast" | awk '
    /^ +99%/ {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 0
      printf "%.0f\n", v * f
    }'
}

ratios=()
for round in $(seq 1 "$rounds"); do
  base="$(p99_us)"
  wrk -t1 -c200 -d16s --timeout 10s "http://127.0.0.1:$sport/slow" >"$tmp/slow.$round" &
  spid=$!
  sleep 3
  loaded="$(p99_us)"
  wait "$spid"
  slow_done="$(awk '/requests in/ {print $1}' "$tmp/slow.$round")"
  ratio="$(python3 -c "print(f'{$loaded / $base:.2f}')")"
  ratios+=("$ratio")
  echo "(b) round $round: p99 /fast alone ${base} us, with 200 waiting /slow in flight ${loaded} us" \
       "(ratio $ratio; $slow_done slow answers in 16 s)"
done
median="$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")"
echo "(b) median ratio $median (target: at most 2)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
