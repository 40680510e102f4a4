#!/usr/bin/env python3
"""Batch requests and backups on the real `kelpford serve`.

  bench/admin_bench.py [--bin build/cmd/kelpford/kelpford] [--port 25100]
                       [--only batch,backup] [--backup-mb 1024]

batch:  100 creates as one POST /api/batch against the same 100 creates as
        single requests over one keep-alive connection (rates, best of 5).
backup: a data folder of --backup-mb MiB of uploads; `wrk` drives 64
        connections at one record view for 15 s alone, then again while a
        backup runs. Prints the view rates, the server's RSS growth during
        the backup, and the backup time against `zip -r -1` of the same
        folder.
"""
import argparse, base64, hashlib, hmac, http.client, json, os, re, shutil, sqlite3, subprocess, sys, tempfile, threading, time


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def mint(db, collection, rid):
    con = sqlite3.connect(db)
    cid, secret, duration = con.execute(
        "SELECT id, json_extract(options,'$.authToken.secret'), json_extract(options,'$.authToken.duration') "
        "FROM _collections WHERE name=?", (collection,)).fetchone()
    key = con.execute(f'SELECT tokenKey FROM "{collection}" WHERE id=?', (rid,)).fetchone()[0]
    con.close()
    claims = {"exp": int(time.time()) + duration, "type": "auth", "id": rid, "collectionId": cid, "refreshable": True}
    inp = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b64url(json.dumps(claims).encode())
    return inp + "." + b64url(hmac.new((key + secret).encode(), inp.encode(), hashlib.sha256).digest())


class Backend:
    def __init__(self, binary, port):
        self.dir = tempfile.mkdtemp(prefix="kf-admin-bench-", dir="/tmp/helper-admin" if os.path.isdir("/tmp/helper-admin") else None)
        self.data = os.path.join(self.dir, ".kelpford", "data")
        self.port = port
        subprocess.run([binary, "superuser", "create", "su@example.com", "1234567890"], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen([binary, "serve", "--http", f"127.0.0.1:{port}"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                if self.call("GET", "/api/health", token=False)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        db = os.path.join(self.data, "data.db")
        su = sqlite3.connect(db).execute("SELECT id FROM _superusers").fetchone()[0]
        self.token = mint(db, "_superusers", su)

    def call(self, method, path, body=None, token=True, conn=None, headers=None):
        own = conn is None
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        h = dict(headers or {})
        if token:
            h["Authorization"] = self.token
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        out = r.read()
        if own:
            c.close()
        return r.status, out

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def bench_batch(b):
    b.call("POST", "/api/collections", {"name": "notes", "type": "base", "createRule": "",
                                        "fields": [{"name": "title", "type": "text"}]})
    b.call("PATCH", "/api/settings", {"batch": {"enabled": True, "maxRequests": 100, "timeout": 30}})
    conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=60)
    singles, batches = [], []
    for _ in range(5):
        t = time.perf_counter()
        for i in range(100):
            s, _ = b.call("POST", "/api/collections/notes/records", {"title": f"s{i}"}, conn=conn)
            assert s == 200, s
        singles.append(100 / (time.perf_counter() - t))
        reqs = [{"method": "POST", "url": "/api/collections/notes/records", "body": {"title": f"b{i}"}} for i in range(100)]
        t = time.perf_counter()
        s, out = b.call("POST", "/api/batch", {"requests": reqs}, conn=conn)
        assert s == 200, out[:300]
        batches.append(100 / (time.perf_counter() - t))
    print(f"batch: 100 single creates {max(singles):8.0f} creates/s (runs: {', '.join(f'{x:.0f}' for x in singles)})")
    print(f"batch: 1 batch of 100     {max(batches):8.0f} creates/s (runs: {', '.join(f'{x:.0f}' for x in batches)})")
    print(f"batch: ratio {max(batches) / max(singles):.1f}x")


def wrk(port, path, seconds, token):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", "-H", f"Authorization: {token}",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def bench_backup(b, mb):
    s, out = b.call("POST", "/api/collections", {"name": "items", "type": "base", "viewRule": "",
                                                 "fields": [{"name": "title", "type": "text"}]})
    s, out = b.call("POST", "/api/collections/items/records", {"title": "viewed"})
    rid = json.loads(out)["id"]
    # The uploads: 16 MiB files of random bytes (nothing to gain from compression).
    store = os.path.join(b.data, "storage", "bench")
    os.makedirs(store, exist_ok=True)
    for i in range(mb // 16):
        with open(os.path.join(store, f"f{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(16 << 20))
    subprocess.run(["sync"])
    path = f"/api/collections/items/records/{rid}"
    base = wrk(b.port, path, 15, b.token)

    rss0 = b.rss_kb()
    peak = [rss0]
    done = threading.Event()
    result = {}

    def backup():
        t = time.perf_counter()
        result["status"] = b.call("POST", "/api/backups", {"name": "bench.zip"})[0]
        result["seconds"] = time.perf_counter() - t
        done.set()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], b.rss_kb())
            time.sleep(0.05)

    th = [threading.Thread(target=backup), threading.Thread(target=sample)]
    for t in th:
        t.start()
    time.sleep(0.2)
    during = wrk(b.port, path, 15, b.token)
    for t in th:
        t.join()
    assert result["status"] == 204, result
    out_zip = os.path.join(b.dir, "ref.zip")
    t = time.perf_counter()
    subprocess.run(["zip", "-r", "-1", "-q", out_zip, "."], cwd=b.data, check=True)
    zip_s = time.perf_counter() - t
    print(f"backup: data folder {mb} MiB; views alone {base:.0f}/s, during the backup {during:.0f}/s "
          f"({100 * during / base:.0f}%)")
    print(f"backup: RSS growth during the backup {(peak[0] - rss0) / 1024:.1f} MiB")
    print(f"backup: backup {result['seconds']:.1f} s (under load) vs zip -r -1 {zip_s:.1f} s (idle server)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/cmd/kelpford/kelpford")
    ap.add_argument("--port", type=int, default=25100)
    ap.add_argument("--only", default="batch,backup")
    ap.add_argument("--backup-mb", type=int, default=1024)
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f}")
    for i, phase in enumerate(a.only.split(",")):
        b = Backend(os.path.abspath(a.bin), a.port + i)
        try:
            bench_batch(b) if phase == "batch" else bench_backup(b, a.backup_mb)
        finally:
            b.stop()
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
