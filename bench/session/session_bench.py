"""Whole-session figures with real worker processes on the 72 bpm face video at 15 fps: CPU of
all processes, peak memory (sum of resident sets), frame-server latency at a python3-websockets
client (header time stamp, taken after encoding in the display pass, to arrival), preview rate,
and whether any queue grows.

usage: session_bench.py PROBE VIDEO [SECONDS]   (build the video with make_pulse_video)
"""
import asyncio
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import uuid

import websockets

CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def tagged(tag):
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/environ", "rb") as env:
                    if f"KESTROVIA_BENCH_TAG={tag}".encode() in env.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
    return pids


def cpu_and_rss(pids):
    cpu = rss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / CLK
            rss += int(fields[21]) * PAGE
        except OSError:
            pass
    return cpu, rss


class Client(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.latencies, self.stop = port, [], False

    def run(self):
        asyncio.run(self.main())

    async def main(self):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}", max_size=None, ping_interval=None) as ws:
            while not self.stop:
                try:
                    message = await asyncio.wait_for(ws.recv(), 1.0)
                except asyncio.TimeoutError:
                    continue
                except websockets.exceptions.ConnectionClosed:
                    return
                if isinstance(message, bytes):
                    stamp = struct.unpack("<IdII", message[:20])[1]
                    self.latencies.append(time.time() - stamp)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def main(argv):
    probe, video = argv[0], argv[1]
    seconds = float(argv[2]) if len(argv) > 2 else 120
    tag = uuid.uuid4().hex
    env = dict(os.environ, KESTROVIA_STANDIN_CAMERAS=f"name=FaceTime HD Camera,uid=face-uid,source=file:{video}",
               KESTROVIA_STANDIN_SYSTEM="Darwin", KESTROVIA_BENCH_TAG=tag)
    proc = subprocess.Popen([probe, "--seconds", str(seconds), "--ws-port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
    client, depths, last_cpu, peak_rss = None, [], {}, 0
    started = time.monotonic()

    def sample():
        nonlocal peak_rss
        while proc.poll() is None:
            pids = tagged(tag)
            for pid in pids:
                last_cpu[pid] = cpu_and_rss([pid])[0]
            peak_rss = max(peak_rss, cpu_and_rss(pids)[1])
            time.sleep(0.5)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    summary = None
    for line in proc.stdout:
        if line.startswith('{"event":"listening"') and client is None:
            client = Client(json.loads(line)["port"])
            client.start()
        elif line.startswith('{"') and json.loads(line).get("event") == "summary":
            summary = json.loads(line)
        m = re.search(r"\| Telemetry \| Parent direct_q=\S+ p0_q=(\d+) pa_q=(\d+) pb_q=(\d+) pc_q=(\d+)", line)
        if m:
            depths.append((time.monotonic() - started, tuple(int(x) for x in m.groups())))
    proc.wait()
    elapsed = time.monotonic() - started
    if client:
        client.stop = True
        client.join(5)
    cpu = sum(last_cpu.values())
    print(f"session {elapsed:.0f} s: CPU {cpu:.1f} s = {cpu / elapsed:.2f} cores (all processes); "
          f"peak memory {peak_rss / 2**20:.0f} MiB (sum of resident sets)")
    if client and client.latencies:
        lat = [x * 1000 for x in client.latencies[30:]]
        print(f"frame server, encoded to client: median {statistics.median(lat):.1f} ms, "
              f"p95 {pct(lat, 95):.1f} ms over {len(lat)} frames")
    if summary:
        print(f"preview frames {summary['preview_frames']} ({summary['preview_frames'] / elapsed:.1f}/s), "
              f"measurements {summary['measurements']}, alerts {summary['alerts']}")
    late = [d for t, d in depths if t > elapsed / 2]
    if late:
        print("queue depths in the second half (max per queue p0, pa, pb, pc):", tuple(max(c) for c in zip(*late)))


if __name__ == "__main__":
    main(sys.argv[1:])
