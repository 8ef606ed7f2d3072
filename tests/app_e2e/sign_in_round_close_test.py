"""kestrovia_app on a virtual desktop against the local cloud: sign in as the demo clinician,
Log Out, sign in as the newcomer, give two different new passwords, go Back to Login, then
close the sign-in window as a window manager would. One close ends the program with status 0.

A box of the program (a refused sign-in after a lost keystroke, say) would block every close
of the window under it, so the test names any window but the sign-in one before it closes.

  sign_in_round_close_test.py <source-dir> <kestrovia_app>
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE, APP = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools", "desktop"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
import desktop  # noqa: E402
import local_cloud_run  # noqa: E402

# Places in window coordinates (the sign-in window is 391x600, the main window 1300x800).
SIGN_IN = {"username": (195, 222), "password": (195, 272), "sign_in": (195, 452)}
NEW_PASSWORD = {"new": (195, 222), "confirm": (195, 272), "set": (195, 342)}
LOG_OUT = (107, 305)
BUTTON_GREY = (107, 114, 128)  # "Back to Login"
BUTTON_TEAL = (26, 163, 187)   # "Sign In", "Set New Password"
BUTTON_COLUMN = 75             # left of the buttons' texts
SIDEBAR = (243, 244, 246)


class Failure(Exception):
    pass


def near(pixel, colour):
    return all(abs(int(a) - b) < 15 for a, b in zip(pixel, colour))


class Round:
    def __init__(self, d):
        self.d = d

    def wait(self, condition, what, limit=60):
        try:
            desktop.wait_for(condition, what, limit)
        except AssertionError as error:
            raise Failure(f"{error}; windows shown: {self.d.visible_windows()}")

    def window(self, size):
        """The visible Kestrovia window of this size."""
        found = []

        def shown():
            found[:] = [w for w, title in self.d.visible_windows()
                        if title == "Kestrovia" and self.d.window_geometry(w)[2:] == size]
            return bool(found)

        self.wait(shown, f"a {size[0]}x{size[1]} Kestrovia window")
        return found[0]

    def sign_in_page(self):
        """The sign-in window once its page is drawn."""
        window = self.window((391, 600))
        self.wait(lambda: near(self.d.screenshot(window)[SIGN_IN["sign_in"][1], BUTTON_COLUMN], BUTTON_TEAL),
                  "the sign-in page")
        return window

    def click(self, window, place):
        x, y, _, _ = self.d.window_geometry(window)
        self.d.click(x + place[0], y + place[1])

    def fill(self, window, place, text):
        self.click(window, place)
        self.d.key("ctrl+a")
        self.d.type_text(text)

    def shows_log_out(self, window):
        """Dark text on the light sidebar where Log Out is."""
        shot = self.d.screenshot(window)
        x, y = LOG_OUT
        text = shot[y - 6:y + 6, x - 27:x + 28].astype(int).sum(axis=2)
        return near(shot[y, x + 93], SIDEBAR) and bool((text < 400).any())

    def grey_rows(self, window):
        shot = self.d.screenshot(window)
        return [y for y in range(300, shot.shape[0]) if near(shot[y, BUTTON_COLUMN], BUTTON_GREY)]

    def other_windows(self, window):
        return [title for w, title in self.d.visible_windows() if w != window]

    def sign_in(self, window, username, password):
        self.fill(window, SIGN_IN["username"], username)
        self.fill(window, SIGN_IN["password"], password)
        self.click(window, SIGN_IN["sign_in"])


def main():
    state = tempfile.mkdtemp(prefix="kestrovia-close-cloud-")
    home = tempfile.mkdtemp(prefix="kestrovia-close-home-")
    try:
        cloud, variables, accounts = local_cloud_run.start(SOURCE, state)
    except RuntimeError as failure:
        raise Failure(str(failure))
    try:
        with desktop.Desktop() as d:
            env = d.env()
            env.pop("KESTROVIA_STANDIN_SYSTEM", None)
            env.update(variables)
            env.update(HOME=home, XDG_RUNTIME_DIR=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       LOCALAPPDATA=os.path.join(home, "appdata"),
                       KESTROVIA_STANDIN_CAMERAS="name=Pattern,uid=pattern,source=pattern:64x48@15")
            app = subprocess.Popen([APP], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                run = Round(d)
                login = run.sign_in_page()
                run.sign_in(login, accounts["clinician"], accounts["clinician_password"])
                main_window = run.window((1300, 800))
                run.wait(lambda: run.shows_log_out(main_window), "the main window's Log Out")
                run.click(main_window, LOG_OUT)

                login = run.sign_in_page()
                run.sign_in(login, accounts["newcomer"], accounts["newcomer_password"])
                run.wait(lambda: run.grey_rows(login), "the new-password page")
                run.fill(login, NEW_PASSWORD["new"], "Mismatch-pass-1!")
                run.fill(login, NEW_PASSWORD["confirm"], "Mismatch-pass-2!")
                before = run.grey_rows(login)
                run.click(login, NEW_PASSWORD["set"])
                # The error line moves "Back to Login" down.
                run.wait(lambda: run.grey_rows(login) and run.grey_rows(login)[0] > before[0], "the mismatch error")
                rows = run.grey_rows(login)
                run.click(login, (195, (rows[0] + rows[-1]) // 2))
                run.wait(lambda: not run.grey_rows(login), "the sign-in page after Back to Login")

                others = run.other_windows(login)
                if others:
                    raise Failure(f"windows besides the sign-in window are open: {others}")
                d.close(login)
                try:
                    status = app.wait(30)
                except subprocess.TimeoutExpired:
                    raise Failure(f"the program still runs 30 s after the close; windows {d.visible_windows()}")
                if status != 0:
                    raise Failure(f"exit status {status}")
            finally:
                if app.poll() is None:
                    app.kill()
                    app.wait()
    finally:
        cloud.terminate()
        cloud.wait(30)
        shutil.rmtree(state, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    print("PASSED")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAILED: {failure}", flush=True)
        sys.exit(1)
