#!/usr/bin/env python3
"""The identity service as the demo's client meets it: HTTPS on the pinned identity address,
reached through the unauthenticated tunnel. It answers the registration the client applies: the
tunnel address and DNS server the PoP gives, the account and user, and a token. Anything else is
refused with the identity service's failure result. One log line per request: method, path and
outcome, never a query or body value.

The account "demo" has a few users, each meeting one of the service's sign-in demands:

  demo@demo.vesk.test    the password alone
  mfa@demo.vesk.test     the password, then a code from an authenticator (DEMO_MFA_CODE)
  sms@demo.vesk.test     the password, then a code sent by SMS on request (DEMO_SMS_CODE)
  cert@demo.vesk.test    the password and a device certificate, which this device never has
  badcert@demo.vesk.test the password and a device certificate, which this service refuses

A sign-in without a password is sent to the browser (a sign-in page here that signs the account
in at once and redirects to the client's loopback address with the answer), or on a machine
without a browser gets a device code: it signs in once the code was approved, which the one who
plays the user's other device does with "/device/approve?user_code=CODE" (from behind the PoPs).

    identity-stand-in.py --address A [--host NAME] --port N --cert PEM --key PEM --log FILE
The password and the codes come in the environment (DEMO_PASSWORD, DEMO_MFA_CODE,
DEMO_SMS_CODE), never on the command line.
"""
import argparse
import hmac
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse

DOMAIN = "@demo.vesk.test"
ACCOUNT = {"user": "demo" + DOMAIN, "account": "demo", "ws": "demo", "account_id": 4242,
           "site_id": 7}
# What the PoP's registration gives the client too (tests/pop): its tunnel address and the DNS
# server inside the tunnel.
NETWORK = {"ip": "10.200.0.2", "dns_servers": ["10.200.0.1"], "country_code": "DE"}
# The service's registration results used here.
SUCCESS, MFA_NEEDED, SSO_NEEDED, CERT_NEEDED, CERT_FAILED, SEND_SMS, FAILURE = \
    0, 1, 6, 8, 10, 12, 13
DEVICE_CODE_OBTAINED, AUTHORIZATION_PENDING, INVALID_GRANT = 26, 27, 31
# The redirect address the client's device-code sign-in names (its loopback listener's is an
# http://127.0.0.1 address).
DEVICE_REDIRECT = "veskyux://result"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--host", help="the service's name in the links it hands out")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1)
    password = os.environ.get("DEMO_PASSWORD", "")
    mfa_code = os.environ.get("DEMO_MFA_CODE", "")
    sms_code = os.environ.get("DEMO_SMS_CODE", "")
    base = "https://%s" % (args.host or args.address)
    lock = threading.Lock()
    tokens = {}         # token -> user it was handed to
    device_codes = {}   # device code -> [user code, approved]

    def same(a, b):
        return bool(a) and bool(b) and hmac.compare_digest(a.encode(), b.encode())

    def token_for(user):
        token = secrets.token_urlsafe(32)
        with lock:
            tokens[token] = user
        return token

    def user_of(token):
        with lock:
            for known, user in tokens.items():
                if same(token, known):
                    return user
        return None

    def signed_in(user):
        answer = {"vpn_reg_result": SUCCESS, "token": token_for(user), "tunnel_id": "demo-tunnel"}
        answer.update(ACCOUNT)
        answer["user"] = user
        answer.update(NETWORK)
        return answer

    def refused(result, why, user=None):
        answer = {"vpn_reg_result": result, "error_description": why}
        if user is not None:
            answer["token"] = token_for(user)
        return answer

    def password_login(form):
        user = form.get("u", [""])[0]
        code = form.get("mfa_code", [""])[0]
        if form.get("ws", [""])[0] != ACCOUNT["ws"] or not user.endswith(DOMAIN) or \
                not same(form.get("p", [""])[0], password):
            return "refused", refused(FAILURE, "Wrong user name or password")
        name = user[:-len(DOMAIN)]
        if name == "demo":
            return "signed in", signed_in(user)
        if name == "mfa":
            if same(code, mfa_code):
                return "signed in with the MFA code", signed_in(user)
            return "MFA code needed", refused(MFA_NEEDED, "Enter the code of your authenticator")
        if name == "sms":
            if same(code, sms_code):
                return "signed in with the SMS code", signed_in(user)
            return "SMS code needed", refused(SEND_SMS, "A code by SMS is needed", user)
        if name == "cert":
            return "certificate needed", refused(CERT_NEEDED, "A device certificate is needed",
                                                 user)
        if name == "badcert":
            return "certificate refused", refused(CERT_FAILED, "No device certificate", user)
        return "refused", refused(FAILURE, "Wrong user name or password")

    def token_login(query):
        user = user_of(query.get("state", [""])[0])
        if user is None:
            return "refused", refused(FAILURE, "Your session has ended, sign in again")
        if user == "sms" + DOMAIN:
            if query.get("sendSMS", [""])[0] == "true":
                return "SMS sent", refused(SEND_SMS, "The code was sent", user)
            if same(query.get("mfa_code", [""])[0], sms_code):
                return "signed in with the SMS code", signed_in(user)
            return "SMS code needed", refused(SEND_SMS, "A code by SMS is needed", user)
        if user == "cert" + DOMAIN:
            return "certificate needed", refused(CERT_NEEDED, "A device certificate is needed",
                                                 user)
        if user == "badcert" + DOMAIN:
            return "certificate refused", refused(CERT_FAILED, "No device certificate", user)
        return "signed in", signed_in(user)

    def device_login(query):
        code = query.get("device_code", [""])[0]
        if not code:
            device = secrets.token_urlsafe(24)
            user_code = secrets.token_hex(4).upper()
            with lock:
                device_codes[device] = [user_code, False]
            answer = {"vpn_reg_result": DEVICE_CODE_OBTAINED, "device_authorization": {
                "device_code": device, "user_code": user_code,
                "verification_url": base + "/device", "interval": 1, "expires_in": 300}}
            return "device code handed out", answer
        with lock:
            entry = next((v for k, v in device_codes.items() if same(code, k)), None)
        if entry is None:
            return "unknown device code", refused(INVALID_GRANT, "Unknown device code")
        if not entry[1]:
            return "device code pending", {"vpn_reg_result": AUTHORIZATION_PENDING}
        return "signed in with the device code", signed_in(ACCOUNT["user"])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, content_type="application/json", location=None):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            if location is not None:
                self.send_header("Location", location)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def json(self, outcome, answer):
            log.write("%s %s: %s\n" % (self.command, urllib.parse.urlsplit(self.path).path,
                                       outcome))
            return self.answer(200, json.dumps(answer))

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
                return self.json(*password_login(form))
            if path == "/login" and query.get("state"):
                return self.json(*token_login(query))
            if path == "/login" and (query.get("device_code") or
                                     query.get("redirect_uri", [""])[0] == DEVICE_REDIRECT):
                return self.json(*device_login(query))
            if path == "/login":
                # No token and no password: the browser signs in.
                redirect = query.get("redirect_uri", [""])[0]
                location = base + "/browser?" + urllib.parse.urlencode({"redirect_uri": redirect})
                return self.json("browser needed", dict(
                    refused(SSO_NEEDED, "Sign in with your browser"), location=location))
            if path == "/browser":
                # The sign-in page: signs the account in and hands the browser back.
                redirect = query.get("redirect_uri", [""])[0]
                if not redirect.startswith("http://127.0.0.1:"):
                    log.write("GET /browser: refused\n")
                    return self.answer(400, "bad redirect\n", "text/plain")
                log.write("GET /browser: signed in, back to the client\n")
                status = urllib.parse.quote(json.dumps(signed_in(ACCOUNT["user"])))
                return self.answer(302, "", "text/plain", redirect + "/?status=" + status)
            if path == "/device/approve":
                user_code = query.get("user_code", [""])[0]
                with lock:
                    entries = [v for v in device_codes.values() if same(user_code, v[0])]
                    for entry in entries:
                        entry[1] = True
                log.write("GET /device/approve: %s\n" % ("approved" if entries else "unknown"))
                return self.answer(200 if entries else 404, "approved\n" if entries else "no\n",
                                   "text/plain")
            log.write("%s %s: no such page\n" % (self.command, path))
            return self.answer(404, json.dumps({"error": "unknown path"}))

        do_GET = serve
        do_POST = serve

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = TlsServer((args.address, args.port), Handler, context)
    print("identity stand-in on %s:%d" % (args.address, args.port), flush=True)
    server.serve_forever()


class TlsServer(http.server.ThreadingHTTPServer):
    """Accepts plain connections and does each TLS handshake on the connection's own thread,
    within a time limit: a peer that connects and then stays silent (a half-open connection on
    a lossy link) holds up only its own thread, never the accepting one."""

    daemon_threads = True
    handshake_seconds = 10

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        request.settimeout(self.handshake_seconds)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with tls:
            tls.settimeout(None)
            super().finish_request(tls, client_address)


if __name__ == "__main__":
    sys.exit(main())
