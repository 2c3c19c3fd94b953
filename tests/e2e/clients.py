#!/usr/bin/env python3
"""Clients for the namespace tests, run inside the guest. Exit 0 on success;
on failure, say what was wrong on standard error and exit 1.

  clients.py udp HOST PORT         one datagram echoed unchanged
  clients.py udpbig HOST PORT N    a reply of N bytes arrives whole
  clients.py halfclose HOST PORT [N]
                                   sends N bytes (default 200,000), shuts
                                   down its sending side, and expects the
                                   server's summary of the bytes
  clients.py stream HOST PORT N    asks the stream server for N bytes and
                                   checks them against its digest
  clients.py reset HOST PORT       the connection is reset within a second
  clients.py tcpinfo HOST PORT MSS WSCALE
                                   a connection's agreed send MSS is MSS and
                                   the peer's window scale WSCALE ("none":
                                   no scaling agreed)
  clients.py udprefused HOST PORT  a connected socket's datagram to a port
                                   where nothing listens is refused
  clients.py dhcprelease HOST 67   a DHCP RELEASE to HOST gets no reply
                                   within 2 s, and a DISCOVER right after
                                   it gets an OFFER
  clients.py refused HOST PORT N   N connects to a port where nothing
                                   listens each fail with ECONNREFUSED
  clients.py unreachable HOST PORT ERRNO
                                   a connect fails at once with ERRNO
                                   (ENETUNREACH, EHOSTUNREACH)
  clients.py idle HOST PORT S      a line each way through the echo server,
                                   S seconds of silence without keep-alives
                                   (an ssh session left alone), and a line
                                   each way again
  clients.py udppush HOST PORT S   asks the push server for S updates, one
                                   a second, sends nothing more and expects
                                   every one of them
"""
import errno
import hashlib
import os
import socket
import struct
import sys
import time
from collections import Counter

from servers import stream_chunks

TIMEOUT = 5  # seconds, for every wait
# The longest a stream may stand still before the transfer counts as
# stalled (seconds): a slow path is fine, a stopped one is the fault.
STALL = 30


def big_payload(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def udp_exchange(host, port, payload, expected):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(TIMEOUT)
    sock.sendto(payload, (host, port))
    try:
        reply, peer = sock.recvfrom(65535)
    except socket.timeout:
        fail(f"no reply within {TIMEOUT} s")
    if peer != (host, port):
        fail(f"reply came from {peer}")
    if reply != expected:
        fail(f"reply of {len(reply)} bytes differs from the expected {len(expected)} bytes")


def half_close(host, port, size):
    # Sent in chunks and hashed on the way, so that gigabytes cost no memory.
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    sock.settimeout(STALL)
    digest = hashlib.sha256()
    for chunk in stream_chunks(size):
        digest.update(chunk)
        sock.sendall(chunk)
    sock.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    want = f"got {size} bytes sha256 {digest.hexdigest()}\n".encode()
    if reply != want:
        fail(f"answer {reply!r}, expected {want!r}")


def download_stream(host, port, size):
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    sock.settimeout(STALL)
    sock.sendall(f"{size}\n".encode())
    digest, got = hashlib.sha256(), 0
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while got < size:
        try:
            n = sock.recv_into(view[: min(len(buf), size - got)])
        except socket.timeout:
            fail(f"stalled after {got} of {size} bytes")
        if n == 0:
            fail(f"closed after {got} of {size} bytes")
        digest.update(view[:n])
        got += n
    trailer = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        trailer += chunk
    want = f"sha256 {digest.hexdigest()}\n".encode()
    if trailer != want:
        fail(f"the server sent {trailer!r} after {size} bytes, which hash to {want!r}")
    print(f"{size} bytes intact")


def expect_reset(host, port):
    try:
        sock = socket.create_connection((host, port), timeout=TIMEOUT)
    except ConnectionResetError:
        return  # the reset came before the connect had returned
    sock.settimeout(1)
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        return
    except socket.timeout:
        fail("no reset within 1 s")
    fail(f"read {data!r} instead of a reset")


def tcp_info(host, port, mss, wscale):
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    # struct tcp_info: eight u8 fields (options at 5, the two window scales
    # at 6, the peer's in the low nibble), then u32 rto, ato, snd_mss.
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    options, scales = info[5], info[6]
    snd_mss = struct.unpack_from("I", info, 16)[0]
    sock.close()
    agreed = str(scales & 0x0F) if options & 4 else "none"  # TCPI_OPT_WSCALE
    print(f"snd_mss {snd_mss} peer window scale {agreed}")
    if snd_mss != mss or agreed != wscale:
        fail(f"expected snd_mss {mss} and peer window scale {wscale}")


def expect_refused(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(TIMEOUT)
    sock.connect((host, port))
    sock.send(b"anyone there?")
    try:
        data = sock.recv(100)
    except ConnectionRefusedError:
        print("connection refused")
        return
    except socket.timeout:
        fail(f"no port unreachable within {TIMEOUT} s")
    fail(f"read {data!r} instead of a refusal")


def connect_errno(host, port):
    """The errno a connect ends with, 0 when it succeeds."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    try:
        sock.connect((host, port))
        return 0
    except socket.timeout:
        return errno.ETIMEDOUT
    except OSError as e:
        return e.errno
    finally:
        sock.close()


def expect_refused_connects(host, port, tries):
    outcomes = Counter(errno.errorcode.get(connect_errno(host, port), "connected") for _ in range(tries))
    print(", ".join(f"{name} {count}" for name, count in outcomes.most_common()))
    if outcomes["ECONNREFUSED"] != tries:
        fail(f"ECONNREFUSED {outcomes['ECONNREFUSED']} of {tries}")


def expect_unreachable(host, port, name):
    start = time.monotonic()
    got = connect_errno(host, port)
    took = time.monotonic() - start
    print(f"connect: {errno.errorcode.get(got, 'connected')} after {took:.2f} s")
    if got != getattr(errno, name) or took > 1:
        fail(f"expected {name} at once")


def exchange(sock, line):
    sock.sendall(line)
    got = b""
    while len(got) < len(line):
        chunk = sock.recv(4096)
        if not chunk:
            fail(f"closed by the gateway after {got!r} of the echo of {line!r}")
        got += chunk
    if got != line:
        fail(f"echo {got!r} of {line!r}")


def idle_session(host, port, seconds):
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    exchange(sock, b"hello\n")
    time.sleep(seconds)
    try:
        exchange(sock, b"still there?\n")
    except (socket.timeout, ConnectionError) as e:
        fail(f"after {seconds} s of silence: {e!r}")
    print(f"a line each way after {seconds} s of silence")


def udp_push_stream(host, port, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(TIMEOUT)
    sock.connect((host, port))
    sock.send(f"push {count}".encode())
    got = 0
    while got < count:
        try:
            data = sock.recv(100)
        except (socket.timeout, ConnectionError) as e:
            fail(f"{got} of {count} updates, then {e!r}")
        if data == f"update {got + 1}".encode():
            got += 1
    print(f"{count} updates in {count} s after the guest's only datagram")


def dhcp_message(kind, ciaddr):
    """A client's DHCP message of type `kind` from 02:6e:62:00:00:01."""
    fixed = struct.pack("!BBBBIHH4s4s4s4s16s192s4s", 1, 1, 6, 0, 0x5eed, 0, 0,
                        socket.inet_aton(ciaddr), bytes(4), bytes(4), bytes(4),
                        bytes.fromhex("026e62000001") + bytes(10), bytes(192),
                        bytes([99, 130, 83, 99]))
    return fixed + bytes([53, 1, kind, 255])


def dhcp_release(server, ciaddr="10.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("", 68))
    sock.settimeout(2)
    sock.sendto(dhcp_message(7, ciaddr), (server, 67))
    try:
        data = sock.recv(1500)
        fail(f"a RELEASE was answered ({len(data)} bytes, type byte {data[242] if len(data) > 242 else '?'})")
    except socket.timeout:
        print("RELEASE: no reply in 2 s")
    sock.settimeout(TIMEOUT)
    sock.sendto(dhcp_message(1, ciaddr), (server, 67))
    data = sock.recv(1500)
    if len(data) < 243 or data[240:243] != bytes([53, 1, 2]):
        fail(f"a DISCOVER got {data[240:243].hex() if len(data) >= 243 else data!r}, not an OFFER")
    print("DISCOVER: OFFER")


if __name__ == "__main__":
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "udp":
        msg = b"echo " + os.urandom(16).hex().encode()
        udp_exchange(host, port, msg, msg)
    elif kind == "udpbig":
        n = int(sys.argv[4])
        udp_exchange(host, port, f"big:{n}".encode(), big_payload(n))
    elif kind == "halfclose":
        half_close(host, port, int(sys.argv[4]) if len(sys.argv) > 4 else 200_000)
    elif kind == "stream":
        download_stream(host, port, int(sys.argv[4]))
    elif kind == "reset":
        expect_reset(host, port)
    elif kind == "tcpinfo":
        tcp_info(host, port, int(sys.argv[4]), sys.argv[5])
    elif kind == "udprefused":
        expect_refused(host, port)
    elif kind == "dhcprelease":
        dhcp_release(host)
    elif kind == "refused":
        expect_refused_connects(host, port, int(sys.argv[4]))
    elif kind == "unreachable":
        expect_unreachable(host, port, sys.argv[4])
    elif kind == "idle":
        idle_session(host, port, float(sys.argv[4]))
    elif kind == "udppush":
        udp_push_stream(host, port, int(sys.argv[4]))
    else:
        fail(f"unknown client {kind}")
