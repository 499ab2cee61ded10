#!/usr/bin/env python3
"""Checks tests/data/env_files.txt against a real systemd.

Every case's file is written into the container's root file system and
loaded by the container's systemd with EnvironmentFile=; the variables the
command sees must be exactly those the case lists, and a case systemd
refuses must not start. tests/env_file_test.cpp checks trelvano's reader
against the same table.

    env_files_check.py TABLE ROOT DIR_IN_CONTAINER -- COMMAND...

COMMAND runs a program inside the container (e.g. nsenter ... env -i); the
check appends systemd-run's arguments to it. Exit 0 when every case agrees,
1 with one line per disagreement.
"""

import os
import subprocess
import sys


def unescape(text):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 0x5C:  # backslash
            out.append(c)
            i += 1
            continue
        nxt = chr(raw[i + 1])
        if nxt in "nrt\\":
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}[nxt]
            i += 2
        elif nxt == "x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError("bad escape in %r" % text)
    return bytes(out)


def read_table(path):
    cases = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "case":
                cases.append({"name": rest, "file": b"", "env": {}, "refused": False})
            elif word == "file":
                cases[-1]["file"] += unescape(rest)
            elif word == "env":
                name, _, value = unescape(rest).partition(b"=")
                cases[-1]["env"][name] = value
            elif word == "refused":
                cases[-1]["refused"] = True
            elif word != "ignored":
                raise ValueError("unknown row %r" % word)
    return cases


def run_with(command, file_in_container):
    """Returns (exit code, {name: value}) of env -0 under EnvironmentFile=."""
    result = subprocess.run(
        command + ["systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                   "-p", "EnvironmentFile=" + file_in_container, "/usr/bin/env", "-0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    env = {}
    for item in result.stdout.split(b"\0"):
        if item:
            name, _, value = item.partition(b"=")
            env[name] = value
    return result.returncode, env


def main():
    table, root, inside = sys.argv[1:4]
    command = sys.argv[sys.argv.index("--") + 1:]
    cases = read_table(table)
    os.makedirs(root + inside, exist_ok=True)

    # What systemd sets of its own (PATH, LANG, INVOCATION_ID...): left out
    # of the comparison, no case uses these names.
    with open(root + inside + "/empty.env", "wb"):
        pass
    code, own = run_with(command, inside + "/empty.env")
    if code != 0:
        print("env-file table: systemd-run fails on an empty file (exit %d)" % code)
        return 1

    wrong = []
    for number, case in enumerate(cases, 1):
        name = "%02d.env" % number
        with open(root + inside + "/" + name, "wb") as f:
            f.write(case["file"])
        code, env = run_with(command, inside + "/" + name)
        got = {k: v for k, v in env.items() if k not in own}
        if case["refused"]:
            if code == 0:
                wrong.append("%s (%s): systemd loads it, giving %r" % (name, case["name"], got))
        elif code != 0:
            wrong.append("%s (%s): systemd refuses it (exit %d)" % (name, case["name"], code))
        elif got != case["env"]:
            wrong.append("%s (%s): systemd gives %r, the table says %r" % (name, case["name"], got, case["env"]))
    for line in wrong:
        print("env-file table: " + line)
    print("env-file table: %d of %d cases agree with systemd" % (len(cases) - len(wrong), len(cases)))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
