#!/usr/bin/env python3
"""The identity stand-in keeps serving while peers hold connections open without finishing
their TLS handshake (a half-open connection on a lossy link, a client stopped mid-hello): a
password sign-in still gets its answer. Runs the stand-in on a loopback port with a certificate
made here by openssl, in a folder of the temporary directory that it removes.

    identity-stand-in-test.py STAND_IN
"""
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

HOST = "signin.vesk-service.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj",
            "/CN=stand-in-test-ca", "-days", "1", "-out", "ca.pem")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-subj",
            "/CN=" + HOST, "-out", "leaf.csr")
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s\n" % HOST)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "leaf.ext", "-out", "leaf.pem")


def request(port, ca, method, path, body=b"", timeout=5):
    """One HTTPS request; the answer's status line and body."""
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname=HOST) as tls:
            tls.sendall(b"%s %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n\r\n%s" %
                        (method.encode(), path.encode(), HOST.encode(), len(body), body))
            answer = b""
            while chunk := tls.recv(65536):
                answer += chunk
    head, _, content = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), content


def main():
    stand_in = sys.argv[1]
    password = secrets.token_hex(8)
    failures = []
    with tempfile.TemporaryDirectory(prefix="identity-stand-in-") as folder:
        make_certificate(folder)
        ca = os.path.join(folder, "ca.pem")
        port = free_port()
        env = dict(os.environ, DEMO_PASSWORD=password)
        server = subprocess.Popen(
            [sys.executable, stand_in, "--address", "127.0.0.1", "--host", HOST, "--port",
             str(port), "--cert", os.path.join(folder, "leaf.pem"), "--key",
             os.path.join(folder, "leaf.key"), "--log", os.path.join(folder, "log")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        held = []
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    if request(port, ca, "GET", "/health")[0].endswith(" 200 OK"):
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise SystemExit("the stand-in does not answer")
                time.sleep(0.1)
            # Peers that never finish a handshake: one silent, one stopped within its hello.
            for first_bytes in (b"", b"\x16\x03\x01\x02\x00\x01"):
                peer = socket.create_connection(("127.0.0.1", port))
                peer.sendall(first_bytes)
                held.append(peer)
            form = urllib.parse.urlencode(
                {"ws": "demo", "u": "demo@demo.vesk.test", "p": password}).encode()
            status, body = request(port, ca, "POST", "/login_pwd", form)
            answer = json.loads(body)
            if not status.endswith(" 200 OK") or answer.get("vpn_reg_result") != 0:
                failures.append("sign-in behind half-open connections: %s %s" % (status, body))
        except OSError as error:
            failures.append("sign-in behind half-open connections: %s" % error)
        finally:
            for peer in held:
                peer.close()
            server.terminate()
            server.wait(10)
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("identity stand-in: a sign-in was served behind two half-open connections")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
