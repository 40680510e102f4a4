#!/usr/bin/env bash
# Device CPU per request through the tunnel against the same requests made
# directly over TCP: `kelpford serve` (Release build) with --relay pointing at
# the Go yamux peer, which then drives GET /api/health both ways with the
# same number of keep-alive connections (tunnel streams or TCP connections).
# The device's CPU (user + system, from /proc) is read around each phase.
#
#   bench/tunnel_bench.sh [STREAMS] [REQUESTS_PER_STREAM]     e.g. bench/tunnel_bench.sh 16 2000
#
# Needs build-release/ (scripts/build.sh --release kelpford kf_yamux_peer);
# KF_BENCH_BUILD=build uses the usual build instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib.sh"

streams="${1:-16}"
count="${2:-2000}"
build="$root/${KF_BENCH_BUILD:-build-release}"
bin="$build/cmd/kelpford/kelpford"
peer="$build/tests/kelpford/yamux/kf-yamux-peer"
for f in "$bin" "$peer"; do
  [[ -x "$f" ]] || { echo "$bench_name: $f missing; run scripts/build.sh --release kelpford kf_yamux_peer" >&2; exit 1; }
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wait_line() {  # wait_line FILE TEXT
  for _ in $(seq 1 1200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "$bench_name: no \"$2\" in $1" >&2; cat "$1" >&2; return 1
}

port="$(free_port)"
"$peer" -scenario load -streams "$streams" -count "$count" -delay 3s >"$tmp/peer.out" 2>"$tmp/peer.err" &
pids+=($!)
wait_line "$tmp/peer.out" "^listening "
relay_port="$(awk '/^listening/ {print $2}' "$tmp/peer.out")"
mkdir -p "$tmp/app"
(cd "$tmp/app" && KELPFORD_TOKEN=good exec "$bin" serve --http "127.0.0.1:$port" --relay "ws://127.0.0.1:$relay_port" \
  >"$tmp/device.out" 2>"$tmp/device.err") &
device=$!
pids+=("$device")
wait_up "http://127.0.0.1:$port/api/health"

hz="$(getconf CLK_TCK)"
wait_line "$tmp/peer.out" "^load start"
t0="$(cpu_ticks "$device")"
wait_line "$tmp/peer.out" "^load done"
t1="$(cpu_ticks "$device")"
tunnel_line="$(grep '^load done' "$tmp/peer.out")"

"$peer" -scenario load -direct "127.0.0.1:$port" -streams "$streams" -count "$count" -delay 0 >"$tmp/direct.out" &
dpid=$!
wait_line "$tmp/direct.out" "^load start"
d0="$(cpu_ticks "$device")"
wait "$dpid"
d1="$(cpu_ticks "$device")"
direct_line="$(grep '^load done' "$tmp/direct.out")"

total=$((streams * count))
python3 - "$hz" "$total" "$t0" "$t1" "$d0" "$d1" "$tunnel_line" "$direct_line" <<'PY'
import sys
hz, total, t0, t1, d0, d1 = (int(x) for x in sys.argv[1:7])
tunnel, direct = sys.argv[7], sys.argv[8]
tus = (t1 - t0) / hz * 1e6 / total
dus = (d1 - d0) / hz * 1e6 / total
print(f"tunnel: {tunnel}; device CPU {tus:.1f} us/request")
print(f"direct: {direct}; device CPU {dus:.1f} us/request")
print(f"ratio tunnel/direct: {tus / dus:.2f}")
PY
