"""Independent reader of the virtual camera's shared memory for the tests.

usage: shm_reader.py /dev/shm/NAME
Prints the header as "header <write_idx> <read_idx> <state> <o0> <o1> <o2> <type> <width>
<height> <interval_100ns>", then for the slot that holds the newest image (write_idx - 1) mod 3
"slot <index> <timestamp_us> <reserved_all_zero>" and "pixels" lines with the RGB colour of
every 2x2 block's top-left pixel, converted back from NV12 (full-range BT.601), as
"<x> <y> <r> <g> <b>".
"""
import mmap
import struct
import sys

import numpy as np

with open(sys.argv[1], 'rb') as section:
    memory = mmap.mmap(section.fileno(), 0, access=mmap.ACCESS_READ)
    (write_idx, read_idx, state, o0, o1, o2, kind, width, height,
     interval) = struct.unpack_from('<IIIIIIIIIQ', memory, 0)
    reserved = struct.unpack_from('<8I', memory, 44)
    print('header', write_idx, read_idx, state, o0, o1, o2, kind, width, height, interval,
          'reserved-zero' if not any(reserved) else 'reserved-set', flush=True)
    if write_idx == 0:
        sys.exit(0)
    index = (write_idx - 1) % 3
    offset = (o0, o1, o2)[index]
    timestamp, = struct.unpack_from('<Q', memory, offset)
    zeros = not any(memory[offset + 8:offset + 32])
    print('slot', index, timestamp, 'zeros' if zeros else 'dirty', flush=True)
    image = np.frombuffer(memory, dtype=np.uint8, count=width * height * 3 // 2, offset=offset + 32)
    y_plane = image[:width * height].reshape(height, width).astype(np.float64)
    uv = image[width * height:].reshape(height // 2, width // 2, 2).astype(np.float64) - 128.0
    for by in range(0, height, 2):
        for bx in range(0, width, 2):
            y = y_plane[by, bx]
            u, v = uv[by // 2, bx // 2]
            r = y + 1.402 * v
            g = y - 0.344136 * u - 0.714136 * v
            b = y + 1.772 * u
            rgb = [int(np.clip(round(c), 0, 255)) for c in (r, g, b)]
            print('pixel', bx, by, *rgb)
