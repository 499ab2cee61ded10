#!/usr/bin/python3
"""Reads a file in the Prometheus text format with Debian's
python3-prometheus-client, the parser the exporters' own tooling uses, and
prints what it found as one JSON object:

  {"families": [{"name", "type", "help",
                 "samples": [{"name", "labels", "value"}]}],
   "documented": [{"name", "labels", "help"}],   with README
   "awaiting": [names]}                          with README

The families keep the file's order. With the README, "documented" lists the
series of its table of series (help text = its meaning) that the binary
already prints, and "awaiting" those it prints once the queue status has
their figures.

  prom_parse.py FILE [README]        exit 1 when FILE does not parse
  prom_parse.py --require FILE README
      exit 1 unless every documented series is in FILE with a sample
"""
import json
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

# Series of the README table whose figures the queue status gains with the
# journal of accepted posts and with resting refusals; dropped from this list
# as the command starts printing them.
AWAITING = set()

ROW = re.compile(r"^\| `(trelvano_[a-z_]+)` \| ([^|]*) \| ([^|]*) \|$")


def families(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []
    for family in text_string_to_metric_families(text):
        out.append({
            "name": family.name,
            "type": family.type,
            "help": family.documentation,
            "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples],
        })
    return out


def documented(readme):
    rows = []
    with open(readme, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line.rstrip("\n"))
            if m:
                labels = sorted(re.findall(r"`([a-z_]+)`", m.group(2)))
                rows.append({"name": m.group(1), "labels": labels, "help": m.group(3).strip()})
    return rows


def main(argv):
    require = argv[:1] == ["--require"]
    if require:
        argv = argv[1:]
    if len(argv) not in (1, 2) or (require and len(argv) != 2):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        found = families(argv[0])
    except (ValueError, OSError, UnicodeDecodeError) as e:
        print(f"{argv[0]} does not parse: {e}", file=sys.stderr)
        return 1
    result = {"families": found}
    if len(argv) == 2:
        rows = documented(argv[1])
        result["documented"] = [r for r in rows if r["name"] not in AWAITING]
        result["awaiting"] = [r["name"] for r in rows if r["name"] in AWAITING]
        if require:
            have = {f["name"] for f in found if f["samples"] or f["name"] == "trelvano_queue_rows"}
            missing = [r["name"] for r in result["documented"] if r["name"] not in have]
            if not rows or missing:
                print(f"{argv[0]} lacks documented series: {missing or 'the README has no table of series'}",
                      file=sys.stderr)
                return 1
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
