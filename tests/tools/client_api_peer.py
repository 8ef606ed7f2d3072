"""A stand-in of the client API for the tests: records every request and answers with
scripted statuses and bodies.

  client_api_peer.py
      Listens on 127.0.0.1 with a port of the system's choosing and prints the port on one
      line. Control requests (never part of the API):
        PUT /__answer/<path>  body {"status": <int>, "body": <text>}: the answer to give
                              to requests for <path> from now on (default 200, "[]")
        GET /__requests       the requests so far as a JSON list of
                              {method, path, query, headers, body}
"""
import json
import urllib.parse

from http_peer import QuietHandler, serve

answers = {}
requests = []


class Handler(QuietHandler):
    def reply(self, status, body):
        self.send_body(status, body.encode("utf-8"), "application/json")

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/__answer/"):
            answers["/" + url.path[len("/__answer/"):]] = json.loads(body)
            return self.reply(200, "{}")
        if url.path == "/__requests":
            return self.reply(200, json.dumps(requests))
        requests.append({"method": self.command, "path": url.path,
                         "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                         "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        answer = answers.get(url.path, {"status": 200, "body": "[]"})
        self.reply(answer["status"], answer["body"])

    do_GET = do_POST = do_PUT = handle_any


if __name__ == "__main__":
    serve(Handler)
