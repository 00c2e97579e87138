#!/usr/bin/env python3
"""A DNS server for the resolver tests, on 127.0.0.1, UDP and TCP on one port.

Usage: dns_server.py ZONE.json. It prints "dns: listening on tcp:127.0.0.1:PORT",
then "query NAME TYPE" for each question. The zone is read again at each
question, so that a test changes the answers by rewriting it:
  {"records": [{"name": "a.test", "type": "A", "ttl": 1, "value": "127.0.0.1"},
               {"name": "s.test", "type": "SRV", "ttl": 1,
                "value": [PRIORITY, WEIGHT, PORT, "TARGET"]},
               {"name": "c.test", "type": "CNAME", "ttl": 1, "value": "a.test"}],
   "silent": false,    # answer nothing at all
   "truncate": false}  # over UDP, only a truncated answer (TC): ask again over TCP
An answer too long for 512 bytes over UDP is truncated too.
"""
import json
import socket
import struct
import sys
import threading

TYPES = {"A": 1, "CNAME": 5, "AAAA": 28, "SRV": 33}
NAMES = {number: name for name, number in TYPES.items()}
print_lock = threading.Lock()


def say(line):
    with print_lock:
        print(line, flush=True)


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_question(packet):
    at, labels = 12, []
    while packet[at]:
        labels.append(packet[at + 1:at + 1 + packet[at]].decode())
        at += 1 + packet[at]
    qtype, = struct.unpack("!H", packet[at + 1:at + 3])
    return ".".join(labels).lower(), qtype, packet[12:at + 5]


def record(name, rtype, ttl, value):
    if rtype == "A":
        data = socket.inet_pton(socket.AF_INET, value)
    elif rtype == "AAAA":
        data = socket.inet_pton(socket.AF_INET6, value)
    elif rtype == "CNAME":
        data = encode_name(value)
    else:
        priority, weight, port, target = value
        data = struct.pack("!HHH", priority, weight, port) + encode_name(target)
    return encode_name(name) + struct.pack("!HHIH", TYPES[rtype], 1, ttl, len(data)) + data


def answer(packet, zone_path, over_tcp):
    with open(zone_path) as f:
        zone = json.load(f)
    name, qtype, question = read_question(packet)
    say("query %s %s" % (name, NAMES.get(qtype, qtype)))
    if zone.get("silent"):
        return None
    records = zone.get("records", [])
    answers, seen = [], set()
    # CNAME chains are followed, as a recursive server does.
    while name not in seen:
        seen.add(name)
        cname = [r for r in records if r["name"] == name and r["type"] == "CNAME"]
        if cname and qtype != TYPES["CNAME"]:
            answers.append(record(name, "CNAME", cname[0]["ttl"], cname[0]["value"]))
            name = cname[0]["value"].lower()
            continue
        answers += [record(name, r["type"], r["ttl"], r["value"]) for r in records
                    if r["name"] == name and TYPES[r["type"]] == qtype]
        break
    found = any(r["name"] in seen for r in records)
    flags = 0x8180 | (0 if found else 3)  # a reply, recursion; NXDOMAIN for an unknown name
    body = b"".join(answers)
    reply = packet[:2] + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0) + question + body
    if not over_tcp and (zone.get("truncate") or len(reply) > 512):
        reply = packet[:2] + struct.pack("!HHHHH", flags | 0x0200, 1, 0, 0, 0) + question
    return reply


def serve_udp(sock, zone_path):
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            reply = answer(packet, zone_path, False)
        except (ValueError, IndexError, OSError, KeyError) as error:
            say("bad query: %s" % error)
            continue
        if reply is not None:
            sock.sendto(reply, peer)


def serve_tcp_client(conn, zone_path):
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            length, = struct.unpack("!H", head)
            packet = b""
            while len(packet) < length:
                more = conn.recv(length - len(packet))
                if not more:
                    return
                packet += more
            reply = answer(packet, zone_path, True)
            if reply is None:
                continue
            conn.sendall(struct.pack("!H", len(reply)) + reply)


def serve_tcp(sock, zone_path):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn, zone_path), daemon=True).start()


def main():
    zone_path = sys.argv[1]
    while True:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind(("127.0.0.1", port))
            break
        except OSError:
            udp.close()
            tcp.close()
    tcp.listen(16)
    threading.Thread(target=serve_tcp, args=(tcp, zone_path), daemon=True).start()
    say("dns: listening on tcp:127.0.0.1:%d" % port)
    serve_udp(udp, zone_path)


if __name__ == "__main__":
    main()
