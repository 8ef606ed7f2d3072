"""scripts/lib/demo-video keeps the demo camera's video in a folder while what makes it is
unchanged: it makes the video once, plays the same file again, makes it anew when
make-demo-video, make_pulse_video or the heart rate changes and then removes the old one once
no program holds it open. A
video is renamed into place only when whole: a maker that fails or is stopped leaves no file
and no process behind.

The script runs for real, from a copy of scripts/lib, with a stand-in make_pulse_video that
notes each run and writes its arguments as the video.

  demo_video_cache_test.py <source-dir>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = sys.argv[1]

STAND_IN = """#!/usr/bin/env bash
echo "$*" >> "$0.runs"
while [ $# -gt 0 ]; do [ "$1" = --output ] && out=$2; shift; done
echo "$$" > "$0.pid"
echo "made by $0" > "$out"
echo "stand-in: wrote $out"
case "${STAND_IN:-}" in
  fail) exit 1 ;;
  slow) exec sleep 60 ;;
esac
"""


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


class Case:
    def __init__(self, root):
        self.lib = os.path.join(root, "lib")
        shutil.copytree(os.path.join(SOURCE, "scripts", "lib"), self.lib)
        self.tool = os.path.join(root, "make_pulse_video")
        with open(self.tool, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.tool, 0o755)
        self.folder = os.path.join(root, "demo")

    def runs(self):
        try:
            with open(self.tool + ".runs") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, rate="72", stand_in=""):
        return subprocess.Popen([os.path.join(self.lib, "demo-video"), self.tool, rate, self.folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, STAND_IN=stand_in))

    def video(self, rate="72"):
        """The path demo-video prints, checked to be a whole video in the folder."""
        out, err = self.start(rate).communicate(timeout=60)
        path = out.strip()
        check(path and "\n" not in path, f"one path on stdout, got {out!r} ({err})")
        check(os.path.dirname(path) == self.folder and os.path.getsize(path) > 0, f"{path} in {self.folder}")
        return path

    def files(self):
        return sorted(os.listdir(self.folder))


def made_once_and_kept_while_unchanged(case):
    first = case.video()
    check(len(case.runs()) == 1 and "--progress" in case.runs()[0], f"made once, with progress: {case.runs()}")
    stamp = os.stat(first).st_mtime_ns
    check(case.video() == first and os.stat(first).st_mtime_ns == stamp, "the same file played again")
    check(len(case.runs()) == 1, f"not made again: {case.runs()}")
    with open(os.path.join(case.folder, "notes.txt"), "w") as f:
        f.write("not a video")

    runs = 1

    def changed(what, rate="72"):
        nonlocal runs
        before = case.files()
        path = case.video(rate)
        runs += 1
        check(path not in before and len(case.runs()) == runs, f"made anew when {what} changes")
        check(case.files() == sorted([os.path.basename(path), "notes.txt"]), f"old video removed: {case.files()}")

    with open(case.tool, "a") as f:
        f.write("# changed\n")
    changed("make_pulse_video")
    with open(os.path.join(case.lib, "make-demo-video"), "a") as f:
        f.write("# changed\n")
    changed("make-demo-video")
    changed("the heart rate", rate="60")
    check(os.path.basename(case.video("60")).startswith("face_60bpm_"), "the heart rate in the name")


def half_made_videos_of_ended_makers_removed(case):
    os.makedirs(case.folder)
    ended = subprocess.Popen(["true"])
    ended.wait()
    stale = os.path.join(case.folder, f"partial.{ended.pid}.avi")
    running = os.path.join(case.folder, f"partial.{os.getpid()}.avi")
    for path in (stale, running):
        with open(path, "w") as f:
            f.write("half")
    video = case.video()
    check(case.files() == sorted([os.path.basename(video), os.path.basename(running)]),
          f"the ended maker's partial removed, the running one's kept: {case.files()}")


def old_video_kept_while_a_program_plays_it(case):
    old = case.video()
    with open(case.tool, "a") as f:
        f.write("# changed\n")
    with open(old, "rb"):
        new = case.video()
        check(os.path.exists(old), "a video held open by a demo camera stays")
    case.video()
    check(case.files() == [os.path.basename(new)], f"removed once closed: {case.files()}")


def failed_maker_leaves_nothing(case):
    proc = case.start(stand_in="fail")
    out, _ = proc.communicate(timeout=60)
    check(proc.returncode != 0 and out == "", f"a failure is reported: status {proc.returncode}, {out!r}")
    check(case.files() == [], f"nothing left in the folder: {case.files()}")


def stopped_maker_leaves_nothing(case):
    for stop in (signal.SIGTERM, signal.SIGINT):
        proc = case.start(stand_in="slow")
        pid_file = case.tool + ".pid"
        for _ in range(300):
            if os.path.exists(pid_file):
                break
            time.sleep(0.05)
        with open(pid_file) as f:
            maker = int(f.read())
        os.remove(pid_file)
        proc.send_signal(stop)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail(f"demo-video still running 10 s after {stop.name}")
        check(proc.returncode != 0, f"stopped by {stop.name}, status {proc.returncode}")
        try:
            os.kill(maker, 0)
            os.kill(maker, signal.SIGKILL)
            fail(f"the maker still runs after {stop.name}")
        except ProcessLookupError:
            pass
        check(case.files() == [], f"nothing left after {stop.name}: {case.files()}")


def bad_heart_rate_refused(case):
    for rate in ("../72", "fast", ""):
        proc = case.start(rate=rate)
        _, err = proc.communicate(timeout=60)
        check(proc.returncode == 2 and "heart rate" in err, f"heart rate {rate!r}: {proc.returncode} {err!r}")
    check(case.runs() == [] and not os.path.exists(case.folder), "nothing made")


def main():
    for run in (made_once_and_kept_while_unchanged, half_made_videos_of_ended_makers_removed,
                old_video_kept_while_a_program_plays_it, failed_maker_leaves_nothing, stopped_maker_leaves_nothing, bad_heart_rate_refused):
        with tempfile.TemporaryDirectory() as root:
            print(run.__name__, flush=True)
            run(Case(root))
    print("PASS")


if __name__ == "__main__":
    main()
