#!/usr/bin/python3
"""The cloud agent API as the system tests need it, over HTTPS: approves
every pairing at the first poll, issues IoT tokens that expire in as many
days as the file EXPIRY_FILE says (under 14, a refresh is due at every
start), answers refreshes and revocations, and appends one JSON line per
request (path and body) to LOG.

Usage: cloud.py PORT CERT KEY THING SIGNING_KEY EXPIRY_FILE LOG
"""
import http.server
import json
import ssl
import sys
import threading
import time

PORT, CERT, KEY, THING, SIGNING_KEY, EXPIRY_FILE, LOG = sys.argv[1:8]
lock = threading.Lock()
issued = [0]


def expiry():
    with open(EXPIRY_FILE) as f:
        days = float(f.read())
    return int(time.time()) + int(days * 86400)


class Cloud(http.server.BaseHTTPRequestHandler):
    def _answer(self, status, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) or b"{}"
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "body": body}) + "\n")
            issued[0] += 1
            n = issued[0]
        if self.path == "/agent/pairing/device-code":
            self._answer(201, {"device_code": "dev-%d" % n, "user_code": "SYST-%04d" % n,
                               "verification_uri": "https://portal.quillmere.test/activate",
                               "expires_in": 300, "interval": 5})
        elif self.path == "/agent/pairing/token":
            self._answer(200, {"bootstrap_token": "boot-%d" % n, "token_type": "bootstrap"})
        elif self.path == "/agent/bootstrap":
            self._answer(200, {"iot_endpoint": "localhost", "thing_name": THING,
                               "iot_token": "iot-%d" % n, "command_signing_key": SIGNING_KEY,
                               "iot_token_expires_at": expiry(),
                               "uninstall_token": "uninstall-%d" % n, "endpoint_id": "ep-system"})
        elif self.path == "/agent/token/refresh":
            self._answer(200, {"iot_token": "iot-refreshed-%d" % n,
                               "command_signing_key": SIGNING_KEY, "expires_at": expiry()})
        elif self.path == "/agent/uninstall":
            self._answer(204)
        else:
            self._answer(404, {"error": "not_found"})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Cloud)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
