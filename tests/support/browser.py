"""Headless Chromium driven over its DevTools pipe, for page tests.

    with Browser(tmpdir) as b:
        b.open("file:///.../index.html")
        title = b.eval("document.title")
        png = b.screenshot()

The browser is Debian's chromium, started with --remote-debugging-pipe: the
DevTools protocol runs over file descriptors 3 (commands in) and 4 (replies
out), NUL-separated JSON, so no port and no WebSocket client are needed.
Every wait is bounded; a failure raises BrowserError with what happened.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time


class BrowserError(Exception):
    pass


def chromium_path():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, workdir, width=1200, height=900, timeout=30):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        exe = chromium_path()
        if exe is None:
            raise BrowserError("chromium is not installed (scripts/install-deps.sh installs it)")
        args = [exe, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
                "--disable-background-networking", "--disable-sync", "--mute-audio",
                "--hide-scrollbars", "--window-size=%d,%d" % (width, height), "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()

        def pipes_as_3_and_4():
            # Above 10 first, so that neither dup2 overwrites the other end.
            a = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.log = open(os.path.join(self.profile, "stderr.log"), "wb")
        # Its own session, so that stopping it reaches every helper process.
        # Its scratch files (.org.chromium.*) go into the profile too, so
        # that close() removes everything it made.
        scratch = os.path.join(self.profile, "tmp")
        os.mkdir(scratch)
        env = dict(os.environ, TMPDIR=scratch)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
                                     close_fds=False, preexec_fn=pipes_as_3_and_4, start_new_session=True)
        os.close(to_child_r)
        os.close(from_child_w)
        self._buf = b""
        self._next_id = 0
        self._events = []
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        # Its helper processes may outlive it for a moment, still writing
        # into the profile: give them up to 5 s to go before it is removed.
        for _ in range(50):
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        for fd in (self._to_child, self._from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from chromium in %d s" % self.timeout)
            ready, _, _ = select.select([self._from_child], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_child, 1 << 20)
            if not chunk:
                with open(self.log.name, "rb") as f:
                    raise BrowserError("chromium exited: %s" % f.read()[-2000:].decode("utf-8", "replace"))
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        return json.loads(raw.decode("utf-8"))

    def call(self, method, params=None):
        """Runs one DevTools command; returns its result or raises."""
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if self.session:
            msg["sessionId"] = self.session
        data = json.dumps(msg).encode("utf-8") + b"\0"
        while data:
            data = data[os.write(self._to_child, data):]
        deadline = time.monotonic() + self.timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self._events.append(reply)

    def wait_event(self, name, deadline):
        while True:
            for i, ev in enumerate(self._events):
                if ev["method"] == name:
                    return self._events.pop(i)
            self._events.append(self._read_message(deadline))

    def open(self, url, settle=0.3):
        """Loads url and waits for its load event, then settle seconds more
        so that error handlers of broken images have had their chance."""
        self._events = []
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError("cannot open %s: %s" % (url, result["errorText"]))
        self.wait_event("Page.loadEventFired", time.monotonic() + self.timeout)
        time.sleep(settle)

    def eval(self, expression):
        """The value of a JavaScript expression in the page (JSON-able)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression[:80], result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, selector=None):
        """PNG bytes of the whole page, or of the first element that matches
        the CSS selector, frames included as they are rendered."""
        params = {"format": "png", "captureBeyondViewport": True}
        if selector:
            rect = self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
                             "return {x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height}; })()"
                             % json.dumps(selector))
            params["clip"] = dict(rect, scale=1)
        result = self.call("Page.captureScreenshot", params)
        return base64.b64decode(result["data"])
