#!/usr/bin/env python3
"""The message viewer in a real browser, and the demo endpoint's certificate.

  demo_test.py --binary PATH [unittest arguments, e.g. DaemonPages]

DaemonPages: the real daemon sends the demo's sample queue (db/sample.sql
with freshly drawn JPEG photos) from a fresh database of the test server
(TRELVANO_TEST_PGHOST, TRELVANO_TEST_PGPORT, as scripts/test.sh sets them) to
the loopback HTTPS endpoint, which refuses one post as db/replies.json plans;
the viewer's pages are then opened in headless Chromium and everything they
show is compared with the decoded requests and the queue rows.
HostilePages: hand-made requests full of markup show as plain text and run
nothing; the same pages built without the guards do run the payload.
Certificate: the endpoint replaces a certificate that is about to expire.
RunLocalSignals: scripts/run-local.sh (with the test build's daemon, on a free
port) run as a newcomer runs it, without --dir, from a copy of the clone in a
directory closed to others (as root's home is): it stops everything it
started on SIGTERM and SIGINT, and later runs and --reset find its cluster
again.
"""

import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "viewer"))
import msgview  # noqa: E402
from browser import Browser  # noqa: E402

BINARY = None  # set from --binary
PSQL = "/usr/lib/postgresql/15/bin/psql"
ENDPOINT = os.path.join(ROOT, "scripts", "msg-endpoint.py")
CANARY = "PWNED"
ROWS_JSON = ("SELECT coalesce(json_agg(t ORDER BY id), '[]') FROM (SELECT m.id, m.tipo, m.status, m.statusmsg, "
             "m.msgid, v.qrcode FROM tblmessages m LEFT JOIN tblvisitas v ON m.tipo = 0 AND v.id = m.objid) t")

# Reads every element a page marks as showing a request's value.
FIELDS_JS = "Array.from(document.querySelectorAll('[data-field]')).map(e => [e.dataset.field, e.textContent])"
IMAGES_JS = ("Array.from(document.images).map(i => ({alt: i.alt, complete: i.complete, "
             "width: i.naturalWidth, height: i.naturalHeight}))")


def pg_conn(dbname):
    host, port = os.environ.get("TRELVANO_TEST_PGHOST"), os.environ.get("TRELVANO_TEST_PGPORT")
    if not host or not port:
        raise unittest.SkipTest("TRELVANO_TEST_PGHOST/PGPORT unset: run through scripts/test.sh")
    return "host=%s port=%s dbname=%s user=postgres" % (host, port, dbname)


def psql(conn, sql=None, file=None, variables=None):
    """Output of psql (UTF-8) for one command or file; raises on failure."""
    args = [PSQL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", conn]
    for name, value in (variables or {}).items():
        args += ["-v", "%s=%s" % (name, value)]
    args += ["-f", file] if file else ["-c", sql]
    env = dict(os.environ, PGCLIENTENCODING="UTF8")
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        raise AssertionError("psql failed: %s" % result.stderr.decode("utf-8", "replace"))
    return result.stdout.decode("utf-8")


def decode_qr(png_bytes, workdir):
    path = os.path.join(workdir, "scan.png")
    with open(path, "wb") as f:
        f.write(png_bytes)
    result = subprocess.run(["zbarimg", "--quiet", "--raw", path], stdout=subprocess.PIPE, timeout=30)
    return result.stdout.decode("latin-1").splitlines()


def png_size(raw):
    return int.from_bytes(raw[16:20], "big"), int.from_bytes(raw[20:24], "big")


def jpeg_size(raw):
    """Width and height from a JPEG's start-of-frame segment."""
    i = 2
    while i + 9 < len(raw):
        marker, length = raw[i + 1], int.from_bytes(raw[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(raw[i + 7:i + 9], "big"), int.from_bytes(raw[i + 5:i + 7], "big")
        i += 2 + length
    return None


class Endpoint:
    """scripts/msg-endpoint.py on a free loopback port."""

    def __init__(self, workdir, make_cert=True):
        self.dir = workdir
        self.store = os.path.join(workdir, "store")
        self.cert = os.path.join(workdir, "cert.pem")
        self.key = os.path.join(workdir, "key.pem")
        args = [sys.executable, ENDPOINT, "--cert", self.cert, "--key", self.key, "--store", self.store,
                "--port", "0", "--exit-on-stdin-eof"]
        if make_cert:
            args.append("--make-cert")
        self.log = open(os.path.join(workdir, "endpoint.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self._first_line(20)
        if not line.startswith(b"PORT "):
            self.stop()
            raise AssertionError("endpoint did not start: %r" % line)
        self.port = int(line.split()[1])

    def _first_line(self, seconds):
        deadline, buf = time.monotonic() + seconds, b""
        while b"\n" not in buf and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, deadline - time.monotonic()))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                buf += chunk
        return buf

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.log.close()


class Request:
    """A stored request decoded on the test's own terms."""

    def __init__(self, store, stem):
        with open(os.path.join(store, stem + ".body"), "rb") as f:
            self.raw = f.read()
        with open(os.path.join(store, stem + ".meta"), "rb") as f:
            self.meta = json.loads(f.read())
        self.stem = stem
        self.json = json.loads(self.raw.decode("latin-1"))
        self.notice = json.loads(self.json["msgtext"]) if self.json.get("msgtype") in (100, 103) else None

    def attachment(self, i):
        return base64.b64decode(self.json["anexos"][i]["data"])

    def expected(self, name):
        """What the page must show for a field it names."""
        path = name.split(".")
        if path[0] == "key":
            return msgview.scalar_text(self.json[".".join(path[1:])])
        if path[0] == "anexos":
            i, key = int(path[1]), path[2]
            if key == "size":
                return str(len(self.attachment(i)))
            return msgview.scalar_text(self.json["anexos"][i][key])
        if path[0] == "notice":
            value = self.notice
            for p in path[1:]:
                value = value[p]
            return msgview.scalar_text(value)
        if path[0] in ("toname", "toemail", "subject", "msgtext"):
            return self.json[path[0]]
        return None


def stems(store):
    return sorted((n[:-5] for n in os.listdir(store) if n.endswith(".meta")), key=int)


class PageChecks:
    def assert_fields_match(self, fields, req):
        for name, text in fields:
            if name == "reply":
                self.assertIn(req.meta["reply"]["body"], text, "reply given to request %s" % req.stem)
                continue
            if name.startswith("qr."):
                continue  # compared with the visitor's credential where the test knows it
            expected = req.expected(name)
            self.assertIsNotNone(expected, "page shows an unknown field %s" % name)
            self.assertEqual(text, expected, "field %s of request %s" % (name, req.stem))

    def assert_readable(self, browser, what):
        text = browser.eval("document.body.innerText")
        self.assertNotIn("\ufffd", text, what)
        for img in browser.eval(IMAGES_JS):
            self.assertTrue(img["complete"] and img["width"] > 0, "%s: image %s not loaded" % (what, img["alt"]))


class DaemonPages(unittest.TestCase, PageChecks):
    """The sample queue sent by the real daemon, shown in the viewer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trelvano-viewer-")
        cls.dbname = "viewer_%d" % os.getpid()
        admin = pg_conn("postgres")
        psql(admin, "CREATE DATABASE %s TEMPLATE trelvano_tpl" % cls.dbname)
        cls.conn = pg_conn(cls.dbname)
        cls.endpoint = cls.browser = None
        try:
            cls.send_samples()
            cls.out = os.path.join(cls.tmp, "viewer")
            # The run script's watcher writes the pages and the rows' outcomes.
            cls.watch_lines = cls.watch()
            cls.browser = Browser(cls.tmp)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def send_samples(cls):
        photos = os.path.join(cls.tmp, "photos")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "sample-photos.py"), photos], check=True)
        hexes = {}
        for name, var in (("chegada-1.jpg", "chegada1"), ("chegada-2.jpg", "chegada2"), ("entrega-2.jpg", "entrega2")):
            with open(os.path.join(photos, name), "rb") as f:
                hexes[var] = f.read().hex()
        psql(cls.conn, file=os.path.join(ROOT, "db", "sample.sql"), variables=hexes)
        cls.endpoint = Endpoint(cls.tmp)
        shutil.copy(os.path.join(ROOT, "db", "replies.json"), os.path.join(cls.endpoint.store, "reply.json"))
        env = dict(os.environ,
                   TRELVANO_CLIENT_ID="7", TRELVANO_CLIENT_NAME="Condom\u00ednio Exemplo",
                   TRELVANO_CLIENT_SHORT_NAME="Exemplo", TRELVANO_DB=cls.conn,
                   TRELVANO_MSG_HOST="localhost:%d" % cls.endpoint.port,
                   TRELVANO_MSG_RW_HOST="localhost:%d" % cls.endpoint.port,
                   TRELVANO_CA_FILE=cls.endpoint.cert, TRELVANO_LOG_DIR=os.path.join(cls.tmp, "log"),
                   TRELVANO_DATA_DIR=os.path.join(cls.tmp, "data"),
                   TRELVANO_LOCK_DIR=os.path.join(cls.tmp, "lock"))  # removed with the rest
        os.makedirs(env["TRELVANO_LOG_DIR"])
        os.makedirs(env["TRELVANO_DATA_DIR"])
        with open(os.path.join(cls.tmp, "daemon.out"), "wb") as out:
            daemon = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            # Five rows with the daemon's 5 s pause after each, then the
            # refused one again in the next pass.
            deadline = time.monotonic() + 90
            try:
                while time.monotonic() < deadline:
                    cls.rows = json.loads(psql(cls.conn, ROWS_JSON))
                    if cls.rows and all(r["status"] != 3 for r in cls.rows):
                        break
                    if daemon.poll() is not None:
                        break
                    time.sleep(0.5)
            finally:
                if daemon.poll() is None:
                    daemon.send_signal(signal.SIGTERM)
                    daemon.wait(timeout=30)
        if not (cls.rows and all(r["status"] == 46 for r in cls.rows)):
            with open(os.path.join(cls.tmp, "daemon.out"), "rb") as f:
                raise AssertionError("sample rows not all sent: %s\n%s" % (cls.rows, f.read()[-3000:]))

    @classmethod
    def watch(cls):
        """What scripts/viewer/watch.py prints up to its summary line."""
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "scripts", "viewer", "watch.py"),
                                 "--psql", PSQL, "--conn", cls.conn, "--store", cls.endpoint.store,
                                 "--out", cls.out, "--after", "0", "--samples", "5"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        lines, buf = [], b""
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline and not any("sample messages" in line for line in lines):
                ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
                if ready and not chunk:
                    break
                buf += chunk
                *done, buf = buf.split(b"\n")
                lines += [d.decode("utf-8") for d in done]
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
        ends = [i for i, line in enumerate(lines) if "sample messages" in line]
        return lines[:ends[0] + 1] if ends else lines

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        if cls.endpoint:
            cls.endpoint.stop()
        psql(pg_conn("postgres"), "DROP DATABASE IF EXISTS %s WITH (FORCE)" % cls.dbname)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def requests(self):
        return [Request(self.endpoint.store, s) for s in stems(self.endpoint.store)]

    def open(self, stem):
        self.browser.open("file://%s/%s.html" % (self.out, stem))

    def test_watcher_reports_each_outcome_and_a_summary(self):
        index = "file://%s/index.html" % self.out
        expected = ["run-local: row %d, %s: delivered (46 Enviado)" % (r["id"], what) for r, what in zip(self.rows, [
            "visitor invitation to joao@example.test", "parcel notice 100 to maria@example.test",
            "parcel notice 101 to +5511988887777", "parcel notice 102 to maria@example.test",
            "report notice to +5511988887777"])]
        expected.append("run-local: 5 of 5 sample messages delivered, 1 refused on the way, as the reply plan "
                        "said; open " + index)
        self.assertEqual(self.watch_lines, expected)

    def test_index_lists_every_post_newest_first_with_reply_and_row_outcome(self):
        reqs = self.requests()
        # Five sample rows, the refused one posted twice.
        self.assertEqual(len(reqs), 6)
        self.assertEqual(sorted(r.json["msgtype"] for r in reqs), [0, 100, 100, 100, 100, 103])
        self.browser.open("file://%s/index.html" % self.out)
        self.assert_readable(self.browser, "index")
        rows = self.browser.eval(
            "Array.from(document.querySelectorAll('tr[data-seq]')).map(tr => [tr.dataset.seq, "
            "Object.fromEntries(Array.from(tr.querySelectorAll('[data-field]')).map(e => "
            "[e.dataset.field, e.textContent]))])")
        self.assertEqual([int(seq) for seq, _ in rows], sorted((int(r.stem) for r in reqs), reverse=True))
        by_id = {r["id"]: r for r in self.rows}
        for (seq, cells), req in zip(rows, sorted(reqs, key=lambda r: int(r.stem), reverse=True)):
            with self.subTest(seq=seq):
                row = by_id[req.json["cmsgid"]]
                self.assertEqual(cells["status"], str(row["status"]))
                self.assertEqual(cells["statusmsg"], row["statusmsg"])
                self.assertIn(req.json["toemail"], cells["recipient"])
                self.assertIn(req.meta["reply"]["body"], cells["reply"])
                if req.json["msgtype"] == 0:
                    self.assertEqual(cells["about"], req.json["subject"])
                else:
                    self.assertIn("tipo %d" % req.notice["tipo"], cells["about"])
        refused = [c for _, c in rows if "indispon\u00edvel" in c["reply"]]
        self.assertEqual(len(refused), 1, "the planned refusal, Latin-1 decoded, shows in the index")

    def test_every_page_shows_the_request_as_sent(self):
        for req in self.requests():
            with self.subTest(request=req.stem, msgtype=req.json["msgtype"]):
                self.open(req.stem)
                self.assert_readable(self.browser, req.stem)
                fields = self.browser.eval(FIELDS_JS)
                self.assert_fields_match(fields, req)
                names = {n for n, _ in fields}
                # Every top-level scalar of the request is in the keys table.
                for key, value in req.json.items():
                    if not isinstance(value, (list, dict)) and len(str(value)) <= msgview.STRING_SHOWN_WHOLE:
                        self.assertIn("key." + key, names)
                if req.notice is not None:
                    for key in req.notice["msg"]:
                        self.assertIn("notice.msg." + key, names)
                    self.assertIn("notice.cliente_nome", names)
                    self.assertEqual(req.notice["cliente_nome"], "Condom\u00ednio Exemplo")
                raw = self.browser.eval("document.querySelector('pre[data-raw]').textContent")
                self.assertEqual(raw, req.raw.decode("latin-1"))

    def test_invitation_shows_the_mail_with_its_card_and_qr_text(self):
        req = next(r for r in self.requests() if r.json["msgtype"] == 0)
        row = next(r for r in self.rows if r["tipo"] == 0)
        self.open(req.stem)
        srcdoc = self.browser.eval("document.querySelector('iframe').getAttribute('srcdoc')")
        card = req.attachment(0)
        uri = "data:image/png;base64," + base64.b64encode(card).decode("ascii")
        self.assertIn(uri, srcdoc)
        self.assertEqual(srcdoc.replace(uri, "cid:img1.png"), req.json["msghtml"])
        self.assertEqual(self.browser.eval("document.querySelector('iframe').getAttribute('sandbox')"), "")
        fields = dict(self.browser.eval(FIELDS_JS))
        self.assertEqual(fields["qr.0"], row["qrcode"])
        self.assertEqual(fields["subject"], "Convite digital [%06d]" % req.json["vid"])
        self.assertIn("Voc\u00ea recebeu", fields["msgtext"])
        thumbs = self.browser.eval(IMAGES_JS)
        self.assertEqual({(t["width"], t["height"]) for t in thumbs}, {png_size(card)})
        # The card as rendered inside the sandboxed frame: its QR code reads
        # back as the visitor's credential.
        shot = self.browser.screenshot("iframe")
        self.assertEqual(decode_qr(shot, self.tmp), [row["qrcode"]])

    def test_parcel_photos_show_arrival_and_hand_over_apart(self):
        parcels = [r for r in self.requests() if r.json["msgtype"] == 100]
        seen = set()
        for req in parcels:
            with self.subTest(request=req.stem, tipo=req.notice["tipo"]):
                self.open(req.stem)
                shown = self.browser.eval(
                    "Array.from(document.querySelectorAll('figure[data-photo]')).map(f => [f.dataset.photo, "
                    "f.querySelector('figcaption').textContent, f.querySelector('img').naturalWidth, "
                    "f.querySelector('img').naturalHeight])")
                expected = []
                for i, att in enumerate(req.json["anexos"]):
                    flag = "chegada" if att.get("chegada") else "saida"
                    self.assertEqual(att["filetype"], "image/jpeg")
                    expected.append([flag, att["filename"]] + list(jpeg_size(req.attachment(i))))
                self.assertEqual(sorted(shown), sorted(expected))
                seen.update(f for f, *_ in shown)
        self.assertEqual(seen, {"chegada", "saida"})


def hostile_requests():
    """An invitation and a parcel notice whose every text attacks the page."""
    script = '<script>document.title="%s"</script>' % CANARY
    attr = '"><img src=x onerror="document.title=\'%s\'">' % CANARY
    card = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode("ascii")
    html_body = ('<p>Convite \u00e0 vista</p><img src="cid:img1.png">'
                 '" onload="document.title=\'%s\'" x="</iframe>%s%s' % (CANARY, script, attr))
    invitation = {
        "anexos": [{"attachment": "inline", "cid": "img1.png", "data": card, "fileextension": ".png",
                    "filename": attr + ".png", "filetype": "image/png"}],
        "appname": "trelvano", "build": 1, "clienteid": 7, "cmsgid": 1, "deliverytype": 1,
        "dtcriacao": script, "email": attr, "msghtml": html_body, "msgtext": "Ol\u00e1 " + script + attr,
        "msgtype": 0, "phone": "+55", "subject": "Convite " + attr, "toemail": script + "@example.test",
        "toname": "Jos\u00e9 " + attr, "vid": 1, attr: script,
    }
    notice = {"cliente_nome": script, "cliente_nome_curto": attr, "clienteid": 7, "tipo": 100,
              "msg": {"remetente": attr, "obsentrada": script + "\u00e7", "rastreio": "'\"<>&"}}
    parcel = {"anexos": [], "appname": "trelvano", "build": 1, "clienteid": 7, "cmsgid": 2, "deliverytype": 3,
              "dtcriacao": "x", "email": attr, "msghtml": "", "msgtext": json.dumps(notice, ensure_ascii=False),
              "msgtype": 100, "phone": "", "subject": "", "toemail": attr, "toname": "", "vid": 1}
    return [invitation, parcel]


class HostilePages(unittest.TestCase, PageChecks):
    """Request texts that are markup stay text, and nothing in them runs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trelvano-hostile-")
        cls.store = os.path.join(cls.tmp, "store")
        os.makedirs(cls.store)
        for seq, req in enumerate(hostile_requests(), 1):
            body = json.dumps(req, ensure_ascii=False, separators=(",", ":")).encode("latin-1")
            meta = {"seq": seq, "method": "POST", "target": "/cmsg/Message.VORN?clienteid=7",
                    "headers": [["X-Test", '<script>document.title="%s"</script>' % CANARY]],
                    "reply": {"mode": "refuse", "status": 200, "body": '{"error":"<img src=y onerror=document.title=\'%s\'>"}' % CANARY}}
            with open(os.path.join(cls.store, "%04d.body" % seq), "wb") as f:
                f.write(body)
            with open(os.path.join(cls.store, "%04d.meta" % seq), "w") as f:
                json.dump(meta, f)
        # A body that is not JSON, with bytes that are not UTF-8 and a C1
        # control character.
        with open(os.path.join(cls.store, "0003.body"), "wb") as f:
            f.write(b"<html>502 \xff\x85 Gateway")
        with open(os.path.join(cls.store, "0003.meta"), "w") as f:
            json.dump({"seq": 3, "method": "POST", "target": "/cmsg/Message.VORN", "headers": [],
                       "reply": {"mode": "ok", "status": 200, "body": "{}"}}, f)
        cls.browser = Browser(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def build(self, name, escaping, policy, sandbox):
        out = os.path.join(self.tmp, name)
        patches = []
        if not escaping:
            patches.append(mock.patch.object(msgview, "esc", lambda text: str(text)))
        if not policy:
            patches.append(mock.patch.object(msgview, "CSP", ""))
        if not sandbox:
            patches.append(mock.patch.object(msgview, "FRAME_SANDBOX", None))
        for p in patches:
            p.start()
        try:
            msgview.build(self.store, out)
        finally:
            for p in patches:
                p.stop()
        return out

    def test_payloads_run_only_without_the_guards(self):
        cases = [
            # name, escaping, policy, sandbox, payload runs
            ("as built", True, True, True, False),
            ("escaping alone", True, False, True, False),
            ("policy and sandbox alone", False, True, True, False),
            ("no guard: the canary must fire", False, False, False, True),
        ]
        for name, escaping, policy, sandbox, fires in cases:
            out = self.build(name.replace(" ", "-").replace(":", ""), escaping, policy, sandbox)
            for page in ("index", "0001", "0002"):
                with self.subTest(case=name, page=page):
                    self.browser.open("file://%s/%s.html" % (out, page), settle=0.5)
                    title = self.browser.eval("document.title")
                    self.assertEqual(title == CANARY, fires, "title %r" % title)

    def test_markup_in_requests_shows_as_plain_text(self):
        out = self.build("plain", True, True, True)
        # Fields each page must show, on top of the keys table.
        shown = {
            "0001": ["toname", "toemail", "subject", "msgtext", "anexos.0.filename", "key.dtcriacao", "key.email"],
            "0002": ["notice.cliente_nome", "notice.msg.remetente", "notice.msg.obsentrada",
                     "notice.msg.rastreio", "key.toemail"],
        }
        invitation = hostile_requests()[0]
        for stem, names in shown.items():
            with self.subTest(page=stem):
                req = Request(self.store, stem)
                self.browser.open("file://%s/%s.html" % (out, stem))
                fields = self.browser.eval(FIELDS_JS)
                self.assert_fields_match(fields, req)
                self.assertLessEqual(set(names), {n for n, _ in fields})
                self.assertEqual(self.browser.eval("document.querySelectorAll('script, img[src=x]').length"), 0)
                frames = self.browser.eval("Array.from(document.querySelectorAll('iframe'))"
                                           ".map(f => f.getAttribute('srcdoc'))")
                if stem == "0001":
                    self.assertEqual(len(frames), 1)
                    self.assertEqual(re.sub(r"data:image/png;base64,[A-Za-z0-9+/=]+", "cid:img1.png", frames[0]),
                                     invitation["msghtml"])
                else:
                    self.assertEqual(frames, [])
        self.browser.open("file://%s/index.html" % out)
        cells = dict(self.browser.eval(FIELDS_JS))
        self.assertEqual(cells["recipient"], "%s <%s>" % (invitation["toname"], invitation["toemail"]))


    def test_unreadable_body_shows_why_and_its_bytes(self):
        out = self.build("unreadable", True, True, True)
        self.browser.open("file://%s/0003.html" % out)
        self.assertIn("the body is not JSON", self.browser.eval("document.querySelector('.warn').textContent"))
        raw = self.browser.eval("document.querySelector('pre[data-raw]').textContent")
        self.assertEqual(raw, "<html>502 \u00ff\\x85 Gateway")
        self.assertNotIn("\ufffd", self.browser.eval("document.body.innerText"))
        self.browser.open("file://%s/index.html" % out)
        types = self.browser.eval(FIELDS_JS)
        self.assertIn(["type", "Unreadable request"], types)


def endpoint_module():
    import importlib.util
    spec = importlib.util.spec_from_file_location("msg_endpoint", ENDPOINT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Certificate(unittest.TestCase):
    """The demo reuses its certificate only while it stays valid a while."""

    def test_expiring_certificate_is_replaced_and_a_good_one_kept(self):
        tmp = tempfile.mkdtemp(prefix="trelvano-cert-")
        try:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            for days, replaced in ((2, True), (30, False)):
                with self.subTest(days=days):
                    subprocess.run(endpoint_module().cert_command(cert, key, days=days), check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    with open(cert, "rb") as f:
                        before = f.read()
                    Endpoint(tmp).stop()
                    with open(cert, "rb") as f:
                        after = f.read()
                    self.assertEqual(before != after, replaced)
                    check = subprocess.run(["openssl", "x509", "-noout", "-in", cert, "-checkend",
                                            str(20 * 24 * 3600)], stdout=subprocess.DEVNULL)
                    self.assertEqual(check.returncode, 0, "the certificate in use is valid 20 days more")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def processes_under(path):
    """Ids of the processes whose command line or environment names path."""
    needle = path.encode()
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (entry, part), "rb") as f:
                    if needle in f.read():
                        found.add(int(entry))
                        break
            except OSError:
                pass  # gone meanwhile, or not ours to read
    return found


def describe_process(pid):
    """Command line and state of a process, for failure messages."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        with open("/proc/%d/stat" % pid) as f:
            state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
        return "%s [%s, parent %s]" % (cmd, state, ppid)
    except OSError:
        return "gone"


class RunLocalSignals(unittest.TestCase):
    """scripts/run-local.sh, without a terminal, stops all it started when
    it gets SIGTERM or SIGINT, and ends with the signal's status. It runs
    from a copy of the clone inside a 0700 directory, as a clone in /root
    is: as root, the user postgres cannot enter it, so the cluster must live
    elsewhere and be found again by the next run and by --reset."""

    def test_signal_stops_the_daemon_endpoint_and_database(self):
        cases = [
            # signal, to the script alone or also, once it is stopping, to
            # its whole process group (a second Ctrl-C; timeout(1) too
            # signals the script and then its group), status, --reset
            (signal.SIGTERM, False, 143, False),
            (signal.SIGINT, False, 130, False),
            (signal.SIGTERM, True, 143, False),
            (signal.SIGINT, True, 130, True),
        ]
        tmp = tempfile.mkdtemp(prefix="trelvano-run-")  # 0700, as /root
        clone = os.path.join(tmp, "trelvano")
        local = os.path.join(clone, ".local")
        clusters = set()
        try:
            for part in ("scripts", "db"):
                shutil.copytree(os.path.join(ROOT, part), os.path.join(clone, part))
            for sig, group, status, reset in cases:
                with self.subTest(signal=sig.name, group=group, reset=reset):
                    marker = None
                    if reset and clusters:
                        marker = os.path.join(next(iter(clusters)), "left-by-an-earlier-run")
                        open(marker, "w").close()
                    out, cluster = self.run_and_stop(tmp, clone, sig, group, status, reset, clusters)
                    clusters.add(cluster)
                    self.assertNotIn(b"Permission denied", out, "every step can enter the directories it uses")
                    if os.geteuid() == 0:
                        # Outside the closed directory, where postgres can go.
                        self.assertFalse(cluster.startswith(tmp + os.sep), cluster)
                        self.assertEqual(os.path.realpath(os.path.join(local, "pg")), cluster)
                        self.assertIn(("starting PostgreSQL in %s " % cluster).encode(), out)
                    self.assertEqual(len(clusters), 1, "every run uses the same cluster")
                    if marker:
                        self.assertIn(("resetting: removing %s and the cluster in %s" % (local, cluster)).encode()
                                      if os.geteuid() == 0 else b"resetting: removing", out)
                        self.assertFalse(os.path.exists(marker), "--reset removes the cluster, wherever it is")
        finally:
            for cluster in clusters | {os.path.join(local, "pg")}:
                subprocess.run(["bash", os.path.join(ROOT, "scripts", "pg-cluster.sh"), "stop", cluster],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            # Whatever the script left behind, so that a failure here does
            # not linger on the machine.
            for pid in set().union(*(processes_under(p) for p in clusters | {tmp})):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for cluster in clusters:
                if not cluster.startswith(tmp + os.sep):
                    shutil.rmtree(cluster, ignore_errors=True)
                    try:
                        os.rmdir(os.path.dirname(cluster))  # when no other clone has one there
                    except OSError:
                        pass
            shutil.rmtree(tmp, ignore_errors=True)

    def run_and_stop(self, tmp, clone, sig, group, status, reset, clusters):
        """Runs the script until a first row is delivered, signals it and
        checks that nothing it started is left; returns its output and the
        cluster directory it used."""
        # A lock directory of its own: a demo someone runs on this machine
        # holds client 1's lock in /run/lock.
        env = dict(os.environ, TRELVANO_LOCK_DIR=os.path.join(tmp, "lock"))
        args = ["bash", "scripts/run-local.sh", "--port", "0", "--binary", BINARY] + (["--reset"] if reset else [])
        proc = subprocess.Popen(args, cwd=clone, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True, env=env)
        out, delivered = b"", re.compile(rb"run-local: row \d+, .*: delivered")
        deadline = time.monotonic() + 90
        cluster = None
        try:
            while not delivered.search(out) and time.monotonic() < deadline and proc.poll() is None:
                ready, _, _ = select.select([proc.stdout], [], [], 1)
                if ready:
                    out += os.read(proc.stdout.fileno(), 4096)
            cluster = os.path.realpath(os.path.join(clone, ".local", "pg"))
            clusters.add(cluster)  # removed at the end whatever happens
            self.assertRegex(out, delivered)
            started = processes_under(tmp) | processes_under(cluster)
            self.assertGreaterEqual(len(started), 4, "script, daemon, endpoint, watcher, PostgreSQL")
            os.kill(proc.pid, sig)
            if group:
                time.sleep(0.3)
                os.killpg(proc.pid, sig)
            self.assertEqual(proc.wait(timeout=60), status, out.decode("utf-8", "replace"))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
            proc.stdout.close()
        # A zombie has ended; only its parent (init, for the PostgreSQL
        # server that pg_ctl left behind) has not collected it yet.
        left = {p: describe_process(p) for p in started | processes_under(tmp) | processes_under(cluster)}
        self.assertEqual({p: d for p, d in left.items() if d != "gone" and " [Z," not in d}, {})
        return out, cluster


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary")
    args, rest = parser.parse_known_args()
    BINARY = args.binary or os.environ.get("TRELVANO_BINARY")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
