"""Frame link client for the tests: connects with python3-websockets and reports, one line per
event, what it receives. Lines: "open <extensions>", "notice <hex>", "binary-first",
"frame <number> <timestamp> <width> <height> <jpeg width> <jpeg height> <r> <g> <b>",
"closed <code>", "rejected <status>", "error <text>".

usage: ws_client.py URL FRAMES [--chatter] [--oversize] [--origin ORIGIN] [--wait-close]
"""
import asyncio
import io
import struct
import sys

import websockets
from PIL import Image


def say(*parts):
    print(*parts, flush=True)


def describe_frame(message):
    number, timestamp, width, height = struct.unpack('<IdII', message[:20])
    image = Image.open(io.BytesIO(message[20:]))
    image.load()
    rgb = image.convert('RGB')
    pixels = list(rgb.getdata())
    means = [round(sum(p[c] for p in pixels) / len(pixels)) for c in range(3)]
    return (f"frame {number} {timestamp!r} {width} {height} {image.width} {image.height} "
            f"{means[0]} {means[1]} {means[2]}")


async def main(argv):
    url, frames = argv[0], int(argv[1])
    options = argv[2:]
    origin = options[options.index('--origin') + 1] if '--origin' in options else None
    try:
        ws = await websockets.connect(url, origin=origin, max_size=None, ping_interval=None)
    except websockets.exceptions.InvalidStatusCode as refused:
        say('rejected', refused.status_code)
        return
    say('open', ws.response_headers.get('Sec-WebSocket-Extensions', 'none'))
    try:
        first = await ws.recv()
        if isinstance(first, str):
            say('notice', first.encode('utf-8').hex())
        else:
            say('binary-first')
        for _ in range(frames):
            message = await ws.recv()
            if isinstance(message, str):
                say('text', message.encode('utf-8').hex())
                continue
            say(describe_frame(message))
            if '--chatter' in options:
                await ws.send('hello server ' * 100)
                await ws.send(bytes(range(256)) * 200)
            if '--oversize' in options:
                await ws.send(b'\0' * (1 << 20))
        if '--wait-close' in options:
            while True:
                message = await ws.recv()
                say(describe_frame(message) if isinstance(message, bytes) else 'text')
        await ws.close()
        say('closed', ws.close_code)
    except websockets.exceptions.ConnectionClosed as closed:
        say('closed', closed.code)


try:
    asyncio.run(main(sys.argv[1:]))
except Exception as failure:  # reported to the test, which fails on it
    say('error', type(failure).__name__, failure)
