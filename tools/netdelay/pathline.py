#!/usr/bin/env python3
"""A wide-area path for the tests: the twin of delayline.py that stands on every packet a lab's router forwards,
not only on one UDP server's. It serves an existing TUN device of the router's namespace (the lab routes every
packet arriving from the lab's bridge into it) and writes each packet back into the device once it is due, from
where the router forwards it on as usual. So both instances' traffic, direct or through a relay, crosses it.

Each packet is held for the one-way delay of its crossing plus a jitter drawn in [-jitter/2, +jitter/2]; packets
keep their order in each direction (a late one holds up those behind it, as a queue does) unless one is chosen to
be reordered: it is then held a reorder gap longer without holding anyone up, so the next packets overtake it.
A packet may be lost instead. Every draw depends only on the seed, the direction and the packet's number in that
direction, so a run with the same seed meets the same pattern; losses come in runs of at most --max-loss-run.

Usage: pathline.py --tun NAME --one-way-ms N [--jitter-ms J] [--loss-percent P] [--reorder-percent R]
                   [--reorder-gap-ms G] [--max-loss-run K] [--seed S] [--block A,B ...]

--block drops every packet between the two addresses (both ways): the direct path of two hosts that can only
meet through a relay. Commands on stdin, one a line, each answered by one line:
    down            drop every packet from now on (a link that is gone)            -> "DOWN"
    up              forward again                                                  -> "UP"
    stats           "STATS passed=N lost=N reordered=N dropped=N blocked=N"
Prints "SERVING <tun>" once it serves; ends when its stdin closes. Standard library only; Linux only.
"""

import argparse
import fcntl
import hashlib
import heapq
import itertools
import os
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
MAX_PACKET = 65535
MAX_HELD = 65536  # a bound on the packets held at once; more are dropped and counted


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def addresses(packet):
    """Source and destination of an IPv4 packet as dotted texts; None for anything else."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    return ".".join(map(str, packet[12:16])), ".".join(map(str, packet[16:20]))


class Draws:
    """Uniform draws in [0, 1) that depend only on the seed, a direction and a packet's number in it."""

    def __init__(self, seed):
        self.seed = seed

    def __call__(self, direction, number, what):
        digest = hashlib.blake2b(("%d|%s|%d|%s" % (self.seed, direction, number, what)).encode(),
                                 digest_size=8).digest()
        return int.from_bytes(digest, "little") / 2.0**64


class Path:
    def __init__(self, args):
        self.delay = max(0, args.one_way_ms) / 1000.0
        self.jitter = max(0, args.jitter_ms) / 1000.0
        self.loss = min(max(args.loss_percent, 0.0), 100.0) / 100.0
        self.reorder = min(max(args.reorder_percent, 0.0), 100.0) / 100.0
        self.reorder_gap = max(0, args.reorder_gap_ms) / 1000.0
        self.max_loss_run = max(0, args.max_loss_run)
        self.blocked = set()
        for pair in args.block:
            a, _, b = pair.partition(",")
            self.blocked.add((a, b))
            self.blocked.add((b, a))
        self.draw = Draws(args.seed)
        self.numbers = {}  # direction -> packets seen
        self.loss_runs = {}  # direction -> packets lost in a row
        self.last_due = {}  # direction -> release time of its last in-order packet
        self.down = False
        self.counts = {"passed": 0, "lost": 0, "reordered": 0, "dropped": 0, "blocked": 0}

    def due(self, packet, now):
        """When the packet leaves, or None when it is dropped."""
        ends = addresses(packet)
        if ends is None:
            return now  # nothing the lab routes; let it through
        if ends in self.blocked:
            self.counts["blocked"] += 1
            return None
        if self.down:
            self.counts["dropped"] += 1
            return None
        direction = "%s>%s" % ends
        number = self.numbers.get(direction, 0)
        self.numbers[direction] = number + 1
        run = self.loss_runs.get(direction, 0)
        if self.loss > 0 and run < self.max_loss_run and self.draw(direction, number, "loss") < self.loss:
            self.loss_runs[direction] = run + 1
            self.counts["lost"] += 1
            return None
        self.loss_runs[direction] = 0
        held = self.delay + (self.draw(direction, number, "jitter") - 0.5) * self.jitter
        due = now + max(0.0, held)
        if self.reorder > 0 and self.draw(direction, number, "reorder") < self.reorder:
            self.counts["reordered"] += 1
            return due + self.reorder_gap
        due = max(due, self.last_due.get(direction, 0.0))
        self.last_due[direction] = due
        self.counts["passed"] += 1
        return due


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def command(path, line):
    word = line.strip()
    if word == "down":
        path.down = True
        answer("DOWN")
    elif word == "up":
        path.down = False
        answer("UP")
    elif word == "stats":
        answer("STATS " + " ".join("%s=%d" % item for item in sorted(path.counts.items())))
    elif word:
        answer("ERROR unknown command " + word)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tun", required=True)
    parser.add_argument("--one-way-ms", required=True, type=int)
    parser.add_argument("--jitter-ms", type=int, default=0)
    parser.add_argument("--loss-percent", type=float, default=0.0)
    parser.add_argument("--reorder-percent", type=float, default=0.0)
    parser.add_argument("--reorder-gap-ms", type=int, default=5)
    parser.add_argument("--max-loss-run", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--block", action="append", default=[])
    args = parser.parse_args()

    path = Path(args)
    tun = open_tun(args.tun)
    stdin = sys.stdin.fileno()
    due = []  # (time, order, packet)
    order = itertools.count()
    pending = b""
    answer("SERVING " + args.tun)

    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([tun, stdin], [], [], wait)
        if stdin in readable:
            chunk = os.read(stdin, 4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                command(path, line.decode(errors="replace"))
        if tun in readable:
            while True:
                try:
                    packet = os.read(tun, MAX_PACKET)
                except BlockingIOError:
                    break
                if len(due) >= MAX_HELD:
                    path.counts["dropped"] += 1
                    continue
                leaves = path.due(packet, time.monotonic())
                if leaves is not None:
                    heapq.heappush(due, (leaves, next(order), packet))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, packet = heapq.heappop(due)
            try:
                os.write(tun, packet)
            except OSError:
                pass


if __name__ == "__main__":
    main()
