"""Starts the local cloud of scripts/run (scripts/lib/local_cloud.py) for a test.

  start(source_dir, state_dir, stdout) -> (process, variables, accounts)
      once the cloud has written its settings: the process (python3 first on PATH, as
      scripts/run starts it), the variables of cloud.env and the demo accounts. Raises
      RuntimeError when the cloud ends or takes longer than `limit` seconds to start.
"""
import json
import os
import subprocess
import time


def start(source, state, stdout=subprocess.DEVNULL, limit=120.0):
    cloud = subprocess.Popen(["python3", os.path.join(source, "scripts", "lib", "local_cloud.py"), state],
                             stdout=stdout, text=True)
    env_file = os.path.join(state, "cloud.env")
    deadline = time.monotonic() + limit
    while not os.path.exists(env_file):
        if cloud.poll() is not None:
            raise RuntimeError(f"the local cloud ended at start (exit {cloud.returncode})")
        if time.monotonic() > deadline:
            cloud.terminate()
            cloud.wait(30)
            raise RuntimeError("the local cloud did not start in time")
        time.sleep(0.2)
    variables = {}
    with open(env_file) as f:
        for line in f:
            name, _, value = line.removeprefix("export ").strip().partition("=")
            variables[name] = value.strip("'")
    with open(os.path.join(state, "accounts.json")) as f:
        accounts = json.load(f)
    return cloud, variables, accounts
