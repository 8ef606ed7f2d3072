"""Whole-session figures with real worker processes on the 72 bpm face video at 15 fps: CPU of
each process (utime + stime from /proc, which count every thread the process has had) over a
steady window, peak memory (sum of resident sets), frame-server latency at a python3-websockets
client (header time stamp, taken after encoding in the display pass, to arrival), preview rate,
and whether any queue grows. With --stall S the analysis worker is stopped for S seconds after
the steady window and the rate at which its input backlog drains afterwards is reported.

usage: session_bench.py PROBE VIDEO [SECONDS] [--stall S]   (build the video with make_pulse_video)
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


def role(pid):
    """The worker class of a worker process, "session" for the session runner itself."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            for arg in f.read().split(b"\0"):
                if arg.startswith(b"--kestrovia-worker="):
                    return arg.split(b"=", 1)[1].decode()
    except OSError:
        pass
    return "session"


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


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
    stall = 0.0
    if "--stall" in argv:
        at = argv.index("--stall")
        stall = float(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    probe, video = argv[0], argv[1]
    seconds = float(argv[2]) if len(argv) > 2 else 120
    tag = uuid.uuid4().hex
    env = dict(os.environ, KESTROVIA_STANDIN_CAMERAS=f"name=FaceTime HD Camera,uid=face-uid,source=file:{video}",
               KESTROVIA_STANDIN_SYSTEM="Darwin", KESTROVIA_BENCH_TAG=tag)
    # The probe's JSON lines and the session's console lines (on its standard error), together.
    proc = subprocess.Popen([probe, "--seconds", str(seconds), "--ws-port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
    client, depths, last_cpu, peak_rss = None, [], {}, 0
    started = time.monotonic()
    # The steady window: start-up and priming are over, the session is not yet ending.
    window = (min(20.0, seconds / 4), seconds * 0.5 if stall else seconds - 3)
    window_cpu, roles, threads = [{}, {}], {}, {}
    stall_span, analysis_rates = [], []

    def sample():
        nonlocal peak_rss
        while proc.poll() is None:
            now = time.monotonic() - started
            pids = tagged(tag)
            for pid in pids:
                last_cpu[pid] = cpu_and_rss([pid])[0]
                roles.setdefault(pid, role(pid))
                threads[pid] = max(threads.get(pid, 0), thread_count(pid))
                for edge in (0, 1):
                    if now >= window[edge] and pid not in window_cpu[edge]:
                        window_cpu[edge][pid] = (now, last_cpu[pid])
            peak_rss = max(peak_rss, cpu_and_rss(pids)[1])
            if stall and not stall_span and now >= window[1]:
                analysis = [pid for pid, r in roles.items() if r == "ProcessAWorker"]
                for pid in analysis:
                    os.kill(pid, signal.SIGSTOP)
                stall_span.append(time.monotonic() - started)
                time.sleep(stall)
                for pid in analysis:
                    os.kill(pid, signal.SIGCONT)
                stall_span.append(time.monotonic() - started)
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
        m = re.search(r"\| ProcessA input_fps=\S+ output_fps=([0-9.]+)", line)
        if m:
            analysis_rates.append((time.monotonic() - started, float(m.group(1))))
    proc.wait()
    elapsed = time.monotonic() - started
    if client:
        client.stop = True
        client.join(5)
    cpu = sum(last_cpu.values())
    print(f"session {elapsed:.0f} s: CPU {cpu:.1f} s = {cpu / elapsed:.2f} cores (all processes); "
          f"peak memory {peak_rss / 2**20:.0f} MiB (sum of resident sets)")
    steady = {}
    for pid, (t1, c1) in window_cpu[1].items():
        if pid in window_cpu[0]:
            t0, c0 = window_cpu[0][pid]
            if t1 > t0:
                steady[roles[pid]] = steady.get(roles[pid], 0.0) + (c1 - c0) / (t1 - t0)
    if steady:
        print(f"cores per process, {window[0]:.0f}-{window[1]:.0f} s, every thread counted: " +
              ", ".join(f"{r} {c:.3f} (threads {max(n for p, n in threads.items() if roles[p] == r)})"
                        for r, c in sorted(steady.items())) + f"; all {sum(steady.values()):.3f}")
        if "ProcessAWorker" in steady:
            print(f"analysis CPU per frame at 15 fps: {steady['ProcessAWorker'] / 15 * 1000:.1f} ms")
    if len(stall_span) == 2:
        after = [(t, d[0]) for t, d in depths if t >= stall_span[1]]
        peak = max((d for t, d in after[:3]), default=0)
        drained = next((t for t, d in after if d <= 2), None)
        rates = [r for t, r in analysis_rates if stall_span[1] + 1.5 < t < (drained or elapsed) - 0.5]
        if rates:
            print(f"analysis rate while the backlog drains: {statistics.median(rates):.1f} frames/s (median)")
        if peak and drained and drained > stall_span[1]:
            print(f"after a {stall:.0f} s analysis stall: backlog {peak} frames drained in "
                  f"{drained - stall_span[1]:.1f} s = {peak / (drained - stall_span[1]):.1f} frames/s net")
        else:
            print(f"after a {stall:.0f} s analysis stall: backlog {peak}, drained at {drained}")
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
