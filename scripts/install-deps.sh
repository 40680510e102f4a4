#!/usr/bin/env bash
# Installs the Debian packages kelpford needs to build and test.
# Idempotent: when everything is present it only checks and exits quietly.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libsqlite3-dev sqlite3 libexpat1-dev libssl-dev libcrypt-dev libre2-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libmimalloc-dev libcurl4-openssl-dev
  libvips-dev libmagic-dev libzip-dev zip unzip
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  python3-aiosmtpd openssl chromium pebble
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

echo "Installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "Dependencies installed."
