"""WebSocket client of the frame server for the main window's end-to-end test.

usage: frame_client.py PORT
Prints "connected" once connected, then one line per binary frame of the frame link (header
<IdII: number, timestamp, width, height, then a JPEG): "frame ok" or "frame bad", until the
connection ends or the process is terminated.
"""
import asyncio
import struct
import sys

import websockets


async def main(port):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None, ping_interval=None) as ws:
            print("connected", flush=True)
            async for message in ws:
                if isinstance(message, str):
                    continue
                number, _, width, height = struct.unpack("<IdII", message[:20])
                good = message[20:22] == b"\xff\xd8" and number >= 1 and width > 0 and height > 0
                print("frame ok" if good else "frame bad", flush=True)
    except (websockets.exceptions.ConnectionClosed, OSError) as error:
        print(f"closed: {error}", flush=True)


asyncio.run(main(int(sys.argv[1])))
