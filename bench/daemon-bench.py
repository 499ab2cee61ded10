#!/usr/bin/env python3
"""Whole-daemon figures of one message, against a throwaway PostgreSQL and
the loopback messaging endpoint, from a Release build.

Usage:
  python3 bench/daemon-bench.py [--runs N] [--idle-seconds S] [--skip-build]
                                [--daemon PATH]
                                [--transport socket|tcp|both|tcp-plain|all]
                                [--transport-only] [--perf PREFIX [--perf-events LIST]]

--daemon measures another build of the daemon (an older version, say)
against the same database, endpoint and curl runs.

Figures (each the minimum over N runs, since noise only ever adds time):
  parcel CPU     CPU of the daemon for one parcel notice with 15 photos of
                 1 MiB (read, compose, post over TLS, write back): the
                 daemon's whole CPU (getrusage of the child, all threads, not
                 ticks) in a run that sends the message, minus a run of the
                 same length that sends nothing
  curl CPU       curl posting the same body to the same endpoint (getrusage),
                 its runs interleaved with the daemon's
  parcel peak    the daemon's VmHWM in the run that sends it, vs body size
  20 MiB peak    the same for a notice with one photo of 20 MiB
  idle CPU       share of one core used by an idle daemon (empty queue),
                 from /proc/<pid>/schedstat of every thread
  poll query     server execution time of the poll statement with 1 million
                 finished rows besides the 50 pending ones, vs with the 50
                 alone

Transports (--transport, both by default, side by side in one run): the
daemon reaches PostgreSQL over its Unix socket (trust), or over TCP on
127.0.0.1 with a SCRAM-SHA-256 password and TLS (a throwaway self-signed
server certificate, sslmode=require), as installations usually do. Each
run starts the daemon, lets it send a warm-up message and measures the
second one, so connections kept from the first are reused as in steady
state:
  message CPU    the daemon's CPU for the measured message, from
                 /proc/<pid>/task/*/schedstat (every thread), vs curl
                 posting the same body
  server CPU     CPU of the server for it: its backends of the daemon's
                 application_name (schedstat) plus the children the
                 postmaster reaped meanwhile (its cutime and cstime, clock
                 ticks); the benchmark's own session is left out
  sessions       pg_stat_database.sessions opened meanwhile
  at rest        the daemon's backends afterwards (single mode; and shared
                 mode, with its claim session, for a report notice)
--transport-only skips the other figures. Diagnostics: --transport tcp-plain
(or all: socket, tcp-plain, tcp) adds TCP with the SCRAM password but without
TLS, to split what TCP costs from what TLS costs; --perf PREFIX records each
measured message with perf (linux-perf; PREFIX.<transport>.<n>.data), or with
--perf-events LIST counts those events instead (PREFIX.<transport>.<n>.txt);
the profiler's own load then falls on the figures.
"""

import argparse
import glob
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PGBIN = "/usr/lib/postgresql/15/bin"
PG_PORT = 5499  # names the private socket only; nothing listens on TCP
WINDOW = 3.0    # seconds each daemon run lives, with or without a message
MIB = 1 << 20
PASSWORD = "bench-Scram-1"  # of the TCP role; a throwaway cluster
PAUSE_MS = 1000  # of the transport runs: one poll a second at rest


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def schedstat(pid):
    """CPU seconds of every live thread of pid; 0 when it is gone."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def reaped_cpu(pid):
    """CPU seconds of the children pid has reaped (cutime + cstime)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


class Session:
    """One psql session kept open, so the benchmark's own queries open no
    server session and run on one backend that can be left out."""

    def __init__(self, conn):
        self.proc = subprocess.Popen([PGBIN + "/psql", "-X", "-q", "-t", "-A", "-d", conn], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.pid = int(self.query("SELECT pg_backend_pid()"))

    def query(self, text):
        self.proc.stdin.write(text + ";\n\\echo __end__\n")
        self.proc.stdin.flush()
        lines = []
        for line in self.proc.stdout:
            if line.strip() == "__end__":
                return "\n".join(lines).strip()
            lines.append(line.rstrip("\n"))
        raise SystemExit("psql ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="trelvano-bench.")
        os.chmod(self.tmp, 0o755)  # the server may run as postgres and must reach its directory
        self.pgdir = os.path.join(self.tmp, "pg")
        self.endpoint = None
        self.db = "trelvano_bench"
        self.conn = "host=%s/socket port=%d dbname=%s user=postgres" % (self.pgdir, PG_PORT, self.db)
        self.binary = args.daemon or os.path.join(ROOT, "build/release/trelvano")
        self.client = 700000 + os.getpid() % 100000  # its own lock file
        self.profiles = 0
        self.tls = ""  # protocol and cipher the daemon's TCP connections negotiated

    # --- set-up ---------------------------------------------------------

    def build(self):
        if self.args.skip_build:
            return
        subprocess.run(["bash", "scripts/install-deps.sh"], cwd=ROOT, check=True)
        subprocess.run(["cmake", "-S", ".", "-B", "build/release", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTRELVANO_TESTS=OFF"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "build/release", "-j%d" % os.cpu_count()], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        subprocess.run(["bash", "scripts/pg-cluster.sh", "start", self.pgdir, str(PG_PORT), self.db], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
        self.start_tcp()
        self.store = os.path.join(self.tmp, "store")
        os.makedirs(self.store)
        self.cert = os.path.join(self.tmp, "cert.pem")
        self.endpoint = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "scripts/msg-endpoint.py"), "--make-cert", "--cert", self.cert,
             "--key", os.path.join(self.tmp, "key.pem"), "--store", self.store, "--port", "0",
             "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.endpoint.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit("the messaging endpoint did not start")
        self.port = int(line.split()[1])
        self.host = "127.0.0.1:%d" % self.port

    def start_tcp(self):
        """Restarts the cluster listening on 127.0.0.1 too, with TLS and a
        role that logs in with a SCRAM password over TCP only."""
        data = os.path.join(self.pgdir, "data")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", os.path.join(data, "server.key"), "-out",
                        os.path.join(data, "server.crt")], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.chmod(os.path.join(data, "server.key"), 0o600)
        as_server = []
        if os.getuid() == 0:  # the server runs as postgres (scripts/pg-cluster.sh)
            import pwd
            user = pwd.getpwnam("postgres")
            for name in ("server.key", "server.crt"):
                os.chown(os.path.join(data, name), user.pw_uid, user.pw_gid)
            as_server = ["runuser", "-u", "postgres", "--"]
        self.sql("SET password_encryption = 'scram-sha-256'; CREATE ROLE bench LOGIN PASSWORD '%s'; "
                 "GRANT ALL ON ALL TABLES IN SCHEMA public TO bench; "
                 "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO bench" % PASSWORD)
        hba = os.path.join(data, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write("hostssl %s bench 127.0.0.1/32 scram-sha-256\n" % self.db +
                    "hostnossl %s bench 127.0.0.1/32 scram-sha-256\n" % self.db + rules)
        self.tcp_port = free_port()
        subprocess.run(as_server + [PGBIN + "/pg_ctl", "-D", data, "-l", os.path.join(self.pgdir, "server.log"), "-w", "-m",
                        "fast", "-o", "-c listen_addresses=127.0.0.1 -c unix_socket_directories=%s/socket -p %d "
                        "-c fsync=off -c max_connections=200 -c ssl=on" % (self.pgdir, self.tcp_port), "restart"],
                       check=True, stdout=subprocess.DEVNULL)
        # The socket's name follows the port.
        self.conn = "host=%s/socket port=%d dbname=%s user=postgres" % (self.pgdir, self.tcp_port, self.db)
        self.transports = {
            "socket": self.conn,
            "tcp": "host=127.0.0.1 port=%d dbname=%s user=bench password=%s sslmode=require"
                   % (self.tcp_port, self.db, PASSWORD),
            # Diagnostic only: splits what TCP costs from what TLS costs.
            "tcp-plain": "host=127.0.0.1 port=%d dbname=%s user=bench password=%s sslmode=disable"
                         % (self.tcp_port, self.db, PASSWORD),
        }
        with open(os.path.join(data, "postmaster.pid")) as f:
            self.postmaster = int(f.readline())

    def stop(self):
        if self.endpoint is not None:
            self.endpoint.terminate()
            self.endpoint.wait(timeout=10)
        subprocess.run(["bash", "scripts/pg-cluster.sh", "stop", self.pgdir], cwd=ROOT, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sql(self, text):
        out = subprocess.run([PGBIN + "/psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", self.conn,
                              "-c", text], check=True, stdout=subprocess.PIPE, text=True)
        return out.stdout.strip()

    def photos(self, parcel, kind, count, mib):
        # Random content, 16 bytes per md5, so compression or caching cannot
        # flatter any step.
        self.sql("INSERT INTO tblfotos (uid,tipo,objid,nome,foto) SELECT 7,%d,%d,'f'||g||'.jpg',"
                 "(SELECT string_agg(decode(md5(random()::text||g||s),'hex'),''::bytea) "
                 "FROM generate_series(1,%d) s) FROM generate_series(1,%d) g" % (kind, parcel, mib * 65536, count))

    def prepare(self):
        self.sql("INSERT INTO packages (id,vid,uid,mpid,status,rastreio) VALUES "
                 "(501,5,7,11,55,'BR1'),(502,5,7,11,50,'BR2')")
        self.photos(501, 9, 10, 1)   # arrival photos
        self.photos(501, 10, 5, 1)   # hand-over photos
        self.photos(502, 9, 1, 20)
        self.sql("INSERT INTO reporttask (id,vid) VALUES (903,31)")

    # --- daemon runs ----------------------------------------------------

    def env(self):
        env = dict(os.environ)
        env.update({
            "TRELVANO_CLIENT_ID": str(self.client),
            "TRELVANO_DB": self.conn,
            "TRELVANO_MSG_HOST": self.host,
            "TRELVANO_MSG_RW_HOST": self.host,
            "TRELVANO_CA_FILE": self.cert,
            "TRELVANO_LOG_DIR": os.path.join(self.tmp, "log"),
            "TRELVANO_DATA_DIR": os.path.join(self.tmp, "data"),
        })
        os.makedirs(env["TRELVANO_LOG_DIR"], exist_ok=True)
        os.makedirs(env["TRELVANO_DATA_DIR"], exist_ok=True)
        return env

    def daemon_run(self, parcel):
        """One daemon life of WINDOW seconds; with parcel, one notice of it
        queued before the start. Returns (cpu seconds, VmHWM bytes, body
        bytes)."""
        self.sql("DELETE FROM tblmessages")
        for f in glob.glob(os.path.join(self.store, "*")):
            os.remove(f)
        row = None
        if parcel is not None:
            row = self.sql("INSERT INTO tblmessages (tipo,objid,deliverytype,toemail) "
                           "VALUES (100,%d,0,'ana@example.test') RETURNING id" % parcel).splitlines()[0]
        proc = subprocess.Popen([self.binary], env=self.env(), stdout=subprocess.DEVNULL)
        started = time.monotonic()
        if row is not None:
            while self.sql("SELECT status FROM tblmessages WHERE id=%s" % row) != "46":
                if time.monotonic() - started > 60 or proc.poll() is not None:
                    proc.kill()
                    raise SystemExit("the message was not sent")
                time.sleep(0.02)
            if time.monotonic() - started > WINDOW:
                log("warning: the message took longer than the run window")
        time.sleep(max(0.0, started + WINDOW - time.monotonic()))
        hwm = 0
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1]) * 1024
        os.kill(proc.pid, signal.SIGTERM)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        body = 0
        bodies = sorted(glob.glob(os.path.join(self.store, "*.body")))
        if bodies:
            body = os.path.getsize(bodies[-1])
            shutil.copy(bodies[-1], os.path.join(self.tmp, "last.body"))
        return usage.ru_utime + usage.ru_stime, hwm, body

    def message_run(self, transport, tipo, objid, shared=False):
        """One daemon over transport: a warm-up message, then the measured
        one. Returns (daemon CPU s, server CPU s, sessions, backends at
        rest); the measured body is kept as last.body."""
        session = Session(self.conn)
        session.query("DELETE FROM tblmessages")
        for f in glob.glob(os.path.join(self.store, "*")):
            os.remove(f)
        env = self.env()
        env.update({"TRELVANO_DB": self.transports[transport], "TRELVANO_PAUSE_MS": str(PAUSE_MS),
                    "TRELVANO_SHARED_QUEUE": "1" if shared else "0"})
        proc = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL)
        name = "trelvano %d " % self.client
        queue = ("INSERT INTO tblmessages (tipo,objid,deliverytype,toemail) VALUES (%d,%d,0,'ana@example.test') "
                 "RETURNING id" % (tipo, objid))

        def deliver(row):
            started = time.monotonic()
            while session.query("SELECT status FROM tblmessages WHERE id=%s" % row) != "46":
                if time.monotonic() - started > 60 or proc.poll() is not None:
                    proc.kill()
                    raise SystemExit("the message was not sent")
                time.sleep(0.01)

        def server():
            pids = session.query("SELECT string_agg(pid::text, ' ') FROM pg_stat_activity "
                                 "WHERE starts_with(application_name, '%s')" % name).split()
            return {int(p): schedstat(int(p)) for p in pids if int(p) != session.pid}, reaped_cpu(self.postmaster)

        try:
            deliver(session.query(queue).splitlines()[0])
            plain = session.query("SELECT count(*) FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                                  "WHERE starts_with(a.application_name, '%s') AND NOT s.ssl" % name)
            if transport == "tcp" and plain != "0":
                raise SystemExit("a TCP connection of the daemon does not use TLS")
            if transport == "tcp":
                self.tls = session.query("SELECT string_agg(DISTINCT s.version || ' ' || s.cipher, ', ') "
                                         "FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                                         "WHERE starts_with(a.application_name, '%s')" % name)
            time.sleep(PAUSE_MS / 1000 * 1.5)  # its pause and the next, empty poll
            sessions0 = int(session.query("SELECT sessions FROM pg_stat_database WHERE datname=current_database()"))
            backends0, reaped0 = server()
            profiler = None
            if self.args.perf:
                self.profiles += 1
                out = "%s.%s.%d" % (self.args.perf, transport, self.profiles)
                if self.args.perf_events:  # counts instead of samples
                    command = ["stat", "-e", self.args.perf_events, "-o", out + ".txt"]
                else:
                    command = ["record", "-q", "-F", "4000", "-g", "-o", out + ".data"]
                profiler = subprocess.Popen(["perf"] + command + ["-p", str(proc.pid)], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                time.sleep(0.5)  # perf attached
            cpu0 = schedstat(proc.pid)
            deliver(session.query(queue).splitlines()[0])
            time.sleep(0.2)  # the write-back is in; the pause has begun
            cpu1 = schedstat(proc.pid)
            if profiler is not None:
                profiler.send_signal(signal.SIGINT)
                profiler.wait(timeout=30)
            backends1, reaped1 = server()
            time.sleep(0.3)  # every backend that went idle has counted itself
            sessions1 = int(session.query("SELECT sessions FROM pg_stat_database WHERE datname=current_database()"))
            resting = len(backends1)
        finally:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
            session.close()
        server_cpu = sum(c - backends0.get(p, 0.0) for p, c in backends1.items()) + reaped1 - reaped0
        bodies = sorted(glob.glob(os.path.join(self.store, "*.body")))
        if bodies:
            shutil.copy(bodies[-1], os.path.join(self.tmp, "last.body"))
        return cpu1 - cpu0, server_cpu, sessions1 - sessions0, resting

    def curl_run(self):
        proc = subprocess.Popen(
            ["curl", "-sS", "-o", "/dev/null", "--cacert", self.cert, "-H",
             "Content-Type: application/json; charset=ISO-8859-1", "-H", "Expect:", "--data-binary",
             "@" + os.path.join(self.tmp, "last.body"),
             "https://%s/cmsg/Message.VORN?clienteid=%d" % (self.host, self.client)])
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise SystemExit("curl failed")
        return usage.ru_utime + usage.ru_stime

    def idle(self, seconds):
        self.sql("DELETE FROM tblmessages")
        proc = subprocess.Popen([self.binary], env=self.env(), stdout=subprocess.DEVNULL)

        def cpu():
            total = 0
            for path in glob.glob("/proc/%d/task/*/schedstat" % proc.pid):
                with open(path) as f:
                    total += int(f.read().split()[0])
            return total / 1e9

        time.sleep(2)  # past the start-up and the first poll
        t0, c0 = time.monotonic(), cpu()
        time.sleep(seconds)
        t1, c1 = time.monotonic(), cpu()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        return (c1 - c0) / (t1 - t0)

    def poll_query(self):
        query = "SELECT * FROM tblmessages WHERE status=3 ORDER BY dtcriacao ASC LIMIT 50"

        def best():
            times = []
            for _ in range(self.args.runs * 4):
                plan = self.sql("EXPLAIN (ANALYZE, FORMAT JSON) " + query)
                times.append(float(plan.split('"Execution Time": ')[1].split()[0].rstrip(",")))
            return min(times)

        self.sql("DELETE FROM tblmessages")
        self.sql("INSERT INTO tblmessages (tipo,objid,toemail,dtcriacao) SELECT 100,501,'a@b',"
                 "now() - g * interval '1 second' FROM generate_series(1,50) g")
        self.sql("VACUUM ANALYZE tblmessages")
        few = best()
        self.sql("INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao) SELECT 46,100,501,'a@b',"
                 "now() - g * interval '1 second' FROM generate_series(1,1000000) g")
        self.sql("VACUUM ANALYZE tblmessages")
        many = best()
        return few, many


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--skip-build", action="store_true")
    parser.add_argument("--daemon", help="the daemon binary to measure (default: this tree's Release build)")
    parser.add_argument("--transport", choices=["socket", "tcp", "both", "tcp-plain", "all"], default="both",
                        help="how the daemon reaches PostgreSQL in the transport runs (tcp-plain: TCP with SCRAM "
                        "but without TLS, a diagnostic; all: socket, tcp-plain and tcp)")
    parser.add_argument("--perf", metavar="PREFIX",
                        help="diagnostic: record each measured message with perf into PREFIX.<transport>.<n>.data "
                        "(the profiler's own load then falls on the CPU figures)")
    parser.add_argument("--perf-events", metavar="LIST",
                        help="with --perf: count these events (perf stat -e LIST) into PREFIX.<transport>.<n>.txt "
                        "instead of sampling")
    parser.add_argument("--transport-only", action="store_true", help="only the transport runs")
    args = parser.parse_args()

    bench = Bench(args)
    bench.build()
    try:
        bench.start()
        bench.prepare()
        transports = {"both": ["socket", "tcp"], "all": ["socket", "tcp-plain", "tcp"]}.get(args.transport,
                                                                                          [args.transport])
        log("transport runs: %s, %d of each kind" % (", ".join(transports), args.runs))
        # Interleaved, so that whatever else the machine does falls on
        # every kind of run alike.
        per = {t: {"parcel": [], "report": []} for t in transports}
        shared, tcurl = [], []
        for _ in range(args.runs):
            for t in transports:
                per[t]["parcel"].append(bench.message_run(t, 100, 501))
                tcurl.append(bench.curl_run())
                per[t]["report"].append(bench.message_run(t, 103, 903))
            shared.append(bench.message_run(transports[-1], 103, 903, shared=True))
        print("daemon: %s" % bench.binary)
        print("transports, %d runs each, minima; warm-up message, then the measured one" % args.runs)
        ref = None
        for t in transports:
            p, r = per[t]["parcel"], per[t]["report"]
            cpu = min(x[0] for x in p)
            ref = ref or cpu
            print("  %-6s parcel notice, 15 photos of 1 MiB: daemon CPU %.4f s (%.2fx socket, %.2fx curl %.4f s), "
                  "server CPU %.4f s, sessions %d, backends at rest %d"
                  % (t, cpu, cpu / ref, cpu / min(tcurl), min(tcurl), min(x[1] for x in p), min(x[2] for x in p),
                     max(x[3] for x in p)))
            print("         every run: daemon %s; server %s; sessions %s"
                  % (" ".join("%.4f" % x[0] for x in p), " ".join("%.4f" % x[1] for x in p),
                     " ".join(str(x[2]) for x in p)))
            print("  %-6s report notice: daemon CPU %.4f s, server CPU %.4f s, sessions %d, backends at rest %d"
                  % (t, min(x[0] for x in r), min(x[1] for x in r), min(x[2] for x in r), max(x[3] for x in r)))
        print("  shared mode (%s), report notice: sessions %d, backends at rest %d (with the claim session)"
              % (transports[-1], min(x[2] for x in shared), max(x[3] for x in shared)))
        print("  curl every run: %s" % " ".join("%.4f" % c for c in tcurl))
        if bench.tls:
            print("  TLS of the daemon's connections: %s" % bench.tls)
        sys.stdout.flush()
        if args.transport_only:
            return
        log("daemon runs of %.0f s each, %d of each kind" % (WINDOW, args.runs))
        # Interleaved, so that whatever else the machine does falls on
        # every kind of run alike.
        empty, parcel, curl, big = [], [], [], []
        for _ in range(args.runs):
            empty.append(bench.daemon_run(None))
            parcel.append(bench.daemon_run(501))
            curl.append(bench.curl_run())
            big.append(bench.daemon_run(502))
        idle = bench.idle(args.idle_seconds)
        few, many = bench.poll_query()
    finally:
        bench.stop()

    empty_cpu = min(r[0] for r in empty)
    parcel_cpu = min(r[0] for r in parcel) - empty_cpu
    body = parcel[-1][2]
    big_body = big[-1][2]
    print("daemon: %s" % bench.binary)
    print("machine: %s, %d cores, %s" % (platform.processor() or platform.machine(), os.cpu_count(),
                                          platform.platform()))
    print("parcel notice, 15 photos of 1 MiB: body %d bytes (%.1f MiB)" % (body, body / MIB))
    print("  daemon CPU for the message:  %.4f s  (run %.4f s - empty run %.4f s)"
          % (parcel_cpu, min(r[0] for r in parcel), empty_cpu))
    print("  curl CPU posting the body:   %.4f s" % min(curl))
    print("  ratio daemon / curl:         %.2fx" % (parcel_cpu / min(curl)))
    print("  every run (s): daemon %s, empty %s, curl %s"
          % (" ".join("%.4f" % r[0] for r in parcel), " ".join("%.4f" % r[0] for r in empty),
             " ".join("%.4f" % c for c in curl)))
    print("  daemon peak (VmHWM):         %.1f MiB = %.2fx the body (idle daemon %.1f MiB)"
          % (min(r[1] for r in parcel) / MIB, min(r[1] for r in parcel) / body, min(r[1] for r in empty) / MIB))
    print("parcel notice, one photo of 20 MiB: body %d bytes (%.1f MiB)" % (big_body, big_body / MIB))
    print("  daemon peak (VmHWM):         %.1f MiB = %.2fx the body"
          % (min(r[1] for r in big) / MIB, min(r[1] for r in big) / big_body))
    print("idle daemon, empty queue:      %.3f %% of a core over %.0f s" % (idle * 100, args.idle_seconds))
    print("poll query: 50 rows %.3f ms, with 1 million finished rows %.3f ms: %.2fx" % (few, many, many / few))


if __name__ == "__main__":
    main()
