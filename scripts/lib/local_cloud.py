"""The local cloud of a demo run: moto_server's user pool on 127.0.0.1, seeded with demo
accounts (the client belongs to the clinician), and the local client API in front of it.

  local_cloud.py <state-dir>
      Starts both services on ports of the system's choosing, seeds the pool and writes
      <state-dir>/cloud.env (shell assignments of the variables that point the application
      at them) and <state-dir>/accounts.json (the demo accounts). Runs until SIGTERM or
      SIGINT, then stops both services.

      The pool sends no mail. In place of the invitation mail of a client account created
      through the client API, the account's user name and temporary password are printed on
      standard output, the password alone on the line after the user name's.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import boto3

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tools")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(url, process, what, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"local cloud: {what} ended at start (exit {process.returncode})")
        try:
            urllib.request.urlopen(url, timeout=1).read()
            return
        except urllib.error.HTTPError:
            return  # it answers
        except OSError:
            time.sleep(0.2)
    sys.exit(f"local cloud: {what} did not answer within {limit:.0f} s")


def show_stand_in_mail(lines):
    """Prints what the invitation mail of each created account would carry. The password stands
    alone on the next line: it may hold any printable character, quotes and a final full stop
    included, so nothing around it on its line could set it apart."""
    for line in lines:
        mail = json.loads(line)
        print(f"local cloud, stand-in for the mail to {mail['email']}: sign in as {mail['username']} "
              f"with the temporary password\n{mail['password']}", flush=True)


def seed_demo_client(endpoint, accounts):
    """Gives the demo client what the client manager gives the first client it adds: display
    name, e-mail sub-address of the clinician and owner (the peer has added that attribute)."""
    local_part, domain = accounts["clinician_email"].split("@", 1)
    attributes = {"email": f"{local_part}+client001@{domain}", "name": "Client 001",
                  "custom:clinician": accounts["clinician"]}
    boto3.client("cognito-idp", endpoint_url=endpoint, region_name=accounts["region"], aws_access_key_id="local",
                 aws_secret_access_key="local").admin_update_user_attributes(
        UserPoolId=accounts["user_pool_id"], Username=accounts["client"],
        UserAttributes=[{"Name": name, "Value": value} for name, value in attributes.items()])


def main():
    state = sys.argv[1]
    os.makedirs(state, exist_ok=True)
    services = []

    def stop(*_):
        for p in reversed(services):
            if p.poll() is None:
                p.terminate()
        for p in services:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log = open(os.path.join(state, "moto.log"), "w")
    moto_port = free_port()
    moto = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(moto_port)],
                            stdout=log, stderr=log)
    services.append(moto)
    endpoint = f"http://127.0.0.1:{moto_port}"
    wait_for(endpoint + "/moto-api/", moto, "moto_server")

    seeded = subprocess.run([sys.executable, os.path.join(TOOLS, "identity_peer.py"), "setup", endpoint],
                            check=True, capture_output=True, text=True)
    accounts = json.loads(seeded.stdout.strip().splitlines()[-1])
    with open(os.path.join(state, "accounts.json"), "w") as f:
        json.dump(accounts, f)

    peer = subprocess.Popen([sys.executable, os.path.join(TOOLS, "client_api_pool_peer.py"), "--endpoint", endpoint,
                             "--user-pool-id", accounts["user_pool_id"], "--stand-in-mail"],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    services.append(peer)
    port_line = peer.stdout.readline().strip()
    if not port_line.isdigit():
        sys.exit(f"local cloud: the client API did not start (exit {peer.poll()})")
    threading.Thread(target=show_stand_in_mail, args=(peer.stdout,), daemon=True).start()
    seed_demo_client(endpoint, accounts)

    env = {
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_ACCESS_KEY_ID": "local",
        "AWS_SECRET_ACCESS_KEY": "local",
        "KESTROVIA_IDENTITY_REGION": accounts["region"],
        "KESTROVIA_IDENTITY_USER_POOL_ID": accounts["user_pool_id"],
        "KESTROVIA_IDENTITY_APP_CLIENT_ID": accounts["client_id"],
        "KESTROVIA_CLIENT_API_URL": f"http://127.0.0.1:{port_line}",
    }
    with open(os.path.join(state, "cloud.env.part"), "w") as f:
        for name, value in env.items():
            f.write(f"export {name}='{value}'\n")
    os.replace(os.path.join(state, "cloud.env.part"), os.path.join(state, "cloud.env"))
    while True:
        for p in services:
            if p.poll() is not None:
                print(f"local cloud: a service ended (exit {p.returncode})", file=sys.stderr)
                stop()
        time.sleep(0.5)


if __name__ == "__main__":
    main()
