"""A local client API backed by a user pool of moto_server, for the tests and the local demo.

  client_api_pool_peer.py --endpoint <url> --user-pool-id <id> [--port <n>] [--stand-in-mail]
      Serves the three client API endpoints on 127.0.0.1 (port 0, the default: one of the
      system's choosing) and prints the port on one line once it listens. Every request must
      carry a signed-in user's access token of that pool as its whole "Authorization" header.
      With --stand-in-mail, every account created is then printed on a line of its own, as
      {"email", "username", "password"}: what the invitation mail the pool does not send
      would carry.

      GET  /GetClinicianClients?clinician=<name>   the clinician's clients, in the pool's
           order, as [{"username", "name"}]; 401 for a token the pool does not know, 403
           when the token's user is not that clinician or not in the group "Clinician"
      POST /create-client  {"email", "username", "name", "password", "clinician"}: creates
           the account with that temporary password (no invitation message) in the group
           "Client", owned by the clinician; errors as {"error": <text>}
      POST /delete-client  {"username"}: deletes a client of the calling clinician; errors
           as {"error": <text>}

  A client's owner is its attribute "custom:clinician", added to the pool's schema at start.
"""
import argparse
import json
import threading
import urllib.parse

import boto3

from http_peer import QuietHandler, serve

REGION = "us-east-1"
OWNER = "custom:clinician"


class Refusal(Exception):
    def __init__(self, status, body):
        super().__init__(status)
        self.status = status
        self.body = body


def attribute(user, name, key="Attributes"):
    for entry in user.get(key, []):
        if entry["Name"] == name:
            return entry["Value"]
    return ""


class Pool:
    def __init__(self, endpoint, pool_id, on_created):
        self.idp = boto3.client("cognito-idp", endpoint_url=endpoint, region_name=REGION,
                                aws_access_key_id="testing", aws_secret_access_key="testing")
        self.pool_id = pool_id
        self.on_created = on_created
        schema = self.idp.describe_user_pool(UserPoolId=pool_id)["UserPool"].get("SchemaAttributes", [])
        if not any(entry["Name"] == OWNER for entry in schema):
            self.idp.add_custom_attributes(UserPoolId=pool_id, CustomAttributes=[
                {"Name": OWNER.split(":", 1)[1], "AttributeDataType": "String", "Mutable": True}])

    def caller(self, token, refusal_body):
        """The clinician the access token belongs to."""
        if not token:
            raise Refusal(401, refusal_body("Unauthorized"))
        try:
            username = self.idp.get_user(AccessToken=token)["Username"]
        except self.idp.exceptions.NotAuthorizedException:
            raise Refusal(401, refusal_body("Unauthorized"))
        groups = self.idp.admin_list_groups_for_user(UserPoolId=self.pool_id, Username=username)["Groups"]
        if not any(group["GroupName"] == "Clinician" for group in groups):
            raise Refusal(403, refusal_body("Forbidden"))
        return username

    def clients_of(self, clinician):
        clients = []
        kwargs = {"UserPoolId": self.pool_id, "GroupName": "Client"}
        while True:
            page = self.idp.list_users_in_group(**kwargs)
            for user in page["Users"]:
                if attribute(user, OWNER) == clinician:
                    clients.append({"username": user["Username"], "name": attribute(user, "name")})
            if not page.get("NextToken"):
                return clients
            kwargs["NextToken"] = page["NextToken"]

    def list(self, token, query):
        caller = self.caller(token, lambda text: {"message": text})
        clinician = query.get("clinician", [""])[0]
        if clinician != caller:
            raise Refusal(403, {"message": "Forbidden"})
        return self.clients_of(clinician)

    def create(self, token, body):
        caller = self.caller(token, lambda text: {"error": text})
        fields = ("email", "username", "name", "password", "clinician")
        if not isinstance(body, dict) or not all(isinstance(body.get(key), str) and body[key] for key in fields):
            raise Refusal(400, {"error": "Missing required fields"})
        if body["clinician"] != caller:
            raise Refusal(403, {"error": "Not authorized to create clients for another clinician"})
        try:
            self.idp.admin_create_user(
                UserPoolId=self.pool_id, Username=body["username"], TemporaryPassword=body["password"],
                MessageAction="SUPPRESS",
                UserAttributes=[{"Name": "email", "Value": body["email"]}, {"Name": "name", "Value": body["name"]},
                                {"Name": OWNER, "Value": caller}])
        except self.idp.exceptions.UsernameExistsException:
            raise Refusal(400, {"error": "User already exists"})
        self.idp.admin_add_user_to_group(UserPoolId=self.pool_id, Username=body["username"], GroupName="Client")
        self.on_created(body)
        return {"message": "Client created"}

    def delete(self, token, body):
        caller = self.caller(token, lambda text: {"error": text})
        username = body.get("username") if isinstance(body, dict) else None
        if not isinstance(username, str) or not username:
            raise Refusal(400, {"error": "Client username not specified"})
        try:
            user = self.idp.admin_get_user(UserPoolId=self.pool_id, Username=username)
        except self.idp.exceptions.UserNotFoundException:
            raise Refusal(404, {"error": "Client not found"})
        if attribute(user, OWNER, "UserAttributes") != caller:
            raise Refusal(403, {"error": "Not authorized to delete this client"})
        self.idp.admin_delete_user(UserPoolId=self.pool_id, Username=username)
        return {"message": "Client deleted"}


MAIL_LINES = threading.Lock()  # requests are served on several threads


def print_stand_in_mail(body):
    mail = {key: body[key] for key in ("email", "username", "password")}
    with MAIL_LINES:
        print(json.dumps(mail), flush=True)


def make_handler(pool):
    class Handler(QuietHandler):
        def reply(self, status, value):
            self.send_json(status, value)

        def answer(self, operation, argument):
            token = self.headers.get("Authorization", "")
            try:
                self.reply(200, operation(token, argument))
            except Refusal as refusal:
                self.reply(refusal.status, refusal.body)
            except Exception as error:  # the pool's own failure, reported to the caller
                self.reply(500, {"error": str(error)})

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/GetClinicianClients":
                return self.reply(404, {"message": "Not Found"})
            self.answer(pool.list, urllib.parse.parse_qs(url.query, keep_blank_values=True))

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            operation = {"/create-client": pool.create, "/delete-client": pool.delete}.get(url.path)
            if operation is None:
                return self.reply(404, {"error": "Not Found"})
            length = int(self.headers.get("Content-Length", "0"))
            try:
                body = json.loads(self.rfile.read(length).decode("utf-8"))
            except ValueError:
                return self.reply(400, {"error": "The body is not JSON"})
            self.answer(operation, body)

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Local client API backed by a moto_server user pool.")
    parser.add_argument("--endpoint", required=True, help="moto_server address, such as http://127.0.0.1:5000")
    parser.add_argument("--user-pool-id", required=True, help="the user pool of the clinicians and clients")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: one of the system's choosing)")
    parser.add_argument("--stand-in-mail", action="store_true",
                        help="print every account created with its temporary password on standard output")
    options = parser.parse_args()
    on_created = print_stand_in_mail if options.stand_in_mail else lambda body: None
    serve(make_handler(Pool(options.endpoint, options.user_pool_id, on_created)), options.port, close_stdout=False)


if __name__ == "__main__":
    main()
