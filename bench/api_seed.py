#!/usr/bin/env python3
"""Seeds the records API benchmark.

In a running `kelpford serve`: a superuser token (minted from data.db the way
the server signs them, for a superuser made by the `superuser create`
command), the `posts` collection created through the collections API, then
10,000 posts with deterministic pseudo-random values. Then copies the posts
table (schema, indexes and rows) into the peer's own database file and
writes the collection's id, the record ids (one a line) and valid create
bodies (one a line) for wrk.

    api_seed.py DATA_DIR BASE_URL PEER_DB OUT_DIR
"""
import base64
import hashlib
import hmac
import json
import random
import sqlite3
import sys
import time
import urllib.request

COUNT = 10_000
STATUSES = ["draft", "published", "archived"]
WORDS = ("tide kelp ford harbour salt reef drift current shoal pier buoy anchor "
         "lantern gull net rope oar mast keel hull swell wave foam").split()
ID_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"

POSTS = {
    "name": "posts",
    "type": "base",
    "listRule": "",
    "viewRule": "",
    "createRule": "",
    "fields": [
        {"name": "title", "type": "text", "required": True, "min": 3, "max": 120},
        {"name": "status", "type": "select", "required": True, "maxSelect": 1,
         "values": STATUSES},
        {"name": "views", "type": "number", "onlyInt": True, "min": 0},
        {"name": "body", "type": "text", "max": 2000},
        {"name": "created", "type": "autodate", "onCreate": True},
        {"name": "updated", "type": "autodate", "onCreate": True, "onUpdate": True},
    ],
}


def b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def superuser_token(db: sqlite3.Connection) -> str:
    col_id, secret, duration = db.execute(
        "SELECT id, json_extract(options, '$.authToken.secret'), "
        "json_extract(options, '$.authToken.duration') FROM _collections WHERE name = '_superusers'").fetchone()
    su_id, token_key = db.execute("SELECT id, tokenKey FROM _superusers LIMIT 1").fetchone()
    claims = {"exp": int(time.time()) + int(duration), "type": "auth", "id": su_id,
              "collectionId": col_id, "refreshable": True}
    head = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new((token_key + secret).encode(), head.encode(), hashlib.sha256).digest()
    return head + "." + b64url(sig)


def call(method: str, url: str, body=None, token: str = ""):
    req = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")


def sentence(rng: random.Random, lo: int, hi: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi))).capitalize()


def main() -> None:
    data_dir, base, peer_db, out_dir = sys.argv[1:5]
    db = sqlite3.connect(f"{data_dir}/data.db", timeout=10)
    collection = call("POST", f"{base}/api/collections", POSTS, superuser_token(db))
    with open(f"{out_dir}/collection_id.txt", "w") as f:
        f.write(collection["id"])

    # Rows straight into the table the server made: one transaction instead
    # of 10,000 requests, and `created` spread over a year so the sort has
    # something to do. Same text format as the server's dates.
    rng = random.Random(20261216)
    start = 1_735_689_600  # 2025-01-01 00:00:00 UTC
    rows = []
    for i in range(COUNT):
        rid = "".join(rng.choice(ID_ALPHABET) for _ in range(15))
        t = start + rng.randrange(365 * 86400)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)) + f".{rng.randrange(1000):03d}Z"
        rows.append((rid, sentence(rng, 2, 8), rng.choice(STATUSES), rng.randrange(1000),
                     sentence(rng, 10, 60), stamp, stamp))
    with db:
        db.executemany("INSERT INTO posts (id, title, status, views, body, created, updated) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.close()

    # The peer's copy: the same CREATE statements and the same rows.
    src = sqlite3.connect(f"file:{data_dir}/data.db?mode=ro", uri=True)
    schema = [s for (s,) in src.execute(
        "SELECT sql FROM sqlite_master WHERE tbl_name = 'posts' AND sql IS NOT NULL ORDER BY type = 'index'")]
    peer = sqlite3.connect(peer_db)
    peer.execute("PRAGMA journal_mode = WAL")
    with peer:
        for s in schema:
            peer.execute(s)
        peer.executemany("INSERT INTO posts VALUES (" + ",".join("?" * len(src.execute(
            "SELECT * FROM posts LIMIT 1").description)) + ")", src.execute("SELECT * FROM posts"))
    peer.close()
    src.close()

    with open(f"{out_dir}/ids.txt", "w") as f:
        f.write("\n".join(r[0] for r in rows) + "\n")
    with open(f"{out_dir}/bodies.txt", "w") as f:
        for i in range(256):
            f.write(json.dumps({"title": sentence(rng, 2, 8), "status": rng.choice(STATUSES),
                                "views": rng.randrange(1000), "body": sentence(rng, 10, 60)},
                               separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
