#!/usr/bin/env bash
# Sign-in figures on the real binary, in one run:
#  1. the raw bcrypt-verify rate of the server's own superuser hash on 2
#     threads (bench/bcrypt_verify);
#  2. password sign-in with 64 concurrent clients (wrk) against it, while
#     GET /api/health is sampled every 10 ms (its p99 shows whether hashing
#     ever holds a server thread);
#  3. one-time-code sign-in end to end with the aiosmtpd peer (request,
#     mail, auth).
#
#   bench/auth_bench.sh [BUILD_DIR]      (default: build-release)
#
# Needs wrk and Debian's python3-aiosmtpd. Ports 23900-23999, loopback only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build-release}" && pwd)"
kelpford="$build/cmd/kelpford/kelpford"
verify="$build/bench/bcrypt_verify"
seconds=15

command -v wrk >/dev/null || { echo "auth_bench.sh: wrk is not installed" >&2; exit 2; }
[[ -x "$kelpford" && -x "$verify" ]] || { echo "auth_bench.sh: build kelpford and bcrypt_verify in $build first" >&2; exit 2; }

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

port=$((23900 + RANDOM % 50))
sport=$((23950 + RANDOM % 50))
data="$tmp/data"
pass="bench-password-1"
"$kelpford" --dir "$data" superuser create bench@example.com "$pass" >/dev/null
users=()
for i in $(seq 1 8); do
  "$kelpford" --dir "$data" superuser create "otp$i@example.com" "$pass" >/dev/null
  users+=("otp$i@example.com")
done
hash="$(sqlite3 "$data/data.db" "SELECT password FROM _superusers WHERE email = 'bench@example.com'")"

# Mail to the aiosmtpd peer, one-time codes on for superusers.
mkdir -p "$tmp/mail"
/usr/bin/python3 "$root/tests/smtp/smtp_peer.py" --port "$sport" --dir "$tmp/mail" 2>"$tmp/peer.log" &
pids+=($!)
sqlite3 "$data/data.db" "UPDATE _params SET value = json_set(value, '\$.smtp.enabled', json('true'),
  '\$.smtp.host', '127.0.0.1', '\$.smtp.port', $sport) WHERE id = 'settings'"
sqlite3 "$data/data.db" "UPDATE _collections SET options = json_set(options, '\$.otp.enabled', json('true'))
  WHERE name = '_superusers'"

(cd "$tmp" && exec "$kelpford" --dir "$data" serve --http "127.0.0.1:$port" >"$tmp/kelpford.log" 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$port/api/health" || { cat "$tmp/kelpford.log" >&2; exit 1; }
for _ in $(seq 1 100); do [[ -f "$tmp/mail/ready" ]] && break; sleep 0.1; done

raw() { "$verify" "$hash" "$pass" 2 "$seconds" | tee -a "$tmp/raw.txt"; }
echo "== raw bcrypt verify on 2 threads (same hash: ${hash:0:7}...), before and after the storm"
raw

echo "== password sign-in, wrk -t2 -c64 -d${seconds}s, health sampled every 10 ms alongside"
python3 "$root/bench/health_probe.py" "$port" "$((seconds - 2))" 10 >"$tmp/health.txt" &
probe=$!
IDENTITY=bench@example.com PASSWORD="$pass" wrk -t2 -c64 -d"${seconds}s" -s "$root/bench/wrk/signin.lua" \
  "http://127.0.0.1:$port/api/collections/_superusers/auth-with-password" | tee "$tmp/wrk.txt" |
  grep -E "Requests/sec|Latency|Non-2xx|requests in"
wait "$probe"
cat "$tmp/health.txt"
raw
signin="$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")"
python3 - "$signin" "$tmp/raw.txt" <<'PY'
import re, sys
rates = [float(m) for m in re.findall(r"= ([0-9.]+)/s", open(sys.argv[2]).read())]
base = sum(rates) / len(rates)
print(f"sign-in {float(sys.argv[1]):.1f}/s vs raw verify {base:.1f}/s (mean of {len(rates)}): {100 * float(sys.argv[1]) / base:.1f}%")
PY

echo "== health alone"
python3 "$root/bench/health_probe.py" "$port" 5 10

echo "== one-time-code sign-in with the SMTP peer"
python3 "$root/bench/otp_latency.py" "$port" "$tmp/mail" 4 "${users[@]}"
