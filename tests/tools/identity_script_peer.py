"""A scripted stand-in of the user pool service for answers moto_server does not give:
records every call and answers each operation from a script.

  identity_script_peer.py
      Listens on 127.0.0.1 with a port of the system's choosing and prints the port on one
      line. Control requests (never part of the service):
        PUT /__script   body {"<Operation>": [{"status": <int>, "body": <JSON value>}, ...]}:
                        answers for the next calls of each operation, in order; the last
                        one keeps answering once the others are used up
        GET /__requests the calls so far as a JSON list of {operation, body}
      An operation without a script answers 400 with the code "NotScripted".
"""
import json

from http_peer import QuietHandler, serve

scripts = {}
calls = []


class Handler(QuietHandler):
    def reply(self, status, value):
        self.send_json(status, value, "application/x-amz-json-1.1")

    def do_PUT(self):
        for operation, answers in json.loads(self.read_body()).items():
            scripts[operation] = list(answers)
        self.reply(200, {})

    def do_GET(self):
        if self.path == "/__requests":
            return self.reply(200, calls)
        self.reply(404, {"__type": "NotFound", "message": self.path})

    def do_POST(self):
        operation = self.headers.get("X-Amz-Target", "").rpartition(".")[2]
        calls.append({"operation": operation, "body": json.loads(self.read_body() or "null")})
        answers = scripts.get(operation)
        if not answers:
            return self.reply(400, {"__type": "NotScripted", "message": operation})
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        self.reply(answer["status"], answer["body"])


if __name__ == "__main__":
    serve(Handler)
