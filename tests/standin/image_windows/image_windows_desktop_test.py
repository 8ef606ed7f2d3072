"""Image windows on a virtual desktop: the codes of keys typed into a window, and a window that
repaints its picture once a window covering it goes.

  image_windows_desktop_test.py <source-dir> <probe>
"""
import os
import sys

import numpy as np

SOURCE, PROBE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "desktop"))
import desktop  # noqa: E402

LIMIT_S = 60.0


def probe_of(screen, *args):
    return desktop.Probe(screen, [PROBE, *map(str, args)], LIMIT_S)

# xdotool key, extended code, plain code
KEYS = [
    ("q", 113, 113),
    ("Escape", 27, 27),
    ("Left", 2424832, 0),
    ("Right", 2555904, 0),
    ("Return", 13, 13),
    ("shift+a", 65, 65),  # the Shift press alone gives no code
]


def wait_for(condition, what):
    desktop.wait_for(condition, what, LIMIT_S)


def test_key_codes(screen):
    for mode, column in (("ex", 1), ("plain", 2)):
        probe = probe_of(screen, "Keys", 64, 48, len(KEYS), mode)
        try:
            assert probe.line() == "shown"
            window = screen.find_window("Keys")
            screen.xdotool("windowfocus", "--sync", window)
            for key in KEYS:
                screen.key(key[0])
            codes = [int(probe.line()) for _ in KEYS]
            assert codes == [key[column] for key in KEYS], (mode, codes)
            assert probe.process.wait(timeout=LIMIT_S) == 0
        finally:
            probe.stop()


def test_repaint_after_uncovering(screen):
    w, h = 300, 200
    x, y = np.meshgrid(np.arange(w), np.arange(h))
    picture = np.dstack([np.full((h, w), 200), y % 256, x % 256]).astype(np.uint8)  # R, G, B
    shown = probe_of(screen, "Picture", w, h, 1, "ex")
    try:
        assert shown.line() == "shown"
        window = screen.find_window("Picture")
        wait_for(lambda: np.array_equal(screen.screenshot(window), picture), "the first picture")
        cover = probe_of(screen, "Cover", w, h, 1, "ex", "black")
        try:
            assert cover.line() == "shown"
            screen.find_window("Cover")
            wait_for(lambda: not screen.screenshot(window).any(), "the cover over the picture")
        finally:
            cover.stop()
        wait_for(lambda: np.array_equal(screen.screenshot(window), picture), "the repainted picture")
        screen.xdotool("windowfocus", "--sync", window)
        screen.key("Escape")
        assert shown.line() == "27"
    finally:
        shown.stop()


def main():
    with desktop.Desktop(640, 480) as screen:
        for test in (test_key_codes, test_repaint_after_uncovering):
            print(f"{test.__name__} ...", flush=True)
            test(screen)
    print("passed")


if __name__ == "__main__":
    main()
