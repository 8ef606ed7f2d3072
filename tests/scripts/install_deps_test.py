"""scripts/install-deps installs only the Debian packages that are missing, through apt-get, and
stops with a message that names what is missing and how to get it when the python3 first on PATH
lacks the modules the local cloud and the tests import, or when moto_server is not on PATH.

The script runs for real, with stand-ins for dpkg-query, apt-get and sudo first on PATH, so that
no case installs anything: the stand-in dpkg-query reports the packages a case names as missing,
the stand-in apt-get and sudo only note how they were called.

  install_deps_test.py <source-dir>
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
PYTHON = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"], check=True,
                        capture_output=True, text=True).stdout.strip()
HINT = "-m pip install 'moto[server]'"
SYSTEM_PATH = os.pathsep.join(["/usr/bin", "/bin"])


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def package_tools(folder, missing):
    """dpkg-query reporting `missing` as not installed, apt-get and sudo that note their calls."""
    calls = os.path.join(folder, "calls")
    write_program(os.path.join(folder, "dpkg-query"), f"""
for last; do :; done
case " {' '.join(missing)} " in
  *" $last "*) printf 'unknown ok not-installed' ;;
  *) printf 'install ok installed' ;;
esac""")
    write_program(os.path.join(folder, "apt-get"), f'echo "apt-get $*" >> "{calls}"')
    write_program(os.path.join(folder, "sudo"), f'echo "sudo" >> "{calls}"\nexec "$@"')


def python_with_modules(folder):
    """A python3 that imports boto3 and moto.server (empty stand-ins) and nothing installed."""
    site = os.path.join(folder, "site")
    os.makedirs(os.path.join(site, "moto"))
    for module in ("boto3.py", "moto/__init__.py", "moto/server.py"):
        open(os.path.join(site, module), "w").close()
    write_program(os.path.join(folder, "python3"), f'PYTHONPATH="{site}" exec "{sys.executable}" -S "$@"')


def python_without_modules(folder):
    write_program(os.path.join(folder, "python3"), f'exec "{PYTHON}" -S -E "$@"')


def moto_server(folder):
    write_program(os.path.join(folder, "moto_server"), "exit 0")


def this_machine(folder):
    return os.environ["PATH"]


def lacking_modules(folder):
    python_without_modules(folder)
    moto_server(folder)
    return SYSTEM_PATH


def lacking_moto_server(folder):
    python_with_modules(folder)
    return SYSTEM_PATH


def everything(folder):
    python_with_modules(folder)
    moto_server(folder)
    return SYSTEM_PATH


SUDO = [] if os.geteuid() == 0 else ["sudo"]
INSTALL = SUDO + ["apt-get update"] + SUDO + ["apt-get install -y --no-install-recommends libopencv-dev xvfb"]

# (case, what goes in the stand-in folder and the PATH after it, packages missing, exit status,
#  texts its standard output and error must hold, apt-get and sudo calls)
CASES = [
    ("this machine's python3 and moto_server", this_machine, [], 0,
     ["install-deps: all ", " packages already installed\n"], []),
    ("every package and module there", everything, [], 0,
     ["install-deps: python3 has boto3 moto.server, and moto_server is on PATH\n"], []),
    ("missing packages are installed at once", everything, ["libopencv-dev", "xvfb"], 0,
     ["install-deps: installing libopencv-dev xvfb\n", "install-deps: done\n"], INSTALL),
    ("a python3 lacking the modules", lacking_modules, [], 1, [": boto3, moto.server\n", HINT], []),
    ("no moto_server on PATH", lacking_moto_server, [], 1, [": the program moto_server\n", HINT], []),
]


def main():
    failures = 0
    for name, arrange, missing, status, texts, calls in CASES:
        with tempfile.TemporaryDirectory() as folder:
            package_tools(folder, missing)
            path = folder + os.pathsep + arrange(folder)
            if arrange is lacking_moto_server and shutil.which("moto_server", path=path):
                print(f"FAIL {name}: a moto_server is on {path}")
                failures += 1
                continue
            run = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps")], env=dict(os.environ, PATH=path),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            try:
                with open(os.path.join(folder, "calls")) as f:
                    called = f.read().splitlines()
            except FileNotFoundError:
                called = []
        output = run.stdout + run.stderr
        lacking = [text for text in texts if text not in output]
        if run.returncode != status or lacking or called != calls:
            failures += 1
            print(f"FAIL {name}: exit {run.returncode} (want {status}), missing {lacking}, "
                  f"calls {called} (want {calls}) in:\n{output}")
        else:
            print(f"PASS {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
