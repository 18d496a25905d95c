#!/usr/bin/python3
"""A throw-away HTTPS API server on 127.0.0.1 for the health upload tests.

It makes its own certificate with the openssl command in the folder given as the first
argument (cert.pem is the only authority the test trusts), prints
"PORTS <https-port> <control-port>" on one line and serves until its standard input closes.

The control port (plain HTTP, 127.0.0.1 only):
  POST /answers   body: JSON list of answers, queued in order
  GET  /requests  JSON list of the requests the API port received
An answer: {"status": 200, "body": "...", "headers": {"Retry-After": "120"},
            "delay": 0.0, "drop": false, "oversize": 0, "accept_all": false, "endless": false}
("accept_all" answers every day of the request as accepted; "endless" announces 1 GiB and
sends it until the client goes away.)
With no answer queued the API port answers 500.
A multipart/form-data request is also recorded as "parts": [{"name", "filename",
"content_type", "data_b64"}] in order. A second argument "--plain" serves plain HTTP instead.
"""
import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

folder = sys.argv[1]
plain = len(sys.argv) > 2 and sys.argv[2] == "--plain"
cert = os.path.join(folder, "cert.pem")
key = os.path.join(folder, "key.pem")
subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
     "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def multipart(content_type, raw):
    """The parts of a multipart/form-data body, or None when it is not one."""
    if not content_type.lower().startswith("multipart/form-data"):
        return None
    boundary = None
    for param in content_type.split(";")[1:]:
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode()
    parts = []
    for chunk in raw.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        chunk = chunk[:-2] if chunk.endswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        part = {"name": None, "filename": None, "content_type": None,
                "data_b64": base64.b64encode(data).decode()}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            hname, _, hvalue = line.partition(":")
            if hname.lower() == "content-type":
                part["content_type"] = hvalue.strip()
            if hname.lower() == "content-disposition":
                for param in hvalue.split(";")[1:]:
                    key, _, value = param.strip().partition("=")
                    if key in ("name", "filename"):
                        part[key] = value.strip('"')
        parts.append(part)
    return parts


lock = threading.Lock()
answers = []
requests = []


class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        body = raw.decode("utf-8", "replace")
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        parts = multipart(self.headers.get("Content-Type", ""), raw)
        if parts is not None:
            record["parts"] = parts
        with lock:
            requests.append(record)
            answer = answers.pop(0) if answers else {"status": 500, "body": ""}
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if answer.get("endless"):
            self.send_response(answer["status"])
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range((1 << 30) // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        payload = answer.get("body", "").encode()
        if answer.get("accept_all"):
            days = [summary.get("day") for summary in json.loads(body)["summaries"]]
            payload = json.dumps({"accepted": days, "rejected": []}).encode()
        if answer.get("oversize"):
            payload = b'{"accepted":[],"rejected":[],"pad":"' + b"x" * answer["oversize"] + b'"}'
        self.send_response(answer["status"])
        for k, v in answer.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST


class Control(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            answers.extend(json.loads(body))
        self.send_response(204)
        self.end_headers()

    def do_GET(self):
        with lock:
            payload = json.dumps(requests).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


api = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
if not plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    api.socket = context.wrap_socket(api.socket, server_side=True)
control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
for server in (api, control):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()

print("PORTS", api.server_address[1], control.server_address[1], flush=True)
sys.stdin.read()
