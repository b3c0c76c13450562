#!/usr/bin/python3
"""A local stand-in for the cloud agent API: HTTPS on 127.0.0.1, approves
every pairing at the first poll and prints what the agent asked for."""
import http.server
import json
import ssl
import sys

PORT, CERT, KEY, THING, SIGNING_KEY = sys.argv[1:6]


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
        body = json.loads(self.rfile.read(length) or b"{}")
        print(f"  cloud: POST {self.path}", flush=True)
        if self.path == "/agent/pairing/device-code":
            self._answer(201, {"device_code": "demo-device", "user_code": "DEMO-2026",
                               "verification_uri": "https://portal.quillmere.example/activate",
                               "expires_in": 300, "interval": 5})
        elif self.path == "/agent/pairing/token":
            print("  cloud: the user approves the code", flush=True)
            self._answer(200, {"bootstrap_token": "demo-bootstrap", "token_type": "bootstrap"})
        elif self.path == "/agent/bootstrap":
            self._answer(200, {"iot_endpoint": "localhost", "thing_name": THING,
                               "iot_token": "demo-iot-token", "command_signing_key": SIGNING_KEY,
                               "iot_token_expires_at": 4102444800,
                               "uninstall_token": "demo-uninstall", "endpoint_id": "ep-demo"})
        elif self.path == "/agent/uninstall":
            print(f"  cloud: binding revoked (reason {body.get('reason')!r})", flush=True)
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
