#!/usr/bin/python3
"""A desk for the GUI tests: answers the desk link's reads on UDP port 10023 of a loopback address
of its own, and reports every write it receives, with its arrival time.

    fake_desk.py

It binds 127.0.0.N:10023 for a free N (so it never meets a real desk or another test) and writes
one JSON line on standard output: {"host": "127.0.0.N"}. Then, for every message that carries
arguments (a write), one line {"address": ..., "args": [...], "ns": arrival time on the monotonic
clock (CLOCK_MONOTONIC, nanoseconds)}. Like a desk it keeps what it is written: a read (a message
without arguments) is answered with the last value written there, or else with a value of the
address's kind: every strip and bus is named, colours are 1, links are off, levels and pans are
in the middle, switches are on. "/xinfo" gives the desk's description. It ends when
its standard input closes.
"""
import json
import random
import socket
import struct
import sys
import threading
import time


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def encode(address, args):
    tags, data = ",", b""
    for a in args:
        if isinstance(a, str):
            tags += "s"
            data += pad(a.encode())
        elif isinstance(a, int):
            tags += "i"
            data += struct.pack(">i", a)
        else:
            tags += "f"
            data += struct.pack(">f", a)
    return pad(address.encode()) + pad(tags.encode()) + data


def text_at(b, i):
    end = b.index(b"\0", i)
    return b[i:end].decode(errors="replace"), (end // 4 + 1) * 4


def decode(b):
    address, i = text_at(b, 0)
    if i >= len(b):
        return address, []
    tags, i = text_at(b, i)
    args = []
    for t in tags[1:]:
        if t == "i":
            args.append(struct.unpack(">i", b[i:i + 4])[0])
            i += 4
        elif t == "f":
            args.append(struct.unpack(">f", b[i:i + 4])[0])
            i += 4
        elif t == "s":
            s, i = text_at(b, i)
            args.append(s)
        else:
            break
    return address, args


def answer(address):
    if address.endswith("/name"):
        return ["Strip " + address.split("/")[2]]
    if address.endswith("/color") or address.endswith("/on"):
        return [1]
    if address.startswith("/config/"):
        return [0]
    return [0.5]


def main():
    for _ in range(200):
        host = "127.0.0.%d" % random.randint(2, 254)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((host, 10023))
            break
        except OSError:
            sock.close()
    else:
        raise SystemExit("no free loopback address for the desk")
    out = sys.stdout
    lock = threading.Lock()

    def say(obj):
        with lock:
            out.write(json.dumps(obj) + "\n")
            out.flush()

    say({"host": host})

    played = {}

    def serve():
        while True:
            data, peer = sock.recvfrom(65536)
            ns = time.monotonic_ns()
            try:
                address, args = decode(data)
            except (ValueError, struct.error):
                continue
            if address == "/xinfo":
                sock.sendto(encode("/xinfo", [host, "Flood desk", "X32", "4.06"]), peer)
            elif address in ("/xremote", "/meters", "/renew", "/unsubscribe"):
                pass
            elif not args:
                sock.sendto(encode(address, played.get(address) or answer(address)), peer)
            else:
                played[address] = args
                say({"address": address, "args": args, "ns": ns})

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
