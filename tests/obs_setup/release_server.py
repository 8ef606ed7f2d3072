"""Serves a release document and its files for the OBS set-up tests.

release_server.py <folder> <port file>: listens on an ephemeral port of 127.0.0.1, writes
the port to <port file>, and serves:
  /repos/obsproject/obs-studio/releases/latest  <folder>/release.json
  /files/<name>                                 <folder>/<name>
  /redirect/<name>                              a 302 to /files/<name>
"""
import http.server
import os
import sys

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_file(self, path):
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/repos/obsproject/obs-studio/releases/latest":
            self.send_file(os.path.join(FOLDER, "release.json"))
        elif self.path.startswith("/files/"):
            self.send_file(os.path.join(FOLDER, os.path.basename(self.path)))
        elif self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/files/" + os.path.basename(self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
