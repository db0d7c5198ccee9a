#!/usr/bin/env python3
"""The identity service as the demo's client meets it: HTTPS on the pinned identity address,
reached through the unauthenticated tunnel. It signs the demo's account in, with its password
("/login_pwd") or with the token it handed out ("/login?...&state=TOKEN"), and answers the
registration the client applies: the tunnel address and DNS server the PoP gives, the account
and user, and a token. Anything else is refused with the identity service's failure result.
One log line per request: method, path and outcome, never a query or body value.

    identity-stand-in.py --address A --port N --cert PEM --key PEM --log FILE
The account's password comes in the environment (DEMO_PASSWORD), never on the command line.
"""
import argparse
import hmac
import http.server
import json
import os
import secrets
import ssl
import sys
import urllib.parse

ACCOUNT = {"user": "demo@demo.vesk.test", "account": "demo", "ws": "demo", "account_id": 4242,
           "site_id": 7}
# What the PoP's registration gives the client too (tests/pop): its tunnel address and the DNS
# server inside the tunnel.
NETWORK = {"ip": "10.200.0.2", "dns_servers": ["10.200.0.1"], "country_code": "DE"}
FAILURE = 13


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1)
    password = os.environ.get("DEMO_PASSWORD", "")
    tokens = set()

    def signed_in():
        token = secrets.token_urlsafe(32)
        tokens.add(token)
        answer = {"vpn_reg_result": 0, "token": token, "tunnel_id": "demo-tunnel"}
        answer.update(ACCOUNT)
        answer.update(NETWORK)
        return answer

    def refused(why):
        return {"vpn_reg_result": FAILURE, "error_description": why}

    def same(a, b):
        return bool(a) and hmac.compare_digest(a.encode(), b.encode())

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
            split = urllib.parse.urlsplit(self.path)
            path = split.path
            query = urllib.parse.parse_qs(split.query)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode(errors="replace") if length else ""
            form = urllib.parse.parse_qs(body)
            if path == "/health":
                log.write("health\n")
                return self.answer(200, "ok\n", "text/plain")
            if path == "/login_pwd" and self.command == "POST":
                ok = (form.get("ws", [""])[0] == ACCOUNT["ws"] and
                      form.get("u", [""])[0] == ACCOUNT["user"] and
                      same(form.get("p", [""])[0], password))
                log.write("POST /login_pwd: %s\n" % ("signed in" if ok else "refused"))
                answer = signed_in() if ok else refused("Wrong user name or password")
                return self.answer(200, json.dumps(answer))
            if path == "/login":
                token = query.get("state", [""])[0]
                ok = any(same(token, t) for t in tokens)
                log.write("%s /login with a token: %s\n" %
                          (self.command, "signed in" if ok else "refused"))
                answer = signed_in() if ok else refused("Your session has ended, sign in again")
                return self.answer(200, json.dumps(answer))
            log.write("%s %s: no such page\n" % (self.command, path))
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
