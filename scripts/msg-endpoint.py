#!/usr/bin/env python3
"""Local stand-in for the cloud messaging endpoint, on loopback, over HTTPS.

Usage:
  msg-endpoint.py --cert CERT --key KEY --store DIR [--port N] [--host 127.0.0.1]
                  [--make-cert] [--exit-on-stdin-eof]

Listens (port 0 picks any free port) and prints one line "PORT <n>" on stdout
once it accepts connections. Every request it receives is stored in DIR in
arrival order: NNNN.body holds the exact body bytes, NNNN.meta a JSON object
with seq, method, target (path and query), headers (list of [name, value]),
client, the reply mode chosen and the arrival time (arrival, seconds since
the epoch). Both files are written to a temporary name
and renamed, the .meta file last, so a reader that sees NNNN.meta finds the
complete NNNN.body beside it. Requests are stored before they are answered.
Once a reply has been sent in full, NNNN.answered holds
{"answered": <seconds since the epoch>}.

Only POST on /cmsg/Message.VORN is served; anything else gets 404.
The reply is chosen per request from DIR/reply.json when present: one JSON
object, or a list of objects consumed one per request (the last one repeats;
rewriting the file starts again at its first element). Keys:
  "mode": "ok"      {"ret":0,"id":"<unique id>"} ("id" overrides the id)
          "body"    the text "body" verbatim (Latin-1 bytes)
          "refuse"  {"ret":2,"error":"..."} ("ret" and "error" override),
                    after "seconds" (default 0)
          "garbage" bytes that are not JSON
          "hang"    sleep "seconds" (default 30), then answer like "ok"
          "close"   drop the connection without an answer
          "big"     a JSON reply of exactly "bytes" bytes (default 2 MiB)
          "trickle" the "ok" answer, headers included, one byte every
                    "seconds" (default 0.5) seconds
          "cut"     the "ok" answer's headers and half its body, then the
                    connection is dropped
  "status": the HTTP status (default 200), for every mode that answers
  "chunked": true sends the reply with chunked transfer encoding instead of a
             Content-Length
  "location": adds a Location header (to see that clients do not follow it)
  "recipients": an object from a recipient (the request's "toemail") to the
                reply object used instead for requests to that recipient
Without reply.json every request gets "ok".

--make-cert creates a self-signed certificate and key for localhost (SAN
DNS:localhost, IP:127.0.0.1), valid 30 days, at CERT and KEY first, unless
both exist and the certificate is still valid for more than 7 days.
Every stored .meta also holds "received" (local time) and the reply given:
"status", the first 4 KiB of its "body" as Latin-1 text, and "delay" in
seconds for "hang" and a delayed "refuse"; a dropped connection ("close") has no body.
--exit-on-stdin-eof ends the server when its standard input closes, so that
it does not outlive a parent that died without stopping it.
Stops cleanly on SIGTERM and SIGINT. Standard library only.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVED_PATH = "/cmsg/Message.VORN"
MAX_BODY_BYTES = 64 * 1024 * 1024
REPLY_SHOWN_BYTES = 4096  # of each reply, kept in the .meta file
GARBAGE = b"<html><body>502 Bad Gateway \xff\xfe\x00</body></html>"


def log(text):
    sys.stderr.write("msg-endpoint: %s\n" % text)
    sys.stderr.flush()


def cert_command(cert, key, dns="localhost", ip="127.0.0.1", days=30):
    """The openssl command that makes a self-signed certificate for dns/ip."""
    san = "subjectAltName=DNS:%s" % dns
    if ip:
        san += ",IP:%s" % ip
    return ["openssl", "req", "-x509", "-newkey", "ec",
            "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", str(days),
            "-subj", "/CN=%s" % dns, "-addext", san]


RENEW_BEFORE_SECONDS = 7 * 24 * 3600


def cert_needed(cert, key):
    """Why a new certificate is needed, or None while the one at cert with
    its key is usable for more than RENEW_BEFORE_SECONDS."""
    if not (os.path.exists(cert) and os.path.exists(key)):
        return "none yet"
    result = subprocess.run(["openssl", "x509", "-noout", "-in", cert, "-checkend", str(RENEW_BEFORE_SECONDS)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        return "the old one expires within 7 days or is unreadable"
    return None


def make_cert(cert, key):
    result = subprocess.run(cert_command(cert, key), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("openssl failed: %s"
                           % result.stderr.decode("utf-8", "replace").strip())
    os.chmod(key, 0o600)


class TooLarge(Exception):
    pass


class Store:
    """Request files and the reply plan in one directory."""

    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.seq = self._highest_stored()
        self.reply_text = None
        self.reply_index = 0

    def _highest_stored(self):
        highest = 0
        for name in os.listdir(self.dir):
            stem, ext = os.path.splitext(name)
            if ext in (".meta", ".body") and stem.isdigit():
                highest = max(highest, int(stem))
        return highest

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def _write_atomic(self, name, data):
        tmp = os.path.join(self.dir, ".%s.tmp" % name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.dir, name))

    def save(self, seq, meta, body):
        stem = "%04d" % seq
        self._write_atomic(stem + ".body", body)
        self._write_atomic(stem + ".meta",
                           json.dumps(meta, indent=1).encode("ascii"))

    def save_answered(self, seq, when):
        self._write_atomic("%04d.answered" % seq, json.dumps({"answered": when}).encode("ascii"))

    def next_reply(self, body=b""):
        """The reply description for the next served request (body: its bytes)."""
        try:
            with open(os.path.join(self.dir, "reply.json"), "rb") as f:
                text = f.read()
        except FileNotFoundError:
            return {"mode": "ok"}
        with self.lock:
            if text != self.reply_text:
                self.reply_text = text
                self.reply_index = 0
            try:
                plan = json.loads(text.decode("utf-8"))
            except ValueError as e:
                return {"mode": "body", "status": 500,
                        "body": "reply.json is not valid JSON: %s" % e}
            if isinstance(plan, list):
                if not plan:
                    return {"mode": "ok"}
                item = plan[min(self.reply_index, len(plan) - 1)]
                self.reply_index += 1
                plan = item
            if not isinstance(plan, dict):
                return {"mode": "body", "status": 500,
                        "body": "reply.json must hold an object or a list of objects"}
            return for_recipient(plan, body)


def for_recipient(plan, body):
    """The plan's reply for the request's recipient when "recipients" names
    it, else the plan itself."""
    recipients = plan.get("recipients")
    if not isinstance(recipients, dict):
        return plan
    try:
        request = json.loads(body.decode("latin-1"))
    except ValueError:
        return plan
    chosen = recipients.get(request.get("toemail")) if isinstance(request, dict) else None
    return chosen if isinstance(chosen, dict) else plan


def latin1(text):
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return text.encode("utf-8")


def json_bytes(obj):
    """JSON in Latin-1 bytes, like the rest of the installation's texts."""
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return json.dumps(obj, separators=(",", ":")).encode("ascii")


def big_reply(size):
    head, tail = b'{"ret":0,"id":"', b'"}'
    if size < len(head) + len(tail):
        return b"x" * size
    return head + b"x" * (size - len(head) - len(tail)) + tail


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "msg-endpoint/1"
    timeout = 60

    def log_message(self, fmt, *args):
        pass  # one line per request is written by handle_any

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY_BYTES:
                    raise TooLarge()
                out += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length < 0:
            raise ValueError("negative Content-Length")
        if length > MAX_BODY_BYTES:
            raise TooLarge()
        return self.rfile.read(length)

    def answer(self, status, body, content_type, chunked=False, location=None):
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if location:
            self.send_header("Location", location)
        self.send_header("Connection", "close")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if chunked:
            step = 64 * 1024
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def ok_reply(self, plan, seq):
        return json_bytes({"ret": 0, "id": plan.get("id", "%04d-%s" % (seq, uuid.uuid4().hex[:12]))})

    def raw_answer(self, status, body, content_length):
        """The answer's bytes as sent on the wire, with a chosen Content-Length."""
        self.close_connection = True
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=ISO-8859-1\r\n"
                "Connection: close\r\nContent-Length: %d\r\n\r\n"
                % (status, self.responses.get(status, ("Unknown",))[0], content_length))
        return head.encode("ascii") + body

    def handle_any(self):
        store = self.server.store
        arrival = time.time()
        seq = store.next_seq()
        served = self.command == "POST" and self.path.split("?", 1)[0] == SERVED_PATH
        try:
            body = self.read_body()
        except TooLarge:
            log("#%04d %s %s body over %d bytes -> 413" % (seq, self.command, self.path, MAX_BODY_BYTES))
            self.answer(413, b"request body too large\n", "text/plain")
            return
        except ValueError:
            log("#%04d %s %s bad body framing -> 400" % (seq, self.command, self.path))
            self.answer(400, b"bad request body\n", "text/plain")
            return

        plan = store.next_reply(body) if served else {"mode": "not-found", "status": 404}
        try:
            mode = str(plan.get("mode", "ok"))
            status = int(plan.get("status", 200))
            if not 100 <= status <= 999:
                raise ValueError("status out of range")
            float(plan.get("seconds", 0))
            int(plan.get("bytes", 0))
        except (TypeError, ValueError) as e:
            plan = {"mode": "body", "status": 500, "body": "bad reply plan: %s" % e}
            mode, status = "body", 500
        chunked = bool(plan.get("chunked", False))
        json_type = "application/json; charset=ISO-8859-1"
        location = None
        delay = 0.0
        reply = None  # (status, body, content type); None drops the connection
        if mode == "not-found":
            reply = (404, b"not found\n", "text/plain")
        elif mode in ("ok", "hang", "trickle", "cut"):
            if mode == "hang":
                delay = float(plan.get("seconds", 30))
            reply = (status, self.ok_reply(plan, seq), json_type)
        elif mode == "body":
            reply = (status, latin1(str(plan.get("body", ""))), json_type)
            location = plan.get("location")
        elif mode == "refuse":
            refusal = {"ret": plan.get("ret", 2),
                       "error": plan.get("error", "mensagem recusada pelo endpoint de teste")}
            reply = (status, json_bytes(refusal), json_type)
            delay = float(plan.get("seconds", 0))
        elif mode == "garbage":
            reply = (status, GARBAGE, "text/html")
        elif mode == "big":
            reply = (status, big_reply(int(plan.get("bytes", 2 * 1024 * 1024))), json_type)
        elif mode != "close":
            log("#%04d unknown reply mode %r" % (seq, mode))
            reply = (500, b"unknown reply mode\n", "text/plain")

        meta = {
            "seq": seq,
            "received": time.strftime("%Y-%m-%d %H:%M:%S%z"),
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "client": self.client_address[0],
            "body_bytes": len(body),
            "reply": {"mode": mode, "status": status},
            "arrival": arrival,
        }
        if reply is not None:
            meta["reply"]["status"] = reply[0]
            meta["reply"]["body"] = reply[1][:REPLY_SHOWN_BYTES].decode("latin-1")
        if delay:
            meta["reply"]["delay"] = delay
        store.save(seq, meta, body)
        outcome = mode if mode == "close" else "%s %d" % (mode, meta["reply"]["status"])
        log("#%04d %s %s (%d bytes) -> %s" % (seq, self.command, self.path, len(body), outcome))

        if reply is None:
            self.close_connection = True
            return
        if delay:
            time.sleep(delay)
        if mode == "trickle":
            # The whole answer, one byte at a time.
            pause = float(plan.get("seconds", 0.5))
            for byte in self.raw_answer(reply[0], reply[1], len(reply[1])):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(pause)
        elif mode == "cut":
            # Headers and half the body, then the connection is dropped.
            self.wfile.write(self.raw_answer(reply[0], reply[1][:len(reply[1]) // 2], len(reply[1])))
            self.wfile.flush()
        else:
            self.answer(reply[0], reply[1], reply[2], chunked, location)
        store.save_answered(seq, time.time())

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any
    do_HEAD = handle_any
    do_OPTIONS = handle_any


QUIET_ERRORS = (ConnectionError, TimeoutError, ssl.SSLError, socket.timeout)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, store):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.context = context
        self.store = store
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the request's own thread, so that a
        # slow or silent client cannot hold up the accept loop.
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("TLS handshake with %s failed: %s" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, QUIET_ERRORS):
            log("connection from %s ended: %s" % (client_address[0], err))
        else:
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="Local HTTPS messaging endpoint for tests and demos.")
    parser.add_argument("--cert", required=True, help="PEM certificate of the server")
    parser.add_argument("--key", required=True, help="PEM private key of the server")
    parser.add_argument("--store", required=True, help="directory for received requests and reply.json")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--make-cert", action="store_true",
                        help="create a self-signed localhost certificate and key unless both exist")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input is closed")
    args = parser.parse_args()

    def stop(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    try:
        os.makedirs(args.store, exist_ok=True)
        why = cert_needed(args.cert, args.key) if args.make_cert else None
        if why:
            make_cert(args.cert, args.key)
            log("created certificate %s and key %s (%s)" % (args.cert, args.key, why))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        server = Server((args.host, args.port), context, Store(args.store))
    except KeyboardInterrupt:
        return 0
    except (OSError, RuntimeError, ssl.SSLError) as e:
        log("cannot start: %s" % e)
        return 1

    if args.exit_on_stdin_eof:
        def watch_stdin():
            # The raw descriptor, not sys.stdin: a daemon thread blocked in
            # a buffered read would hold its lock through interpreter exit.
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch_stdin, daemon=True).start()

    port = server.server_address[1]
    log("listening on https://%s:%d%s, storing requests in %s" % (args.host, port, SERVED_PATH, args.store))
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
