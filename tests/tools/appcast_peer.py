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

from http_peer import QuietHandler, serve

FEED = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><rss><channel><title>Kestrovia \u00e9t\u00e9</title>"
        + "x" * 600)[:600]
BODIES = {
    "/mac/appcast.xml": FEED.encode("utf-8"),
    "/short.xml": b"<rss/>",
    "/not-utf8.xml": b"\xff\xfe<rss/>",
}


class Handler(QuietHandler):
    def do_GET(self):
        body = BODIES.get(self.path)
        if body is None:
            return self.send_body(404, b"not here")
        self.send_body(200, body)


if __name__ == "__main__":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    serve(Handler, wrap_socket=lambda sock: context.wrap_socket(sock, server_side=True))
