"""scripts/install-deps stops with a message that names what is missing and how to get it when
the python3 first on PATH lacks the modules the local cloud and the tests import, or when
moto_server is not on PATH; on this machine, which has them, it passes.

  install_deps_test.py <source-dir>
"""
import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
PYTHON = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"], check=True,
                        capture_output=True, text=True).stdout.strip()
HINT = "-m pip install 'moto[server]'"


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def as_is(folder):
    return os.environ["PATH"]


def python_without_site_packages(folder):
    write_program(os.path.join(folder, "python3"), f'exec "{PYTHON}" -S "$@"')
    return folder + os.pathsep + os.environ["PATH"]


def no_moto_server(folder):
    os.symlink(PYTHON, os.path.join(folder, "python3"))
    return os.pathsep.join([folder, "/usr/bin", "/bin"])


# (case, PATH it runs with, exit status, texts its standard error must hold)
CASES = [
    ("this machine's python3", as_is, 0, []),
    ("a python3 lacking the modules", python_without_site_packages, 1, [": boto3, moto.server\n", HINT]),
    ("no moto_server on PATH", no_moto_server, 1, [": the program moto_server\n", HINT]),
]


def main():
    failures = 0
    for name, make_path, status, texts in CASES:
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, PATH=make_path(folder))
            run = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps")], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=600)
        lacking = [text for text in texts if text not in run.stderr]
        if run.returncode != status or lacking:
            failures += 1
            print(f"FAIL {name}: exit {run.returncode} (want {status}), missing {lacking} in:\n{run.stderr}")
        else:
            print(f"PASS {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
