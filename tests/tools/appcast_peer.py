"""An HTTPS server standing in for the update feed's host.

  appcast_peer.py <certificate> <key>
      Listens on 127.0.0.1 with a port of the system's choosing, prints the port on one line
      and serves:
        /mac/appcast.xml  600 characters of feed text (with characters outside ASCII)
        /short.xml        a short feed
        /not-utf8.xml     bytes that are not UTF-8
      and 404 for every other path.
"""
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FEED = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>Kestrovia \u00e9t\u00e9</title>"
        + "x" * 600)[:600]
BODIES = {
    "/mac/appcast.xml": FEED.encode("utf-8"),
    "/short.xml": b"<rss/>",
    "/not-utf8.xml": b"\xff\xfe<rss/>",
}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = BODIES.get(self.path)
        self.send_response(200 if body is not None else 404)
        body = body if body is not None else b"not here"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()
