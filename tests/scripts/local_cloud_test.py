"""The local cloud of scripts/run as a user meets it: the demo client as the client manager
lists it, and a client created through the local client API that can sign in with what the
console's stand-in mail says and is then asked for a permanent password.

  local_cloud_test.py <source-dir>      (run with the python3 that has boto3 and moto)
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import boto3

SOURCE = sys.argv[1]
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
import local_cloud_run  # noqa: E402
MAIL = re.compile(r"^local cloud, stand-in for the mail to (\S+): sign in as (\S+) with the temporary password$")
# Ends in a full stop and holds a quote: only a line of its own sets such a password apart.
NEW_CLIENT = {"email": "maple+client002@clinic.example", "username": "calm_vole_0001", "name": "Client 002",
              "password": "aB3!x%\"Z.", "clinician": "dr_maple"}


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def call_api(base, path, token, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, headers={"Authorization": token})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def console_line(lines, pattern, limit=30.0):
    """The match of the first console line that matches and the line after it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=0.5)
        except queue.Empty:
            continue
        if line is None:
            break
        match = pattern.match(line.rstrip("\n"))
        if match:
            following = lines.get(timeout=max(deadline - time.monotonic(), 0.1))
            if following is None:
                break
            return match, following.rstrip("\n")
    raise Failure("the console shows no stand-in mail")


def files_holding(folder, text):
    holding = []
    for place, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(place, name), "rb") as f:
                if text.encode() in f.read():
                    holding.append(name)
    return holding


def run(state, env, accounts, lines):
    idp = boto3.client("cognito-idp", endpoint_url=env["AWS_ENDPOINT_URL"],
                       region_name=env["KESTROVIA_IDENTITY_REGION"], aws_access_key_id="local",
                       aws_secret_access_key="local")
    app_client = env["KESTROVIA_IDENTITY_APP_CLIENT_ID"]

    def sign_in(username, password):
        return idp.initiate_auth(ClientId=app_client, AuthFlow="USER_PASSWORD_AUTH",
                                 AuthParameters={"USERNAME": username, "PASSWORD": password})

    token = sign_in(accounts["clinician"], accounts["clinician_password"])["AuthenticationResult"]["AccessToken"]
    api = env["KESTROVIA_CLIENT_API_URL"]
    listed = call_api(api, "/GetClinicianClients?clinician=" + accounts["clinician"], token)
    check(listed == [{"username": "brave_otter_0042", "name": "Client 001"}], f"the clinician's clients: {listed}")
    seeded = idp.admin_get_user(UserPoolId=env["KESTROVIA_IDENTITY_USER_POOL_ID"], Username="brave_otter_0042")
    attributes = {a["Name"]: a["Value"] for a in seeded["UserAttributes"]}
    check(attributes.get("email") == "maple+client001@clinic.example", f"the demo client's attributes: {attributes}")
    check("AuthenticationResult" in sign_in(accounts["client"], accounts["client_password"]),
          "the demo client cannot sign in with its password")
    print("PASS demo client listed as Client 001")

    call_api(api, "/create-client", token, NEW_CLIENT)
    match, password = console_line(lines, MAIL)
    email, username = match.groups()
    check((email, username, password) == (NEW_CLIENT["email"], NEW_CLIENT["username"], NEW_CLIENT["password"]),
          f"the stand-in mail says {email} {username} {password}")
    answer = sign_in(username, password)
    check(answer.get("ChallengeName") == "NEW_PASSWORD_REQUIRED", f"the new client's sign-in: {answer}")
    keeping = files_holding(state, password)
    check(not keeping, f"the temporary password is kept in {keeping}")
    print("PASS new client signs in with the stand-in mail's password and is asked for a permanent one")


def main():
    with tempfile.TemporaryDirectory() as state:
        try:
            cloud, env, accounts = local_cloud_run.start(SOURCE, state, stdout=subprocess.PIPE)
        except RuntimeError as failure:
            print("FAIL", failure)
            return 1
        lines = queue.Queue()

        def read_console():
            for line in cloud.stdout:
                print("console:", line, end="", flush=True)
                lines.put(line)
            lines.put(None)

        threading.Thread(target=read_console, daemon=True).start()
        try:
            run(state, env, accounts, lines)
        except Failure as failure:
            print("FAIL", failure)
            return 1
        finally:
            cloud.send_signal(signal.SIGTERM)
            cloud.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
