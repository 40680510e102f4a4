#!/usr/bin/env bash
# Files figures on the real `kelpford serve` (local storage):
#   1. thumbnails: first request of 200 distinct 4000x3000 JPEGs at 100x100
#      through the files API, against Debian's vipsthumbnail making the same
#      thumbnails, side by side;
#   2. a multipart upload of a large file into a file field: RSS growth of
#      the server and the SHA-256 of the stored file;
#   3. downloading that file: rate and RSS growth, against Debian's nginx
#      serving the same file from a loopback port.
#
#   bench/files_bench.sh [BUILD_DIR]     (default build/; SIZE_MB=1024, IMAGES=200;
#                                         IMAGES=0 skips the thumbnails)
#
# Installs nginx and libvips-tools with apt-get when they are missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-$root/build}"
bin="$build/cmd/kelpford/kelpford"
size_mb="${SIZE_MB:-1024}"
images="${IMAGES:-200}"

need=()
command -v vipsthumbnail >/dev/null || need+=(libvips-tools)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

app="$tmp/app"; mkdir -p "$app"
(cd "$app" && "$bin" superuser create su@example.com 1234567890 >/dev/null)
port="${KF_BENCH_PORT:-22200}"
(cd "$app" && exec "$bin" serve --http "127.0.0.1:$port" >"$tmp/serve.log" 2>&1) &
server=$!; pids+=("$server")
url="http://127.0.0.1:$port"
wait_up "$url/api/health"
db="$app/.kelpford/data/data.db"
token="$(python3 - "$db" <<'PY'
import base64, hashlib, hmac, json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
cid, secret, dur = db.execute("select id, json_extract(options,'$.authToken.secret'), json_extract(options,'$.authToken.duration') from _collections where name='_superusers'").fetchone()
rid, key = db.execute("select id, tokenKey from _superusers").fetchone()
b = lambda x: base64.urlsafe_b64encode(x).rstrip(b'=').decode()
inp = b(b'{"alg":"HS256","typ":"JWT"}') + '.' + b(json.dumps({"exp": int(time.time()) + dur, "type": "auth", "id": rid, "collectionId": cid, "refreshable": True}).encode())
print(inp + '.' + b(hmac.new((key + secret).encode(), inp.encode(), hashlib.sha256).digest()))
PY
)"
curl -sf -o /dev/null -H "Authorization: $token" -H 'Content-Type: application/json' "$url/api/collections" \
  -d '{"name":"media","type":"base","viewRule":"","fields":[{"name":"image","type":"file","maxSelect":1,"maxSize":2147483648},{"name":"blob","type":"file","maxSelect":1,"maxSize":2147483648}]}'

if ((images > 0)); then
echo "== thumbnails: $images distinct 4000x3000 JPEGs at 100x100"
mkdir -p "$tmp/img" "$tmp/vt"
vips gaussnoise "$tmp/noise.v" 4000 3000 --mean 128 --sigma 40 >/dev/null
for i in $(seq 1 "$images"); do
  vips linear "$tmp/noise.v" "$tmp/img/p$i.jpg[Q=85]" 1 "$i" --uchar >/dev/null
done
ids=()
for i in $(seq 1 "$images"); do
  ids+=("$(curl -sf -H "Authorization: $token" -F "image=@$tmp/img/p$i.jpg" "$url/api/collections/media/records" |
    python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["id"]+"/"+r["image"])')")
done
start=$(date +%s.%N)
printf '%s\n' "${ids[@]}" | xargs -P 2 -I{} curl -sf -o /dev/null "$url/api/files/media/{}?thumb=100x100"
kf_s=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
ls "$tmp"/img/*.jpg | xargs -n 100 -P 2 vipsthumbnail --size 100x100 --smartcrop centre -o "$tmp/vt/%s_tn.jpg"
vt_s=$(echo "$(date +%s.%N) - $start" | bc)
stored=$(find "$app/.kelpford/data/storage" -name '100x100_*' ! -name '*.attrs' | wc -l)
printf 'kelpford: %d thumbnails in %.2f s = %.1f/s (%d stored)\n' "$images" "$kf_s" "$(echo "$images / $kf_s" | bc -l)" "$stored"
printf 'vipsthumbnail: %d thumbnails in %.2f s = %.1f/s\n' "$images" "$vt_s" "$(echo "$images / $vt_s" | bc -l)"
printf 'ratio kelpford/vipsthumbnail: %.2f\n' "$(echo "$vt_s / $kf_s" | bc -l)"
fi

echo "== upload of ${size_mb} MiB"
head -c "$((size_mb << 20))" /dev/urandom >"$tmp/big.bin"
want=$(sha256sum "$tmp/big.bin" | cut -d' ' -f1)
before=$(rss_kb "$server")
peak=$before
( while kill -0 "$server" 2>/dev/null; do r=$(rss_kb "$server"); ((r > peak)) && peak=$r && echo "$peak" >"$tmp/peak"; sleep 0.05; done ) &
watcher=$!
start=$(date +%s.%N)
rec=$(curl -sf -H "Authorization: $token" -F "blob=@$tmp/big.bin" "$url/api/collections/media/records")
up_s=$(echo "$(date +%s.%N) - $start" | bc)
kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true
peak=$(cat "$tmp/peak" 2>/dev/null || echo "$before")
path=$(echo "$rec" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["collectionId"]+"/"+r["id"]+"/"+r["blob"])')
got=$(sha256sum "$app/.kelpford/data/storage/$path" | cut -d' ' -f1)
printf 'upload: %.2f s, RSS %d -> peak %d KiB (growth %d KiB), sha256 %s\n' "$up_s" "$before" "$peak" "$((peak - before))" \
  "$([[ $got == "$want" ]] && echo intact || echo DIFFERENT)"
rm -f "$tmp/big.bin"

echo "== download of ${size_mb} MiB"
file_url="$url/api/files/$(echo "$rec" | python3 -c 'import json,sys; r=json.load(sys.stdin); print("media/"+r["id"]+"/"+r["blob"])')"
curl -sf -o /dev/null "$file_url" # warm the page cache
before=$(rss_kb "$server"); peak=$before; rm -f "$tmp/peak"
( while kill -0 "$server" 2>/dev/null; do r=$(rss_kb "$server"); ((r > peak)) && peak=$r && echo "$peak" >"$tmp/peak"; sleep 0.05; done ) &
watcher=$!
kf_rate=$(curl -sf -o /dev/null -w '%{speed_download}' "$file_url")
kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true
peak=$(cat "$tmp/peak" 2>/dev/null || echo "$before")
printf 'kelpford: %.0f MB/s, RSS %d -> peak %d KiB (growth %d KiB)\n' "$(echo "$kf_rate / 1000000" | bc -l)" "$before" "$peak" "$((peak - before))"
# nginx's workers run as an unprivileged user: let them read the file.
chmod -R a+rX "$tmp"
nport=$((port + 1))
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$nport; root $app/.kelpford/data/storage; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
pids+=("$!")
wait_up "http://127.0.0.1:$nport/$path"
curl -sf -o /dev/null "http://127.0.0.1:$nport/$path"
ng_rate=$(curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nport/$path")
printf 'nginx: %.0f MB/s\n' "$(echo "$ng_rate / 1000000" | bc -l)"
printf 'ratio kelpford/nginx: %.2f\n' "$(echo "$kf_rate / $ng_rate" | bc -l)"
