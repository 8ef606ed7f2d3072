"""End-to-end sessions with real worker processes on face videos of a realistic pulse (with
breathing and a slow light drift), read through the session probe and a python3-websockets
client of the frame server.

usage: session_end_to_end.py PROBE MAKE_PULSE_VIDEO WORKDIR CASE
CASE: "output_streams" (a short session on a moving pattern: JSON lines alone on standard
output, the console lines on standard error), "live" (a whole session at 72 bpm through to
"Live", frames to a client, a clean Stop), "killed_worker" (each worker in turn killed with
SIGKILL mid-session), "parent_killed" (the probe killed with SIGKILL at start-up, in steady
state and during the shutdown), "bad_model" (a landmark model that cannot be read),
"bad_camera" (a camera that cannot be used: a video that is not there, a folder, a file that is
not a video, an empty file, a camera that is not there, no camera at all), "heart_rate_58" (a
short session at 58 bpm whose heart rate is checked), "heart_rate_50_harmonic_0.5" and
"heart_rate_50_harmonic_0.65" (the same at 50 bpm with a sharp systolic peak: the beat's first
harmonic half or 65% of its fundamental) or "demo_video" (the demo camera's video as
scripts/run makes it: heart rate and RSA steady once the RSA window is full, and once Live the
meter both sinks and climbs); "video:" and a case makes only the video that case plays.
"""
import asyncio
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time
import uuid

import websockets

# The capture worker's line once it has released the camera (macOS persona).
CAMERA_RELEASED = "Process0Worker.run() - MacCamera capture stopped"
STATUS_ORDER = ["Setting Up", "Collecting Pulses", "Creating Baseline", "Live"]


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def made_once(path, make):
    """The video at path, made by make(partial_path) when it is not there yet."""
    if not os.path.exists(path):
        partial = path + f".{os.getpid()}.avi"
        make(partial)
        os.replace(partial, path)
    return path


def fixture_video(make_pulse_video, workdir, bpm, harmonic_ratio=None):
    """60 s at 15 fps; breathing at 15 a minute swings the heart rate by 3%."""
    shape = [] if harmonic_ratio is None else ["--harmonic-ratio", str(harmonic_ratio)]
    name = f"session_face_{bpm:g}_breathing" + ("" if harmonic_ratio is None else f"_harmonic_{harmonic_ratio:g}")
    return made_once(os.path.join(workdir, name + ".avi"), lambda partial: subprocess.run(
        [make_pulse_video, "--output", partial, "--duration", "60", "--fps", "15", "--heart-rate", str(bpm),
         "--breathing-rate", "15", "--rsa-depth", "0.03", "--light-drift", "0.02"] + shape,
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def demo_video(make_pulse_video, workdir):
    """The demo camera's 72 bpm video, from the cache scripts/run keeps it in. In
    KESTROVIA_DEMO_VIDEO_DIR (the build tree's demo folder) it is the very file that scripts/run
    plays, made once for both while what makes it is unchanged."""
    folder = os.environ.get("KESTROVIA_DEMO_VIDEO_DIR", workdir)
    made = subprocess.run([os.path.join(REPOSITORY, "scripts", "lib", "demo-video"), make_pulse_video, "72", folder],
                          check=True, stdout=subprocess.PIPE, text=True)
    return made.stdout.strip()


def tagged_processes(tag):
    """Processes whose environment carries this run's tag (the probe and its workers)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as env:
                if f"KESTROVIA_E2E_TAG={tag}".encode() in env.read().split(b"\0"):
                    with open(f"/proc/{pid}/cmdline", "rb") as cmd:
                        found.append((int(pid), cmd.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            pass
    return found


class FrameClient(threading.Thread):
    """Counts the binary frames of the frame link until the server closes or stop is set."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.frames = 0
        self.greeting = None
        self.bad = []
        self.stop = False

    def run(self):
        asyncio.run(self.main())

    async def main(self):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{self.port}", max_size=None, ping_interval=None) as ws:
                while not self.stop:
                    try:
                        message = await asyncio.wait_for(ws.recv(), 1.0)
                    except asyncio.TimeoutError:
                        continue
                    if isinstance(message, str):
                        self.greeting = message
                        continue
                    number, _, width, height = struct.unpack("<IdII", message[:20])
                    if message[20:22] != b"\xff\xd8" or (width, height) != (1280, 720) or number < 1:
                        self.bad.append((number, width, height))
                    self.frames += 1
        except (websockets.exceptions.ConnectionClosed, OSError):
            pass


def run_probe(probe, video, seconds, tag, on_line, extra_env=None):
    """Runs the probe until it and its workers have closed both outputs. on_line(proc, line)
    sees each line as it comes: the JSON lines of the probe's standard output and the session's
    console lines on its standard error. Returns the exit status and the lines as they came."""
    env = dict(os.environ)
    env["KESTROVIA_STANDIN_CAMERAS"] = f"name=FaceTime HD Camera,uid=face-uid,source=file:{video}"
    env["KESTROVIA_STANDIN_SYSTEM"] = "Darwin"
    env["KESTROVIA_E2E_TAG"] = tag
    env.update(extra_env or {})
    proc = subprocess.Popen([probe, "--seconds", str(seconds), "--ws-port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
    arrived = queue.Queue()

    def forward(stream, name):
        for line in stream:
            arrived.put((name, line.rstrip("\n")))
        arrived.put((name, None))

    for stream, name in ((proc.stdout, "stdout"), (proc.stderr, "stderr")):
        threading.Thread(target=forward, args=(stream, name), daemon=True).start()
    lines, not_json, open_streams = [], [], 2
    while open_streams:
        name, line = arrived.get()
        if line is None:
            open_streams -= 1
            continue
        if name == "stdout" and not is_json_object(line):
            not_json.append(line)
        lines.append(line)
        on_line(proc, line)
    proc.wait()
    if not_json:
        fail(f"{len(not_json)} lines of standard output are not JSON, such as {not_json[:3]}")
    return proc.returncode, lines


def is_json_object(line):
    try:
        return isinstance(json.loads(line), dict)
    except ValueError:
        return False


def events(lines, kind):
    out = []
    for line in lines:
        if line.startswith('{"'):
            record = json.loads(line)
            if record.get("event") == kind:
                out.append(record)
    return out


def check_heart_rate(measurements, true_bpm):
    """At least 85% of the heart rates within 3 bpm, from the first one computed (the measure
    worker holds its starting value until the pulse window has first filled)."""
    rates = [m["fields"]["hr"] for m in measurements]
    computed = next((i for i, r in enumerate(rates) if r is not None and r != 80.0), len(rates))
    rates = rates[computed:]
    close = [r for r in rates if r is not None and abs(r - true_bpm) <= 3.0]
    print(f"heart rate within 3 bpm of {true_bpm:g}: {len(close)}/{len(rates)}"
          f" ({100 * len(close) / max(len(rates), 1):.0f}%)")
    if len(rates) < 100 or len(close) < 0.85 * len(rates):
        fail("heart rate off the truth on too many measurements")


def check_all_ended(tag, lines):
    left = tagged_processes(tag)
    if left:
        fail(f"processes left running after the session: {left}")
    # Every worker ended its own loop on Stop, within its join time (none was terminated).
    for name in ("Process0", "ProcessA", "ProcessB", "ProcessC"):
        if f"{name}Worker.run() - {name} ended." not in lines:
            fail(f"{name} did not end by itself")


def case_live(probe, video):
    tag = uuid.uuid4().hex
    client = {}

    def on_line(proc, line):
        if line.startswith('{"event":"listening"') and "c" not in client:
            client["c"] = FrameClient(json.loads(line)["port"])
            client["c"].start()
        if line.startswith('{"event":"measurement"') and '"status":"Live"' in line and "live_at" not in client:
            client["live_at"] = time.monotonic()
        # A few seconds of "Live", then Stop.
        if "live_at" in client and "stopped" not in client and time.monotonic() - client["live_at"] > 5:
            client["stopped"] = True
            proc.send_signal(signal.SIGTERM)

    code, lines = run_probe(probe, video, 400, tag, on_line)
    if code != 0:
        fail(f"probe exit code {code}")
    summary = events(lines, "summary")
    if not summary:
        fail("no summary line")
    measurements = events(lines, "measurement")
    statuses = summary[0]["statuses"]
    print("statuses:", statuses, "measurements:", len(measurements), "previews:", summary[0]["preview_frames"])
    if [s for s in STATUS_ORDER if s in statuses] != STATUS_ORDER or statuses != sorted(statuses, key=STATUS_ORDER.index):
        fail(f"status texts out of order or missing: {statuses}")
    check_heart_rate(measurements, 72.0)
    c = client.get("c")
    if c is None:
        fail("the frame server never listened")
    c.stop = True
    c.join(10)
    print("frames at the client:", c.frames)
    if c.frames < 100 or c.bad:
        fail(f"frames at the client: {c.frames}, malformed: {c.bad[:5]}")
    if not c.greeting or not isinstance(json.loads(c.greeting), dict):
        fail(f"greeting: {c.greeting!r}")
    if summary[0]["alerts"]:
        fail(f"alerts in a healthy session: {summary[0]['alerts']}")
    check_all_ended(tag, lines)


WORKERS = [("capture", "Process0Worker"), ("analysis", "ProcessAWorker"), ("measure", "ProcessBWorker"),
           ("recording", "ProcessCWorker")]


def adopt_orphans():
    """Workers whose probe was killed are adopted by this script (not by init), so that the
    check sees them end and collects them."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def collect_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_until_gone(tag, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        collect_orphans()
        if not tagged_processes(tag):
            return True
        time.sleep(0.05)
    return False


def case_output_streams(probe, video):
    """On a moving pattern for a few seconds: standard output holds JSON lines alone (run_probe
    checks each), the summary last of them; the session's console lines, the probe's and every
    worker's, come on standard error."""
    tag = uuid.uuid4().hex
    cameras = "name=FaceTime HD Camera,uid=face-uid,source=pattern:1280x720@15"
    code, lines = run_probe(probe, video, 15, tag, lambda proc, line: None,
                            extra_env={"KESTROVIA_STANDIN_CAMERAS": cameras})
    if code != 0:
        fail(f"probe exit code {code}")
    json_lines = [l for l in lines if is_json_object(l)]
    console = [l for l in lines if not is_json_object(l)]
    print(f"{len(json_lines)} JSON lines, {len(console)} console lines")
    if not json_lines or json.loads(json_lines[-1]).get("event") != "summary":
        fail(f"the last JSON line is not the summary: {json_lines[-1:]}")
    for name in ("Process0", "ProcessA", "ProcessB", "ProcessC"):
        if not any(f"{name}Worker.run() - Starting {name}" in l for l in console):
            fail(f"no start line of {name} on standard error")
    # The capture worker's lines, each whole and in the order it wrote them.
    capture_course = ["processes.Process0Worker.run() - Starting Process0...",
                      "Process0Worker.run() - MacCamera capture started successfully",
                      "Process0Worker.run() - Process0 ending...", CAMERA_RELEASED,
                      "Process0Worker.run() - Process0 ended."]
    if [l for l in console if l in capture_course] != capture_course:
        fail(f"the capture worker's lines are not whole and in order: {[l for l in console if 'Process0' in l]}")
    if not any(l.startswith("[Kestrovia] worker processes started") for l in console):
        fail("no session start line on standard error")
    if tagged_processes(tag):
        fail(f"processes left running: {tagged_processes(tag)}")


def case_killed_worker(probe, video):
    """Each worker killed with SIGKILL mid-session ends the session by itself, named in one
    line and in the status text, and is collected at once."""
    for role, worker_class in WORKERS:
        tag = uuid.uuid4().hex
        state = {}

        def on_line(proc, line):
            if line.startswith('{"event":"measurement"') and "victim" not in state:
                state.setdefault("first", time.monotonic())
                if time.monotonic() - state["first"] > 2:
                    victims = [pid for pid, cmd in tagged_processes(tag) if worker_class in cmd]
                    if victims:
                        state["victim"] = victims[0]
                        os.kill(victims[0], signal.SIGKILL)
            if line.startswith("[Kestrovia] Session ended:") and "victim" in state:
                # Named and collected before the shutdown begins.
                state["collected"] = not os.path.exists(f"/proc/{state['victim']}")

        code, lines = run_probe(probe, video, 120, tag, on_line)
        expected = f"[Kestrovia] Session ended: the {role} process stopped (killed by signal 9)."
        print(role, "ended:", [l for l in lines if l.startswith("[Kestrovia] Session ended")])
        if code != 0:
            fail(f"{role}: probe exit code {code}")
        if "victim" not in state:
            fail(f"{role}: the worker was never killed")
        if lines.count(expected) != 1:
            fail(f"{role}: no single line {expected!r}")
        if not state.get("collected"):
            fail(f"{role}: the killed worker was not collected when the session ended")
        summary = events(lines, "summary")
        if not summary or summary[0]["statuses"][-1] != expected[len("[Kestrovia] "):]:
            fail(f"{role}: status texts {summary[0]['statuses'] if summary else None}")
        if summary[0]["alerts"]:
            fail(f"{role}: alerts {summary[0]['alerts']}")
        after = lines[lines.index(expected):]
        if any(" | Telemetry | " in l for l in after):
            fail(f"{role}: telemetry printed after the worker ended")
        if role != "capture" and CAMERA_RELEASED not in after:
            fail(f"{role}: the camera was not released in the shutdown")
        if tagged_processes(tag):
            fail(f"{role}: processes left running: {tagged_processes(tag)}")


def case_parent_killed(probe, video):
    """SIGKILL of the probe, the process that started the workers, at start-up, in steady
    state and during the shutdown: every worker ends by itself, the capture worker releasing
    the camera as on a Stop."""
    adopt_orphans()
    moments = {
        "start-up": lambda line: line.startswith("[Kestrovia] worker processes started"),
        "steady state": lambda line: line.startswith('{"event":"measurement"'),
        "shutdown": lambda line: line.startswith("[Kestrovia] Stopping WebSocket server"),
    }
    for moment, due in moments.items():
        tag = uuid.uuid4().hex
        state = {}

        def on_line(proc, line):
            if moment == "shutdown" and line.startswith('{"event":"measurement"') and "stopping" not in state:
                state["stopping"] = True
                proc.send_signal(signal.SIGTERM)
            if due(line) and "killed_at" not in state:
                proc.kill()
                state["killed_at"] = time.monotonic()

        code, lines = run_probe(probe, video, 120, tag, on_line)
        # run_probe reads until every worker has closed the standard error they share.
        if "killed_at" not in state:
            fail(f"{moment}: the probe was never killed")
        ended = wait_until_gone(tag, 30)
        took = time.monotonic() - state["killed_at"]
        print(f"{moment}: workers gone {took:.2f} s after the probe was killed")
        if code != -signal.SIGKILL:
            fail(f"{moment}: probe exit code {code}")
        if not ended:
            fail(f"{moment}: workers outlived the probe: {tagged_processes(tag)}")
        if moment != "start-up" and CAMERA_RELEASED not in lines:
            fail(f"{moment}: the capture worker did not release the camera")


def run_failing_probe(probe, video, name, tag, extra_env):
    """A session that ends at start: the probe fails (exit status 1) with one line on standard
    error that gives the session's own end line. Returns the output lines."""
    started = time.monotonic()
    code, lines = run_probe(probe, video, 120, tag, lambda proc, line: None, extra_env=extra_env)
    reasons = [l for l in lines if l.startswith("session_probe:")]
    ended = [l for l in lines if l.startswith("[Kestrovia] Session ended")]
    print(f"{name}: {ended} after {time.monotonic() - started:.1f} s, exit code {code}, told {reasons}")
    if code != 1:
        fail(f"{name}: probe exit code {code}")
    if len(ended) != 1 or len(reasons) != 1 or not reasons[0].startswith("session_probe: the session ended after ") \
            or not reasons[0].endswith(ended[0][len("[Kestrovia] "):]):
        fail(f"{name}: the reason on standard error {reasons} does not give the end line {ended}")
    if tagged_processes(tag):
        fail(f"{name}: processes left running: {tagged_processes(tag)}")
    return lines


def case_bad_model(probe, video):
    """A landmark model that cannot be read ends the session at once with the reason."""
    workdir = os.path.dirname(video)
    garbage = os.path.join(workdir, "not_a_model.dat")
    with open(garbage, "wb") as out:
        out.write(os.urandom(4096))
    for name, model in (("absent", os.path.join(workdir, "no_such_model.dat")), ("garbage", garbage),
                        ("a folder", workdir)):
        tag = uuid.uuid4().hex
        lines = run_failing_probe(probe, video, name, tag, {"FACE_LANDMARK_MODEL": model})
        ended = [l for l in lines if l.startswith("[Kestrovia] Session ended")]
        prefix = "[Kestrovia] Session ended: the analysis process stopped (start-up failed: "
        if not ended[0].startswith(prefix):
            fail(f"{name}: session end lines {ended}")
        summary = events(lines, "summary")
        if not summary or summary[0]["statuses"][-1] != ended[0][len("[Kestrovia] "):]:
            fail(f"{name}: status texts {summary[0]['statuses'] if summary else None}")


def case_bad_camera(probe, video):
    """A camera that cannot be used ends the session at once with the reason in plain words and
    the capture worker's console line; the probe fails with that end. The camera of a video file
    says what is wrong with the file; other cameras keep the general text."""
    workdir = os.path.dirname(video)
    missing = os.path.join(workdir, "no_such_video.avi")
    not_video = os.path.join(workdir, "not_a_video.avi")
    with open(not_video, "w") as out:
        out.write("this is a text file, not a video\n" * 100)
    empty = os.path.join(workdir, "empty.avi")
    open(empty, "w").close()
    folder = os.path.join(workdir, "a_folder.avi")
    os.makedirs(folder, exist_ok=True)

    def failed(why):
        return f"the capture process stopped (start-up failed: {why})"

    start_failed = "Process0Worker.run() - ERROR: Failed to start MacCamera capture"
    cases = [
        ("a video that is not there", f"name=Gone Camera,uid=gone,source=file:{missing}",
         failed("the video file 'no_such_video.avi' is missing"), start_failed),
        ("a folder", f"name=FaceTime HD Camera,uid=face-uid,source=file:{folder}",
         failed("the video file 'a_folder.avi' cannot be read"), start_failed),
        ("a file that is not a video", f"name=FaceTime HD Camera,uid=face-uid,source=file:{not_video}",
         failed("the file 'not_a_video.avi' is not a video OpenCV can read"), start_failed),
        ("an empty file", f"name=FaceTime HD Camera,uid=face-uid,source=file:{empty}",
         failed("the file 'empty.avi' is not a video OpenCV can read"), start_failed),
        ("a camera that is not there", "name=USB Camera,uid=usb,source=v4l2:97",
         failed("the camera could not be started"), start_failed),
        ("no usable camera", "", failed("no usable camera was found"),
         "processes.Process0Worker.run() - AVF->cv2 conversion failed and no camera that may be used is listed"),
    ]
    for name, cameras, why, console in cases:
        lines = run_failing_probe(probe, video, name, uuid.uuid4().hex, {"KESTROVIA_STANDIN_CAMERAS": cameras})
        ended = [l for l in lines if l.startswith("[Kestrovia] Session ended")]
        expected = f"[Kestrovia] Session ended: {why}."
        if ended != [expected]:
            fail(f"{name}: session end lines {ended}")
        if console not in lines:
            fail(f"{name}: no console line {console!r}")
        summary = events(lines, "summary")
        if not summary or summary[0]["statuses"][-1] != expected[len("[Kestrovia] "):]:
            fail(f"{name}: status texts {summary[0]['statuses'] if summary else None}")


def case_heart_rate(probe, video, true_bpm):
    tag = uuid.uuid4().hex
    code, lines = run_probe(probe, video, 45, tag, lambda proc, line: None)
    if code != 0:
        fail(f"probe exit code {code}")
    check_heart_rate(events(lines, "measurement"), true_bpm)
    if tagged_processes(tag):
        fail(f"processes left running: {tagged_processes(tag)}")


def meter_scale(fields):
    """The meter's scale from its colour (red 255 above 0, green 255 below), or None before
    the meter is live."""
    if fields["color_red"] is None or fields["color_green"] is None:
        return None
    return fields["color_red"] - fields["color_green"]


def case_demo_video(probe, video):
    """Once the RSA window is full, the RSA is rarely held (bad_rsa, which shows the unsteady
    banner) and the heart rate is the video's. Once Live, the marker first sinks (the face
    breathes normally, as while the baseline was made) and then climbs with the first slow,
    deep breaths; how far it climbs in real time depends on how fast the machine analyses, so
    the case asks for a clear turn only. (The meter's course over four live minutes, both
    halves, is checked at full speed by demo_meter_test.)"""
    tag = uuid.uuid4().hex
    code, lines = run_probe(probe, video, 220, tag, lambda proc, line: None)
    if code != 0:
        fail(f"probe exit code {code}")
    fields = [m["fields"] for m in events(lines, "measurement")]
    full = next((i for i, f in enumerate(fields) if f["rsa_mag"] is not None), len(fields))
    fields = fields[full:]
    if len(fields) < 300:
        fail(f"only {len(fields)} measurements after the RSA window filled")
    held = sum(1 for f in fields if f["bad_rsa"]) / len(fields)
    rates = sorted(f["hr"] for f in fields if f["hr"] is not None)
    median = rates[len(rates) // 2] if rates else float("nan")
    scales = [s for s in map(meter_scale, fields) if s is not None]
    low = sum(1 for s in scales if s < -64)
    high = sum(1 for s in scales if s > 64)
    lowest = min(range(len(scales)), key=lambda i: scales[i]) if scales else 0
    climb = max(scales[lowest:]) - scales[lowest] if scales else 0
    print(f"after the RSA window filled: bad_rsa on {100 * held:.1f}% of {len(fields)} measurements,"
          f" median heart rate {median:.2f}; live: {len(scales)} measurements, scale < -64 on {low},"
          f" > +64 on {high}, climb from the lowest {climb}")
    if held >= 0.10:
        fail("the RSA is held on too many measurements")
    if not abs(median - 72.0) <= 2.0:
        fail("median heart rate off the video's 72 bpm")
    # At least 5 s (75 measurements at 15 a second) sunk, then a climb of half the meter.
    if low < 75 or climb < 255:
        fail("the meter did not both sink and climb once Live")
    if tagged_processes(tag):
        fail(f"processes left running: {tagged_processes(tag)}")


def heart_rate_case(bpm, harmonic_ratio=None):
    return (lambda tool, workdir: fixture_video(tool, workdir, bpm, harmonic_ratio),
            lambda probe, video: case_heart_rate(probe, video, float(bpm)))


def fixture_72(tool, workdir):
    return fixture_video(tool, workdir, 72)


# Case: (the video it plays, made from make_pulse_video and the work folder; run).
CASES = {
    "output_streams": (lambda tool, workdir: None, case_output_streams),
    "live": (fixture_72, case_live),
    "killed_worker": (fixture_72, case_killed_worker),
    "parent_killed": (fixture_72, case_parent_killed),
    "bad_model": (fixture_72, case_bad_model),
    "bad_camera": (fixture_72, case_bad_camera),
    "heart_rate_58": heart_rate_case(58),
    "heart_rate_50_harmonic_0.5": heart_rate_case(50, 0.5),
    "heart_rate_50_harmonic_0.65": heart_rate_case(50, 0.65),
    "demo_video": (demo_video, case_demo_video),
}


def main(argv):
    probe, make_pulse_video, workdir, case = argv
    os.makedirs(workdir, exist_ok=True)
    # "video:CASE" only makes the case's video, so that the videos are made side by side
    # before the cases, which run alone.
    only_video = case.startswith("video:")
    video, run = CASES[case[len("video:"):] if only_video else case]
    made = video(make_pulse_video, workdir)
    if not only_video:
        run(probe, made)
    print("PASS", case)


if __name__ == "__main__":
    main(sys.argv[1:])
