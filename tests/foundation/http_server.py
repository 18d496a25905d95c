"""A small HTTP(S) server on 127.0.0.1 for the client tests. Prints its port, then serves.

Paths: /echo (request facts as JSON), /redirect/N (N hops to /echo), /plain/P (a redirect to
http://127.0.0.1:P/echo, whatever this server speaks), /slow-headers/S,
/slow-body/S (headers at once, body after S seconds), /bytes/N.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        parts = self.path.strip("/").split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if parts[0] == "echo":
            facts = {
                "method": self.command,
                "user_agent": self.headers.get("User-Agent"),
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("latin-1"),
            }
            self.send_body(200, json.dumps(facts).encode())
        elif parts[0] == "redirect":
            n = int(parts[1])
            target = "/echo" if n <= 1 else "/redirect/%d" % (n - 1)
            self.send_body(302, b"moved", [("Location", target)])
        elif parts[0] == "plain":
            target = "http://127.0.0.1:%d/echo" % int(parts[1])
            self.send_body(302, b"moved", [("Location", target)])
        elif parts[0] == "slow-headers":
            time.sleep(float(parts[1]))
            self.send_body(200, b"late")
        elif parts[0] == "slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(parts[1]))
            self.wfile.write(b"late")
        elif parts[0] == "bytes":
            self.send_body(200, b"b" * int(parts[1]))
        else:
            self.send_body(404, b"no")

    do_GET = do_POST = do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


main()
