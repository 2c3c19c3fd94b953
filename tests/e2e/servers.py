#!/usr/bin/env python3
"""Small servers for the namespace tests, run on the test hosts' addresses.

  servers.py halfclose HOST PORT   answers only after the client half-closes:
                                   "got N bytes sha256 HEX\n", then closes
  servers.py udpecho HOST PORT     echoes each datagram; "big:N" is answered
                                   with N bytes of bigPayload(N)
  servers.py stream HOST PORT      reads a line "N", sends N bytes of
                                   stream_chunks(N), then "sha256 HEX\n" of
                                   what it sent, and closes
  servers.py echo HOST PORT        sends back whatever a connection brings
  servers.py udppush HOST PORT     answers a datagram "push N" with N
                                   datagrams "update I", one a second: a
                                   stream its client only receives
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time

CHUNK = 1 << 20  # bytes


def stream_chunks(n):
    """N bytes without keeping them: a random block whose first 8 bytes
    number the chunk, so that a lost, repeated or misplaced chunk changes
    the digest as surely as a flipped byte."""
    block = bytearray(os.urandom(CHUNK))
    index = 0
    while n > 0:
        struct.pack_into("<Q", block, 0, index)
        take = min(n, CHUNK)
        yield memoryview(block)[:take]
        n -= take
        index += 1


def big_payload(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def half_close(host, port):
    srv = socket.create_server((host, port), backlog=64)

    def serve(conn):
        with conn:
            conn.settimeout(60)
            digest, total = hashlib.sha256(), 0
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                digest.update(chunk)
                total += len(chunk)
            conn.sendall(f"got {total} bytes sha256 {digest.hexdigest()}\n".encode())

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def stream(host, port):
    srv = socket.create_server((host, port), backlog=64)

    def serve(conn):
        with conn:
            conn.settimeout(60)
            request = b""
            while not request.endswith(b"\n") and len(request) < 32:
                chunk = conn.recv(32 - len(request))
                if not chunk:
                    return
                request += chunk
            digest = hashlib.sha256()
            for chunk in stream_chunks(int(request)):
                digest.update(chunk)
                conn.sendall(chunk)
            conn.sendall(f"sha256 {digest.hexdigest()}\n".encode())

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def echo(host, port):
    srv = socket.create_server((host, port), backlog=64)

    def serve(conn):
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def udp_push(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))

    def push(peer, count):
        for i in range(count):
            time.sleep(1)
            sock.sendto(f"update {i + 1}".encode(), peer)

    while True:
        data, peer = sock.recvfrom(65535)
        words = data.split()
        if len(words) == 2 and words[0] == b"push":
            threading.Thread(target=push, args=(peer, int(words[1])), daemon=True).start()


def udp_echo(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    while True:
        data, peer = sock.recvfrom(65535)
        if data.startswith(b"big:"):
            sock.sendto(big_payload(int(data[4:])), peer)
        else:
            sock.sendto(data, peer)


if __name__ == "__main__":
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {"halfclose": half_close, "udpecho": udp_echo, "stream": stream, "echo": echo,
     "udppush": udp_push}[kind](host, port)
