#!/usr/bin/env python3
"""Writes the golden chunk-message vectors of this folder, built from the byte layout alone (not from the
C++ code under test): [type][version 2][peer u32][streamId u16][streamType u8][tickStart i32][tickEnd i32],
then for types 1 and 22 [hash u64][frames u32][size u32][payload]; all little-endian."""

import os
import struct

BASIS = 0x14650FB0739D0383
PRIME = 0x100000001B3


def fnv1a(data, h=BASIS):
    for b in data:
        h = ((h ^ b) * PRIME) % 2**64
    return h


def key(peer, stream_id, stream_type, tick_start, tick_end):
    return struct.pack("<IHBii", peer, stream_id, stream_type, tick_start, tick_end)


def message(msg_type, k, body=b""):
    return bytes([msg_type, 2]) + k + body


def with_payload(content_hash, frames, payload):
    return struct.pack("<QII", content_hash, frames, len(payload)) + payload


packets = [bytes([0xFC, 0xFF, 0xFE]), bytes([0x01, 0x02, 0x03, 0x04, 0x05])]
opus_payload = b"".join(struct.pack("<H", len(p)) + p for p in packets)
opus_hash = fnv1a(packets[1], fnv1a(packets[0]))
midi_payload = bytes([0x00, 0x00, 0x03, 0x90, 0x3C, 0x64, 0xBF, 0x03, 0x03, 0x80, 0x3C, 0x00])
file_payload = bytes(range(10))
flac_payload = b"fLaC" + bytes(38)

vectors = {
    "opus_chunk.bin": message(1, key(0x01020304, 0x0506, 0, -960, 0), with_payload(opus_hash, 2, opus_payload)),
    "silence_marker.bin": message(10, key(7, 0, 0, 3840, 7680)),
    "lossless_chunk.bin": message(22, key(0, 3, 0, 0, 1920), with_payload(fnv1a(flac_payload), 2, flac_payload)),
    "midi_chunk.bin": message(1, key(2, 1, 1, 15360, 30720), with_payload(fnv1a(midi_payload), 2, midi_payload)),
    "file_part.bin": message(1, key(0, 40, 2, 5, 6), with_payload(fnv1a(file_payload), 0, file_payload)),
    "u64_message_7_1.bin": bytes([7, 2]) + struct.pack("<Q", 1),
}

here = os.path.dirname(os.path.abspath(__file__))
for name, data in vectors.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
    print(name, len(data), data.hex())
