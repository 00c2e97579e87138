#!/usr/bin/env python3
"""Reads an access log as a log shipper would: every line through Python's
json module (json) or the pattern plvk-host.ini(5) documents (text), each
field of its documented kind. Prints one record a line, the same for both
formats, sorted by conversation id (a conversation's own lines keep their
order): JSON with the fields in their documented order, and the values
that change from run to run checked and replaced (time "T", client_port
"P", *_us "U"). A line that does not read fails the run (exit 1).
usage: access_log_check.py text|json FILE"""
import json
import re
import sys

# The man page's patterns: a quoted field is "-" or "..." holding \", \\,
# \xHH and printable ASCII.
QUOTED = r'(-|"(?:[^"\\]|\\["\\]|\\x[0-9a-f]{2})*")'
WORD = r"(\S+)"
REQUEST = re.compile(
    rf"^{WORD} request (\d+) {WORD} {WORD} {WORD} {QUOTED} {QUOTED} {QUOTED} (\d+) (\d+) "
    rf"(\d{{3}}|-) {QUOTED} (\d+) (\d+) (-?\d+) {WORD}$")
CONVERSATION = re.compile(
    rf"^{WORD} conversation (\d+) {WORD} {WORD} {WORD} {QUOTED} (\d+) (\d+) (\d+) (\d+) {WORD} "
    rf"{QUOTED}$")
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")

COMMON = ["time", "type", "id", "client", "client_port", "listener", "tls", "subject"]
FIELDS = {
    "request": COMMON + ["method", "path", "bytes_in", "bytes_out", "status", "backend",
                         "region_us", "total_us", "result", "error"],
    "conversation": COMMON + ["requests", "bytes_in", "bytes_out", "duration_us", "end",
                              "detail"],
}


def unquoted(field):
    if field == "-":
        return None
    raw = bytearray()
    body = field[1:-1]
    i = 0
    while i < len(body):
        if body[i] == "\\":
            if body[i + 1] == "x":
                raw.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            raw.append(ord(body[i + 1]))
            i += 2
            continue
        raw.append(ord(body[i]))
        i += 1
    return raw.decode("utf-8", "replace")


def bare(field):
    return None if field == "-" else field


def endpoint(field):
    if field == "-":
        return None, None
    address, _, port = field.rpartition(":")
    if address.startswith("["):
        address = address[1:-1]
    return address, int(port)


def text_record(line):
    if any(c < " " or c > "~" for c in line):
        raise ValueError("a byte outside printable ASCII")
    match = REQUEST.match(line)
    if match:
        g = match.groups()
        client, port = endpoint(g[2])
        values = [g[0], "request", int(g[1]), client, port, bare(g[3]), bare(g[4]),
                  unquoted(g[5]), unquoted(g[6]), unquoted(g[7]), int(g[8]), int(g[9]),
                  None if g[10] == "-" else int(g[10]), unquoted(g[11]), int(g[12]), int(g[13]),
                  int(g[14]), bare(g[15])]
        return dict(zip(FIELDS["request"], values))
    match = CONVERSATION.match(line)
    if match:
        g = match.groups()
        client, port = endpoint(g[2])
        values = [g[0], "conversation", int(g[1]), client, port, bare(g[3]), bare(g[4]),
                  unquoted(g[5]), int(g[6]), int(g[7]), int(g[8]), int(g[9]), g[10],
                  unquoted(g[11])]
        return dict(zip(FIELDS["conversation"], values))
    raise ValueError("matches neither documented pattern")


def json_record(line):
    record = json.loads(line)
    if not isinstance(record, dict) or list(record) != FIELDS.get(record.get("type"), []):
        raise ValueError("not the documented fields in their order")
    return record


def checked(record):
    if not TIME.match(record["time"]):
        raise ValueError("time " + record["time"])
    record["time"] = "T"
    if record["client_port"] is not None:
        if not 0 < record["client_port"] < 65536:
            raise ValueError("client_port")
        record["client_port"] = "P"
    if record["type"] == "request":
        if not 0 <= record["region_us"] <= record["total_us"]:
            raise ValueError("region_us beyond total_us")
        record["region_us"] = record["total_us"] = "U"
    else:
        if record["duration_us"] < 0:
            raise ValueError("duration_us")
        record["duration_us"] = "U"
    return record


def main():
    form, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if data and not data.endswith(b"\n"):
        print("the last line has no line end")
        return 1
    records = []
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            line = raw.decode("ascii" if form == "text" else "utf-8")
            record = text_record(line) if form == "text" else json_record(line)
            records.append(checked(record))
        except (ValueError, KeyError, TypeError, IndexError, UnicodeDecodeError) as failure:
            print(f"line {number} does not read ({failure}): {raw!r}")
            return 1
    # Stable: a conversation's own lines keep their order.
    records.sort(key=lambda r: r["id"])
    for record in records:
        print(json.dumps(record, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
