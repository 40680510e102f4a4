#!/usr/bin/env python3
"""The device online through the relay, measured against the same device
reached directly. One `kelpford serve` linked to the Go test relay (built by
CMake from Debian's Go packages, hashicorp's yamux as the relay's session)
is driven four ways:

  cpu       wrk -t2 -c64 at the relay's front door and directly, alternating,
            GET /api/health and a record view (bench/wrk/view.lua over 10,000
            posts seeded by bench/api_seed.py); the device's CPU time (user +
            system from /proc) per answered request, tunnel/direct.
  download  a 200 MB file of the app's frontend folder with curl, through
            the front door and directly: the rates, and how far the device's
            resident memory rose above its level before the download (the
            peak is reset through /proc/PID/clear_refs first).
  streams   1,000 streams opened at once by hashicorp's yamux (the Go yamux
            peer standing in for the relay, against a second device), each
            carrying one request: all must be answered.
  restarts  the relay killed (SIGKILL) and started again on the same ports
            RESTARTS times while four clients keep sending requests through
            the front door: the time from the new relay listening to the
            device's "Online" line, and the device's open descriptors and
            resident memory after each round against the first.

    bench/relay_bench.py [BUILD_DIR]     (default: build, what scripts/run.sh runs)

SECONDS_EACH (10), ROUNDS (2), RESTARTS (100) and ONLY (a comma list of the
phases above) change what runs. Needs wrk, curl and python3; loopback only.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
KELPFORD = os.path.join(BUILD, "cmd/kelpford/kelpford")
RELAY = os.path.join(BUILD, "tests/relay/kf-test-relay")
PEER = os.path.join(BUILD, "tests/kelpford/yamux/kf-yamux-peer")
SECONDS = int(os.environ.get("SECONDS_EACH", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
RESTARTS = int(os.environ.get("RESTARTS", "100"))
ONLY = set(filter(None, os.environ.get("ONLY", "cpu,download,streams,restarts").split(",")))
HZ = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def die(msg):
    print(f"relay_bench.py: {msg}", file=sys.stderr)
    sys.exit(2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, limit=60.0, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def get(url, timeout=10):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            r.read()
            return r.status
    except Exception:
        return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Procs:
    def __init__(self):
        self.items = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.items.append(p)
        return p

    def stop_all(self):
        for p in self.items:
            if p.poll() is None:
                p.terminate()
        for p in self.items:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


class Relay:
    """The test relay on fixed ports, keeping its apps in a file across restarts."""

    def __init__(self, procs, tmp):
        self.procs, self.tmp = procs, tmp
        self.api, self.front = free_port(), free_port()
        self.proc = None

    def start(self):
        args = [RELAY, "-quiet", "-api", f"127.0.0.1:{self.api}", "-front", f"127.0.0.1:{self.front}",
                "-apps", os.path.join(self.tmp, "relay-apps.json")]
        self.proc = self.procs.start(args, stdout=subprocess.PIPE, stderr=open(os.path.join(self.tmp, "relay.err"), "a"))
        line = self.proc.stdout.readline()  # printed once both ports listen
        if not line:
            die("the test relay did not start: " + open(os.path.join(self.tmp, "relay.err")).read())
        return time.monotonic()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def control(self, method, path, body=None):
        import json
        req = urllib.request.Request(f"http://127.0.0.1:{self.api}/control{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())


class Device:
    def __init__(self, procs, cwd, args, env=None):
        self.port = free_port()
        self.out_path = os.path.join(cwd, "serve.out")
        self.err_path = os.path.join(cwd, "serve.err")
        self.proc = procs.start([KELPFORD, "serve", "--http", f"127.0.0.1:{self.port}"] + args, cwd=cwd,
                                env={**os.environ, **(env or {})}, stdout=open(self.out_path, "w"),
                                stderr=open(self.err_path, "w"))
        self.pid = self.proc.pid
        self.url = f"http://127.0.0.1:{self.port}"

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def online_count(self):
        return self.out().count("  Online")


def wrk(url, script_args=()):
    args = ["wrk", "-t2", "-c64", f"-d{SECONDS}s"]
    if script_args:
        args += ["-s", os.path.join(ROOT, "bench/wrk/view.lua"), url, "--"] + list(script_args)
    else:
        args.append(url)
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        die(f"wrk {url} saw errors:\n{out}")
    n = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return n, rps


def phase_cpu(dev, relay, tmp):
    print("\n## cpu: device CPU per request, 64 connections, through the relay's front door vs directly")
    ids = os.path.join(tmp, "ids.txt")
    prefix = "/api/collections/posts/records/"
    results = []
    for name, path, script in (("health", "/api/health", ()), ("view", "", (ids, prefix))):
        best = {}
        for rnd in range(ROUNDS):
            for side, port in (("tunnel", relay.front), ("direct", dev.port)):
                base = f"http://127.0.0.1:{port}"
                t0 = cpu_ticks(dev.pid)
                n, rps = wrk(base + path, script)
                us = (cpu_ticks(dev.pid) - t0) / HZ * 1e6 / n
                print(f"  {name:6} round {rnd + 1} {side}: {rps:9.0f} req/s, device CPU {us:6.1f} us/request")
                if side not in best or us < best[side][0]:
                    best[side] = (us, rps)
        ratio = best["tunnel"][0] / best["direct"][0]
        results.append((name, best, ratio))
    print("\n| request | tunnel us/req | direct us/req | CPU ratio | tunnel req/s | direct req/s |")
    print("|---|---|---|---|---|---|")
    for name, best, ratio in results:
        print(f"| {name} | {best['tunnel'][0]:.1f} | {best['direct'][0]:.1f} | {ratio:.2f}x "
              f"| {best['tunnel'][1]:.0f} | {best['direct'][1]:.0f} |")
    return all(r <= 1.5 for _, _, r in results)


def curl_rate(url):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
                          url], capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "200" or int(out[1]) != 200 << 20:
        die(f"download {url}: status {out[0]}, {out[1]} bytes")
    return float(out[2]) / (1 << 20)


def phase_download(dev, relay, cwd):
    print("\n## download: 200 MB from the app's folder")
    with open(os.path.join(cwd, "dist", "big.bin"), "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(200):
            f.write(chunk)
    rows = []
    for rnd in range(ROUNDS):
        for side, port in (("tunnel", relay.front), ("direct", dev.port)):
            before = status_kb(dev.pid, "VmRSS")
            with open(f"/proc/{dev.pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak (VmHWM) to the current level
            rate = curl_rate(f"http://127.0.0.1:{port}/big.bin")
            grew = (status_kb(dev.pid, "VmHWM") - before) / 1024
            print(f"  round {rnd + 1} {side}: {rate:7.1f} MB/s, RSS {before / 1024:.1f} MB before, peak +{grew:.1f} MB")
            rows.append((side, rate, grew))
    t = max(r for s, r, _ in rows if s == "tunnel")
    d = max(r for s, r, _ in rows if s == "direct")
    g = max(g for s, _, g in rows if s == "tunnel")
    print(f"\n  tunnel {t:.1f} MB/s = {t / d * 100:.0f}% of direct {d:.1f} MB/s; largest RSS rise through the tunnel {g:.1f} MB")
    return t / d >= 0.25 and g < 16


def phase_streams(procs, tmp):
    print("\n## streams: 1,000 streams opened at once by hashicorp's yamux, one request each")
    cwd = os.path.join(tmp, "streams")
    os.makedirs(cwd)
    peer = procs.start([PEER, "-scenario", "load", "-streams", "1000", "-count", "1", "-delay", "2s"],
                       stdout=subprocess.PIPE, text=True)
    m = re.match(r"listening (\d+)", peer.stdout.readline())
    if not m:
        die("the yamux peer did not start")
    dev = Device(procs, cwd, ["--relay", f"ws://127.0.0.1:{m.group(1)}"], {"KELPFORD_TOKEN": "good"})
    try:
        out, _ = peer.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        peer.kill()
        out = "timed out"
    done = re.search(r"load done (\d+) requests in ([\d.]+)", out)
    ok = peer.returncode == 0 and done and int(done.group(1)) == 1000
    print(f"  {'all 1000 answered' if ok else 'FAILED'} {('in ' + done.group(2) + ' s') if done else ''}"
          f"{'' if ok else chr(10) + out[-2000:]}")
    dev.proc.terminate()
    dev.proc.wait(20)
    return ok


def phase_restarts(dev, relay):
    print(f"\n## restarts: the relay killed and restarted {RESTARTS} times under load through the front door")
    stop = threading.Event()
    answered = [0]

    def client():
        while not stop.is_set():
            if get(f"http://127.0.0.1:{relay.front}/api/health", timeout=5) == 200:
                answered[0] += 1
            else:
                time.sleep(0.01)

    workers = [threading.Thread(target=client, daemon=True) for _ in range(4)]
    for w in workers:
        w.start()
    delays, fds, rss = [], [], []
    for rnd in range(RESTARTS):
        online = dev.online_count()
        relay.kill()
        if not wait_for(lambda: "Offline" in dev.out().rsplit("  Online", 1)[-1], 10):
            die(f"round {rnd + 1}: the device did not notice the relay going away")
        started = relay.start()
        if not wait_for(lambda: dev.online_count() > online, 30, 0.005):
            die(f"round {rnd + 1}: the device did not come back online")
        delays.append(time.monotonic() - started)
        time.sleep(0.3)  # some requests through the new session
        fds.append(open_fds(dev.pid))
        rss.append(status_kb(dev.pid, "VmRSS") / 1024)
        if (rnd + 1) % 10 == 0:
            print(f"  {rnd + 1:3} rounds: online after {max(delays[-10:]):.2f} s at most; fds {fds[-1]}, RSS {rss[-1]:.1f} MB")
    stop.set()
    for w in workers:
        w.join()
    delays.sort()
    print(f"\n  online again: median {delays[len(delays) // 2]:.2f} s, max {delays[-1]:.2f} s; "
          f"fds first {fds[0]} last {fds[-1]} max {max(fds)}; RSS first {rss[0]:.1f} MB last {rss[-1]:.1f} MB "
          f"max {max(rss):.1f} MB; {answered[0]} requests answered through the front door")
    return delays[-1] <= 2.0 and abs(fds[-1] - fds[0]) <= 2 and rss[-1] - rss[0] <= 4


def main():
    for f in (KELPFORD, RELAY, PEER):
        if not os.access(f, os.X_OK):
            die(f"{f} is missing; build it first (scripts/build.sh kelpford kf_test_relay kf_yamux_peer)")
    for tool in ("wrk", "curl"):
        if not shutil.which(tool):
            die(f"{tool} is not installed")
    print(f"load at start: {' '.join(open('/proc/loadavg').read().split()[:3])}; build {BUILD}")
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="kf-relay-bench-")
    verdicts = {}
    try:
        relay = Relay(procs, tmp)
        relay.start()
        cwd = os.path.join(tmp, "app")
        os.makedirs(os.path.join(cwd, "dist"))
        data = os.path.join(cwd, ".kelpford", "data")
        code = relay.control("POST", "/connect-codes", {"app": "bench", "appURL": "https://bench.test"})["code"]
        subprocess.run([KELPFORD, "connect", code, "--relay", f"ws://127.0.0.1:{relay.api}"], cwd=cwd, check=True,
                       capture_output=True)
        subprocess.run([KELPFORD, "--dir", data, "superuser", "create", "bench@example.com",
                        os.urandom(12).hex()], check=True, capture_output=True)
        dev = Device(procs, cwd, [])
        if not wait_for(lambda: dev.online_count() == 1):
            die("the device did not come online: " + open(dev.err_path).read())
        if "cpu" in ONLY:
            subprocess.run([sys.executable, os.path.join(ROOT, "bench/api_seed.py"), data, dev.url,
                            os.path.join(tmp, "peer.db"), tmp], check=True, stdout=subprocess.DEVNULL)
            verdicts["cpu (tunnel <= 1.5x direct)"] = phase_cpu(dev, relay, tmp)
        if "download" in ONLY:
            verdicts["download (>= 25% of direct, RSS rise < 16 MB)"] = phase_download(dev, relay, cwd)
        if "streams" in ONLY:
            verdicts["streams (1,000 answered)"] = phase_streams(procs, tmp)
        if "restarts" in ONLY:
            verdicts["restarts (online within 2 s, fds within 2, RSS within 4 MB)"] = phase_restarts(dev, relay)
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    for k, v in verdicts.items():
        print(f"{'met ' if v else 'MISS'} {k}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
