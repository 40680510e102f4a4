"""A real SMTP server for tests: aiosmtpd on a loopback port.

Every message it accepts is parsed with Python's email package and written
as one JSON file (msg-<n>.json) into the output folder: the envelope, the
session (EHLO name, TLS, authenticated login), the decoded headers, each
MIME part with its type, disposition, file name and decoded content, and the
parser's defects. "ready" is written into the folder once it listens.

  smtp_peer.py --port N --dir OUT [--host H] [--starttls CERT KEY]
               [--tls CERT KEY] [--auth USER:PASS] [--refuse-auth]
               [--delay-data SECONDS]
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import signal
import ssl
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--auth")
    p.add_argument("--refuse-auth", action="store_true")
    p.add_argument("--delay-data", type=float, default=0)
    return p.parse_args()


def describe(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    defects = [str(d) for d in msg.defects]
    for part in msg.walk():
        defects += [str(d) for d in part.defects]
        entry = {"type": part.get_content_type()}
        if part.is_multipart():
            entry["multipart"] = True
            parts.append(entry)
            continue
        entry["charset"] = part.get_content_charset()
        entry["disposition"] = part.get_content_disposition()
        entry["filename"] = part.get_filename()
        entry["cte"] = part.get("Content-Transfer-Encoding")
        entry["contentId"] = part.get("Content-ID")
        payload = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            entry["content"] = payload.decode(part.get_content_charset() or "utf-8", "replace")
        else:
            entry["base64"] = base64.b64encode(payload).decode()
        parts.append(entry)
    head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
    return {
        "headers": [[k, str(v)] for k, v in msg.items()],
        "rawHeaders": head,
        "parts": parts,
        "defects": defects,
    }


class Handler:
    def __init__(self, out, delay, implicit_tls):
        self.out = out
        self.implicit_tls = implicit_tls
        self.delay = delay
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        with self.lock:
            self.count += 1
            n = self.count
        login = session.auth_data if session.authenticated else None
        doc = {
            "mailFrom": envelope.mail_from,
            "rcptTos": envelope.rcpt_tos,
            "ehlo": session.host_name,
            # A TLS-only listener: every message came over TLS.
            "tls": session.ssl is not None or self.implicit_tls,
            "login": login,
        }
        doc.update(describe(envelope.content))
        tmp = os.path.join(self.out, f".msg-{n}.tmp")
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.rename(tmp, os.path.join(self.out, f"msg-{n}.json"))
        return "250 OK"


def main():
    warnings.simplefilter("ignore")
    a = parse_args()
    os.makedirs(a.dir, exist_ok=True)
    kwargs = {}
    if a.starttls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*a.starttls)
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = False
    if a.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*a.tls)
        kwargs["ssl_context"] = ctx
    if a.auth or a.refuse_auth:
        user, _, password = (a.auth or "x:y").partition(":")

        def authenticator(server, session, envelope, mechanism, data):
            ok = (not a.refuse_auth and isinstance(data, LoginPassword)
                  and data.login == user.encode() and data.password == password.encode())
            return AuthResult(success=ok, handled=False, auth_data=data.login.decode() if ok else None)

        kwargs["authenticator"] = authenticator
        kwargs["auth_required"] = True
        # The client decides whether credentials may go over a plain
        # connection; the server accepts them either way.
        kwargs["auth_require_tls"] = False
    controller = Controller(Handler(a.dir, a.delay_data, bool(a.tls)), hostname=a.host, port=a.port, **kwargs)
    controller.start()
    with open(os.path.join(a.dir, "ready"), "w") as f:
        f.write(str(os.getpid()))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
