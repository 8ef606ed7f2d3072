"""kestrovia_app on a virtual desktop: closing the sign-in window without signing in ends the
program with exit status 0, after the one line of the updater start.

  close_sign_in_window_test.py <kestrovia_app>
"""
import ctypes
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "desktop"))
from desktop import Desktop  # noqa: E402


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(display_name, window):
    """Sends the window the close request a window manager sends for its close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open the display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main(app):
    with tempfile.TemporaryDirectory() as app_data, Desktop() as desktop:
        env = desktop.env()
        env["LOCALAPPDATA"] = app_data
        env.pop("KESTROVIA_STANDIN_SYSTEM", None)
        program = subprocess.Popen([app], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            window = int(desktop.find_window("Kestrovia"))
            ask_to_close(desktop.display, window)
            out, _ = program.communicate(timeout=60)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
    expected = "[Sparkle] Warning: Objective-C bridge not available - this system has no Objective-C runtime\n"
    if program.returncode != 0 or out != expected:
        sys.exit(f"exit status {program.returncode}, output {out!r}")


if __name__ == "__main__":
    main(sys.argv[1])
