#!/usr/bin/env python3
"""The identity service as the demo's client meets it: HTTPS on the pinned identity address,
reached through the unauthenticated tunnel. It answers the sign-in of the demo's token account
and logs one line per request (method and path; query and body values never reach the log).

    identity-stand-in.py --address A --port N --cert PEM --key PEM --log FILE
"""
import argparse
import http.server
import json
import ssl
import sys
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, content_type="application/json"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def serve(self):
            path = urllib.parse.urlsplit(self.path).path
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            if path == "/health":
                log.write("health\n")
                return self.answer(200, "ok\n", "text/plain")
            log.write("%s %s: no answer here\n" % (self.command, path))
            return self.answer(404, json.dumps({"error": "unknown path"}))

        do_GET = serve
        do_POST = serve

    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("identity stand-in on %s:%d" % (args.address, args.port), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
