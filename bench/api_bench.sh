#!/usr/bin/env bash
# Load test of the records API: `kelpford serve` against a Node.js peer
# (bench/peers/node: fastify + better-sqlite3, one worker per core) serving
# the same `posts` table, and against two limits.
#
#   list    GET  /api/collections/posts/records?filter=status='published' && views>100&sort=-created
#   view    GET  /api/collections/posts/records/<random existing id>     (bench/wrk/view.lua)
#   create  POST /api/collections/posts/records with valid JSON bodies   (bench/wrk/create.lua)
#
# Each is run with identical wrk settings on every side, alternating, in
# ROUNDS rounds; the best requests/s and the best p99 of each side count.
# Reads run before create, so the inserted rows do not change them. Limits:
# list against bench/list_limit (kelpford's page and count statements on the
# SQLite C API alone, 2 threads), view against bench/http_ceiling (a bare
# Beast server), both measured in the same rounds. The view also runs
# against a second kelpford on a copy of the data with request logs off, so
# that the cost of storing a row per request shows as a ratio of one run.
#
#   bench/api_bench.sh [BUILD_DIR]      (default: build)
#
# ROUNDS (3) and SECONDS_EACH (10) change the rounds and the length of each
# run, e.g. for a quick check of the script. REQUEST_LOGS=off sets the
# data folder's logs.maxDays to 0 before kelpford starts, so that kelpford,
# like the peer, stores no row per request (the default stores one).
#
# Needs wrk, node and npm (the peer's packages are installed here with
# `npm ci` when missing), python3 and curl. Only loopback traffic.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
kelpford="$build/cmd/kelpford/kelpford"
ceiling="$build/bench/http_ceiling"
list_limit="$build/bench/list_limit"
peer_dir="$root/bench/peers/node"
rounds="${ROUNDS:-3}"
seconds="${SECONDS_EACH:-10}"
wrk_args=(-t2 -c64 "-d${seconds}s" --latency)

die() { echo "api_bench.sh: $*" >&2; exit 2; }
for tool in wrk node npm python3 curl; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
for f in "$kelpford" "$ceiling" "$list_limit"; do
  [[ -x "$f" ]] || die "build $(basename "$f") in $build first (ninja -C $build kelpford http_ceiling list_limit)"
done
if [[ ! -d "$peer_dir/node_modules" ]]; then
  echo "installing the peer's packages (npm ci in $peer_dir)"
  (cd "$peer_dir" && npm ci --no-audit --no-fund >/dev/null) || die "npm ci failed in $peer_dir"
fi

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- servers

kport="$(free_port)"
pport="$(free_port)"
cport="$(free_port)"
"$kelpford" --dir "$tmp/data" superuser create bench@example.com "$(head -c 18 /dev/urandom | base64)" \
  >"$tmp/superuser.log" 2>&1 || { cat "$tmp/superuser.log" >&2; die "superuser create failed"; }
if [[ "${REQUEST_LOGS:-on}" == off ]]; then
  python3 - "$tmp/data/data.db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE _params SET value = json_set(value, '$.logs.maxDays', 0) WHERE id = 'settings'")
db.commit()
EOF
  echo "request logs: off (logs.maxDays 0)"
fi
(cd "$tmp" && exec "$kelpford" --dir "$tmp/data" serve --http "127.0.0.1:$kport" >"$tmp/kelpford.log" 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$kport/api/health"

python3 "$root/bench/api_seed.py" "$tmp/data" "http://127.0.0.1:$kport" "$tmp/peer.db" "$tmp"

# A second kelpford on a copy of the same data with request logs off
# (logs.maxDays 0), for what storing a row per request costs the view.
kill -TERM "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'
cp -r "$tmp/data" "$tmp/data-nologs"
python3 - "$tmp/data-nologs/data.db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE _params SET value = json_set(value, '$.logs.maxDays', 0) WHERE id = 'settings'")
db.commit()
EOF
(cd "$tmp" && exec "$kelpford" --dir "$tmp/data" serve --http "127.0.0.1:$kport" >"$tmp/kelpford.log" 2>&1) &
pids+=($!)
nport="$(free_port)"
(cd "$tmp" && exec "$kelpford" --dir "$tmp/data-nologs" serve --http "127.0.0.1:$nport" >"$tmp/kelpford-nologs.log" 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$kport/api/health"
wait_up "http://127.0.0.1:$nport/api/health"
node "$peer_dir/server.js" "$tmp/peer.db" "$pport" "$(cat "$tmp/collection_id.txt")" >"$tmp/peer.log" 2>&1 &
pids+=($!)
"$ceiling" "$cport" >"$tmp/ceiling.log" 2>&1 &
pids+=($!)

records=/api/collections/posts/records
list_query="?filter=status%3D%27published%27%20%26%26%20views%3E100&sort=-created"
wait_up "http://127.0.0.1:$pport$records"
wait_up "http://127.0.0.1:$cport/"

# Both sides must give the same answers before their speed means anything.
python3 - "http://127.0.0.1:$kport" "http://127.0.0.1:$pport" "$records" "$list_query" "$(head -1 "$tmp/ids.txt")" <<'EOF'
import json, sys, urllib.request, urllib.error
k, p, records, query, rid = sys.argv[1:6]
def call(base, path, body=None):
    req = urllib.request.Request(base + path, data=body and body.encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())
# Reads, and creates that fail validation (so nothing is written).
cases = [(records + query, None), (records + query.replace("?", "?page=7&perPage=13&"), None),
         (records + "/" + rid, None), (records + "/missing", None), (records + "?page=x", None),
         (records, '{"title":"ab","status":"x","views":1.5,"body":7}'),
         (records, '{"title":"","views":-3}')]
for path, body in cases:
    a, b = call(k, path, body), call(p, path, body)
    if a != b:
        sys.exit(f"api_bench.sh: kelpford and the peer answer {path} {body or ''} differently:\n{a}\n{b}")
print("answers: kelpford and the peer agree on list pages, view, a missing id, bad paging and invalid creates")
EOF

# ---------------------------------------------------------------- runs

# One wrk run: "<requests/s> <p99 in ms>"; non-2xx answers fail the run.
run_wrk() {
  local out
  out="$(wrk "${wrk_args[@]}" "$@")"
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "api_bench.sh: wrk $* got errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  grep 'Socket errors' <<<"$out" | sed "s|^ *|api_bench.sh: wrk: |" >&2 || true
  awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : 60000
      p99 = v * f
    }
    END { printf "%s %.2f\n", rps, p99 }' <<<"$out"
}

declare -A best_rps best_p99
keep_best() {  # keep_best KEY "<rps> <p99>"
  local rps p99
  read -r rps p99 <<<"$2"
  best_rps[$1]="$(python3 -c "print(max(${best_rps[$1]:-0}, $rps))")"
  best_p99[$1]="$(python3 -c "print(min(${best_p99[$1]:-1e9}, $p99))")"
}

kurl="http://127.0.0.1:$kport"
purl="http://127.0.0.1:$pport"
view_args=(-s "$root/bench/wrk/view.lua")
create_args=(-s "$root/bench/wrk/create.lua")

# A discarded 3 s warm-up of each side on each read (the peer's JIT, both
# sides' page caches); create is warmed by the reads' code paths only, so
# that both tables grow by the measured rounds alone.
for url in "$purl" "$kurl"; do
  wrk -t2 -c64 -d3s "$url$records$list_query" >/dev/null
  wrk -t2 -c64 -d3s "${view_args[@]}" "$url$records/" -- "$tmp/ids.txt" "$records/" >/dev/null
done

for round in $(seq 1 "$rounds"); do
  r="$(run_wrk "$purl$records$list_query")"; keep_best list.peer "$r"; echo "round $round list   peer     $r"
  r="$(run_wrk "$kurl$records$list_query")"; keep_best list.kf "$r"; echo "round $round list   kelpford $r"
  l="$("$list_limit" "$tmp/data/data.db" "$seconds" 2 | awk '{print $2}')"
  best_rps[list.limit]="$(python3 -c "print(max(${best_rps[list.limit]:-0}, $l))")"
  echo "round $round list   limit    $l"
done
for round in $(seq 1 "$rounds"); do
  for side in peer kf nologs ceiling; do
    case $side in
      peer) url=$purl ;; kf) url=$kurl ;; nologs) url="http://127.0.0.1:$nport" ;; ceiling) url="http://127.0.0.1:$cport" ;;
    esac
    r="$(run_wrk "${view_args[@]}" "$url$records/" -- "$tmp/ids.txt" "$records/")"
    keep_best "view.$side" "$r"
    printf "round %s view   %-8s %s\n" "$round" "${side/kf/kelpford}" "$r"
  done
done
for round in $(seq 1 "$rounds"); do
  r="$(run_wrk "${create_args[@]}" "$purl$records" -- "$tmp/bodies.txt" "$records")"; keep_best create.peer "$r"
  echo "round $round create peer     $r"
  r="$(run_wrk "${create_args[@]}" "$kurl$records" -- "$tmp/bodies.txt" "$records")"; keep_best create.kf "$r"
  echo "round $round create kelpford $r"
done

# ---------------------------------------------------------------- summary

echo
echo "best of $rounds (wrk ${wrk_args[*]}; requests/s, p99 ms)"
printf '%-7s %12s %9s %12s %9s %8s %7s\n' case kelpford p99 peer p99 ratio target
for c in list:1.0 view:1.2 create:1.1; do
  name="${c%%:*}"
  target="${c##*:}"
  python3 -c "
k, kp, p, pp = ${best_rps[$name.kf]}, ${best_p99[$name.kf]}, ${best_rps[$name.peer]}, ${best_p99[$name.peer]}
print(f'{\"$name\":<7} {k:12.1f} {kp:9.2f} {p:12.1f} {pp:9.2f} {k / p:7.2f}x {\">=\" + \"$target\" + \"x\":>7}'
      + ('' if kp < pp else '  (p99 not lower)'))"
done
python3 -c "
k, l = ${best_rps[list.kf]}, ${best_rps[list.limit]}
print(f'list: kelpford {k:.1f} req/s vs. SQLite limit {l:.1f} list ops/s: {100 * k / l:.1f}% (target >= 75%)')
k, n = ${best_rps[view.kf]}, ${best_rps[view.nologs]}
print(f'view: kelpford {k:.1f} req/s vs. kelpford with request logs off {n:.1f} req/s: {100 * k / n:.1f}% (target >= 80%)')
k, c = ${best_rps[view.kf]}, ${best_rps[view.ceiling]}
print(f'view: kelpford {k:.1f} req/s vs. bare Beast server {c:.1f} req/s: {100 * k / c:.1f}%')"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
