#!/usr/bin/env python3
"""Readable pages for the requests the local messaging endpoint stored.

Usage:
  msgview.py --store DIR --out DIR [--outcomes FILE]

For every NNNN.meta/NNNN.body pair in the endpoint's store directory it
writes OUT/NNNN.html, a page a browser opens straight from disk, and
OUT/index.html, all messages newest first. FILE, when given, is a JSON list
of queue rows ({"id", "status", "statusmsg", ...}); the index then shows each
message's row outcome, matched by the request's "cmsgid".

Request bodies are Latin-1 JSON; parcel and report notices carry a second
JSON document as the text of "msgtext". Pages are UTF-8. Every text taken
from a request is HTML-escaped, each page carries a Content-Security-Policy
that allows no script at all, and an invitation's HTML body is shown in a
sandboxed frame, so a hostile request can show text but never run anything.
Standard library only; zbarimg (zbar-tools) decodes invitation QR codes when
it is installed.
"""

import argparse
import base64
import binascii
import fcntl
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import time

# No script from any source, no network: images only as data: URIs, styles
# inline (ours, and those of an invitation's HTML body).
CSP = ("default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
       "frame-src 'self'; base-uri 'none'; form-action 'none'")
# The invitation's HTML body runs in a frame with every sandbox restriction;
# None would drop the sandbox attribute.
FRAME_SANDBOX = ""

MESSAGE_TYPES = {0: "Visitor invitation", 100: "Parcel notice", 103: "Report notice"}
STRING_SHOWN_WHOLE = 200  # longer strings are cut in the keys table

_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")

STYLE = """
body{font-family:DejaVu Sans,Arial,sans-serif;margin:1.5em;color:#222;max-width:75em}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top}
th{background:#f2f2f2}td.k{font-family:monospace}
pre{white-space:pre-wrap;word-break:break-all;background:#f7f7f7;padding:.5em;border:1px solid #ddd}
iframe.mail{width:100%;height:34em;border:1px solid #999;background:#fff}
.ctl{color:#a00;font-family:monospace}.warn{color:#a00}.muted{color:#666}
figure{display:inline-block;margin:.5em;text-align:center}figure img{max-width:22em;border:1px solid #ccc}
img.thumb{max-width:8em;max-height:8em}
tr.refuse td,tr.close td,tr.hang td{background:#fff3f0}
"""


def esc(text):
    """Text as HTML, every markup character escaped."""
    return html.escape(str(text), quote=True)


def show(text):
    """Text for display: escaped, control characters made visible."""
    return _CONTROL.sub(lambda m: '<span class="ctl">\\x%02x</span>' % ord(m.group(0)), esc(text))


def field(name, value, tag="span"):
    """Element carrying a value shown from the request, named for checks."""
    text = value if isinstance(value, str) else scalar_text(value)
    return '<%s data-field="%s">%s</%s>' % (tag, esc(name), show(text), tag)


def scalar_text(value):
    """A JSON scalar as the page shows it."""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    return str(value)


def json_type(value):
    """The JSON type name of a decoded value."""
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return "null"


def page(title, body):
    """A whole UTF-8 page around body (already HTML), with the policy."""
    policy = '<meta http-equiv="Content-Security-Policy" content="%s">\n' % esc(CSP) if CSP else ""
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n%s"
            "<title>%s</title><style>%s</style></head>\n<body>\n%s\n</body></html>\n"
            % (policy, show(title), STYLE, body))


def write_atomic(path, text):
    """Writes text (UTF-8) through a temporary name and a rename, so a
    browser never reads half a page. Raises OSError on failure, leaving
    any earlier file in place."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


class Message:
    """One stored request: its meta data, its bytes and the decoded JSON."""

    def __init__(self, store, stem):
        self.stem = stem
        self.seq = int(stem)
        self.body_path = os.path.join(store, stem + ".body")
        self.meta_path = os.path.join(store, stem + ".meta")
        with open(self.meta_path, "rb") as f:
            self.meta = json.loads(f.read().decode("utf-8"))
        with open(self.body_path, "rb") as f:
            self.body = f.read()
        self.error = None
        self.request = None
        try:
            # The daemon's texts are Latin-1 bytes: decoding them as Latin-1
            # maps every byte to its own character, so nothing is lost.
            self.request = json.loads(self.body.decode("latin-1"))
            if not isinstance(self.request, dict):
                self.error = "the body is JSON but not an object"
                self.request = None
        except ValueError as e:
            self.error = "the body is not JSON: %s" % e
        self.notice = None
        self.notice_error = None
        if self.request is not None and self.msgtype in (100, 103):
            try:
                self.notice = json.loads(self.request.get("msgtext", ""))
                if not isinstance(self.notice, dict):
                    raise ValueError("not an object")
            except (TypeError, ValueError) as e:
                self.notice = None
                self.notice_error = "msgtext does not hold a notice object: %s" % e

    @property
    def msgtype(self):
        value = (self.request or {}).get("msgtype")
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    def get(self, key, default=""):
        value = (self.request or {}).get(key, default)
        return value

    def type_name(self):
        if self.request is None:
            return "Unreadable request"
        return MESSAGE_TYPES.get(self.msgtype, "Message type %s" % scalar_text(self.get("msgtype", None)))

    def received(self):
        stamp = self.meta.get("received")
        if isinstance(stamp, str):
            return stamp
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(self.meta_path)))

    def about(self):
        """The subject, or what the notice is about."""
        if self.request is None:
            return ""
        if self.msgtype == 0:
            return scalar_text(self.get("subject"))
        if self.notice is None:
            return self.notice_error or ""
        msg = self.notice.get("msg") if isinstance(self.notice.get("msg"), dict) else {}
        kind = "tipo %s" % scalar_text(self.notice.get("tipo"))
        if self.msgtype == 100:
            parts = [scalar_text(msg.get(k)) for k in ("rastreio", "remetente") if msg.get(k)]
            return " · ".join([kind] + parts)
        parts = [scalar_text(msg.get(k)) for k in ("fname", "formato") if msg.get(k)]
        return " · ".join([kind] + parts)

    def recipient(self):
        if self.request is None:
            return ""
        name = self.get("toname")
        address = self.get("toemail", None)
        if address is None:
            address = "(no recipient key)"
        return "%s <%s>" % (name, address) if name else scalar_text(address)

    def attachments(self):
        items = self.get("anexos", [])
        return [a for a in items if isinstance(a, dict)] if isinstance(items, list) else []

    def looks_utf8(self):
        """True when the body's non-ASCII bytes form UTF-8: a sign that
        someone sent UTF-8 where Latin-1 belongs."""
        if all(b < 0x80 for b in self.body):
            return False
        try:
            self.body.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False


def attachment_bytes(att):
    """The decoded content of an attachment; None when its data is missing
    or not Base64."""
    data = att.get("data")
    if not isinstance(data, str):
        return None
    try:
        return base64.b64decode(data.encode("ascii"), validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        return None


def data_uri(att):
    """The attachment as a data: URI for an image, or None."""
    raw = attachment_bytes(att)
    if raw is None:
        return None
    ctype = att.get("filetype") if isinstance(att.get("filetype"), str) else ""
    if not re.fullmatch(r"image/[a-z0-9.+-]+", ctype):
        ctype = sniff_image(raw)
    if ctype is None:
        return None
    return "data:%s;base64,%s" % (ctype, base64.b64encode(raw).decode("ascii"))


def sniff_image(raw):
    """The image type the bytes begin with, or None."""
    if raw.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if raw.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if raw[:6] in (b"GIF87a", b"GIF89a"):
        return "image/gif"
    return None


def decode_qr(raw):
    """The texts of the QR codes in an image, or (None, why not)."""
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(raw)
        f.flush()
        try:
            result = subprocess.run(["zbarimg", "--quiet", "--raw", f.name], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=20)
        except FileNotFoundError:
            return None, "zbarimg is not installed"
        except subprocess.TimeoutExpired:
            return None, "zbarimg took too long"
    if result.returncode != 0:
        return None, "no QR code found"
    out = result.stdout
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError:
        text = out.decode("latin-1")
    return text.rstrip("\n"), None


def resolve_cids(html_text, attachments):
    """The HTML body with each cid: reference replaced by its attachment's
    data: URI; references without a matching image stay as they are."""
    uris = {}
    for att in attachments:
        cid = att.get("cid")
        if isinstance(cid, str) and cid and cid not in uris:
            uri = data_uri(att)
            if uri:
                uris[cid] = uri

    def swap(m):
        return uris.get(m.group(1), m.group(0))

    return re.sub(r"cid:([^\"'\s>]+)", swap, html_text)


def kv_table(rows, prefix):
    """A two-column table of key and value; each value named prefix+key."""
    out = ['<table><tr><th>Key</th><th>Value</th></tr>']
    for key, value in rows:
        if isinstance(value, (dict, list)):
            shown = '<pre>%s</pre>' % show(json.dumps(value, ensure_ascii=False, indent=1))
        else:
            shown = field(prefix + key, scalar_text(value))
        out.append('<tr><td class="k">%s</td><td>%s</td></tr>' % (show(key), shown))
    out.append("</table>")
    return "\n".join(out)


def attachments_table(atts):
    """Names, types, sizes and previews of the attachments."""
    out = ['<table><tr><th>#</th><th>filename</th><th>fileextension</th><th>filetype</th>'
           '<th>attachment</th><th>cid</th><th>flags</th><th>size</th><th>preview</th></tr>']
    for i, att in enumerate(atts):
        raw = attachment_bytes(att)
        cells = ['<td>%d</td>' % (i + 1)]
        for key in ("filename", "fileextension", "filetype", "attachment", "cid"):
            if key in att:
                cells.append('<td>%s</td>' % field("anexos.%d.%s" % (i, key), scalar_text(att[key])))
            else:
                cells.append('<td class="muted">absent</td>')
        flags = [k for k in ("chegada", "saida") if att.get(k) is True]
        cells.append('<td>%s</td>' % esc(", ".join(flags)))
        if raw is None:
            cells.append('<td class="warn">data is not Base64</td>')
        else:
            cells.append('<td>%s bytes</td>' % field("anexos.%d.size" % i, len(raw)))
        uri = data_uri(att)
        cells.append('<td>%s</td>' % ('<img class="thumb" alt="attachment %d" src="%s">' % (i + 1, esc(uri))
                                      if uri else ""))
        out.append("<tr>%s</tr>" % "".join(cells))
    out.append("</table>")
    return "\n".join(out)


def invitation_section(msg):
    """The e-mail as its recipient sees it, its bodies, attachments and QR
    code text."""
    atts = msg.attachments()
    parts = ['<h2>The e-mail as its recipient sees it</h2>',
             '<table><tr><th>To</th><td>%s &lt;%s&gt;</td></tr>' % (field("toname", msg.get("toname")),
                                                                   field("toemail", msg.get("toemail"))),
             '<tr><th>Subject</th><td>%s</td></tr></table>' % field("subject", msg.get("subject"))]
    body = msg.get("msghtml")
    if isinstance(body, str) and body:
        sandbox = ' sandbox="%s"' % esc(FRAME_SANDBOX) if FRAME_SANDBOX is not None else ""
        parts.append('<iframe class="mail" title="HTML body"%s srcdoc="%s"></iframe>'
                     % (sandbox, esc(resolve_cids(body, atts))))
    else:
        parts.append('<p class="muted">No HTML body.</p>')
    parts.append('<h2>Plain-text body</h2>')
    parts.append(field("msgtext", msg.get("msgtext"), "pre"))
    parts.append('<h2>Attachments</h2>')
    parts.append(attachments_table(atts) if atts else '<p class="muted">None.</p>')
    parts.append('<h2>QR code</h2>')
    shown = False
    for i, att in enumerate(atts):
        raw = attachment_bytes(att)
        if raw is None or sniff_image(raw) is None or att.get("attachment") != "inline":
            continue
        text, why = decode_qr(raw)
        if text is None:
            parts.append('<p>%s: <span class="warn">%s</span></p>' % (show(att.get("filename", "")), esc(why)))
        else:
            parts.append('<p>Decoded from %s: %s</p>' % (show(att.get("filename", "")),
                                                         field("qr.%d" % i, text, "code")))
        shown = True
    if not shown:
        parts.append('<p class="muted">No inline image to decode.</p>')
    return "\n".join(parts)


def photos(atts, flag, title):
    """The image attachments flagged flag ("chegada" or "saida")."""
    figs = []
    for i, att in enumerate(atts):
        if att.get(flag) is not True:
            continue
        uri = data_uri(att)
        img = ('<img alt="%s" src="%s">' % (esc(att.get("filename", "")), esc(uri)) if uri
               else '<span class="warn">not a readable image</span>')
        figs.append('<figure data-photo="%s">%s<figcaption>%s</figcaption></figure>'
                    % (esc(flag), img, field("anexos.%d.filename" % i, scalar_text(att.get("filename", "")))))
    body = "\n".join(figs) if figs else '<p class="muted">None.</p>'
    return "<h3>%s</h3>\n%s" % (esc(title), body)


def notice_section(msg):
    """The notice decoded from msgtext, or why it cannot be, and photos."""
    parts = ['<h2>Notice (decoded from msgtext)</h2>']
    if msg.notice is None:
        parts.append('<p class="warn">%s</p>' % show(msg.notice_error))
        parts.append(field("msgtext", msg.get("msgtext"), "pre"))
    else:
        top = [(k, v) for k, v in msg.notice.items() if k != "msg"]
        parts.append(kv_table(top, "notice."))
        inner = msg.notice.get("msg")
        parts.append('<h3>%s</h3>' % ("Parcel" if msg.msgtype == 100 else "Report task"))
        if isinstance(inner, dict):
            parts.append(kv_table(list(inner.items()), "notice.msg."))
        else:
            parts.append('<p class="warn">The notice has no "msg" object.</p>')
    atts = msg.attachments()
    if msg.msgtype == 100 or atts:
        parts.append('<h2>Photos</h2>')
        parts.append(photos(atts, "chegada", "At arrival"))
        parts.append(photos(atts, "saida", "At hand-over"))
        parts.append('<h2>Attachments</h2>')
        parts.append(attachments_table(atts) if atts else '<p class="muted">None.</p>')
    return "\n".join(parts)


def keys_section(msg):
    """Every top-level key with its JSON type and value."""
    out = ['<h2>Request keys</h2>', '<table><tr><th>Key</th><th>Type</th><th>Value</th></tr>']
    for key, value in msg.request.items():
        if isinstance(value, list):
            shown = "%d element%s" % (len(value), "" if len(value) == 1 else "s")
        elif isinstance(value, dict):
            shown = "object with %d keys" % len(value)
        elif isinstance(value, str) and len(value) > STRING_SHOWN_WHOLE:
            shown = '%s<span class="muted">… (%d characters in all)</span>' % (
                '<span data-prefix="key.%s">%s</span>' % (esc(key), show(value[:STRING_SHOWN_WHOLE])), len(value))
        else:
            shown = field("key." + key, scalar_text(value))
        out.append('<tr><td class="k">%s</td><td>%s</td><td>%s</td></tr>' % (show(key), json_type(value), shown))
    out.append("</table>")
    return "\n".join(out)


def reply_text(meta):
    """What the endpoint answered, in words."""
    reply = meta.get("reply") if isinstance(meta.get("reply"), dict) else {}
    mode = reply.get("mode", "?")
    if mode == "close":
        return "no answer: the connection was dropped"
    text = "%s %s" % (reply.get("status", ""), reply.get("body", "") or "")
    if mode == "hang":
        text = "held back %s s, then %s" % (reply.get("delay", "?"), text)
    return text.strip()


def message_page(msg, raw_href):
    """The page of one stored request; raw_href links its body file."""
    title = "#%s %s" % (msg.stem, msg.type_name())
    parts = ['<h1>%s</h1>' % show(title),
             '<p><a href="index.html">All messages</a> · <a href="#raw">Raw request</a></p>',
             '<table><tr><th>Received</th><td>%s</td></tr>' % show(msg.received()),
             '<tr><th>Request</th><td>%s %s (%d bytes)</td></tr>' % (
                 show(msg.meta.get("method", "")), show(msg.meta.get("target", "")), len(msg.body)),
             '<tr><th>Reply given</th><td>%s</td></tr></table>' % field("reply", reply_text(msg.meta))]
    if msg.looks_utf8():
        parts.append('<p class="warn">The body\'s non-ASCII bytes form UTF-8, but the installation\'s texts '
                     'are Latin-1: shown as Latin-1, accents appear doubled.</p>')
    if msg.request is None:
        parts.append('<p class="warn">%s</p>' % show(msg.error))
    else:
        if msg.msgtype == 0:
            parts.append(invitation_section(msg))
        elif msg.msgtype in (100, 103):
            parts.append(notice_section(msg))
        parts.append(keys_section(msg))
    headers = msg.meta.get("headers") if isinstance(msg.meta.get("headers"), list) else []
    rows = "".join('<tr><td class="k">%s</td><td>%s</td></tr>' % (show(h[0]), show(h[1]))
                   for h in headers if isinstance(h, list) and len(h) == 2)
    parts.append('<h2>HTTP headers</h2><table>%s</table>' % rows)
    parts.append('<details id="raw"><summary>Raw request: %d bytes, shown as Latin-1 '
                 '(<a href="%s">the file itself</a>)</summary><pre data-raw="1">%s</pre></details>'
                 % (len(msg.body), esc(raw_href), show(msg.body.decode("latin-1"))))
    return page(title, "\n".join(parts))


def outcome_cells(msg, rows):
    """The queue row's status and text for the request, or "unknown"."""
    row = rows.get(msg.get("cmsgid")) if msg.request is not None else None
    if row is None:
        return '<td class="muted">unknown</td>'
    return '<td>%s %s</td>' % (field("status", scalar_text(row.get("status"))),
                               field("statusmsg", scalar_text(row.get("statusmsg") or "")))


def index_page(messages, rows):
    """All messages, newest first, with their rows' outcomes."""
    out = ['<h1>Messages received by the local endpoint</h1>',
           '<p>%d message%s, newest first. Row outcome: the queue row\'s status and text now.</p>'
           % (len(messages), "" if len(messages) == 1 else "s"),
           '<table><tr><th>#</th><th>Received</th><th>Type</th><th>Recipient</th>'
           '<th>Subject or notice</th><th>Reply given</th><th>Row outcome</th></tr>']
    for msg in sorted(messages, key=lambda m: m.seq, reverse=True):
        reply = msg.meta.get("reply") if isinstance(msg.meta.get("reply"), dict) else {}
        out.append('<tr data-seq="%d" class="%s"><td><a href="%s.html">%s</a></td><td>%s</td><td>%s</td>'
                   '<td>%s</td><td>%s</td><td>%s</td>%s</tr>'
                   % (msg.seq, esc(reply.get("mode", "")), esc(msg.stem), esc(msg.stem), show(msg.received()),
                      field("type", msg.type_name()), field("recipient", msg.recipient()),
                      field("about", msg.about()), field("reply", reply_text(msg.meta)),
                      outcome_cells(msg, rows)))
    out.append("</table>")
    return page("trelvano: messages received", "\n".join(out))


def stored_stems(store):
    """NNNN of every NNNN.meta in the store, in arrival order. Raises
    OSError when the directory cannot be read."""
    stems = []
    for name in os.listdir(store):
        stem, ext = os.path.splitext(name)
        if ext == ".meta" and stem.isdigit():
            stems.append(stem)
    return sorted(stems, key=int)


def load_rows(path):
    """Queue rows by id from the outcomes file; empty when there is none."""
    if not path:
        return {}
    try:
        with open(path, "rb") as f:
            rows = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return {r.get("id"): r for r in rows if isinstance(r, dict)} if isinstance(rows, list) else {}


def build(store, out, outcomes=None):
    """Writes the page of every stored request that has none yet (or an
    older one) and the index. Returns the number of messages. Raises OSError
    when the directories cannot be read or written."""
    os.makedirs(out, exist_ok=True)
    code_time = os.path.getmtime(os.path.abspath(__file__))
    with open(os.path.join(out, ".lock"), "w") as lock:
        # The run script and a hand-started build may overlap: one at a time,
        # so an older index never replaces a newer one.
        fcntl.flock(lock, fcntl.LOCK_EX)
        messages = []
        for stem in stored_stems(store):
            try:
                msg = Message(store, stem)
            except (OSError, ValueError) as e:
                sys.stderr.write("msgview: skipping %s: %s\n" % (stem, e))
                continue
            messages.append(msg)
            target = os.path.join(out, stem + ".html")
            try:
                fresh = os.path.getmtime(target) >= max(os.path.getmtime(msg.meta_path), code_time)
            except OSError:
                fresh = False
            if not fresh:
                raw_href = os.path.relpath(msg.body_path, out)
                write_atomic(target, message_page(msg, raw_href))
        write_atomic(os.path.join(out, "index.html"), index_page(messages, load_rows(outcomes)))
        return len(messages)


def main():
    parser = argparse.ArgumentParser(description="Pages for the requests the local endpoint stored.")
    parser.add_argument("--store", required=True, help="the endpoint's store directory")
    parser.add_argument("--out", required=True, help="directory for the pages")
    parser.add_argument("--outcomes", help="JSON list of queue rows to show each message's outcome")
    args = parser.parse_args()
    try:
        count = build(args.store, args.out, args.outcomes)
    except OSError as e:
        sys.stderr.write("msgview: %s\n" % e)
        return 1
    print("%d message%s: %s" % (count, "" if count == 1 else "s",
                                os.path.join(os.path.abspath(args.out), "index.html")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
