#!/usr/bin/env bash
# HTTPS figures of `kelpford serve`:
#  1. GET /api/health with keep-alive over HTTPS against the same over plain
#     HTTP (two kelpford processes, identical wrk settings, one run each);
#  2. new TLS handshakes per second (ECDSA P-256 certificate, a fresh client
#     session per handshake, bench/tls_handshakes.cpp) against Debian's nginx
#     serving the same certificate.
# The HTTPS server takes its certificate for "localhost" from the cache
# folder (made by bench/bench_cert.cpp), so no certificate authority is
# involved.
#
#   bench/https_bench.sh [BUILD_DIR]      (default: build)
#
# Needs wrk and nginx (not installed by the project's scripts). Only loopback traffic.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
kelpford="$build/cmd/kelpford/kelpford"
handshakes="$build/bench/tls_handshakes"
cert="$build/bench/bench_cert"
wrk_args=(-t2 -c64 -d10s)
seconds=10
client_threads=2

command -v wrk >/dev/null || { echo "https_bench.sh: wrk is not installed" >&2; exit 2; }
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "https_bench.sh: nginx is not installed" >&2; exit 2; }
for b in "$kelpford" "$handshakes" "$cert"; do
  [[ -x "$b" ]] || { echo "https_bench.sh: build kelpford, tls_handshakes and bench_cert in $build first" >&2; exit 2; }
done

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

mkdir -p "$tmp/plain" "$tmp/tls/.kelpford/data/.autocert_cache" "$tmp/nginx"
chmod 700 "$tmp/tls/.kelpford/data/.autocert_cache"
"$cert" localhost "$tmp/tls/.kelpford/data/.autocert_cache/localhost" "$tmp/nginx/cert.pem" "$tmp/nginx/key.pem"
chmod 600 "$tmp/tls/.kelpford/data/.autocert_cache/localhost"

pport="$(free_port)"
hport="$(free_port)"
sport="$(free_port)"
nport="$(free_port)"
(cd "$tmp/plain" && exec "$kelpford" serve --http "127.0.0.1:$pport" >"$tmp/plain.log" 2>&1) &
pids+=($!)
# A directory URL where nothing answers: the cached certificate must do.
(cd "$tmp/tls" && TW_ACME_DIRECTORY_URL="http://127.0.0.1:9/dir" exec "$kelpford" serve localhost \
  --http "127.0.0.1:$hport" --https "127.0.0.1:$sport" >"$tmp/tls.log" 2>&1) &
pids+=($!)

cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport ssl;
    server_name localhost;
    ssl_certificate $tmp/nginx/cert.pem;
    ssl_certificate_key $tmp/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { default_type application/json; return 200 '{"message":"API is healthy.","code":200,"data":{}}'; }
  }
}
CONF
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)

wait_up "http://127.0.0.1:$pport/api/health"
for _ in $(seq 1 600); do
  curl -skf -o /dev/null --resolve "localhost:$sport:127.0.0.1" "https://localhost:$sport/api/health" && break
  sleep 0.1
done
for _ in $(seq 1 600); do
  curl -skf -o /dev/null "https://127.0.0.1:$nport/" && break
  sleep 0.1
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rate() { wrk "${wrk_args[@]}" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
plain="$(rate "http://127.0.0.1:$pport/api/health")"
tls="$(rate "https://localhost:$sport/api/health")"
echo "keep-alive GET /api/health (wrk ${wrk_args[*]}): plain HTTP $plain req/s, HTTPS $tls req/s"
python3 -c "print(f'ratio: HTTPS at {100 * $tls / $plain:.1f}% of plain HTTP')"

k="$("$handshakes" 127.0.0.1 "$sport" localhost "$seconds" "$client_threads")"
n="$("$handshakes" 127.0.0.1 "$nport" localhost "$seconds" "$client_threads")"
echo "new handshakes, kelpford: $k"
echo "new handshakes, nginx:    $n"
python3 -c "k=float('$k'.split()[0]); n=float('$n'.split()[0]); print(f'ratio: kelpford at {100 * k / n:.1f}% of nginx')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
