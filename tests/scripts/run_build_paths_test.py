"""Every file of the build tree that README.md or `scripts/run --help` names is made by the
targets scripts/run builds, so it exists after `scripts/run`.

  run_build_paths_test.py <source-dir> <build-dir> <ninja>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD, NINJA = sys.argv[1:4]
NAMED = re.compile(r"build/release/([\w./-]+)")


def named_files(text):
    """The build-tree files a text names, relative to the build tree (folders left out)."""
    return {path.rstrip(".") for path in NAMED.findall(text) if not path.endswith("/")}


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/usr/bin/env bash\n" + body + "\n")
    os.chmod(path, 0o755)


def run_targets():
    """The targets scripts/run builds, as a stand-in cmake on PATH receives them. The stand-in
    refuses the build, which ends scripts/run there."""
    with tempfile.TemporaryDirectory() as root:
        for folder in ("scripts", "bin"):
            os.mkdir(os.path.join(root, folder))
        shutil.copy(os.path.join(SOURCE, "scripts", "run"), os.path.join(root, "scripts", "run"))
        write_program(os.path.join(root, "scripts", "install-deps"), "exit 0")
        cmake = os.path.join(root, "bin", "cmake")
        write_program(cmake, '[ "$1" = --build ] || exit 0\nprintf "%s\\n" "$@" > "$0.arguments"\nexit 1')
        env = dict(os.environ, PATH=os.path.join(root, "bin") + os.pathsep + os.environ["PATH"])
        subprocess.run([os.path.join(root, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(cmake + ".arguments") as f:
            arguments = f.read().splitlines()
    targets = []
    for name in arguments[arguments.index("--target") + 1:]:
        if name.startswith("-"):
            break
        targets.append(name)
    return targets


def ninja(*arguments):
    return subprocess.run([NINJA, "-C", BUILD, *arguments], check=True, capture_output=True, text=True).stdout


def made_by(targets):
    """Every file the build of the targets makes or uses, relative to the build tree."""
    made = set(ninja("-t", "inputs", *targets).split())
    # The targets' own files: the inputs of the phony targets.
    in_inputs = False
    for line in ninja("-t", "query", *targets).splitlines():
        if line.startswith("  input:"):
            in_inputs = True
        elif line.startswith("  outputs:") or not line.startswith("    "):
            in_inputs = False
        elif in_inputs:
            made.add(line.strip().lstrip("| "))
    return made


def main():
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    help_text = subprocess.run([os.path.join(SOURCE, "scripts", "run"), "--help"], check=True,
                               capture_output=True, text=True).stdout
    named = named_files(readme) | named_files(help_text)
    if not named:
        sys.exit("FAIL: README.md and scripts/run --help name no file of the build tree")
    targets = run_targets()
    made = made_by(targets)
    missing = sorted(named - made)
    for path in sorted(named):
        print(f"{'missing' if path in missing else 'built  '}  build/release/{path}")
    if missing:
        sys.exit(f"FAIL: scripts/run (targets {' '.join(targets)}) does not build {', '.join(missing)}")
    print("PASS")


if __name__ == "__main__":
    main()
