"""Samples GET /api/health latency at a steady pace over one keep-alive
connection and prints p50/p99/max in milliseconds.

  health_probe.py PORT SECONDS [INTERVAL_MS=10]
"""
import http.client
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 10) / 1000
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
samples = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t0 = time.perf_counter()
    conn.request("GET", "/api/health")
    r = conn.getresponse()
    r.read()
    samples.append((time.perf_counter() - t0) * 1000)
    if r.status != 200:
        print(f"health: status {r.status}", file=sys.stderr)
    time.sleep(max(0, interval - (time.perf_counter() - t0)))
samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
print(f"health: {len(samples)} requests, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {samples[-1]:.2f} ms")
