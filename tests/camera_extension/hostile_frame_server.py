"""A frame server that lies: on each connection it sends the greeting, then frames with lying
headers, zero and negative sizes, non-JPEG, cut and random payloads, stale numbers and a flood
of short messages, then good frames, and closes with code 1011. It ends by itself.

usage: hostile_frame_server.py --host HOST --report FILE --good JPEG --tiny JPEG
       [--mode hostile|quiet|too-big] [--gap SECONDS] [--good-seconds SECONDS]
       [--start-file PATH]

The report file receives one line per event: "listening <port>", "host <Host header>",
"hostile sent", "good <frame number>" (the first good frame), "closed".
With --start-file, the hostile frames wait until that file exists.
In "quiet" mode a connection gets the greeting only (no pings either) and is held open; in "too-big" mode it
then gets one binary message of 17 MiB.
"""
import argparse
import asyncio
import os
import struct
import time

import websockets

NOTICE = '{"type": "connected", "server": "Kestrovia WebSocket Server", "version": "1.0"}'
FLOOD = 200
LIFETIME = 60.0  # seconds; the server never outlives this


def header(number, width, height):
    return struct.pack("<IdII", number, time.time(), width, height)


def frame_header_end(jpeg):
    """Offset just past the JPEG's frame header (SOF) segment."""
    pos = 2
    while pos + 4 <= len(jpeg):
        marker = jpeg[pos + 1]
        length = (jpeg[pos + 2] << 8) | jpeg[pos + 3]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return pos, pos + 2 + length
        pos += 2 + length
    raise ValueError("no frame header")


def with_size(jpeg, width, height):
    """The same JPEG claiming another size in its frame header."""
    start, _ = frame_header_end(jpeg)
    patched = bytearray(jpeg)
    patched[start + 5:start + 9] = struct.pack(">HH", height, width)
    return bytes(patched)


def hostile_messages(good, tiny, width, height):
    """(name, message) in sending order; numbers run from 1."""
    rng = __import__("random").Random(18)
    cut_after_sof = good[:frame_header_end(good)[1]]
    payloads = [
        ("huge header", 16384, 16384, tiny),
        ("JPEG claiming 60000x60000", width, height, with_size(good, 60000, 60000)),
        ("zero width", 0, height, good),
        ("zero height", width, 0, good),
        ("negative width", 0xFFFFFFFF, height, good),
        ("random payload", width, height, bytes(rng.getrandbits(8) for _ in range(4096))),
        ("empty payload", width, height, b""),
        ("JPEG cut after its frame header", width, height, cut_after_sof),
        ("random after a JPEG start", width, height,
         b"\xff\xd8" + bytes(rng.getrandbits(8) for _ in range(2048))),
        ("truncated JPEG", width, height, good[:len(good) // 2]),
    ]
    messages = [("19 bytes", b"\x00" * 19)]
    for number, (name, w, h, payload) in enumerate(payloads, start=1):
        messages.append((name, header(number, w, h) + payload))
    messages.append(("stale number", header(1, width, height) + good))
    messages.append(("number zero", header(0, width, height) + good))
    return messages, len(payloads)


def jpeg_size(jpeg):
    start, _ = frame_header_end(jpeg)
    height, width = struct.unpack(">HH", jpeg[start + 5:start + 9])
    return width, height


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--report", required=True)
    parser.add_argument("--good", required=True)
    parser.add_argument("--tiny", required=True)
    parser.add_argument("--mode", default="hostile", choices=["hostile", "quiet", "too-big"])
    parser.add_argument("--gap", type=float, default=0.15)
    parser.add_argument("--good-seconds", type=float, default=3.0)
    parser.add_argument("--start-file")
    args = parser.parse_args()
    good = open(args.good, "rb").read()
    tiny = open(args.tiny, "rb").read()
    width, height = jpeg_size(good)
    finished = asyncio.Event()

    def report(line):
        with open(args.report, "a") as out:
            out.write(line + "\n")

    async def serve(connection, path=None):
        report("host " + connection.request_headers.get("Host", ""))
        await connection.send(NOTICE)
        if args.mode == "too-big":
            try:
                await connection.send(header(1, width, height) + bytes(17 * 1024 * 1024))
            except websockets.ConnectionClosed:
                pass  # the client may refuse it before it is all sent
            report("too big sent")
            return
        if args.mode in ("quiet", "too-big"):
            await connection.wait_closed()
            return
        while args.start_file and not os.path.exists(args.start_file):
            await asyncio.sleep(0.05)
        messages, number = hostile_messages(good, tiny, width, height)
        for _, message in messages:
            await connection.send(message)
            await asyncio.sleep(args.gap)
        for _ in range(FLOOD):
            await connection.send(b"\x01" * 19)
        report("hostile sent")
        deadline = time.monotonic() + args.good_seconds
        first = True
        while time.monotonic() < deadline:
            number += 1
            await connection.send(header(number, width, height) + good)
            if first:
                report(f"good {number}")
                first = False
            await asyncio.sleep(0.05)
        await connection.close(code=1011, reason="hostile run over")
        report("closed")
        finished.set()

    # A quiet server sends nothing at all after the greeting, not even pings.
    ping_interval = None if args.mode == "quiet" else 20
    async with websockets.serve(serve, args.host, 0, compression=None,
                                ping_interval=ping_interval) as server:
        port = server.sockets[0].getsockname()[1]
        report(f"listening {port}")
        try:
            await asyncio.wait_for(finished.wait(), LIFETIME)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main())
