"""The debug view and the spare image tools on a virtual desktop, driven by xdotool.

  face_windows_desktop_test.py <source-dir> <probe> <work-dir>
"""
import os
import subprocess
import sys

import imageio
import numpy as np

SOURCE, PROBE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "desktop"))
import desktop  # noqa: E402

LIMIT_S = 60.0


def probe_of(screen, *args):
    return desktop.Probe(screen, [PROBE, *map(str, args)], LIMIT_S)


def run(*args):
    subprocess.run([PROBE, *map(str, args)], check=True)


def wait_for(condition, what):
    desktop.wait_for(condition, what, LIMIT_S)


def windows_named(screen, name):
    found = screen.xdotool("search", "--onlyvisible", "--name", f"^{name}$", check=False)
    return found.split()


def new_unnamed_window(screen, before):
    """The window with an empty title that was not there before (the desktop has others)."""
    found = []
    wait_for(lambda: found.extend(set(windows_named(screen, "")) - before) or found, "a new untitled window")
    return found[0]


def type_key(screen, window, key):
    screen.xdotool("windowfocus", "--sync", window)
    screen.key(key)


def test_debug_view(screen):
    probe = probe_of(screen, "debug-view", "on")
    try:
        assert probe.line() == "returned"
        window = screen.find_window("2 - Face")
        assert screen.window_geometry(window)[2:] == (300, 150)
        # The 100x50 picture (B = 2x, G = 4y, R = 200) magnified 3 times, pixel for pixel.
        x, y = np.meshgrid(np.arange(300) // 3, np.arange(150) // 3)
        expected = np.dstack([np.full((150, 300), 200), 4 * y, 2 * x]).astype(np.uint8)
        wait_for(lambda: np.array_equal(screen.screenshot(window), expected), "the magnified picture")
    finally:
        assert probe.end() == 0

    probe = probe_of(screen, "debug-view", "off")
    try:
        assert probe.line() == "returned"
        assert windows_named(screen, "2 - Face") == [], "switched off, the view opens no window"
    finally:
        assert probe.end() == 0


def test_display_image(screen):
    for key in ("q", "Escape"):
        probe = probe_of(screen, "display-image", "A picture")
        try:
            window = screen.find_window("A picture")
            type_key(screen, window, key)
            assert probe.line() == "returned", key
            assert windows_named(screen, "A picture") == [], f"a window is left after {key}"
        finally:
            assert probe.end() == 0


def test_run_video(screen):
    video = os.path.join(WORK, "four_frames.avi")
    run("make-video", video, 4)

    def expected(index, text):
        path = os.path.join(WORK, f"expected_{index}.png")
        run("expected-frame", video, index, text, path)
        return imageio.imread(path)[:, :, :3]

    # key typed, then the frame shown and its position text; None: run_video returns.
    steps = [
        (None, expected(0, "1.0")),
        ("Left", expected(0, "1.0")),  # not before the first frame
        ("Right", expected(1, "2.0")),
        ("space", expected(2, "3.0")),
        ("Left", expected(1, "2.0")),
        ("Right", expected(2, "3.0")),
        ("Right", expected(3, "4.0")),
        ("Right", None),  # out of frames
    ]
    untitled = set(windows_named(screen, ""))
    probe = probe_of(screen, "run-video", video)
    try:
        window = new_unnamed_window(screen, untitled)
        for key, picture in steps:
            if key:
                type_key(screen, window, key)
            if picture is None:
                assert probe.line() == "returned"
            else:
                wait_for(lambda: np.array_equal(screen.screenshot(window), picture), f"the frame after {key}")
        assert set(windows_named(screen, "")) == untitled
    finally:
        assert probe.end() == 0

    probe = probe_of(screen, "run-video", video)
    try:
        type_key(screen, new_unnamed_window(screen, untitled), "Escape")
        assert probe.line() == "returned"
        assert set(windows_named(screen, "")) == untitled
    finally:
        assert probe.end() == 0

    probe = probe_of(screen, "run-video", os.path.join(WORK, "missing.avi"))
    try:
        assert probe.line() == "returned"
    finally:
        assert probe.end() == 0


def main():
    os.makedirs(WORK, exist_ok=True)
    with desktop.Desktop(640, 480) as screen:
        for test in (test_debug_view, test_display_image, test_run_video):
            print(f"{test.__name__} ...", flush=True)
            test(screen)
    print("passed")


if __name__ == "__main__":
    main()
