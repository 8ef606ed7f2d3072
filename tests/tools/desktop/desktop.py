"""A virtual desktop for black-box tests of the real program: Xvfb, synthesised input through
xdotool and screenshots through xwd. Runs under Debian's /usr/bin/python3 (numpy).
"""
import os
import queue
import struct
import subprocess
import threading
import time

import numpy as np


class Desktop:
    def __init__(self, width=1600, height=1000):
        self.display = None
        self.size = (width, height)
        self._server = None

    def __enter__(self):
        # Xvfb chooses a free display itself and writes its number to the descriptor.
        read_end, write_end = os.pipe()
        self._server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *_):
        if self._server:
            self._server.terminate()
            self._server.wait(timeout=10)

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {done.stderr.strip()}")
        return done.stdout.strip()

    def find_window(self, name, limit=60.0):
        """The id of a visible window whose title is exactly `name`, waiting for it."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", f"^{name}$", check=False)
            if found:
                return found.splitlines()[-1]
            time.sleep(0.25)
        raise TimeoutError(f"no window named {name!r} within {limit:.0f} s")

    def visible_windows(self):
        """(id, title) of every mapped window that has a title: a program's windows and boxes."""
        found = self.xdotool("search", "--onlyvisible", "--name", ".", check=False).split()
        return [(window, self.xdotool("getwindowname", window, check=False)) for window in found]

    def window_geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", 1)

    def type_text(self, text):
        self.xdotool("type", "--delay", 20, text)

    def key(self, *keys):
        self.xdotool("key", *keys)

    def close(self, window):
        close_window(self.display, window)

    def screenshot(self, window):
        """One window's picture as an RGB array (height x width x 3). (A dump of the root
        window is not used: once a Qt program runs, xwd reads it in a packed format.)"""
        raw = subprocess.run(["xwd", "-id", window, "-silent"], env=self.env(), check=True,
                             capture_output=True).stdout
        return parse_xwd(raw)


def parse_xwd(raw):
    header = struct.unpack(">25I", raw[:100])
    header_size, version, pixmap_format, depth, width, height = header[:6]
    byte_order, bytes_per_line, ncolors = header[7], header[12], header[19]
    offset = header_size + ncolors * 12
    step = bytes_per_line // width
    if version != 7 or pixmap_format != 2 or depth != 24 or header[11] != 32 or step != 4:
        raise ValueError(f"unexpected xwd format {header[:13]}")
    pixels = np.frombuffer(raw, dtype=np.uint8, count=bytes_per_line * height, offset=offset)
    pixels = pixels.reshape(height, bytes_per_line)[:, : width * step].reshape(height, width, step)
    if byte_order == 0:  # LSB first: B, G, R, x
        return pixels[:, :, 2::-1].copy()
    return pixels[:, :, 1:].copy()


def close_window(display, window):
    """Asks a window to close as a window manager would: a WM_DELETE_WINDOW client message."""
    import ctypes

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.window = int(window)
        event.message.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        x11.XSendEvent(connection, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class Probe:
    """A test program on the desktop whose standard output is read line by line."""

    def __init__(self, screen, command, limit_s=60.0):
        self.process = subprocess.Popen(command, env=screen.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.limit_s = limit_s
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def line(self):
        return self.lines.get(timeout=self.limit_s)

    def end(self):
        """Ends the program's input and gives its exit status (killed if it does not exit)."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def stop(self):
        """Ends the program if it still runs."""
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=self.limit_s)


def wait_for(condition, what, limit_s=60.0):
    """Polls condition() until it is true; fails naming what was awaited after limit_s."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")
