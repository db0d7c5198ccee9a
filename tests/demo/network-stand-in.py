#!/usr/bin/env python3
"""The provider's services that the demo's client reaches on its own network, outside the
tunnel, as a real network gives them: the tunnel API over HTTPS, whose office check answers
that this network is no office of the user's ("is_internal": false), and the captive-portal
probe pages over HTTP, which answer as the open internet does. Any other path gets 404. One log
line per request: method, host, path without its query, and the status.

    network-stand-in.py --address A --cert PEM --key PEM --log FILE

Each connection is served on a thread of its own, its TLS handshake included, so a client that
stalls in the middle of one never holds up the next.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading

# What the probe pages answer (the client's captive-portal check compares the bodies).
PROBES = {"/connecttest.txt": b"Microsoft Connect Test", "/": b"Success"}
NOT_IN_OFFICE = {"is_internal": False, "show_self_service_portal": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def log_message(self, *args):
        pass

    def note(self, status):
        host = self.headers.get("Host", "-")
        line = "%s %s %s %d\n" % (self.command, host, self.path.split("?", 1)[0], status)
        with self.server.lock:
            self.log_file.write(line)

    def reply(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.note(status)

    def answer(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > 0:
            self.rfile.read(min(length, 65536))
        if self.server.tls and path == "/office_info":
            self.reply(200, json.dumps(NOT_IN_OFFICE).encode(), "application/json")
        elif not self.server.tls and path in PROBES:
            self.reply(200, PROBES[path], "text/plain")
        else:
            self.reply(404, b"not found", "text/plain")

    do_GET = answer
    do_POST = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, port, context):
        super().__init__((address, port), Handler)
        self.context = context
        self.tls = context is not None
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's own thread.
        if self.context is not None:
            request.settimeout(10)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    Handler.log_file = open(args.log, "a", buffering=1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    servers = [Server(args.address, 443, context), Server(args.address, 80, None)]
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("network stand-in on %s (443, 80)" % args.address, flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    sys.exit(main())
