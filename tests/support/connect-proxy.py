#!/usr/bin/env python3
"""An HTTP CONNECT proxy on loopback, for tests of proxy use.

    connect-proxy.py PORT_FILE LOG_FILE

Listens on 127.0.0.1 at a free port, written to PORT_FILE once it listens.
Tunnels CONNECT requests to loopback hosts only, and appends each tunnel's
target ("host:port") to LOG_FILE before it answers. Exits when its standard
input closes, so it never outlives the test that started it.
"""
import os
import select
import socket
import sys
import threading

LOOPBACK = {"localhost", "127.0.0.1", "::1", "[::1]"}
IDLE_SECONDS = 30


def pump(a, b):
    """Copies bytes both ways until one side closes or both stay idle."""
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], IDLE_SECONDS)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def handle(client, log):
    with client:
        client.settimeout(IDLE_SECONDS)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        parts = head.split(b"\r\n")[0].decode("latin-1").split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        host, _, port = target.rpartition(":")
        if host not in LOOPBACK or not port.isdigit():
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            with open(log, "a") as f:
                f.write(target + "\n")
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            pump(client, upstream)


def main():
    port_file, log = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(tmp, port_file)

    def serve():
        while True:
            client, _ = server.accept()
            threading.Thread(target=handle, args=(client, log), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()  # until the test closes our standard input


if __name__ == "__main__":
    main()
