"""One TLS client connection to a plvk-host TLS listener, for the tests.

usage: tls_client.py PORT [--ca FILE] [--cert FILE --key FILE] [--tls1_1]
                          [--source ADDR] [--send TEXT]... [--wait-for PATH]
                          [--silent] [--proxy HEX]
                          [--together [--record-size N] [--cut-and-reset]
                                      [--hello-piece N]]
Prints "handshake ok VERSION CIPHER subject=SUBJECT" (the server
certificate's subject, RFC 4514) or "handshake failed: REASON"; then, for
each --send, "reply: " and the reply with CR LF as "|", or "closed". With
--wait-for, the sends after the first wait until PATH exists, after
"waiting" is printed. --silent connects and sends nothing until the server
closes. Without --ca the server's certificate is not verified. --source
connects from that loopback address (the host logs a failure once a second
for each address). --proxy sends the bytes HEX spells (a PROXY header, as a
balancer would) before anything else.
--together sends every request in one write to the socket, the first in the
same write as the handshake's last flight, each request in records of at
most N bytes (default: one record); then prints the replies as they come.
--cut-and-reset sends the start of a request after them, in the same write,
and resets the connection at once, reading nothing. --hello-piece sends the
ClientHello in writes of N bytes, each on its own.
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import time


def request(content):
    return b"POST /echo WPX/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(content), content)


def split_reply(data):
    """The first whole reply in data, with CR LF as "|", and the bytes after
    it; None while it is not whole."""
    header, gap, rest = data.partition(b"\r\n\r\n")
    if not gap:
        return None
    length = 0
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if len(rest) < length:
        return None
    return (header + gap + rest[:length]).replace(b"\r\n", b"|").decode(), rest[length:]


def reply(conn):
    data = b""
    while (whole := split_reply(data)) is None:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    return whole[0]


def send_in_pieces(raw, data, piece):
    """data in writes of piece bytes each, a pause between them, so that each
    reaches the host on its own."""
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for start in range(0, len(data), piece):
        raw.sendall(data[start:start + piece])
        time.sleep(0.01)


def together(raw, context, contents, record_size, cut_and_reset, hello_piece):
    """The handshake and all the requests through memory BIOs, so that the
    bytes of many records reach the host in one write."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    first_flight = True
    while True:
        try:
            conn.do_handshake()
            break
        except ssl.SSLWantReadError:
            if outgoing.pending and first_flight and hello_piece:
                send_in_pieces(raw, outgoing.read(), hello_piece)
            elif outgoing.pending:
                raw.sendall(outgoing.read())
            first_flight = False
            more = raw.recv(65536)
            if not more:
                print("handshake failed: closed", flush=True)
                return
            incoming.write(more)
    print("handshake ok %s %s subject=" % (conn.version(), conn.cipher()[0]), flush=True)
    for content in contents:
        message = request(content.encode())
        step = record_size or len(message)
        for start in range(0, len(message), step):
            conn.write(message[start:start + step])
    if cut_and_reset:
        conn.write(b"POST /echo WPX/1.0\r\nContent-")
    raw.sendall(outgoing.read())
    if cut_and_reset:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
        print("reset", flush=True)
        return
    data = b""
    replies = 0
    while replies < len(contents):
        try:
            data += conn.read(65536)
        except ssl.SSLWantReadError:
            more = raw.recv(65536)
            if not more:
                print("closed", flush=True)
                return
            incoming.write(more)
            continue
        while replies < len(contents) and (whole := split_reply(data)) is not None:
            text, data = whole
            print("reply: %s" % text, flush=True)
            replies += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--ca")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls1_1", action="store_true")
    parser.add_argument("--source", default="127.0.0.1")
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--wait-for")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--together", action="store_true")
    parser.add_argument("--record-size", type=int, default=0)
    parser.add_argument("--cut-and-reset", action="store_true")
    parser.add_argument("--hello-piece", type=int, default=0)
    parser.add_argument("--proxy")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if args.ca:
        context.load_verify_locations(args.ca)
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    if args.tls1_1:
        context.set_ciphers("DEFAULT@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=10,
                                   source_address=(args.source, 0))
    if args.proxy:
        raw.sendall(bytes.fromhex(args.proxy))
    if args.together:
        together(raw, context, args.send, args.record_size, args.cut_and_reset,
                 args.hello_piece)
        return
    if args.silent:
        raw.settimeout(30)
        print("closed" if raw.recv(1) == b"" else "bytes", flush=True)
        return
    try:
        conn = context.wrap_socket(raw, server_hostname="localhost")
        # A socket the server has already reset is wrapped without a handshake.
        if conn.cipher() is None:
            print("handshake failed: closed before it", flush=True)
            return
        # TLS 1.3 reports a refused client certificate only at the first read.
        if not args.send:
            conn.settimeout(0.5)
            try:
                conn.recv(1)
            except (socket.timeout, TimeoutError):
                pass
            except (ssl.SSLError, OSError) as failure:
                print("refused after the handshake: %s" % getattr(failure, "reason", failure),
                      flush=True)
                return
    except (ssl.SSLError, OSError) as failure:
        print("handshake failed: %s" % getattr(failure, "reason", failure), flush=True)
        return
    name = ""
    if args.ca:
        short = {"commonName": "CN", "organizationName": "O"}
        name = ",".join("%s=%s" % (short.get(pair[0][0], pair[0][0]), pair[0][1])
                        for pair in conn.getpeercert()["subject"])
    print("handshake ok %s %s subject=%s" % (conn.version(), conn.cipher()[0], name), flush=True)
    for number, content in enumerate(args.send):
        if number == 1 and args.wait_for:
            print("waiting", flush=True)
            while not os.path.exists(args.wait_for):
                time.sleep(0.02)
        try:
            conn.sendall(request(content.encode()))
            answer = reply(conn)
        except (ssl.SSLError, OSError) as failure:
            answer = None
            print("error: %s" % getattr(failure, "reason", failure), flush=True)
        print("reply: %s" % answer if answer is not None else "closed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
