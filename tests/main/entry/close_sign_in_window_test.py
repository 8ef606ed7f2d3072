"""kestrovia_app on a virtual desktop: closing the sign-in window without signing in ends the
program with exit status 0, after the one line of the updater start.

  close_sign_in_window_test.py <kestrovia_app>
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "desktop"))
from desktop import Desktop  # noqa: E402


def main(app):
    with tempfile.TemporaryDirectory() as app_data, Desktop() as desktop:
        env = desktop.env()
        env["LOCALAPPDATA"] = app_data
        env.pop("KESTROVIA_STANDIN_SYSTEM", None)
        program = subprocess.Popen([app], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            desktop.close(desktop.find_window("Kestrovia"))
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
