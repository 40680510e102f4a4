"""One-time-code sign-in end to end against a running kelpford and the
aiosmtpd peer: request a code, wait for the mail, read the code, sign in.
Prints the latency of the whole round (and of its parts) over the given
superusers, COUNT rounds each.

  otp_latency.py PORT MAIL_DIR COUNT EMAIL...
"""
import email
import email.policy
import json
import os
import re
import sys
import time
import urllib.request

port, mail_dir, count, emails = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4:]
base = f"http://127.0.0.1:{port}/api/collections/_superusers"


def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def next_mail(n):
    path = os.path.join(mail_dir, f"msg-{n}.json")
    while not os.path.exists(path):
        time.sleep(0.001)
    with open(path) as f:
        return json.load(f)


seen = len([f for f in os.listdir(mail_dir) if f.startswith("msg-")])
total, mailed, signin = [], [], []
for _ in range(count):
    for address in emails:
        t0 = time.perf_counter()
        otp_id = post("/request-otp", {"email": address})["otpId"]
        seen += 1
        msg = next_mail(seen)
        t1 = time.perf_counter()
        html = next(p["content"] for p in msg["parts"] if p["type"] == "text/html")
        code = re.search(r"<strong>([0-9]+)</strong>", html).group(1)
        token = post("/auth-with-otp", {"otpId": otp_id, "password": code})["token"]
        assert token
        t2 = time.perf_counter()
        total.append((t2 - t0) * 1000)
        mailed.append((t1 - t0) * 1000)
        signin.append((t2 - t1) * 1000)


def stats(name, xs):
    xs = sorted(xs)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]
    print(f"{name}: n={len(xs)} p50 {pick(0.5):.1f} ms, p95 {pick(0.95):.1f} ms, max {xs[-1]:.1f} ms")


stats("otp round (request + mail + auth)", total)
stats("  request until the mail is stored", mailed)
stats("  auth-with-otp", signin)
