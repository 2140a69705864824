"""A WebRTC peer on an independent stack (aiortc), driven by text commands on stdin, for the interop tests.

It pairs with tavorine_rtcpeer by pasted links (base64 of type + "|" + SDP, every candidate inside the
description). Like any standard peer it sends a message in one piece when it fits the other side's announced
a=max-message-size; a larger one goes in the adapter's framing, which it also reads:

    fragment:   [0x00][0x01][u32 total size LE][u32 offset LE][bytes]
    heartbeat:  [0x00][0x02]

Run it with Debian's interpreter, isolated from the caller's Python settings:

    /usr/bin/python3 -I -u aiortc_peer.py [--max-message-size N]

--max-message-size N announces N instead of aiortc's own limit (every received frame above it is reported).

Commands (one per line):
    offer                    new connection, this side offers; "link <blob>"
    answer <blob>            new connection answering a pasted offer; "link <blob>"
    accept <blob>            apply a pasted answer; "accepted 1|0"
    send <size> [n] [zero]   n messages of size bytes (zero: first byte 0); one "sent" line each
    send-broken              frames a sound receiver must drop: a partial message cut short by the start of
                             another, a fragment without its start, an unknown kind; then one 50-byte message
                             (its "sent" line follows)
    heartbeat on|off         send the heartbeat every 2000 ms (on sends one at once)
    close                    close the channel; "closed-local"
    stats                    "stats frames=.. maxFrame=.. framesTooLarge=.. heartbeats=.. dropped=.."
    quit                     end

Events: "open", "message size=.. hash=..", "closed", "failed".
Hashes are FNV-1a 64 in lowercase hex, as the other peer prints them.
"""

import argparse
import asyncio
import base64
import os
import re
import struct
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

LABEL = "kestrove"
MARKER = 0x00
FRAGMENT = 0x01
HEARTBEAT = 0x02
FRAGMENT_HEADER = 10
DEFAULT_LIMIT = 65536  # a description without a=max-message-size, or one announcing no limit at all
HEARTBEAT_SECONDS = 2.0
MAX_MESSAGE_SIZE = re.compile(r"a=max-message-size:(\d+)")


def say(line):
    print(line, flush=True)


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return format(h, "x")


def encode_link(description):
    return base64.b64encode((description.type + "|" + description.sdp).encode("utf-8")).decode("ascii")


def decode_link(blob):
    text = base64.b64decode(blob.strip()).decode("utf-8")
    kind, sdp = text.split("|", 1)
    return RTCSessionDescription(sdp=sdp, type=kind)


def announced_limit(sdp):
    found = MAX_MESSAGE_SIZE.search(sdp)
    if found is None:
        return DEFAULT_LIMIT
    value = int(found.group(1))
    return value if value > 0 else DEFAULT_LIMIT


def make_message(size, zero):
    if size == 0:
        return b""
    return bytes([0 if zero else 1]) + os.urandom(size - 1)


def frames_of(message, frame_limit):
    """The frames that carry one message to a receiver that announced frame_limit."""
    if 1 <= len(message) <= frame_limit and message[0] != MARKER:
        return [message]
    step = frame_limit - FRAGMENT_HEADER
    frames = []
    offset = 0
    while True:
        piece = message[offset : offset + step]
        frames.append(struct.pack("<BBII", MARKER, FRAGMENT, len(message), offset) + piece)
        offset += len(piece)
        if offset >= len(message):
            return frames


class Reassembler:
    """Joins fragments back into messages; counts what a sound sender never produces."""

    def __init__(self):
        self.partial = None
        self.total = 0
        self.dropped = 0
        self.heartbeats = 0

    def feed(self, frame):
        if len(frame) == 0 or frame[0] != MARKER:
            self.abandon()
            return frame
        if frame == bytes([MARKER, HEARTBEAT]):
            self.heartbeats += 1
            return None
        if len(frame) < FRAGMENT_HEADER or frame[1] != FRAGMENT:
            self.dropped += 1
            return None
        _, _, total, offset = struct.unpack_from("<BBII", frame)
        payload = frame[FRAGMENT_HEADER:]
        if offset == 0:
            self.abandon()
            self.partial = bytearray()
            self.total = total
        elif self.partial is None or total != self.total or offset != len(self.partial):
            self.abandon()
            self.dropped += 1
            return None
        self.partial += payload
        if len(self.partial) < self.total:
            return None
        message = bytes(self.partial)
        self.partial = None
        return message

    def abandon(self):
        if self.partial is not None:
            self.dropped += 1
            self.partial = None


class Peer:
    def __init__(self, announce):
        self.announce = announce
        self.pc = None
        self.channel = None
        self.frame_limit = DEFAULT_LIMIT
        self.reassembler = Reassembler()
        self.frames = 0
        self.max_frame = 0
        self.frames_too_large = 0
        self.heartbeat_task = None

    def local_limit(self):
        return self.announce if self.announce is not None else DEFAULT_LIMIT

    async def new_connection(self):
        await self.stop_heartbeat()
        if self.channel is not None:
            self.channel.remove_all_listeners()  # the old channel's late events belong to no session
        if self.pc is not None:
            self.pc.remove_all_listeners()
            await self.pc.close()
        self.channel = None
        self.reassembler = Reassembler()
        # No ICE servers at all: aiortc would otherwise add a public STUN server by itself.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            self.adopt(channel)
            if channel.readyState == "open":
                say("open")

        @self.pc.on("connectionstatechange")
        def on_state():
            if self.pc is not None and self.pc.connectionState == "failed":
                say("failed")

    def adopt(self, channel):
        self.channel = channel

        @channel.on("open")
        def on_open():
            say("open")

        @channel.on("close")
        def on_close():
            say("closed")

        @channel.on("message")
        def on_message(data):
            self.received(data.encode("utf-8") if isinstance(data, str) else data)

    def received(self, frame):
        self.frames += 1
        self.max_frame = max(self.max_frame, len(frame))
        if len(frame) > self.local_limit():
            self.frames_too_large += 1
            say("frame-too-large size=%d" % len(frame))
        message = self.reassembler.feed(frame)
        if message is not None:
            say("message size=%d hash=%s" % (len(message), fnv1a(message)))

    def publish(self):
        description = self.pc.localDescription
        if self.announce is not None:
            sdp = MAX_MESSAGE_SIZE.sub("a=max-message-size:%d" % self.announce, description.sdp)
            description = RTCSessionDescription(sdp=sdp, type=description.type)
        say("link " + encode_link(description))

    def learn_remote(self, description):
        self.frame_limit = announced_limit(description.sdp)

    async def offer(self):
        await self.new_connection()
        self.adopt(self.pc.createDataChannel(LABEL, ordered=True))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        self.publish()

    async def answer(self, blob):
        await self.new_connection()
        description = decode_link(blob)
        self.learn_remote(description)
        await self.pc.setRemoteDescription(description)
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        self.publish()

    async def accept(self, blob):
        try:
            description = decode_link(blob)
            self.learn_remote(description)
            await self.pc.setRemoteDescription(description)
            say("accepted 1")
        except Exception as error:  # a refused answer is reported, the peer goes on
            say("accepted 0 %s" % error)

    def send(self, words):
        size = int(words[1])
        count = int(words[2]) if len(words) > 2 and words[2].isdigit() else 1
        for _ in range(count):
            message = make_message(size, "zero" in words)
            for frame in frames_of(message, self.frame_limit):
                self.channel.send(frame)
            say("sent size=%d hash=%s" % (len(message), fnv1a(message)))

    def send_broken(self):
        self.channel.send(struct.pack("<BBII", MARKER, FRAGMENT, 100000, 0) + os.urandom(1000))
        self.channel.send(struct.pack("<BBII", MARKER, FRAGMENT, 1000, 500) + os.urandom(500))
        self.channel.send(bytes([MARKER, 0x07]))
        self.send(["send", "50"])

    async def heartbeat(self, on):
        await self.stop_heartbeat()
        if on:
            self.beat_once()
            self.heartbeat_task = asyncio.ensure_future(self.beat())

    def beat_once(self):
        if self.channel is not None and self.channel.readyState == "open":
            self.channel.send(bytes([MARKER, HEARTBEAT]))

    async def beat(self):
        while True:
            await asyncio.sleep(HEARTBEAT_SECONDS)
            self.beat_once()

    async def stop_heartbeat(self):
        if self.heartbeat_task is not None:
            self.heartbeat_task.cancel()
            try:
                await self.heartbeat_task
            except asyncio.CancelledError:
                pass
            self.heartbeat_task = None

    def stats(self):
        say(
            "stats frames=%d maxFrame=%d framesTooLarge=%d heartbeats=%d dropped=%d"
            % (
                self.frames,
                self.max_frame,
                self.frames_too_large,
                self.reassembler.heartbeats,
                self.reassembler.dropped,
            )
        )

    async def handle(self, words):
        command = words[0]
        if command == "offer":
            await self.offer()
        elif command == "answer":
            await self.answer(words[1])
        elif command == "accept":
            await self.accept(words[1])
        elif command == "send":
            self.send(words)
        elif command == "send-broken":
            self.send_broken()
        elif command == "heartbeat":
            await self.heartbeat(words[1] == "on")
        elif command == "close":
            await self.stop_heartbeat()
            if self.channel is not None:
                self.channel.close()
            say("closed-local")
        elif command == "stats":
            self.stats()
        else:
            say("error unknown command " + command)

    async def close(self):
        await self.stop_heartbeat()
        if self.pc is not None:
            await self.pc.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-message-size", type=int, default=None)
    options = parser.parse_args()

    peer = Peer(options.max_message_size)
    loop = asyncio.get_running_loop()
    say("ready")
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        words = line.split()
        if not line or words == ["quit"]:
            break
        if not words:
            continue
        try:
            await peer.handle(words)
        except Exception as error:  # one bad command must not end the peer the test drives
            say("error %s: %s" % (type(error).__name__, error))
    await peer.close()


if __name__ == "__main__":
    asyncio.run(main())
