"""The whole application as a new user meets it: scripts/run on a virtual desktop, driven by
synthesised mouse and keyboard input. Signs in as the demo clinician, completes the
virtual-camera set-up, runs a session on the demo camera and checks what leaves the
application: the window's preview and status, the frame link and the published virtual
camera. Then ends the session, quits, and checks that nothing the run started is left.

  desktop_session_test.py <source-dir> <build-dir>
"""
import asyncio
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import imageio
import numpy as np

SOURCE, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "desktop"))
import desktop  # noqa: E402

ARTIFACTS = os.path.join(BUILD, "test_output", "desktop_session")

# Places in window coordinates (the sign-in window is 391x600, the main window 1300x800).
SIGN_IN = {"username": (195, 222), "password": (195, 272), "sign_in": (195, 452)}
MAIN = {"start": (612, 691), "end": (925, 691), "set_up_virtual_camera": (142, 714), "preview": (700, 300)}
PREVIEW = (290, 48, 960, 540)   # x, y, width, height
STATUS = (1040, 672, 236, 40)
SET_UP_PROMPT = (40, 530, 205, 215)
START_FILL = (558, 688, 6, 6)   # the left rounded end of START, away from its text
APPROVAL_COUNTDOWN_S = 8


class Failure(Exception):
    pass


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def save(name, image):
    os.makedirs(ARTIFACTS, exist_ok=True)
    imageio.imwrite(os.path.join(ARTIFACTS, name + ".png"), image)


def crop(image, box):
    x, y, w, h = box
    return image[y:y + h, x:x + w]


def shows_meter(rgb):
    """Whether a picture carries the colour meter: a vertical bar near the right edge, red at
    the top and green at the bottom."""
    h, w, _ = rgb.shape
    image = rgb.astype(int)
    top, bottom = image[int(h * 0.28)], image[int(h * 0.72)]
    red = {x for x in range(int(w * 0.8), w) if top[x, 0] - top[x, 1] > 40 and top[x, 0] - top[x, 2] > 40}
    green = {x for x in range(int(w * 0.8), w) if bottom[x, 1] - bottom[x, 0] > 40 and bottom[x, 1] - bottom[x, 2] > 40}
    return len(red & green) >= 4


def red_pixels(rgb):
    image = rgb.astype(int)
    return int(((image[:, :, 0] > 180) & (image[:, :, 1] < 110) & (image[:, :, 2] < 110)).sum())


def fill_colour(rgb, box):
    """The median colour of a small box, as (r, g, b)."""
    return tuple(int(v) for v in np.median(crop(rgb, box).reshape(-1, 3), axis=0))


def near(colour, hex_colour, tolerance=16):
    wanted = tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def text_width(rgb):
    """Width in pixels of the dark text on a light label."""
    columns = np.where((rgb.astype(int).sum(axis=2) < 500).any(axis=0))[0]
    return int(columns[-1] - columns[0] + 1) if len(columns) else 0


def tagged_processes(tag):
    """Processes whose environment carries the run's tag: everything the run started."""
    marker = f"KESTROVIA_E2E_TAG={tag}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append(f"{pid} " + f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            continue
    return found


def receive_frames(count, limit=30.0):
    """(header, jpeg) pairs of the frame link, as its client sees them."""
    import websockets

    async def run():
        frames = []
        async with websockets.connect("ws://127.0.0.1:8765", max_size=None, open_timeout=10) as link:
            if not isinstance(await asyncio.wait_for(link.recv(), 10), str):
                raise Failure("the frame link did not greet first")
            deadline = time.monotonic() + limit
            while len(frames) < count and time.monotonic() < deadline:
                message = await asyncio.wait_for(link.recv(), limit)
                if isinstance(message, bytes):
                    frames.append((struct.unpack("<IdII", message[:20]), message[20:]))
        return frames

    return asyncio.run(run())


class Run:
    def __init__(self, d, env):
        self.d = d
        self.env = env
        self.main_window = None
        self.status_seen = []

    def named_window(self, name, limit=30):
        return self.d.find_window(name, limit=limit)

    def window(self, size, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for window in self.d.xdotool("search", "--onlyvisible", "--name", "^Kestrovia", check=False).split():
                try:
                    geometry = self.d.window_geometry(window)
                except RuntimeError:  # closed since the search, as the sign-in window is on signing in
                    continue
                if geometry[2:] == size:
                    return window
            time.sleep(0.3)
        raise Failure(f"no {size[0]}x{size[1]} Kestrovia window within {limit} s")

    def click(self, window, place):
        x, y, _, _ = self.d.window_geometry(window)
        self.d.click(x + place[0], y + place[1])

    def shot(self):
        return self.d.screenshot(self.main_window)

    def note_status(self, shot):
        digest = hashlib.sha1(crop(shot, STATUS).tobytes()).hexdigest()
        if not self.status_seen or self.status_seen[-1][0] != digest:
            self.status_seen.append((digest, crop(shot, STATUS)))

    def sign_in(self):
        step("waiting for the sign-in window (the first run also makes the demo camera's video)")
        login = self.window((391, 600), limit=300)
        time.sleep(1)
        save("01_sign_in", self.d.screenshot(login))
        step("signing in as the demo clinician")
        self.click(login, SIGN_IN["username"])
        self.d.key("ctrl+a")
        self.d.type_text("dr_maple")
        self.click(login, SIGN_IN["password"])
        self.d.type_text("Clinician-pass-1!")
        self.click(login, SIGN_IN["sign_in"])
        self.main_window = self.window((1300, 800), limit=60)
        time.sleep(2)
        save("02_main_window", self.shot())

    def check_start_looks(self, hex_colour, state):
        colour = fill_colour(self.shot(), START_FILL)
        if not near(colour, hex_colour):
            raise Failure(f"START {state} is coloured {colour}, not {hex_colour}")

    def set_up_virtual_camera(self):
        step("the virtual-camera set-up prompt is shown, START disabled and greyed")
        if red_pixels(crop(self.shot(), SET_UP_PROMPT)) < 200:
            raise Failure("no virtual-camera set-up prompt on the first launch")
        self.check_start_looks("#E5E7EB", "disabled before the set-up")
        step("Set Up Virtual Camera: the installer starts")
        self.click(self.main_window, MAIN["set_up_virtual_camera"])
        time.sleep(2)
        save("02a_installing", self.shot())
        # Back in the window, the first press makes it look again and ask for approval.
        self.click(self.main_window, MAIN["preview"])
        dialog = self.named_window("Virtual Camera Setup")
        time.sleep(APPROVAL_COUNTDOWN_S + 1.5)
        save("02b_approval", self.d.screenshot(dialog))
        x, y, w, h = self.d.window_geometry(dialog)
        step("Open Camera Extensions: the extension is approved")
        self.d.click(x + int(w * 0.35), y + h - 24)
        time.sleep(2)
        step("Set Up Virtual Camera again: the extension is ready")
        self.click(self.main_window, MAIN["set_up_virtual_camera"])
        ready = self.named_window("Virtual Camera Setup")
        save("02c_ready", self.d.screenshot(ready))
        x, y, w, h = self.d.window_geometry(ready)
        self.d.click(x + w - 50, y + h - 24)
        deadline = time.monotonic() + 10
        while red_pixels(crop(self.shot(), SET_UP_PROMPT)) > 0:
            if time.monotonic() > deadline:
                save("02d_prompt_left", self.shot())
                raise Failure("the set-up prompt is still shown after the extension was approved")
            time.sleep(0.5)
        step("START enabled and green")
        self.check_start_looks("#22C55E", "enabled after the set-up")

    def session(self):
        self.note_status(self.shot())
        step("START")
        self.click(self.main_window, MAIN["start"])
        step("waiting for the preview to show the meter")
        deadline = time.monotonic() + 120
        while True:
            time.sleep(0.5)
            shot = self.shot()
            self.note_status(shot)
            if shows_meter(crop(shot, PREVIEW)):
                break
            if time.monotonic() > deadline:
                save("03_no_meter", shot)
                raise Failure("the preview never showed the meter")
        save("03_preview", shot)

        step("reading the frame link")
        frames = receive_frames(30)
        if len(frames) < 30:
            raise Failure(f"the frame link gave {len(frames)} frames in 30 s")
        header, jpeg = frames[-1]
        picture = np.asarray(imageio.imread(jpeg, format="jpg"))[:, :, :3]
        save("04_frame_link", picture)
        if (header[2], header[3]) != (1280, 720) or picture.shape[:2] != (720, 1280):
            raise Failure(f"frame link frames are {header[2]}x{header[3]}, picture {picture.shape}")
        if not shows_meter(picture):
            raise Failure("the frame link's frames carry no meter")

        step("reading the published virtual camera")
        snapshot = os.path.join(ARTIFACTS, "05_virtual_camera.png")
        client = subprocess.run(
            [os.path.join(BUILD, "tests", "tools", "camera_client", "camera_client"), "--camera", "Kestrovia",
             "--seconds", "8", "--snapshot", snapshot], env=self.env, capture_output=True, text=True, timeout=60)
        events = [json.loads(line) for line in client.stdout.splitlines() if line.startswith("{")]
        summary = next((e for e in events if e.get("event") == "summary"), None)
        print(client.stdout.strip())
        if client.returncode != 0 or not summary or summary["frames"] < 10:
            raise Failure(f"the virtual camera's client got no stream: {client.stdout} {client.stderr}")
        if (summary["width"], summary["height"]) != (1280, 720):
            raise Failure(f"the virtual camera gives {summary['width']}x{summary['height']}")
        if not shows_meter(np.asarray(imageio.imread(snapshot))[:, :, :3]):
            raise Failure("the virtual camera's picture carries no meter")

        step("watching the status text for 30 s")
        for _ in range(60):
            time.sleep(0.5)
            self.note_status(self.shot())
        for index, (_, image) in enumerate(self.status_seen):
            save(f"06_status_{index}", image)
        # The texts after "Setting Up" ("Collecting Pulses", "Creating Baseline") are the long
        # ones: the last one shown must be wider than "Press Start", which "Setting Up" is not.
        widths = [text_width(image) for _, image in self.status_seen]
        if len(widths) < 3 or widths[-1] < 1.3 * widths[0]:
            raise Failure(f"the status text did not move past 'Setting Up' (text widths {widths})")

        step("END")
        self.click(self.main_window, MAIN["end"])
        deadline = time.monotonic() + 20
        while shows_meter(crop(self.shot(), PREVIEW)):
            if time.monotonic() > deadline:
                raise Failure("the preview still shows the meter after END")
            time.sleep(0.5)
        save("07_ended", self.shot())

    def quit(self, app):
        step("closing the main window")
        self.d.close(self.main_window)
        try:
            return app.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the application did not end within 60 s of closing its window")


def main():
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            raise Failure(f"{tool} is missing (scripts/install-deps installs it)")
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    home = tempfile.mkdtemp(prefix="kestrovia-e2e-home-")
    runtime = tempfile.mkdtemp(prefix="kestrovia-e2e-run-")
    tag = uuid.uuid4().hex
    log_path = os.path.join(home, "run.log")
    with desktop.Desktop() as d:
        env = d.env()
        for name in ("XDG_DATA_HOME", "LOCALAPPDATA", "KESTROVIA_STANDIN_CAMERAS", "KESTROVIA_STANDIN_MACOS_ROOT",
                     "KESTROVIA_IDENTITY_USER_POOL_ID", "AWS_ENDPOINT_URL", "KESTROVIA_CLIENT_API_URL"):
            env.pop(name, None)
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, KESTROVIA_E2E_TAG=tag, KESTROVIA_BUILD_DIR=os.path.abspath(BUILD))
        run = Run(d, env)
        with open(log_path, "w") as log:
            app = subprocess.Popen([os.path.join(SOURCE, "scripts", "run"), "--no-build"], env=env, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            run.sign_in()
            run.set_up_virtual_camera()
            run.session()
            status = run.quit(app)
            if status != 0:
                raise Failure(f"scripts/run ended with status {status}")
        except BaseException:
            print("---- output of scripts/run ----")
            print(open(log_path).read()[-8000:])
            raise
        finally:
            if app.poll() is None:
                os.killpg(app.pid, 15)
                try:
                    app.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(app.pid, 9)
    step("checking that nothing the run started is left")
    deadline = time.monotonic() + 15
    while tagged_processes(tag) and time.monotonic() < deadline:
        time.sleep(0.5)
    left = tagged_processes(tag)
    if left:
        raise Failure("processes left after the application ended: " + "; ".join(left))
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(runtime, ignore_errors=True)
    print("PASSED")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        sys.exit(1)
