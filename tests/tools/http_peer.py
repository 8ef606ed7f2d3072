"""The HTTP scaffolding of the peer scripts: a request handler that logs nothing, with body
helpers, and a server on 127.0.0.1 that prints its port on one line once it listens."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, status, data, content_type=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, value, content_type="application/json"):
        self.send_body(status, json.dumps(value).encode("utf-8"), content_type)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length).decode("utf-8") if length else ""


def serve(handler, port=0, wrap_socket=None, close_stdout=True):
    """Serves `handler` on 127.0.0.1 (port 0: one of the system's choosing) until killed;
    `wrap_socket` wraps the listening socket (TLS)."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    if wrap_socket is not None:
        server.socket = wrap_socket(server.socket)
    print(server.server_address[1], flush=True)
    if close_stdout:
        sys.stdout.close()
    server.serve_forever()
