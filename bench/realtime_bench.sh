#!/usr/bin/env bash
# Realtime figures on the real `kelpford serve` with bench/realtime_clients:
#   1. 10,000 open subscribed streams: the server's RSS per stream, threads;
#   2. one record change to 10,000 subscribers (rule ""): receivers, p99;
#   3. the same under a rule that admits half of them (by an options header):
#      receivers of each half, server CPU per subscriber;
#   4. 1,000 creates/s for 30 s to 1,000 subscribers: deliveries, RSS after.
#
#   bench/realtime_bench.sh [BUILD_DIR]     (default build/; ONLY=1,2,3,4)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-$root/build}"
bin="$build/cmd/kelpford/kelpford"
client="$build/bench/realtime_clients"
only="${ONLY:-1,2,3,4}"
streams="${STREAMS:-10000}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

port="${KF_BENCH_PORT:-24100}"
url="http://127.0.0.1:$port"
cd "$tmp"
"$bin" superuser create su@example.com 1234567890 >/dev/null
"$bin" serve --http "127.0.0.1:$port" >/dev/null 2>&1 &
serve=$!
pids+=("$serve")
wait_up "$url/api/health"

token="$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"identity":"su@example.com","password":"1234567890"}' \
  "$url/api/collections/_superusers/auth-with-password" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
collection() {
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -H "Authorization: $token" -d "$1" "$url/api/collections"
}
collection '{"name":"feed","type":"base","listRule":"","viewRule":"","fields":[{"name":"title","type":"text"}]}'
collection '{"name":"halves","type":"base","listRule":"@request.headers.x_group = \"a\"","viewRule":"","fields":[{"name":"title","type":"text"}]}'

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$serve/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$serve/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$serve/stat"; }
hz="$(getconf CLK_TCK)"

# Starts the client with its arguments; talks to it through coproc pipes.
start_client() {
  coproc CLIENT { exec "$client" "$port" "$@"; }
  pids+=("$CLIENT_PID")
}
say() { echo "$1" >&"${CLIENT[1]}"; }
hear() {  # reads N lines of answer
  local n="$1" line
  for ((i = 0; i < n; i++)); do
    IFS= read -r -t 600 line <&"${CLIENT[0]}"
    echo "    $line"
  done
}
stop_client() {
  exec {CLIENT[1]}>&-
  wait "$CLIENT_PID" 2>/dev/null || true
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
if [[ ",$only," == *,1,* || ",$only," == *,2,* ]]; then
  sleep 1
  before=$(rss_kb)
  start_client "$streams" "feed/*"
  say wait
  hear 1
  sleep 2
  after=$(rss_kb)
  echo "1. $streams subscribed streams: server RSS ${before} KB -> ${after} KB," \
    "$(( (after - before) * 1024 / streams )) bytes per stream; server threads $(threads)"
  if [[ ",$only," == *,2,* ]]; then
    echo "2. one create to $streams subscribers (rule \"\"):"
    for i in 1 2 3; do
      t0=$(cpu_ticks)
      say "fanout $token feed"
      hear 2
      t1=$(cpu_ticks)
      echo "    server CPU for this create: $(( (t1 - t0) * 1000 / hz )) ms," \
        "$(( (t1 - t0) * 1000000 / hz / streams )) us per subscriber"
    done
  fi
  stop_client
fi

if [[ ",$only," == *,3,* ]]; then
  start_client "$streams" "halves/*" --half
  say wait
  hear 1
  echo "3. one create to $streams subscribers, a rule that admits the even half:"
  for i in 1 2 3; do
    t0=$(cpu_ticks)
    say "fanout $token halves"
    hear 2
    t1=$(cpu_ticks)
    echo "    server CPU for this create: $(( (t1 - t0) * 1000 / hz )) ms," \
      "$(( (t1 - t0) * 1000000 / hz / streams )) us per subscriber"
  done
  stop_client
fi

if [[ ",$only," == *,4,* ]]; then
  sleep 2
  before=$(rss_kb)
  start_client 1000 "feed/*"
  say wait
  hear 1
  echo "4. 1,000 creates/s for 30 s, 1,000 subscribers (RSS before the streams: ${before} KB):"
  during0=$(rss_kb)
  say "rate $token feed 1000 30"
  hear 2
  stop_client
  sleep 3
  echo "    server RSS: with streams before the run ${during0} KB; after the run, streams closed: $(rss_kb) KB"
  # Once more: growth that stays would show up again.
  start_client 1000 "feed/*"
  say wait
  hear 1
  say "rate $token feed 1000 30"
  hear 2
  stop_client
  sleep 3
  echo "    after a second run, streams closed: $(rss_kb) KB"
fi
