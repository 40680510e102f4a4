# Shared pieces of the load-test scripts in bench/; sourced, not run.
#
# After sourcing: `tmp` is a fresh temporary folder and `pids` an empty list;
# on exit every process in `pids` gets SIGTERM and is waited for, the
# optional function `before_cleanup` runs first, and `tmp` is removed.

bench_name="$(basename "$0")"

# A free TCP port on the loopback interface.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits up to a minute for URL to answer with a 2xx status.
wait_up() {  # wait_up URL
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: $1 did not come up" >&2
  return 1
}

tmp="$(mktemp -d)"
pids=()
bench_cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT
