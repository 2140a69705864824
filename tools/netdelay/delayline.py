#!/usr/bin/env python3
"""A UDP delay line for the tests: stands between the clients and one UDP server (a TURN relay) inside a test
network namespace and holds every datagram for a fixed time in each direction, as a wide-area path would.
The lab's kernels carry no delaying queue discipline, so the delay is made here.

Usage: delayline.py --listen ADDR:PORT --to ADDR:PORT --one-way-ms N
Prints "LISTENING <port>" once it serves; ends when its stdin closes. Standard library only.

Each client gets an upstream socket of its own, so the server sees one address per client, as it would
without the line. Datagrams keep their order in each direction.
"""

import argparse
import heapq
import itertools
import os
import select
import socket
import sys
import time

MAX_DATAGRAM = 65535
MAX_CLIENTS = 256


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True, type=endpoint)
    parser.add_argument("--to", required=True, type=endpoint)
    parser.add_argument("--one-way-ms", required=True, type=int)
    args = parser.parse_args()
    delay = max(0, args.one_way_ms) / 1000.0

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(args.listen)
    upstream = {}  # client address -> its socket towards the server
    client_of = {}  # upstream socket -> client address
    due = []  # (time, order, socket, datagram, destination)
    order = itertools.count()

    print("LISTENING %d" % front.getsockname()[1], flush=True)
    stdin = sys.stdin.fileno()
    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([front, stdin] + list(client_of), [], [], wait)
        now = time.monotonic()
        for source in readable:
            if source == stdin:
                if not os.read(stdin, 4096):
                    return
            elif source is front:
                datagram, client = front.recvfrom(MAX_DATAGRAM)
                towards = upstream.get(client)
                if towards is None:
                    if len(upstream) >= MAX_CLIENTS:
                        continue
                    towards = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    towards.bind((args.listen[0], 0))
                    upstream[client] = towards
                    client_of[towards] = client
                heapq.heappush(due, (now + delay, next(order), towards, datagram, args.to))
            else:
                try:
                    datagram = source.recv(MAX_DATAGRAM)
                except OSError:
                    continue
                heapq.heappush(due, (now + delay, next(order), front, datagram, client_of[source]))
        while due and due[0][0] <= time.monotonic():
            _, _, sender, datagram, destination = heapq.heappop(due)
            try:
                sender.sendto(datagram, destination)
            except OSError:
                pass


if __name__ == "__main__":
    main()
