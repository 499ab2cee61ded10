#!/usr/bin/env python3
"""Follows the demo's queue for scripts/run-local.sh.

Usage:
  watch.py --psql PSQL --conn CONNINFO --store DIR --out DIR --after ID
           [--samples N] [--deadline SECONDS] [--log FILE]

Once a second it reads every row of tblmessages, prints one line for each
outcome written into a row newer than ID and one for each post the endpoint
left unanswered, keeps the viewer pages in OUT up to date (the rows go to
OUT/outcomes.json for the index), and prints a summary once the N sample
rows queued after ID have left the pending status, or what is still pending
when DEADLINE seconds have passed. Runs until it is stopped or the process
that started it ends.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import msgview  # noqa: E402

ROWS_QUERY = ("SELECT coalesce(json_agg(t ORDER BY id), '[]') FROM (SELECT id, tipo, objid, status, statusmsg, "
              "msgid, toemail, to_char(dtstatus, 'YYYY-MM-DD HH24:MI:SS.US') AS dtstatus FROM tblmessages) t")
UNANSWERED = ("close", "hang")
SENT, PENDING = 46, 3


def say(text):
    sys.stdout.write("run-local: %s\n" % text)
    sys.stdout.flush()


def kind(row):
    tipo = row.get("tipo")
    if tipo == 0:
        return "visitor invitation"
    if tipo in (100, 101, 102):
        return "parcel notice %d" % tipo
    if tipo == 103:
        return "report notice"
    return "message type %s" % tipo


def describe(row):
    return "row %s, %s to %s" % (row["id"], kind(row), row.get("toemail") or "(nobody)")


def read_rows(psql, conn):
    """All queue rows, or None when the database cannot be read."""
    env = dict(os.environ, PGCLIENTENCODING="UTF8")
    try:
        result = subprocess.run([psql, "-X", "-q", "-At", "-d", conn, "-c", ROWS_QUERY], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if result.returncode != 0:
        return None
    try:
        rows = json.loads(result.stdout.decode("utf-8"))
    except ValueError:
        return None
    return rows if isinstance(rows, list) else None


def new_requests(store, seen):
    """Stored requests not yet seen, as (meta, cmsgid) in arrival order."""
    out = []
    for stem in msgview.stored_stems(store):
        if stem in seen:
            continue
        try:
            msg = msgview.Message(store, stem)
        except (OSError, ValueError):
            continue  # half-written; next round
        seen.add(stem)
        out.append((msg.meta, msg.get("cmsgid", None) if msg.request else None))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--psql", required=True)
    parser.add_argument("--conn", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--after", type=int, required=True, help="highest row id before the samples")
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--deadline", type=float, default=120)
    parser.add_argument("--log", default="", help="where the daemon's output goes, for hints")
    args = parser.parse_args()
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")

    index = "file://" + os.path.join(os.path.abspath(args.out), "index.html")
    outcomes = os.path.join(args.out, "outcomes.json")
    os.makedirs(args.out, exist_ok=True)
    # Every stored request is looked at once; those of earlier runs name
    # rows up to --after and are passed over.
    seen = set()
    written = {}       # row id -> dtstatus last reported
    replies = {}       # row id -> reply modes of this run's posts
    last_rows = None
    summarised = warned_late = db_down = False
    start = time.monotonic()
    first = True

    parent = os.getppid()
    while True:
        if not first:
            time.sleep(1)
        first = False
        if os.getppid() != parent:
            return 0  # the run script is gone (even killed outright): so is its watcher
        rows = read_rows(args.psql, args.conn)
        if rows is None:
            if not db_down:
                say("cannot read the queue from the database; trying again")
            db_down = True
            continue
        db_down = False
        by_id = {r["id"]: r for r in rows}
        fresh = new_requests(args.store, seen)
        for meta, cmsgid in fresh:
            row = by_id.get(cmsgid)
            if row is None or row["id"] <= args.after:
                continue
            mode = (meta.get("reply") or {}).get("mode", "")
            replies.setdefault(cmsgid, []).append(mode)
            if mode == "close":
                say("%s: posted, no answer: the endpoint dropped the connection; the row stays pending "
                    "and is sent again" % describe(row))
            elif mode == "hang":
                say("%s: posted; the endpoint holds its answer back %s s (the daemon gives up after "
                    "TRELVANO_HTTP_TIMEOUT)" % (describe(row), (meta.get("reply") or {}).get("delay", "?")))
        for row in rows:
            if row["id"] <= args.after or not row.get("dtstatus") or written.get(row["id"]) == row["dtstatus"]:
                continue
            written[row["id"]] = row["dtstatus"]
            if row["status"] == SENT:
                outcome = "delivered (%s %s)" % (row["status"], row.get("statusmsg") or "")
            elif row["status"] == PENDING:
                outcome = "refused: %s; the row stays pending and is sent again" % (row.get("statusmsg") or "")
            else:
                outcome = "failed (%s %s)" % (row["status"], row.get("statusmsg") or "")
            say("%s: %s" % (describe(row), outcome))

        if fresh or rows != last_rows:
            msgview.write_atomic(outcomes, json.dumps(rows, ensure_ascii=False))
            try:
                msgview.build(args.store, args.out, outcomes)
            except OSError as e:
                say("cannot update the viewer: %s" % e)
            last_rows = rows

        samples = [r for r in rows if args.after < r["id"]][:args.samples]
        pending = [r for r in samples if r["status"] == PENDING]
        if not summarised and len(samples) == args.samples and not pending:
            delivered = sum(1 for r in samples if r["status"] == SENT)
            modes = [m for r in samples for m in replies.get(r["id"], [])]
            detours = []
            if modes.count("refuse"):
                detours.append("%d refused" % modes.count("refuse"))
            unanswered = sum(1 for m in modes if m in UNANSWERED)
            if unanswered:
                detours.append("%d post%s unanswered" % (unanswered, "" if unanswered == 1 else "s"))
            text = "%d of %d sample messages delivered" % (delivered, len(samples))
            if detours:
                text += ", " + " and ".join(detours) + " on the way, as the reply plan said"
            failed = [r for r in samples if r["status"] != SENT]
            if failed:
                text += "; not delivered: " + "; ".join(
                    "%s (%s %s)" % (describe(r), r["status"], r.get("statusmsg") or "") for r in failed)
            say("%s; open %s" % (text, index))
            say("still running; Ctrl-C (or SIGTERM) stops the daemon, the endpoint and PostgreSQL")
            summarised = True
        elif not summarised and not warned_late and time.monotonic() - start > args.deadline:
            waiting = "; ".join("%s (%s)" % (describe(r), r.get("statusmsg") or "no outcome yet") for r in pending)
            say("after %d s, %d of %d sample messages are still pending: %s; the daemon keeps trying%s; "
                "open %s" % (args.deadline, len(pending) + args.samples - len(samples), args.samples,
                             waiting or "not queued", " (its output: %s)" % args.log if args.log else "", index))
            warned_late = True


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
